#include "MigrationLogic.h"

#include "CheckFunc.h"

#include <QDir>
#include <QLockFile>

struct MigrationLock::Impl
{
    explicit Impl(const QString& Path)
        : File(Path)
    {
    }
    QLockFile File;
};

MigrationLock::MigrationLock(int WaitMs)
    : m_impl(std::make_unique<Impl>(QDir::cleanPath(CurrentVersionPath) + QStringLiteral(".lock")))
{
    // Only a live run holds the lock: one that was killed left a file that names a process no
    // longer there, and that file is taken over at once, however young.
    m_impl->File.setStaleLockTime(0);
    m_held = m_impl->File.tryLock(WaitMs);
}

MigrationLock::~MigrationLock() = default;
