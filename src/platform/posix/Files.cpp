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

namespace platform {

NativePath ToNativePath(const QString& Path)
{
    const QByteArray bytes = QFile::encodeName(Path);
    return NativePath(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

namespace {

// Writes all of Bytes; the reason of a failure, or an empty text.
QString WriteFully(int fd, QByteArrayView Bytes)
{
    if (WriteAll(fd, Bytes)) {
        return {};
    }
    return errno != 0 ? SystemReason(errno) : QStringLiteral("nothing could be written");
}

} // namespace

bool IsExistingFolder(const QString& Path)
{
    return Exists(QFile::encodeName(Path), true);
}

bool IsExistingFile(const QString& Path)
{
    return Exists(QFile::encodeName(Path), false);
}

FileContents ReadRegularFile(const QString& Path, std::uint64_t MaxBytes)
{
    FileContents contents;
    const FileDescriptor fd(OpenWithoutWaiting(QFile::encodeName(Path), O_RDONLY));
    struct stat info = {};
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0) {
        contents.Error = SystemReason(errno);
        return contents;
    }
    if (!S_ISREG(info.st_mode)) {
        contents.Outcome = ReadOutcome::NotARegularFile;
        return contents;
    }
    if (static_cast<std::uint64_t>(info.st_size) > MaxBytes) {
        contents.Outcome = ReadOutcome::TooLarge;
        contents.Size = static_cast<std::uint64_t>(info.st_size);
        return contents;
    }
    // The file may grow while it is read; one byte past the limit tells.
    QByteArray bytes(static_cast<qsizetype>(info.st_size), Qt::Uninitialized);
    qsizetype used = 0;
    for (;;) {
        if (used == bytes.size()) {
            if (static_cast<std::uint64_t>(used) > MaxBytes) {
                contents.Outcome = ReadOutcome::TooLarge;
                contents.Size = static_cast<std::uint64_t>(used);
                return contents;
            }
            bytes.resize(used + std::max<qsizetype>(4096, used / 2));
        }
        const ssize_t n = ::read(fd.get(), bytes.data() + used, static_cast<std::size_t>(bytes.size() - used));
        if (n == 0) {
            break;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            contents.Error = SystemReason(errno);
            return contents;
        }
        used += n;
    }
    bytes.truncate(used);
    if (static_cast<std::uint64_t>(used) > MaxBytes) {
        contents.Outcome = ReadOutcome::TooLarge;
        contents.Size = static_cast<std::uint64_t>(used);
        return contents;
    }
    contents.Outcome = ReadOutcome::Read;
    contents.Bytes = std::move(bytes);
    return contents;
}

QString AppendToRegularFile(const QString& Path, QByteArrayView Lead, QByteArrayView Bytes)
{
    // A pipe without a reader refuses a non-blocking open at once; one with a reader opens, and
    // is refused below like anything else that is not a regular file. A link at Path's own name
    // is refused too: whoever planted it must not choose where the program writes.
    FileDescriptor fd(OpenWithoutWaiting(QFile::encodeName(Path), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0666));
    struct stat info = {};
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0) {
        return SystemReason(errno);
    }
    if (!S_ISREG(info.st_mode)) {
        return QStringLiteral("not a regular file");
    }
    // A second name may stand anywhere on the disk: what is appended here would land there too.
    if (info.st_nlink > 1) {
        return QStringLiteral("the file has more than one name (a hard link)");
    }
    QByteArray all;
    if (info.st_size == 0) {
        all += Lead;
    }
    all += Bytes;
    if (const QString failure = WriteFully(fd.get(), all); !failure.isEmpty()) {
        return failure;
    }
    if (!fd.close()) {
        return SystemReason(errno);
    }
    return {};
}

QString ReplaceFileContents(const QString& Path, QByteArrayView Bytes, const QString& PermissionsLike)
{
    const QByteArray path = QFile::encodeName(Path);
    const qsizetype slash = path.lastIndexOf('/');
    QByteArray temporary = (slash < 0 ? QByteArray() : path.left(slash + 1)) + ".velq-save-XXXXXX";
    mode_t mode = S_IRUSR | S_IWUSR;
    struct stat like = {};
    if (!PermissionsLike.isEmpty() && ::stat(QFile::encodeName(PermissionsLike).constData(), &like) == 0) {
        mode |= like.st_mode & (S_IRWXU | S_IRWXG | S_IRWXO);
    }
    FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd.valid()) {
        return SystemReason(errno);
    }
    QString failure = WriteFully(fd.get(), Bytes);
    if (failure.isEmpty() && (::fchmod(fd.get(), mode) != 0 || ::fdatasync(fd.get()) != 0)) {
        failure = SystemReason(errno);
    }
    if (!fd.close() && failure.isEmpty()) {
        failure = SystemReason(errno);
    }
    // rename replaces whatever has Path's name, a link included, and never follows it.
    if (failure.isEmpty() && ::rename(temporary.constData(), path.constData()) != 0) {
        failure = SystemReason(errno);
    }
    if (!failure.isEmpty()) {
        ::unlink(temporary.constData());
    }
    return failure;
}

bool HasOtherNames(const QString& Path)
{
    struct stat info = {};
    return ::lstat(QFile::encodeName(Path).constData(), &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink > 1;
}

void RemoveSaveLeftovers(const QString& Folder)
{
    const QByteArray folder = QFile::encodeName(Folder);
    DIR* listing = ::opendir(folder.constData());
    if (listing == nullptr) {
        return;
    }
    constexpr std::string_view Prefix = ".velq-save-";
    // mkostemp's six characters.
    const auto isLeftover = [&](std::string_view name) {
        return name.size() == Prefix.size() + 6 && name.substr(0, Prefix.size()) == Prefix
            && std::all_of(name.begin() + Prefix.size(), name.end(),
                           [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
    };
    while (const dirent* entry = ::readdir(listing)) {
        struct stat info = {};
        if (isLeftover(entry->d_name) && ::fstatat(::dirfd(listing), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0
            && S_ISREG(info.st_mode) && info.st_uid == ::geteuid()) {
            ::unlinkat(::dirfd(listing), entry->d_name, 0);
        }
    }
    ::closedir(listing);
}

QString RenameReplacing(const QString& From, const QString& To)
{
    if (::rename(QFile::encodeName(From).constData(), QFile::encodeName(To).constData()) != 0) {
        return SystemReason(errno);
    }
    return {};
}

} // namespace platform
