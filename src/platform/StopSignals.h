#pragma once

// Requests from outside that the program end, taken over so that they ask the run to stop.

#include <functional>
#include <memory>

namespace platform {

// Takes over the requests from outside that the program end: SIGTERM, SIGINT and SIGHUP on POSIX
// (the console's Ctrl+C, break and close events on Windows). While the object lives they no
// longer end the process, nor reach a library's own handlers: each one calls OnStop on a thread
// of this object's own. Make it first thing in main, before any library starts a thread, so that
// every thread inherits the blocked signals. Dropping it lets that thread go.
class StopSignals
{
public:
    explicit StopSignals(std::function<void()> OnStop);
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;
    ~StopSignals();

    // False when the signals could not be taken over; they then act as the system's defaults.
    bool Active() const { return m_impl != nullptr; }

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace platform
