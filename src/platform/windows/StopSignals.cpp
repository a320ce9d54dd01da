#include "platform/StopSignals.h"

#include "windows/Support.h"

#include <mutex>

namespace platform {

// The console's control events come on a thread that the system starts for each; there is one
// handler for the process, so the object's state is reached through a process-wide pointer.
struct StopSignals::Impl
{
    std::function<void()> onStop;
    UniqueHandle runEnded{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
};

namespace {

// What the handler reaches: the active object's callback and its run-ended event.
struct StopTarget
{
    const std::function<void()>* onStop = nullptr;
    HANDLE runEnded = nullptr;
};

std::mutex StopSignalsLock;
StopTarget ActiveStopSignals;

BOOL WINAPI ConsoleControl(DWORD type)
{
    HANDLE runEnded = nullptr;
    {
        const std::lock_guard lock(StopSignalsLock);
        if (ActiveStopSignals.onStop == nullptr) {
            return FALSE;
        }
        (*ActiveStopSignals.onStop)();
        runEnded = ActiveStopSignals.runEnded;
    }
    // For a closed console, a logoff or a shutdown the system ends the process once the handler
    // returns; the handler holds it until the run has ended in order.
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
        if (runEnded != nullptr) {
            ::WaitForSingleObject(runEnded, INFINITE);
        }
    }
    return TRUE;
}

} // namespace

StopSignals::StopSignals(std::function<void()> OnStop)
{
    auto impl = std::make_unique<Impl>();
    impl->onStop = std::move(OnStop);
    {
        const std::lock_guard lock(StopSignalsLock);
        ActiveStopSignals = {&impl->onStop, impl->runEnded.get()};
    }
    // A program without a console never gets these events; the handler then simply waits unused.
    if (!::SetConsoleCtrlHandler(ConsoleControl, TRUE)) {
        const std::lock_guard lock(StopSignalsLock);
        ActiveStopSignals = {};
        return;
    }
    m_impl = std::move(impl);
}

StopSignals::~StopSignals()
{
    if (!m_impl) {
        return;
    }
    ::SetEvent(m_impl->runEnded.get());
    ::SetConsoleCtrlHandler(ConsoleControl, FALSE);
    const std::lock_guard lock(StopSignalsLock);
    ActiveStopSignals = {};
}

} // namespace platform
