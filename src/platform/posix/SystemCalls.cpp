/*
 * Wraps openat, stat and write so that callers get a plain result despite leases, dangling links,
 * interruptions and partial writes. Nothing is kept between calls, and a failed open or write
 * leaves its reason in errno.
 */
#include "posix/SystemCalls.h"

#include <cerrno>
#include <sys/stat.h>

namespace platform {

int OpenWithoutWaiting(int Folder, const char* Path, int Flags, mode_t Mode)
{
    int fd = ::openat(Folder, Path, Flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, Mode);
    if (fd < 0 && errno == EWOULDBLOCK) {
        fd = ::openat(Folder, Path, Flags | O_NOCTTY | O_CLOEXEC, Mode);
    }
    return fd;
}

bool Exists(const char* Native, bool WantFolder)
{
    if (Native == nullptr || *Native == '\0') {
        return false;
    }
    struct stat info = {};
    // stat follows links, so the kind compared here is the target's, and a dangling link already
    // fails.
    if (::stat(Native, &info) != 0 || S_ISDIR(info.st_mode) != WantFolder) {
        return false;
    }
    struct stat linkInfo = {};
    if (::lstat(Native, &linkInfo) != 0) {
        return false;
    }
    if (!S_ISLNK(linkInfo.st_mode)) {
        return true;
    }
    const FileDescriptor target(::open(Native, O_RDONLY | O_CLOEXEC | O_NONBLOCK | (WantFolder ? O_DIRECTORY : 0)));
    return target.valid();
}

bool WriteAll(int Fd, std::string_view Bytes)
{
    const char* data = Bytes.data();
    std::size_t left = Bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(Fd, data, left);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            if (written == 0) {
                errno = 0;
            }
            return false;
        }
        // A write may take only part: of 10 bytes with 4 written, the next round starts at offset
        // 4 with 6 left.
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    return true;
}

} // namespace platform
