#pragma once

// A request from outside that the run end early: a signal, or the console being closed. Any
// thread may make it; the run looks at it only where stopping leaves everything whole.

#include <QString>

#include <functional>

// Whether the run has been asked to stop.
bool StopRequested();

// Asks the run to stop: ends the waits for copy workers, makes the cache conversion roll back,
// and tells the current StopListener. Safe from any thread; later calls change nothing.
void RequestStop();

// Raises MigrationError with StoppedMessage() when the run has been asked to stop.
void ThrowIfStopRequested();
QString StoppedMessage();

// Runs Callback on the thread that asks for the stop, while the object lives; at once, on the
// constructing thread, when the stop was asked for already.
class StopListener
{
public:
    explicit StopListener(std::function<void()> Callback);
    StopListener(const StopListener&) = delete;
    StopListener& operator=(const StopListener&) = delete;
    ~StopListener();

private:
    std::function<void()> m_callback;
};
