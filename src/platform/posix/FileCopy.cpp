// One file's copy: its content written under a temporary name, or as an unnamed file, and put in
// place once complete.

#include "platform/TreeCopy.h"

#include "posix/SystemCalls.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// Which side a copy of the contents failed on.
enum class ContentsCopy { Done, ReadFailed, WriteFailed };

// Copies what is left of in to out. Size is the length that the source had when it was
// opened: once that much has been copied the copy ends, as if it had been read to its end then.
ContentsCopy CopyContents(int in, int out, off_t Size)
{
#ifdef __linux__
    // In the kernel, without a round trip through this process; file systems that can share
    // blocks do so. Both file offsets move on, so the plain loop below can take over anywhere.
    bool copiedAny = false;
    off_t copied = 0;
    for (;;) {
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
        if (n > 0) {
            copiedAny = true;
            copied += n;
            if (copied == Size) {
                return ContentsCopy::Done;
            }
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
        if (!WriteAll(out, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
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

// A temporary's name in the folder it is written in: the prefix and six letters or digits,
// different for every call of the process and unlikely to be those of another process. The
// exclusive open refuses a name that is taken all the same.
std::string TemporaryName()
{
    static constexpr char Letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static const std::uint64_t seed = [] {
        std::uint64_t value = 0;
        if (::getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
            value = static_cast<std::uint64_t>(::getpid()) << 32;
        }
        return value;
    }();
    static std::atomic<std::uint64_t> counter{0};
    // A 64-bit mix of seed and count (splitmix64): successive names share no visible pattern.
    std::uint64_t value = seed + 0x9E3779B97F4A7C15ULL * ++counter;
    value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ULL;
    value = (value ^ (value >> 27)) * 0x94D049BB133111EBULL;
    value ^= value >> 31;
    std::string name(CopyTemporaryPrefix);
    for (int i = 0; i < 6; ++i, value /= sizeof Letters - 1) {
        name += Letters[value % (sizeof Letters - 1)];
    }
    return name;
}

// The process's file-creation mask, which narrows the bits that a new file is made with; none
// where the system does not tell it without changing it.
std::optional<mode_t> CreationMask()
{
    static const std::optional<mode_t> mask = []() -> std::optional<mode_t> {
        const FileDescriptor status(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
        std::string text;
        std::array<char, 4096> buffer;
        for (ssize_t n = 0; status.valid() && (n = ::read(status.get(), buffer.data(), buffer.size())) != 0;) {
            if (n < 0 && errno != EINTR) {
                return std::nullopt;
            }
            text.append(buffer.data(), static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        }
        const std::size_t at = text.find("\nUmask:");
        if (at == std::string::npos) {
            return std::nullopt;
        }
        unsigned value = 0;
        if (std::sscanf(text.c_str() + at + 7, "%o", &value) != 1) {
            return std::nullopt;
        }
        return static_cast<mode_t>(value);
    }();
    return mask;
}

} // namespace

OpenFolder::OpenFolder(const NativePath& Path)
    : m_path(Path), m_native(::open(Path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
{
}

OpenFolder::~OpenFolder()
{
    if (m_native >= 0) {
        ::close(static_cast<int>(m_native));
    }
}

bool OpenFolder::Opened() const
{
    return m_native >= 0;
}

namespace {

// Set once the system has refused an unnamed file, or naming one, in a way that will not change:
// every later copy then takes the named temporary at once.
std::atomic<bool> UnnamedFilesRefused{false};
// Set once naming an unnamed file by its descriptor alone was refused (it takes a privilege on
// older kernels): later copies name it through /proc at once.
std::atomic<bool> LinkByDescriptorRefused{false};

// Gives the unnamed file Fd the name Name in the folder To; never replaces anything there.
bool NameUnnamedFile(int Fd, int To, const char* Name)
{
    if (!LinkByDescriptorRefused.load(std::memory_order_relaxed)) {
        if (::linkat(Fd, "", To, Name, AT_EMPTY_PATH) == 0) {
            return true;
        }
        if (errno != ENOENT && errno != EPERM) {
            return false;
        }
        LinkByDescriptorRefused.store(true, std::memory_order_relaxed);
    }
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", Fd);
    return ::linkat(AT_FDCWD, path, To, Name, AT_SYMLINK_FOLLOW) == 0;
}

// The copy of a file whose name the destination did not hold: the content goes into an unnamed
// file of the folder To, which takes the name only once it is complete, and never over anything
// that has appeared there since. A copy cut short leaves nothing behind, not even a temporary.
// Nothing when the system gives no such file here, or when the name was taken meanwhile: the
// source is then back at its start, and the caller copies the usual way.
std::optional<CopyOutcome> CopyAsUnnamedFile(int In, const struct stat& Info, mode_t Mode, bool BitsAsMade, int To,
                                             const char* Name)
{
    if (UnnamedFilesRefused.load(std::memory_order_relaxed)) {
        return std::nullopt;
    }
    FileDescriptor out(::openat(To, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, Mode));
    if (!out.valid()) {
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
            UnnamedFilesRefused.store(true, std::memory_order_relaxed);
            return std::nullopt;
        }
        return CopyOutcome::DestinationFailed;
    }
    const timespec times[2] = {Info.st_atim, Info.st_mtim};
    const ContentsCopy contents = CopyContents(In, out.get(), Info.st_size);
    if (contents != ContentsCopy::Done || !(BitsAsMade || ::fchmod(out.get(), Mode) == 0)
        || ::futimens(out.get(), times) != 0) {
        return contents == ContentsCopy::ReadFailed ? CopyOutcome::SourceUnreadable : CopyOutcome::DestinationFailed;
    }
    if (!NameUnnamedFile(out.get(), To, Name)) {
        const int reason = errno;
        if (reason == ENOENT || reason == EPERM || reason == EXDEV) {
            UnnamedFilesRefused.store(true, std::memory_order_relaxed); // no /proc, or no naming here
        } else if (reason != EEXIST) {
            return CopyOutcome::DestinationFailed;
        }
        return ::lseek(In, 0, SEEK_SET) == 0 ? std::nullopt : std::optional(CopyOutcome::SourceUnreadable);
    }
    if (!out.close()) {
        ::unlinkat(To, Name, 0);
        return CopyOutcome::DestinationFailed;
    }
    return CopyOutcome::Copied;
}

} // namespace

CopyOutcome CopyFileInto(const OpenFolder& SourceFolder, const OpenFolder& DestFolder, const NativePath& Name,
                         bool MayExist)
{
    const int from = static_cast<int>(SourceFolder.Native());
    const int to = static_cast<int>(DestFolder.Native());
    // Without blocking, so that a link to a pipe cannot stall the copy.
    FileDescriptor in(OpenWithoutWaiting(from, Name.c_str(), O_RDONLY));
    struct stat info = {};
    if (!in.valid() || ::fstat(in.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return CopyOutcome::SourceUnreadable;
    }

    // Made with its final bits at once where the creation mask takes none of them away.
    const mode_t mode = (info.st_mode & (S_IRWXU | S_IRWXG | S_IRWXO)) | S_IWUSR;
    const std::optional<mode_t> mask = CreationMask();
    const bool bitsAsMade = mask && (mode & *mask) == 0;
    if (!MayExist) {
        if (const std::optional<CopyOutcome> done
            = CopyAsUnnamedFile(in.get(), info, mode, bitsAsMade, to, Name.c_str())) {
            return *done;
        }
    }

    // What the new version wrote itself is newer than its source and stays; so does a link to a
    // file, which is never written through. Anything that is no file (a folder, a pipe, a link
    // to either or to nothing) stays too, but the file cannot arrive: the copy failed. A source
    // mended since the last copy is newer and comes over.
    struct stat existing = {};
    if (::fstatat(to, Name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(existing.st_mode)) {
            struct stat target = {};
            const bool toAFile = ::fstatat(to, Name.c_str(), &target, 0) == 0 && S_ISREG(target.st_mode);
            return toAFile ? CopyOutcome::Kept : CopyOutcome::DestinationFailed;
        }
        if (!S_ISREG(existing.st_mode)) {
            return CopyOutcome::DestinationFailed;
        }
        if (!Newer(info, existing)) {
            return CopyOutcome::Kept;
        }
    } else if (errno != ENOENT) {
        return CopyOutcome::DestinationFailed;
    }

    std::string temporary;
    FileDescriptor out(-1);
    for (int attempt = 0; attempt < 100 && !out.valid(); ++attempt) {
        temporary = TemporaryName();
        out.reset(::openat(to, temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode));
        if (!out.valid() && errno != EEXIST) {
            break;
        }
    }
    if (!out.valid()) {
        return CopyOutcome::DestinationFailed;
    }
    const timespec times[2] = {info.st_atim, info.st_mtim};
    const ContentsCopy contents = CopyContents(in.get(), out.get(), info.st_size);
    const bool written = contents == ContentsCopy::Done && (bitsAsMade || ::fchmod(out.get(), mode) == 0)
        && ::futimens(out.get(), times) == 0;
    if (!written || !out.close() || ::renameat(to, temporary.c_str(), to, Name.c_str()) != 0) {
        out.close();
        ::unlinkat(to, temporary.c_str(), 0);
        return contents == ContentsCopy::ReadFailed ? CopyOutcome::SourceUnreadable : CopyOutcome::DestinationFailed;
    }
    return CopyOutcome::Copied;
}


} // namespace platform
