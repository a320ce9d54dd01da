#include "platform/FileLock.h"

#include "posix/Support.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// Opens Path for the lock, refusing what is not a regular file.
int OpenLockFile(const QByteArray& Path)
{
    const int fd = OpenWithoutWaiting(Path, O_RDWR | O_CREAT | O_NOFOLLOW, 0644);
    struct stat info = {};
    if (fd >= 0 && (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// Clears Path for a new lock file: a folder is moved aside with what it holds, anything else is
// removed. False when nothing stood there or it cannot be cleared.
bool ClearPlace(const QByteArray& Path)
{
    struct stat info = {};
    if (::lstat(Path.constData(), &info) != 0) {
        return false;
    }
    if (S_ISDIR(info.st_mode)) {
        const QByteArray aside = Path + ".aside-" + QByteArray::number(static_cast<qint64>(::getpid()));
        return ::rename(Path.constData(), aside.constData()) == 0;
    }
    return ::unlink(Path.constData()) == 0;
}

} // namespace

FileLock FileLock::TryTake(const QString& Path)
{
    const QByteArray path = QFile::encodeName(Path);
    FileLock lock;
    FileDescriptor fd(OpenLockFile(path));
    if (!fd.valid() && ClearPlace(path)) {
        fd.reset(OpenLockFile(path));
    }
    if (!fd.valid()) {
        return lock;
    }
    int result = 0;
    do {
        result = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        lock.m_state = errno == EWOULDBLOCK ? State::HeldByAnother : State::Unavailable;
        return lock;
    }
    lock.m_native = fd.get();
    lock.m_state = State::Held;
    fd.release();
    return lock;
}

void FileLock::Release() noexcept
{
    // Closing the last descriptor lets go of the lock; the file stays for the next run.
    if (const std::intptr_t fd = std::exchange(m_native, NoFile); fd != NoFile) {
        ::close(static_cast<int>(fd));
    }
}

} // namespace platform
