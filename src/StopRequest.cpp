/*
 * Keeps a one-way stop flag that the run polls, and a single listener slot that is called when the
 * flag is first set.
 */
#include "StopRequest.h"

#include "MigrationError.h"
#include "platform/Processes.h"

#include <atomic>
#include <mutex>

using namespace Qt::StringLiterals;

namespace {

std::atomic<bool> Stopped{false};

// The listener is told under the lock, so it cannot go away while it runs.
std::mutex ListenerLock;
const std::function<void()>* Listener = nullptr;

} // namespace

bool StopRequested()
{
    return Stopped.load(std::memory_order_relaxed);
}

void RequestStop()
{
    if (Stopped.exchange(true)) {
        return;
    }
    platform::InterruptWaits();
    const std::lock_guard lock(ListenerLock);
    // The lock is not recursive, so the callback must not create or destroy a StopListener.
    if (Listener != nullptr) {
        (*Listener)();
    }
}

QString StoppedMessage()
{
    return u"The migration was stopped before it was complete."_s;
}

void ThrowIfStopRequested()
{
    if (StopRequested()) {
        throw MigrationError(StoppedMessage().toStdString(), StepResult::Stopped, "stop");
    }
}

StopListener::StopListener(std::function<void()> Callback)
    : m_callback(std::move(Callback))
{
    const std::lock_guard lock(ListenerLock);
    Listener = &m_callback;
    // A request that held the lock earlier found no listener, so it is answered here; one still
    // waiting for the lock may call the callback again.
    if (StopRequested()) {
        m_callback();
    }
}

StopListener::~StopListener()
{
    const std::lock_guard lock(ListenerLock);
    // A newer listener may have taken the slot, and its registration must stay.
    if (Listener == &m_callback) {
        Listener = nullptr;
    }
}
