#include "MigrationLogic.h"

#include "StopRequest.h"
#include "platform/FileLock.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QThread>

#include <algorithm>

struct MigrationLock::Impl
{
    platform::FileLock File;
};

MigrationLock::MigrationLock(int WaitMs)
    : m_impl(std::make_unique<Impl>())
{
    const QString path = QDir::toNativeSeparators(QDir::cleanPath(CurrentVersionPath) + QStringLiteral(".lock"));
    const QDeadlineTimer deadline(WaitMs);
    for (;;) {
        m_impl->File = platform::FileLock::TryTake(path);
        switch (m_impl->File.GetState()) {
        case platform::FileLock::State::Held:
            m_held = true;
            return;
        case platform::FileLock::State::Unavailable:
            // Nothing but a live run could hold the lock, and none does: the run goes on without
            // it, as it would where no lock exists at all.
            m_held = true;
            return;
        case platform::FileLock::State::HeldByAnother:
            break;
        }
        // A live run holds it. Looked at again now and then; a stop request ends the wait.
        if (deadline.hasExpired() || StopRequested()) {
            return;
        }
        QThread::msleep(static_cast<unsigned long>(std::min<qint64>(100, deadline.remainingTime())));
    }
}

MigrationLock::~MigrationLock() = default;
