// Folder trees: paths, listings, identities, folders made like their source, and what a copy cut
// short left behind. One file's copy is in FileCopy.cpp.

#include "platform/TreeCopy.h"

#include "posix/SystemCalls.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

struct DirCloser
{
    void operator()(DIR* dir) const { ::closedir(dir); }
};

EntryKind KindOf(mode_t mode)
{
    if (S_ISREG(mode)) {
        return EntryKind::File;
    }
    if (S_ISDIR(mode)) {
        return EntryKind::Folder;
    }
    return S_ISLNK(mode) ? EntryKind::Link : EntryKind::Other;
}

EntryKind KindOf(DIR* dir, const dirent& entry)
{
    switch (entry.d_type) {
    case DT_REG:
        return EntryKind::File;
    case DT_DIR:
        return EntryKind::Folder;
    case DT_LNK:
        return EntryKind::Link;
    case DT_UNKNOWN:
        break;
    default:
        return EntryKind::Other;
    }
    // Some file systems do not record the kind in the folder.
    struct stat info = {};
    if (::fstatat(::dirfd(dir), entry.d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return EntryKind::Other;
    }
    return KindOf(info.st_mode);
}

} // namespace

NativePath JoinNativePath(const NativePath& Folder, const NativePath& Name)
{
    return Folder.ends_with('/') ? Folder + Name : Folder + '/' + Name;
}

bool MakeFolders(const NativePath& Path)
{
    if (Path.empty()) {
        return false;
    }
    // As mkdir -p makes them: the creation mask narrows the bits.
    if (::mkdir(Path.c_str(), 0777) != 0 && errno == ENOENT) {
        // The folder it is in is missing too: that one first, then this one again.
        const std::size_t end = Path.find_last_not_of('/');
        const std::size_t slash = end == NativePath::npos ? end : Path.find_last_of('/', end);
        const std::size_t parentEnd = slash == NativePath::npos ? slash : Path.find_last_not_of('/', slash);
        if (parentEnd != NativePath::npos) {
            MakeFolders(Path.substr(0, parentEnd + 1));
            ::mkdir(Path.c_str(), 0777);
        }
    }
    struct stat info = {};
    return ::stat(Path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool ListFolder(const NativePath& Folder, std::vector<FolderEntry>& Entries)
{
    Entries.clear();
    const std::unique_ptr<DIR, DirCloser> dir(::opendir(Folder.c_str()));
    if (!dir) {
        return false;
    }
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            return errno == 0;
        }
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
            continue;
        }
        Entries.push_back({NativePath(name), KindOf(dir.get(), *entry), name[0] == '.'});
    }
}

EntryKind TargetKind(const NativePath& Path)
{
    if (Exists(Path.c_str(), true)) {
        return EntryKind::Folder;
    }
    return Exists(Path.c_str(), false) ? EntryKind::File : EntryKind::Other;
}

bool IdentifyFile(const NativePath& Path, FileIdentity& Identity)
{
    struct stat info = {};
    if (::stat(Path.c_str(), &info) != 0) {
        return false;
    }
    Identity = {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
    return true;
}

bool MakeFolderLike(const NativePath& Dest, const NativePath& Source)
{
    struct stat source = {};
    if (::stat(Source.c_str(), &source) != 0) {
        return false;
    }
    // The copy must go on writing into the folder, whatever the source allows.
    const mode_t mode = (source.st_mode & 07777 & ~mode_t{S_ISUID | S_ISGID}) | S_IRWXU;
    if (::mkdir(Dest.c_str(), mode) != 0 && errno != EEXIST) {
        return false;
    }
    struct stat dest = {};
    if (::stat(Dest.c_str(), &dest) != 0 || !S_ISDIR(dest.st_mode)) {
        return false;
    }
    // mkdir narrows the bits by the umask, and a folder made earlier keeps its own: set them.
    return (dest.st_mode & 07777) == mode || ::chmod(Dest.c_str(), mode) == 0;
}

FolderNames RemoveCopyLeftovers(const NativePath& Folder)
{
    FolderNames held;
    std::vector<FolderEntry> entries;
    if (!ListFolder(Folder, entries)) {
        return held;
    }
    held.Listed = true;
    for (FolderEntry& entry : entries) {
        if (entry.Kind == EntryKind::File && entry.Name.starts_with(CopyTemporaryPrefix)) {
            ::unlink(JoinNativePath(Folder, entry.Name).c_str());
        } else {
            held.Names.push_back(std::move(entry.Name));
        }
    }
    std::sort(held.Names.begin(), held.Names.end());
    return held;
}

} // namespace platform
