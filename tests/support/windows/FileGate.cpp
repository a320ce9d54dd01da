#include "support/FileGate.h"

namespace velqtest {

// Windows has no counterpart of the lease's notice that tells the holder someone waits, so the
// tests that hold a worker at a gate skip here.
struct FileGate::SignalMask
{
};

FileGate::FileGate(const QString& path)
{
    Q_UNUSED(path);
    m_error = QStringLiteral("file leases are a Linux feature; Windows gives no notice of a waiting opener");
}

FileGate::~FileGate() = default;

bool FileGate::WaitForArrival(int timeoutMs)
{
    Q_UNUSED(timeoutMs);
    return false;
}

void FileGate::Open() { }

} // namespace velqtest
