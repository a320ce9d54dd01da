#pragma once

// Processes started from an argument vector, and waits for them that a stop request ends.

#include <QByteArray>
#include <QByteArrayView>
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
        , m_output(std::exchange(other.m_output, NoOutput))
        , m_pending(std::exchange(other.m_pending, {}))
    {
    }
    ChildProcess& operator=(ChildProcess&& other) noexcept
    {
        if (this != &other) {
            Drop();
            m_native = std::exchange(other.m_native, 0);
            m_exitCode = std::exchange(other.m_exitCode, std::nullopt);
            m_output = std::exchange(other.m_output, NoOutput);
            m_pending = std::exchange(other.m_pending, {});
        }
        return *this;
    }
    ~ChildProcess() { Drop(); }

    // Starts the program file Program with Arguments (after the program's own name). The
    // result is not Started() when the program cannot be run.
    static ChildProcess Start(const QString& Program, const QStringList& Arguments);
    // The same, with the child's standard output a pipe that ReadLine reads.
    static ChildProcess StartReading(const QString& Program, const QStringList& Arguments);

    // The next line that a process started by StartReading wrote, without its line end. None at
    // the end of its output (it ended, or closed it) or once the waits are interrupted.
    std::optional<QByteArray> ReadLine()
    {
        for (;;) {
            if (const qsizetype end = m_pending.indexOf('\n'); end >= 0) {
                QByteArray line = m_pending.left(end);
                m_pending.remove(0, end + 1);
                return line;
            }
            if (!ReadMore()) {
                return std::nullopt;
            }
        }
    }

    bool Started() const { return m_native != 0; }

    // Blocks until the process has ended and returns its exit code: -1 when it was never
    // started or did not end by itself. Later calls return the same. After InterruptWaits it
    // returns -1 at once, leaving a process that still runs to itself.
    int WaitForExit();

private:
    static ChildProcess Spawn(const QString& Program, const QStringList& Arguments, bool ReadOutput);
    void Drop() noexcept;
    // Reads what the child wrote into m_pending; false at the end of its output or when the waits
    // are interrupted.
    bool ReadMore();

    static constexpr std::intptr_t NoOutput = -1;
    std::intptr_t m_native = 0; // process id or process handle; 0 when nothing was started
    std::optional<int> m_exitCode; // set once the process has been waited for
    std::intptr_t m_output = NoOutput; // the read end of the child's output pipe
    QByteArray m_pending; // read from the pipe, not yet returned
};

// The full path of the program file Name (without the system's suffix) in the running program's
// own folder: helper programs are started from there, never found through a search path.
QString SiblingProgram(const QString& Name);

// Ends every ChildProcess::WaitForExit, now and later, for the rest of the process's life. Safe
// from any thread.
void InterruptWaits();

} // namespace platform
