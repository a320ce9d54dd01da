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
// for the process nor ends it, unless it was started by StartTied.
class ChildProcess
{
public:
    ChildProcess() = default;
    ChildProcess(ChildProcess&& other) noexcept
        : m_native(std::exchange(other.m_native, 0))
        , m_exitCode(std::exchange(other.m_exitCode, std::nullopt))
        , m_output(std::exchange(other.m_output, NoOutput))
        , m_pending(std::exchange(other.m_pending, {}))
        , m_job(std::exchange(other.m_job, 0))
        , m_ending(std::exchange(other.m_ending, {}))
        , m_timedOut(std::exchange(other.m_timedOut, false))
        , m_tied(std::exchange(other.m_tied, false))
        , m_input(std::exchange(other.m_input, NoOutput))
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
            m_job = std::exchange(other.m_job, 0);
            m_ending = std::exchange(other.m_ending, {});
            m_timedOut = std::exchange(other.m_timedOut, false);
            m_tied = std::exchange(other.m_tied, false);
            m_input = std::exchange(other.m_input, NoOutput);
        }
        return *this;
    }
    ~ChildProcess() { Drop(); }

    // Starts the program file Program with Arguments (after the program's own name). The
    // result is not Started() when the program cannot be run.
    static ChildProcess Start(const QString& Program, const QStringList& Arguments);
    // The same, with the child's standard output a pipe that ReadLine reads.
    static ChildProcess StartReading(const QString& Program, const QStringList& Arguments);
    // The same again, for a helper that must not outlive this program: however this program ends,
    // killed included, the system ends the helper with it (on Windows a job object that ends its
    // processes when its last handle goes; on POSIX the helper asks for it itself, with
    // EndWithParent, and finds its reports unread). Its standard input is a pipe that WriteLine
    // writes to.
    static ChildProcess StartTied(const QString& Program, const QStringList& Arguments);

    // Writes Line and a line end to the standard input of a helper started by StartTied. False when
    // it no longer reads.
    bool WriteLine(QByteArrayView Line);

    // The next line that a process started by StartReading wrote, without its line end. None at
    // the end of its output (it ended, or closed it), once the waits are interrupted, or when
    // nothing more came for TimeoutMs (-1: no limit), which TimedOut() then tells.
    std::optional<QByteArray> ReadLine(int TimeoutMs = -1)
    {
        m_timedOut = false;
        for (;;) {
            if (const qsizetype end = m_pending.indexOf('\n'); end >= 0) {
                QByteArray line = m_pending.left(end);
                m_pending.remove(0, end + 1);
                return line;
            }
            if (!ReadMore(TimeoutMs)) {
                return std::nullopt;
            }
        }
    }
    bool TimedOut() const { return m_timedOut; }

    // Ends the process at once, as a power cut would, and collects it: when this returns the
    // process has ended, whether or not the waits are interrupted, and WaitForExit tells how.
    void Kill();
    // Gives the process up to TimeoutMs to end by itself, whether or not the waits are interrupted
    // (for a short task that must be done even while the run stops), then ends it as Kill does.
    // WaitForExit then tells its exit code, -1 when it had to be ended.
    void FinishWithin(int TimeoutMs);

    bool Started() const { return m_native != 0; }

    // Blocks until the process has ended and returns its exit code: -1 when it was never
    // started or did not end by itself. Later calls return the same. After InterruptWaits it
    // returns -1 at once, leaving a process that still runs to itself.
    int WaitForExit();
    // After WaitForExit: how the process ended, in a person's words ("exit code 3", "signal 11,
    // Segmentation fault", "exception 0xC0000005"); "" while that is not known.
    QString Ending() const { return m_ending; }

private:
    enum class Mode { Discarded, Reading, Tied };
    static ChildProcess Spawn(const QString& Program, const QStringList& Arguments, Mode How);
    void Drop() noexcept;
    // Reads what the child wrote into m_pending; false at the end of its output, when the waits
    // are interrupted, or when nothing came for TimeoutMs (-1: no limit; sets m_timedOut).
    bool ReadMore(int TimeoutMs);

    static constexpr std::intptr_t NoOutput = -1;
    std::intptr_t m_native = 0; // process id or process handle; 0 when nothing was started
    std::optional<int> m_exitCode; // set once the process has been waited for
    std::intptr_t m_output = NoOutput; // the read end of the child's output pipe
    QByteArray m_pending; // read from the pipe, not yet returned
    std::intptr_t m_job = 0; // Windows: the job object that ends the process with this program
    QString m_ending;
    bool m_timedOut = false;
    bool m_tied = false; // started by StartTied: dropping the object ends the process
    std::intptr_t m_input = NoOutput; // the write end of a tied helper's input pipe
};

// The full path of the program file Name (without the system's suffix) in the running program's
// own folder: helper programs are started from there, never found through a search path.
QString SiblingProgram(const QString& Name);

// Ends every ChildProcess::WaitForExit, now and later, for the rest of the process's life. Safe
// from any thread.
void InterruptWaits();

} // namespace platform
