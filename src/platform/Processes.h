#pragma once

// Processes started from an argument vector, and waits for them that a stop request ends.

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <utility>

namespace platform {

// A process started from an argument vector, never through a command interpreter, with no
// window and its standard streams discarded. It runs on its own: neither the end of this
// program nor a signal to this program's terminal ends it. Dropping the object neither waits
// for the process nor ends it.
class ChildProcess
{
public:
    ChildProcess() = default;
    ChildProcess(ChildProcess&& other) noexcept
        : m_native(std::exchange(other.m_native, 0))
        , m_exitCode(std::exchange(other.m_exitCode, std::nullopt))
    {
    }
    ChildProcess& operator=(ChildProcess&& other) noexcept
    {
        if (this != &other) {
            Drop();
            m_native = std::exchange(other.m_native, 0);
            m_exitCode = std::exchange(other.m_exitCode, std::nullopt);
        }
        return *this;
    }
    ~ChildProcess() { Drop(); }

    // Starts the program file Program with Arguments (after the program's own name). The
    // result is not Started() when the program cannot be run.
    static ChildProcess Start(const QString& Program, const QStringList& Arguments);

    bool Started() const { return m_native != 0; }

    // Blocks until the process has ended and returns its exit code: -1 when it was never
    // started or did not end by itself. Later calls return the same. After InterruptWaits it
    // returns -1 at once, leaving a process that still runs to itself.
    int WaitForExit();

private:
    void Drop() noexcept;

    std::intptr_t m_native = 0; // process id or process handle; 0 when nothing was started
    std::optional<int> m_exitCode; // set once the process has been waited for
};

// Ends every ChildProcess::WaitForExit, now and later, for the rest of the process's life. Safe
// from any thread.
void InterruptWaits();

} // namespace platform
