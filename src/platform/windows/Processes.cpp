#include "platform/Processes.h"

#include "windows/Support.h"
#include "windows/WindowsCommandLine.h"

namespace platform {

ChildProcess ChildProcess::Start(const QString& Program, const QStringList& Arguments)
{
    ChildProcess child;
    if (Program.isEmpty()) {
        return child;
    }
    const std::wstring program = Wide(Program);
    // CreateProcessW may write into the command line, so it gets a buffer of its own.
    std::wstring commandLine = Wide(WindowsCommandLine(Program, Arguments));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION process{};
    // The program is named outright, so no search path decides what runs; no handles are
    // inherited, and the child gets no console window.
    if (!::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                          CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &startup, &process)) {
        return child;
    }
    ::CloseHandle(process.hThread);
    child.m_native = reinterpret_cast<std::intptr_t>(process.hProcess);
    return child;
}

namespace {

// Set, for good, when the waits are interrupted. Never closed: a waiter on another thread may
// still wait on it while the process ends.
HANDLE WaitInterruption()
{
    static const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return event;
}

} // namespace

void InterruptWaits()
{
    if (const HANDLE event = WaitInterruption()) {
        ::SetEvent(event);
    }
}

int ChildProcess::WaitForExit()
{
    if (m_exitCode) {
        return *m_exitCode;
    }
    if (m_native == 0) {
        return -1;
    }
    const auto process = reinterpret_cast<HANDLE>(m_native);
    const HANDLE interruption = WaitInterruption();
    const HANDLE waited[2] = {process, interruption};
    const DWORD count = interruption != nullptr ? 2 : 1;
    DWORD code = 0;
    if (::WaitForMultipleObjects(count, waited, FALSE, INFINITE) != WAIT_OBJECT_0
        || !::GetExitCodeProcess(process, &code)) {
        return -1;
    }
    m_exitCode = static_cast<int>(code);
    return *m_exitCode;
}

void ChildProcess::Drop() noexcept
{
    // Closing the handle lets the system forget the process once it ends; it does not end it.
    if (const std::intptr_t native = std::exchange(m_native, 0); native != 0) {
        ::CloseHandle(reinterpret_cast<HANDLE>(native));
    }
}

} // namespace platform
