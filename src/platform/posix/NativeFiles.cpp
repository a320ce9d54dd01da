/*
 * Creates, reads, appends to, replaces, renames and removes files by native path. The free
 * functions that write or rename return an empty text on success and the system's reason
 * otherwise. OpenFile instead keeps its descriptor in m_native and its latest failure in m_error,
 * which its methods share.
 */
#include "platform/NativeFiles.h"
#include "platform/FilesRules.h"
#include "platform/NativeText.h"

#include "posix/SystemCalls.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace platform {

namespace {

std::string Reason(int Error)
{
    return SystemErrorText(static_cast<unsigned long>(Error));
}

// Writes all of Bytes; the reason of a failure, or an empty text.
std::string WriteFully(int fd, std::string_view Bytes)
{
    if (WriteAll(fd, Bytes)) {
        return {};
    }
    // An errno of zero gives no reason, yet the text must not be empty, as callers take that for
    // success.
    return errno != 0 ? Reason(errno) : files::NothingWritten();
}

// Calls Transfer again while a signal interrupts it: the bytes it moved, or none and the reason.
template <typename Call> std::optional<std::size_t> Uninterrupted(Call Transfer, std::string& Error)
{
    for (;;) {
        const ssize_t n = Transfer();
        // Zero is a result, not a failure: for a read it means the end of the file.
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) {
            Error = Reason(errno);
            return std::nullopt;
        }
    }
}

} // namespace

namespace files {

OpenFile::OpenFile(const NativePath& Path, Purpose For)
{
    // A pipe without a reader refuses a non-blocking open for writing at once; one with a reader
    // opens, and is refused by its facts like anything else that is not a regular file.
    const int fd = For == Purpose::Reading
        ? OpenWithoutWaiting(AT_FDCWD, Path.c_str(), O_RDONLY)
        : OpenWithoutWaiting(AT_FDCWD, Path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0666);
    if (fd < 0) {
        m_error = Reason(errno);
    }
    // A failed open stores -1 here, which Facts and Close test for.
    m_native = fd;
}

OpenFile::~OpenFile()
{
    Close();
}

std::optional<FileFacts> OpenFile::Facts()
{
    if (m_native < 0) {
        return std::nullopt;
    }
    struct stat info = {};
    if (::fstat(static_cast<int>(m_native), &info) != 0) {
        m_error = Reason(errno);
        return std::nullopt;
    }
    return FileFacts{S_ISREG(info.st_mode), static_cast<std::uint64_t>(info.st_nlink),
                     static_cast<std::uint64_t>(info.st_size)};
}

std::optional<std::size_t> OpenFile::Read(char* Into, std::size_t Size)
{
    return Uninterrupted([&] { return ::read(static_cast<int>(m_native), Into, Size); }, m_error);
}

// May write less than all of Bytes; the count returned tells the caller where to go on. O_APPEND
// puts each write at the file's current end.
std::optional<std::size_t> OpenFile::Append(std::string_view Bytes)
{
    return Uninterrupted([&] { return ::write(static_cast<int>(m_native), Bytes.data(), Bytes.size()); }, m_error);
}

bool OpenFile::Close()
{
    // Emptying m_native first makes a second call, such as the destructor's after an explicit
    // Close, do nothing and return true.
    const int fd = static_cast<int>(std::exchange(m_native, -1));
    if (fd >= 0 && ::close(fd) != 0) {
        m_error = Reason(errno);
        return false;
    }
    return true;
}

} // namespace files

// O_EXCL fails on a name already taken, and that return comes before the unlink, so an existing
// file is never removed here.
std::string WriteNewNativeFile(const NativePath& Path, std::string_view Bytes)
{
    FileDescriptor fd(::open(Path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd.valid()) {
        return Reason(errno);
    }
    std::string failure = WriteFully(fd.get(), Bytes);
    // The close runs even after a failed write, but the earlier reason is the one kept.
    if (!fd.close() && failure.empty()) {
        failure = Reason(errno);
    }
    if (!failure.empty()) {
        ::unlink(Path.c_str());
    }
    return failure;
}

// Writes a temporary beside Path and renames it over Path, so that a failure before the rename
// leaves the old content in place.
std::string ReplaceNativeFile(const NativePath& Path, std::string_view Bytes, const NativePath& PermissionsLike)
{
    const std::size_t slash = Path.rfind('/');
    // It has to be in Path's own folder, because rename cannot cross file systems: /a/b.txt gives
    // /a/.velq-save-XXXXXX, and a bare b.txt gives a name in the current folder.
    std::string temporary
        = (slash == NativePath::npos ? std::string() : Path.substr(0, slash + 1)) + ".velq-save-XXXXXX";
    mode_t mode = S_IRUSR | S_IWUSR;
    struct stat like = {};
    if (!PermissionsLike.empty() && ::stat(PermissionsLike.c_str(), &like) == 0) {
        // Owner read and write are kept whatever the model has: 0444 gives 0644. Without a usable
        // model the mode stays 0600.
        mode |= like.st_mode & (S_IRWXU | S_IRWXG | S_IRWXO);
    }
    // mkostemp overwrites the six X in the string itself, so temporary holds the real name from
    // here on.
    FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd.valid()) {
        return Reason(errno);
    }
    std::string failure = WriteFully(fd.get(), Bytes);
    // Syncing before the rename keeps Path from naming content that has not reached the disk.
    if (failure.empty() && (::fchmod(fd.get(), mode) != 0 || ::fdatasync(fd.get()) != 0)) {
        failure = Reason(errno);
    }
    if (!fd.close() && failure.empty()) {
        failure = Reason(errno);
    }
    // rename replaces whatever has Path's name, a link included, and never follows it.
    if (failure.empty() && ::rename(temporary.c_str(), Path.c_str()) != 0) {
        failure = Reason(errno);
    }
    if (!failure.empty()) {
        ::unlink(temporary.c_str());
    }
    return failure;
}

std::string RenameNativeFile(const NativePath& From, const NativePath& To)
{
    if (::rename(From.c_str(), To.c_str()) != 0) {
        return Reason(errno);
    }
    return {};
}

// True when nothing has that name afterwards, so a missing file counts as removed. A folder is
// refused, and a link is removed itself, not its target.
bool RemoveNativeFile(const NativePath& Path)
{
    struct stat info = {};
    if (::lstat(Path.c_str(), &info) != 0) {
        return errno == ENOENT || errno == ENOTDIR;
    }
    return !S_ISDIR(info.st_mode) && ::unlink(Path.c_str()) == 0;
}

// An empty Folder means the current one; a path that cannot be resolved comes back unchanged.
NativePath ResolvedFolder(const NativePath& Folder)
{
    char* resolved = ::realpath(Folder.empty() ? "." : Folder.c_str(), nullptr);
    if (resolved == nullptr) {
        return Folder;
    }
    NativePath path(resolved);
    // realpath allocated the text because it was given no buffer, so it is freed once copied.
    std::free(resolved);
    return path;
}

// lstat looks at the link itself, so one that points to nothing still counts.
bool IsNativeLink(const NativePath& Path)
{
    struct stat info = {};
    return ::lstat(Path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// A link count of 2 or more means another hard link shares the content. Links, folders and missing
// files give false.
bool NativeFileHasOtherNames(const NativePath& Path)
{
    struct stat info = {};
    return ::lstat(Path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink > 1;
}

} // namespace platform
