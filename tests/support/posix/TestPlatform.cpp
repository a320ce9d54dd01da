/*
 * Gives the tests their POSIX means of running programs, changing file modes and names, limiting
 * file sizes, and finding, stopping or killing worker processes. Workers are found by scanning
 * /proc: the second entry of a command line must be the worker's switch, and the line must contain
 * the caller's path fragment. What only Windows can do returns an error text or null. The
 * file-size limit, the signal handler and the creation mask belong to the whole process, so
 * changing one affects everything that runs in it.
 */
#include "support/TestPlatform.h"

#include "CheckFunc.h"
#include "ConversionWorker.h"
#include "support/TestSupport.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

#include <QFile>

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velqtest {

bool WindowsRun()
{
    return false;
}

QString NativeFileName(const QString& Name)
{
    return Name;
}

QString FirebirdEngineMissing()
{
    // The embedded engine and isql-fb are installed with the build; a missing one is a failure.
    return {};
}

QStringList SplitWindowsCommandLine(const QString& CommandLine)
{
    return SplitAsWindowsDocuments(CommandLine);
}

int RunProgramTyped(const QString& CommandLine, const QStringList& ExtraEnvironment)
{
    QProcess process;
    process.setProcessEnvironment(EnvironmentWith(ExtraEnvironment));
    // The shell splits the typed line; "$0" is the program's path, passed apart from the line.
    process.setProgram(QStringLiteral("/bin/sh"));
    // exec replaces the shell, so the process that ExitCodeOf waits for, or kills, is the program
    // itself.
    process.setArguments(
        {QStringLiteral("-c"), QStringLiteral("exec \"$0\" ") + CommandLine, QStringLiteral(VELQ_PROGRAM)});
    process.start();
    return ExitCodeOf(process, 120000);
}

bool SetPermissionBits(const QString& Path, unsigned Mode)
{
    return ::chmod(QFile::encodeName(Path).constData(), static_cast<mode_t>(Mode)) == 0;
}

std::optional<unsigned> PermissionBits(const QString& Path)
{
    struct stat info = {};
    if (::stat(QFile::encodeName(Path).constData(), &info) != 0) {
        return std::nullopt;
    }
    // Drops the file type: 0100644 gives 0644.
    return static_cast<unsigned>(info.st_mode & 07777);
}

// Returns the former mask, which the caller needs in order to put it back.
unsigned SetCreationMask(unsigned Mask)
{
    return static_cast<unsigned>(::umask(static_cast<mode_t>(Mask)));
}

bool MakeFolderNamed(const QByteArray& Path)
{
    return ::mkdir(Path.constData(), 0755) == 0;
}

bool WriteFileNamed(const QByteArray& Path, const QByteArray& Content)
{
    // O_EXCL makes an existing name a failure instead of overwriting the file.
    const int fd = ::open(Path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    const bool written = ::write(fd, Content.constData(), static_cast<size_t>(Content.size())) == Content.size();
    // close stands first in the condition so that the descriptor is released even after a failed
    // write.
    return ::close(fd) == 0 && written;
}

bool SqliteWriterWaiting(const QString& Path)
{
    // SQLite's pending lock is a write lock on the byte at 1 GiB; the system reports another
    // process's lock there, which a reader of this process would never run into.
    const int fd = ::open(QFile::encodeName(Path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct flock probe = {};
    // A read lock conflicts only with write locks; F_GETLK sets l_type to F_UNLCK when nothing
    // conflicts.
    probe.l_type = F_RDLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 0x40000000;
    probe.l_len = 1;
    const bool held = ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    ::close(fd);
    return held;
}

bool MakeHardLink(const QString& Existing, const QString& NewName)
{
    return ::link(QFile::encodeName(Existing).constData(), QFile::encodeName(NewName).constData()) == 0;
}

std::optional<QByteArray> ReadFileNamed(const QByteArray& Path)
{
    const int fd = ::open(Path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    char content[4096] = {};
    // One read of at most 4096 bytes: a longer file gives only its start, and an empty one gives
    // an empty array, not nullopt.
    const ssize_t size = ::read(fd, content, sizeof content);
    ::close(fd);
    if (size < 0) {
        return std::nullopt;
    }
    return QByteArray(content, static_cast<qsizetype>(size));
}

struct FileSizeLimit::Saved
{
    rlimit limit{};
    void (*handler)(int) = nullptr;
};

// With EndsWriter, growing a file beyond the limit ends the process by SIGXFSZ; otherwise the
// signal is ignored and the write fails with EFBIG. Limit and signal setting pass on to programs
// started meanwhile.
FileSizeLimit::FileSizeLimit(std::uint64_t bytes, bool EndsWriter)
{
    auto saved = std::make_unique<Saved>();
    if (getrlimit(RLIMIT_FSIZE, &saved->limit) != 0) {
        m_error = QStringLiteral("cannot read the file-size limit");
        return;
    }
    saved->handler = EndsWriter ? std::signal(SIGXFSZ, SIG_DFL) : std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved->limit;
    // Only the soft limit changes; the hard one stays, so the destructor can raise the soft one
    // again without privileges.
    limit.rlim_cur = static_cast<rlim_t>(bytes);
    setrlimit(RLIMIT_FSIZE, &limit);
    m_saved = std::move(saved);
}

FileSizeLimit::~FileSizeLimit()
{
    // Empty when the limit could not be read; nothing was changed then.
    if (m_saved) {
        setrlimit(RLIMIT_FSIZE, &m_saved->limit);
        std::signal(SIGXFSZ, m_saved->handler);
    }
}

void KillCopyWorkers(const QString& PathFragment)
{
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& pid : pids) {
        const QByteArray cmdline = ReadFile(QStringLiteral("/proc/") + pid + QStringLiteral("/cmdline"));
        const QList<QByteArray> arguments = cmdline.split('\0');
        // Each argument ends with a zero byte, so a program, a switch and a path split into four
        // parts, the last one empty.
        if (arguments.size() > 2 && QString::fromLocal8Bit(arguments[1]) == CopyWorkerSwitch
            && QString::fromLocal8Bit(cmdline).contains(PathFragment)) {
            ::kill(pid.toInt(), SIGKILL);
        }
    }
}

QList<qint64> ConversionWorkers(const QString& PathFragment)
{
    QList<qint64> found;
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& pid : pids) {
        const QByteArray cmdline = ReadFile(QStringLiteral("/proc/") + pid + QStringLiteral("/cmdline"));
        const QList<QByteArray> arguments = cmdline.split('\0');
        if (arguments.size() > 2 && QString::fromLocal8Bit(arguments[1]) == ConversionWorkerSwitch
            && QString::fromLocal8Bit(cmdline).contains(PathFragment)) {
            // A worker ended but not yet collected is no longer running.
            const QByteArray stat = ReadFile(QStringLiteral("/proc/") + pid + QStringLiteral("/stat"));
            // The name in parentheses may itself contain ")", hence the last one. In "42 (sh) Z 1"
            // it is at 6, so the state is at 8; without any, -1 + 2 = 1 fails the check below.
            const qsizetype state = stat.lastIndexOf(')') + 2;
            if (state > 1 && state < stat.size() && stat[state] != 'Z') {
                found << pid.toLongLong();
            }
        }
    }
    return found;
}

bool PauseProcess(qint64 Pid)
{
    // SIGSTOP cannot be caught. A stopped worker is still listed by ConversionWorkers, since its
    // state is not Z.
    return ::kill(static_cast<pid_t>(Pid), SIGSTOP) == 0;
}

bool WaitForCopyWorkers(const QString& pathFragment, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        bool running = false;
        const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        for (const QString& pid : pids) {
            const QByteArray cmdline = ReadFile(QStringLiteral("/proc/") + pid + QStringLiteral("/cmdline"));
            const QList<QByteArray> arguments = cmdline.split('\0');
            if (arguments.size() > 2 && QString::fromLocal8Bit(arguments[1]) == CopyWorkerSwitch
                && QString::fromLocal8Bit(cmdline).contains(pathFragment)) {
                running = true;
                break;
            }
        }
        if (!running) {
            return true;
        }
        // Checked after the scan, so even a timeout of 0 looks once.
        if (deadline.hasExpired()) {
            return false;
        }
        QThread::msleep(20);
    }
}

QString KillProgramWhenItLoads(const QString&, const QStringList&, const QString&, const QString&)
{
    return QStringLiteral("the tests learn of a library being loaded only on Windows");
}

std::shared_ptr<void> HoldFolderAsLiveRun(const QString& Path)
{
    // The lock belongs to the open file description, so a started program that inherited it would
    // keep the folder locked after the release; O_CLOEXEC prevents that.
    const int fd = ::open(QFile::encodeName(Path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    // Without LOCK_NB this waits until another holder lets go.
    if (::flock(fd, LOCK_EX) != 0) {
        ::close(fd);
        return nullptr;
    }
    // Closing the descriptor releases the lock when the last copy of the pointer goes.
    return std::shared_ptr<void>(new int(fd), [](void* held) {
        ::close(*static_cast<int*>(held));
        delete static_cast<int*>(held);
    });
}

std::shared_ptr<void> HoldFileUnshared(const QString&)
{
    return nullptr;
}

} // namespace velqtest
