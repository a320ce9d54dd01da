#include "platform/Diagnostics.h"

#include "windows/Support.h"

#include <psapi.h>

namespace platform {

void DebugOutput(const QString& Text)
{
    ::OutputDebugStringW(Wide(Text).c_str());
}

std::uint64_t PeakResidentMemory()
{
    PROCESS_MEMORY_COUNTERS counters = {};
    counters.cb = sizeof counters;
    if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters)) {
        return 0;
    }
    return counters.PeakWorkingSetSize;
}

void SuppressCrashReports()
{
    ::SetErrorMode(::GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    // The window library shows its own failure to start in a message box, but only in a process
    // without a console. A process started hidden gets a hidden console.
    if (::GetConsoleWindow() == nullptr) {
        ::AllocConsole();
    }
}

} // namespace platform
