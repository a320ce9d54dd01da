/*
 * Path conversion, existence checks and the clearing of temporaries that interrupted saves left in
 * a folder. Paths arrive as Qt strings and are encoded with QFile::encodeName before any system
 * call.
 */
#include "platform/Files.h"

#include "posix/Support.h"

#include <QFile>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace platform {

NativePath ToNativePath(const QString& Path)
{
    const QByteArray bytes = QFile::encodeName(Path);
    return NativePath(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

bool IsExistingFolder(const QString& Path)
{
    return Exists(QFile::encodeName(Path), true);
}

bool IsExistingFile(const QString& Path)
{
    return Exists(QFile::encodeName(Path), false);
}

// Call it while no ReplaceNativeFile is at work in Folder: a temporary in use matches too.
void RemoveSaveLeftovers(const QString& Folder)
{
    const QByteArray folder = QFile::encodeName(Folder);
    DIR* listing = ::opendir(folder.constData());
    if (listing == nullptr) {
        return;
    }
    // Must stay equal to the start of the mkostemp template in ReplaceNativeFile.
    constexpr std::string_view Prefix = ".velq-save-";
    // mkostemp's six characters.
    const auto isLeftover = [&](std::string_view name) {
        // The length test comes first and keeps the later steps in range: 11 + 6 = 17 characters,
        // as in .velq-save-a1B2c3.
        return name.size() == Prefix.size() + 6 && name.substr(0, Prefix.size()) == Prefix
            && std::all_of(name.begin() + Prefix.size(), name.end(),
                           [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
    };
    while (const dirent* entry = ::readdir(listing)) {
        struct stat info = {};
        // Not following links means that a link with such a name is left alone, as are other
        // users' files.
        if (isLeftover(entry->d_name) && ::fstatat(::dirfd(listing), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0
            && S_ISREG(info.st_mode) && info.st_uid == ::geteuid()) {
            ::unlinkat(::dirfd(listing), entry->d_name, 0);
        }
    }
    ::closedir(listing);
}

} // namespace platform
