#include "platform/Processes.h"

#include "platform/Environment.h"
#include "posix/Support.h"

#include <QFile>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace platform {

ChildProcess ChildProcess::Start(const QString& Program, const QStringList& Arguments)
{
    return Spawn(Program, Arguments, Mode::Discarded);
}

ChildProcess ChildProcess::StartReading(const QString& Program, const QStringList& Arguments)
{
    return Spawn(Program, Arguments, Mode::Reading);
}

ChildProcess ChildProcess::StartTied(const QString& Program, const QStringList& Arguments)
{
    // The helper itself asks the system to end it with this program (EndWithParent).
    return Spawn(Program, Arguments, Mode::Tied);
}

ChildProcess ChildProcess::Spawn(const QString& Program, const QStringList& Arguments, Mode How)
{
    const bool ReadOutput = How != Mode::Discarded;
    ChildProcess child;
    if (Program.isEmpty()) {
        return child;
    }
    // The pipe's ends are closed on exec; the child gets the write end as its standard output.
    int pipeEnds[2] = {-1, -1};
    if (ReadOutput && ::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        return child;
    }
    FileDescriptor readEnd(pipeEnds[0]);
    FileDescriptor writeEnd(pipeEnds[1]);
    // A tied helper reads what this program tells it on its standard input.
    int inputEnds[2] = {-1, -1};
    if (How == Mode::Tied && ::pipe2(inputEnds, O_CLOEXEC) != 0) {
        return child;
    }
    FileDescriptor inputRead(inputEnds[0]);
    FileDescriptor inputWrite(inputEnds[1]);
    std::vector<QByteArray> encoded;
    encoded.reserve(static_cast<std::size_t>(Arguments.size()) + 1);
    encoded.push_back(QFile::encodeName(Program));
    for (const QString& argument : Arguments) {
        encoded.push_back(QFile::encodeName(argument));
    }
    std::vector<char*> argv;
    for (QByteArray& argument : encoded) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (::posix_spawn_file_actions_init(&actions) != 0) {
        return child;
    }
    const std::unique_ptr<posix_spawn_file_actions_t, int (*)(posix_spawn_file_actions_t*)> actionsOwner(
        &actions, ::posix_spawn_file_actions_destroy);
    posix_spawnattr_t attributes;
    if (::posix_spawnattr_init(&attributes) != 0) {
        return child;
    }
    const std::unique_ptr<posix_spawnattr_t, int (*)(posix_spawnattr_t*)> attributesOwner(&attributes,
                                                                                          ::posix_spawnattr_destroy);

    bool prepared = (inputRead.valid() ? ::posix_spawn_file_actions_adddup2(&actions, inputRead.get(), 0) == 0
                                       : ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0)
        && ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0) == 0
        && (ReadOutput ? ::posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1) == 0
                       : ::posix_spawn_file_actions_adddup2(&actions, 2, 1) == 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 34)
    // Descriptors that this program left inheritable are none of the child's business.
    prepared = prepared && ::posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0;
#endif

    // A session of its own: a hang-up or an interrupt from this program's terminal does not
    // reach the child. Signals that this program blocks are not blocked for it, and those it
    // ignores are the child's to decide on.
    sigset_t noSignals;
    sigemptyset(&noSignals);
    sigset_t ignoredHere;
    sigemptyset(&ignoredHere);
    sigaddset(&ignoredHere, SIGPIPE);
    sigaddset(&ignoredHere, SIGXFSZ);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef POSIX_SPAWN_SETSID
    flags |= POSIX_SPAWN_SETSID;
#else
    flags |= POSIX_SPAWN_SETPGROUP;
#endif
    prepared = prepared && ::posix_spawnattr_setflags(&attributes, flags) == 0
        && ::posix_spawnattr_setsigmask(&attributes, &noSignals) == 0
        && ::posix_spawnattr_setsigdefault(&attributes, &ignoredHere) == 0;
    if (!prepared) {
        return child;
    }

    pid_t pid = 0;
    if (::posix_spawn(&pid, argv.front(), &actions, &attributes, argv.data(), environ) != 0) {
        return child;
    }
    child.m_native = pid;
    child.m_tied = How == Mode::Tied;
    if (inputWrite.valid()) {
        child.m_input = inputWrite.release();
    }
    if (ReadOutput) {
        child.m_output = readEnd.release();
    }
    return child;
}

namespace {

// A pipe that becomes readable, for good, when the waits are interrupted.
class WaitInterruption
{
public:
    WaitInterruption()
    {
        if (::pipe2(m_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
            m_fds[0] = m_fds[1] = -1;
        }
    }
    // Never destroyed: a waiter on another thread may still poll it while the process ends.
    static WaitInterruption& Instance()
    {
        static WaitInterruption* instance = new WaitInterruption;
        return *instance;
    }

    int ReadEnd() const { return m_fds[0]; }
    bool Interrupted() const { return m_interrupted.load(); }

    void Interrupt()
    {
        if (!m_interrupted.exchange(true) && m_fds[1] >= 0) {
            const char byte = 1;
            while (::write(m_fds[1], &byte, 1) < 0 && errno == EINTR) { }
        }
    }

private:
    int m_fds[2];
    std::atomic<bool> m_interrupted{false};
};

// Waits until Pid has ended or the waits are interrupted; true when it ended. Without a process
// descriptor (a kernel before 5.3) it cannot be interrupted and just says so.
bool WaitUntilEndedOrInterrupted(pid_t pid)
{
    WaitInterruption& interruption = WaitInterruption::Instance();
    if (interruption.Interrupted()) {
        return false;
    }
#ifdef SYS_pidfd_open
    const FileDescriptor process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!process.valid() || interruption.ReadEnd() < 0) {
        return true;
    }
    pollfd watched[2] = {{process.get(), POLLIN, 0}, {interruption.ReadEnd(), POLLIN, 0}};
    for (;;) {
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return true;
        }
        if (watched[1].revents != 0) {
            return false;
        }
        if (watched[0].revents != 0) {
            return true;
        }
    }
#else
    return true;
#endif
}

} // namespace

void InterruptWaits()
{
    WaitInterruption::Instance().Interrupt();
}

int ChildProcess::WaitForExit()
{
    if (m_exitCode) {
        return *m_exitCode;
    }
    if (m_native == 0) {
        return -1;
    }
    if (!WaitUntilEndedOrInterrupted(static_cast<pid_t>(m_native))) {
        return -1;
    }
    int status = 0;
    pid_t ended = 0;
    do {
        ended = ::waitpid(static_cast<pid_t>(m_native), &status, 0);
    } while (ended < 0 && errno == EINTR);
    m_exitCode = (ended > 0 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    if (ended > 0 && WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        const char* name = ::strsignal(signal);
        m_ending = QStringLiteral("signal %1, %2").arg(signal).arg(QString::fromLocal8Bit(name ? name : "unknown"));
    } else if (ended > 0 && WIFEXITED(status)) {
        m_ending = QStringLiteral("exit code %1").arg(*m_exitCode);
    } else {
        m_ending = SystemReason(errno);
    }
    return *m_exitCode;
}

void ChildProcess::FinishWithin(int TimeoutMs)
{
    if (m_native == 0 || m_exitCode) {
        return;
    }
#ifdef SYS_pidfd_open
    const FileDescriptor process(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(m_native), 0)));
    if (process.valid()) {
        pollfd watched{process.get(), POLLIN, 0};
        while (::poll(&watched, 1, TimeoutMs) < 0 && errno == EINTR) { }
    }
#endif
    // A process that ended by itself is only collected, with its own exit code.
    Kill();
}

void ChildProcess::Kill()
{
    // Only a process that has not been collected yet: its id cannot have gone to another.
    if (m_native == 0 || m_exitCode) {
        return;
    }
    const auto pid = static_cast<pid_t>(m_native);
    ::kill(pid, SIGKILL);
    // A killed process cannot put its end off, so this wait is short and is not interrupted; what
    // it wrote last is on the disk once it is collected.
    int status = 0;
    pid_t ended = 0;
    do {
        ended = ::waitpid(pid, &status, 0);
    } while (ended < 0 && errno == EINTR);
    m_exitCode = (ended > 0 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    if (ended > 0 && WIFSIGNALED(status)) {
        const char* name = ::strsignal(WTERMSIG(status));
        m_ending = QStringLiteral("signal %1, %2")
                       .arg(WTERMSIG(status))
                       .arg(QString::fromLocal8Bit(name ? name : "unknown"));
    } else if (ended > 0) {
        m_ending = QStringLiteral("exit code %1").arg(*m_exitCode);
    } else {
        m_ending = SystemReason(errno);
    }
}

bool ChildProcess::ReadMore(int TimeoutMs)
{
    if (m_output == NoOutput) {
        return false;
    }
    WaitInterruption& interruption = WaitInterruption::Instance();
    pollfd watched[2] = {{static_cast<int>(m_output), POLLIN, 0}, {interruption.ReadEnd(), POLLIN, 0}};
    const nfds_t count = interruption.ReadEnd() >= 0 ? 2 : 1;
    for (;;) {
        if (interruption.Interrupted()) {
            return false;
        }
        const int ready = ::poll(watched, count, TimeoutMs);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (ready == 0) {
            m_timedOut = true;
            return false;
        }
        if (count == 2 && watched[1].revents != 0) {
            return false;
        }
        char buffer[4096];
        const ssize_t got = ::read(static_cast<int>(m_output), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            ::close(static_cast<int>(std::exchange(m_output, NoOutput)));
            return false;
        }
        m_pending.append(buffer, got);
        return true;
    }
}

QString SiblingProgram(const QString& Name)
{
    const QString program = ProgramFilePath();
    return program.left(program.lastIndexOf(u'/') + 1) + Name;
}

bool ChildProcess::WriteLine(QByteArrayView Line)
{
    // A helper that stopped reading must not end this program: the write only fails.
    static const bool pipeSignalIgnored = ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)pipeSignalIgnored;
    return m_input != NoOutput && WriteAll(static_cast<int>(m_input), Line.toByteArray() + '\n');
}

void ChildProcess::Drop() noexcept
{
    if (const std::intptr_t input = std::exchange(m_input, NoOutput); input != NoOutput) {
        ::close(static_cast<int>(input));
    }
    if (std::exchange(m_tied, false)) {
        Kill();
    }
    if (const std::intptr_t output = std::exchange(m_output, NoOutput); output != NoOutput) {
        ::close(static_cast<int>(output));
    }
    const auto pid = static_cast<pid_t>(std::exchange(m_native, 0));
    if (pid == 0 || m_exitCode) {
        return;
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) != 0) {
        return;
    }
    // Still running. A small thread of its own collects it when it ends, so that it does not
    // linger as a zombie while this program runs on; nothing here waits. The thread takes no
    // signals that are meant for the program.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    if (::pthread_sigmask(SIG_SETMASK, &all, &previous) != 0) {
        return;
    }
    try {
        std::thread([pid] {
            int ignored = 0;
            while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) { }
        }).detach();
    } catch (...) {
        // Without a thread it stays a zombie until this program ends; that is all.
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

} // namespace platform
