#pragma once

// Holds another process at a known point: while the gate is closed, a process that opens the
// file waits, and the test learns that it has arrived. Built on a Linux file lease.

#include <QString>

#include <memory>

namespace velqtest {

class FileGate
{
public:
    // Closes the gate on an existing file that nothing else has open. Call from the test's own
    // thread, which then takes the lease's notice.
    explicit FileGate(const QString& path);
    FileGate(const FileGate&) = delete;
    FileGate& operator=(const FileGate&) = delete;
    ~FileGate();

    // False when the gate could not be closed; Error() says why.
    bool Closed() const { return m_fd >= 0; }
    QString Error() const { return m_error; }

    // True once another process has tried to open the file; false after timeoutMs without.
    bool WaitForArrival(int timeoutMs);
    // Lets every waiting opener through.
    void Open();

private:
    // The system's own state of a closed gate.
    struct SignalMask;

    int m_fd = -1;
    QString m_error;
    std::unique_ptr<SignalMask> m_savedMask; // set while the lease's notice is held back
};

} // namespace velqtest
