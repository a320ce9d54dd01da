/*
 * Stops whoever opens a file by holding a Linux write lease on it: the kernel blocks the opener
 * and sends SIGIO to the holder. The constructor blocks SIGIO and takes the lease, WaitForArrival
 * collects the signal, and Open gives the lease up so that the opener goes on. Elsewhere only an
 * error text is set.
 */
#include "support/FileGate.h"

#include <QFile>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace velqtest {

struct FileGate::SignalMask
{
    sigset_t saved{};
};

namespace {

sigset_t LeaseSignal()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGIO);
    return set;
}

} // namespace

FileGate::FileGate(const QString& path)
{
#ifdef __linux__
    // The lease's notice (SIGIO) would end the process; it is taken with sigtimedwait instead.
    const sigset_t lease = LeaseSignal();
    auto mask = std::make_unique<SignalMask>();
    if (pthread_sigmask(SIG_BLOCK, &lease, &mask->saved) == 0) {
        m_savedMask = std::move(mask);
    }
    m_fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (m_fd < 0 || ::fcntl(m_fd, F_SETLEASE, F_WRLCK) != 0) {
        // errno is read before close, which may overwrite it.
        m_error = QString::fromLocal8Bit(std::strerror(errno));
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
#else
    Q_UNUSED(path);
    m_error = QStringLiteral("file leases are a Linux feature");
#endif
}

FileGate::~FileGate()
{
    // The lease goes first, so that no new notice can come after the pending ones are drained.
    Open();
    if (!m_savedMask) {
        return;
    }
    // A notice still pending must not be delivered once the signal is unblocked.
    const sigset_t lease = LeaseSignal();
    const timespec now{};
    while (sigtimedwait(&lease, nullptr, &now) > 0) { }
    pthread_sigmask(SIG_SETMASK, &m_savedMask->saved, nullptr);
}

bool FileGate::WaitForArrival(int timeoutMs)
{
    if (m_fd < 0) {
        return false;
    }
    const sigset_t lease = LeaseSignal();
    // 2500 ms becomes 2 s and 500000000 ns.
    const timespec timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000000L};
    int received = -1;
    do {
        received = sigtimedwait(&lease, nullptr, &timeout);
    } while (received < 0 && errno == EINTR);
    return received == SIGIO;
}

// m_fd becomes -1, so a second call, or the destructor's, does nothing.
void FileGate::Open()
{
    if (m_fd >= 0) {
        ::fcntl(m_fd, F_SETLEASE, F_UNLCK);
        ::close(m_fd);
        m_fd = -1;
    }
}

} // namespace velqtest
