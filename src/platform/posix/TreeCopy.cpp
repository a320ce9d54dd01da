#include "platform/TreeCopy.h"

#include "posix/Support.h"

#include <QFile>

#include <array>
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

NativePath ToNativePath(const QString& Path)
{
    return QFile::encodeName(Path);
}

NativePath JoinNativePath(const NativePath& Folder, const NativePath& Name)
{
    return Folder.endsWith('/') ? Folder + Name : Folder + '/' + Name;
}

bool ListFolder(const NativePath& Folder, std::vector<FolderEntry>& Entries)
{
    Entries.clear();
    const std::unique_ptr<DIR, DirCloser> dir(::opendir(Folder.constData()));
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
        Entries.push_back({QByteArray(name), KindOf(dir.get(), *entry), name[0] == '.'});
    }
}

EntryKind TargetKind(const NativePath& Path)
{
    if (Exists(Path, true)) {
        return EntryKind::Folder;
    }
    return Exists(Path, false) ? EntryKind::File : EntryKind::Other;
}

bool IdentifyFile(const NativePath& Path, FileIdentity& Identity)
{
    struct stat info = {};
    if (::stat(Path.constData(), &info) != 0) {
        return false;
    }
    Identity = {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
    return true;
}

bool MakeFolderLike(const NativePath& Dest, const NativePath& Source)
{
    struct stat source = {};
    if (::stat(Source.constData(), &source) != 0) {
        return false;
    }
    // The copy must go on writing into the folder, whatever the source allows.
    const mode_t mode = (source.st_mode & 07777 & ~mode_t{S_ISUID | S_ISGID}) | S_IRWXU;
    if (::mkdir(Dest.constData(), mode) != 0 && errno != EEXIST) {
        return false;
    }
    struct stat dest = {};
    if (::stat(Dest.constData(), &dest) != 0 || !S_ISDIR(dest.st_mode)) {
        return false;
    }
    // mkdir narrows the bits by the umask, and a folder made earlier keeps its own: set them.
    return (dest.st_mode & 07777) == mode || ::chmod(Dest.constData(), mode) == 0;
}

namespace {

// The temporaries of a copy are hidden names with this prefix; nothing else is ever given one.
constexpr char CopyTemporaryPrefix[] = ".velq-copy-";

// Which side a copy of the contents failed on.
enum class ContentsCopy { Done, ReadFailed, WriteFailed };

ContentsCopy CopyContents(int in, int out)
{
#ifdef __linux__
    // In the kernel, without a round trip through this process; file systems that can share
    // blocks do so. Both file offsets move on, so the plain loop below can take over anywhere.
    bool copiedAny = false;
    for (;;) {
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
        if (n > 0) {
            copiedAny = true;
            continue;
        }
        if (n == 0) {
            // Some file systems report no size for files that do have content.
            if (copiedAny) {
                return ContentsCopy::Done;
            }
            break;
        }
        if (errno == EINTR) {
            continue;
        }
        // A full disk or a limit is the destination's; anything else is left to the plain
        // loop, which tells a read from a write.
        if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG || errno == EROFS) {
            return ContentsCopy::WriteFailed;
        }
        break;
    }
#endif
    std::array<char, 64 * 1024> buffer;
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n == 0) {
            return ContentsCopy::Done;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return ContentsCopy::ReadFailed;
        }
        if (!WriteAll(out, QByteArrayView(buffer.data(), n))) {
            return ContentsCopy::WriteFailed;
        }
    }
}

bool Newer(const struct stat& a, const struct stat& b)
{
    if (a.st_mtim.tv_sec != b.st_mtim.tv_sec) {
        return a.st_mtim.tv_sec > b.st_mtim.tv_sec;
    }
    return a.st_mtim.tv_nsec > b.st_mtim.tv_nsec;
}

NativePath FolderOf(const NativePath& Path)
{
    const qsizetype slash = Path.lastIndexOf('/');
    return slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : Path.left(slash);
}

} // namespace

CopyOutcome CopyFileInto(const NativePath& Source, const NativePath& Dest)
{
    // Without blocking, so that a link to a pipe cannot stall the copy; a file leased by another
    // program refuses that and is opened again the ordinary way, which waits for the lease.
    FileDescriptor in(::open(Source.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!in.valid() && errno == EWOULDBLOCK) {
        in.reset(::open(Source.constData(), O_RDONLY | O_CLOEXEC));
    }
    struct stat info = {};
    if (!in.valid() || ::fstat(in.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return CopyOutcome::SourceUnreadable;
    }

    // What the new version wrote itself is newer than its source and stays; so does anything
    // that is no plain file. A source mended since the last copy is newer and comes over.
    struct stat existing = {};
    if (::lstat(Dest.constData(), &existing) == 0) {
        if (!S_ISREG(existing.st_mode) || !Newer(info, existing)) {
            return CopyOutcome::Kept;
        }
    } else if (errno != ENOENT) {
        return CopyOutcome::DestinationFailed;
    }

    QByteArray temporary = JoinNativePath(FolderOf(Dest), QByteArray(CopyTemporaryPrefix) + "XXXXXX");
    FileDescriptor out(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!out.valid()) {
        return CopyOutcome::DestinationFailed;
    }
    const mode_t mode = (info.st_mode & (S_IRWXU | S_IRWXG | S_IRWXO)) | S_IWUSR;
    const timespec times[2] = {info.st_atim, info.st_mtim};
    const ContentsCopy contents = CopyContents(in.get(), out.get());
    const bool written = contents == ContentsCopy::Done && ::fchmod(out.get(), mode) == 0
        && ::futimens(out.get(), times) == 0;
    if (!written || !out.close() || ::rename(temporary.constData(), Dest.constData()) != 0) {
        out.close();
        ::unlink(temporary.constData());
        return contents == ContentsCopy::ReadFailed ? CopyOutcome::SourceUnreadable : CopyOutcome::DestinationFailed;
    }
    return CopyOutcome::Copied;
}

void RemoveCopyLeftovers(const NativePath& Folder)
{
    std::vector<FolderEntry> entries;
    if (!ListFolder(Folder, entries)) {
        return;
    }
    for (const FolderEntry& entry : entries) {
        if (entry.Kind == EntryKind::File && entry.Name.startsWith(CopyTemporaryPrefix)) {
            ::unlink(JoinNativePath(Folder, entry.Name).constData());
        }
    }
}

} // namespace platform
