#include "support/TestPlatform.h"

#include "CheckFunc.h"
#include "support/TestSupport.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QThread>

#include <csignal>
#include <sys/resource.h>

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

struct FileSizeLimit::Saved
{
    rlimit limit{};
    void (*handler)(int) = nullptr;
};

FileSizeLimit::FileSizeLimit(std::uint64_t bytes)
{
    auto saved = std::make_unique<Saved>();
    if (getrlimit(RLIMIT_FSIZE, &saved->limit) != 0) {
        m_error = QStringLiteral("cannot read the file-size limit");
        return;
    }
    saved->handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved->limit;
    limit.rlim_cur = static_cast<rlim_t>(bytes);
    setrlimit(RLIMIT_FSIZE, &limit);
    m_saved = std::move(saved);
}

FileSizeLimit::~FileSizeLimit()
{
    if (m_saved) {
        setrlimit(RLIMIT_FSIZE, &m_saved->limit);
        std::signal(SIGXFSZ, m_saved->handler);
    }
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
        if (deadline.hasExpired()) {
            return false;
        }
        QThread::msleep(20);
    }
}

} // namespace velqtest
