/*
 * Hands progress counts to at most one registered callback, reached through a pointer into the
 * living listener object and guarded by one mutex.
 */
#include "MigrationLogic.h"

#include <mutex>

namespace {

// The listener is told under the lock, so it cannot go away while it runs.
std::mutex ListenerLock;
const std::function<void(std::int64_t, std::int64_t)>* Listener = nullptr;

} // namespace

MigrationProgressListener::MigrationProgressListener(std::function<void(std::int64_t, std::int64_t)> Callback)
    : m_callback(std::move(Callback))
{
    const std::lock_guard lock(ListenerLock);
    Listener = &m_callback;
}

MigrationProgressListener::~MigrationProgressListener()
{
    const std::lock_guard lock(ListenerLock);
    // A listener made later may have taken the place; it then stays registered.
    if (Listener == &m_callback) {
        Listener = nullptr;
    }
}

bool MigrationProgressWanted()
{
    const std::lock_guard lock(ListenerLock);
    return Listener != nullptr;
}

void ReportMigrationProgress(std::int64_t Done, std::int64_t Total)
{
    const std::lock_guard lock(ListenerLock);
    // The callback must not call back into these functions: the mutex is held here and is not
    // recursive.
    if (Listener != nullptr) {
        (*Listener)(Done, Total);
    }
}
