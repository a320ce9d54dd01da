#include "platform/Processes.h"

#include <algorithm>

#include "windows/Support.h"
#include "windows/WindowsCommandLine.h"
#include "platform/Environment.h"

namespace platform {

ChildProcess ChildProcess::Start(const QString& Program, const QStringList& Arguments)
{
    return Spawn(Program, Arguments, false);
}

ChildProcess ChildProcess::StartReading(const QString& Program, const QStringList& Arguments)
{
    return Spawn(Program, Arguments, true);
}

ChildProcess ChildProcess::Spawn(const QString& Program, const QStringList& Arguments, bool ReadOutput)
{
    ChildProcess child;
    if (Program.isEmpty()) {
        return child;
    }
    // Only the pipe's write end is inheritable; the child gets it as its standard output.
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (ReadOutput) {
        SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        if (!::CreatePipe(&readEnd, &writeEnd, &inheritable, 0)) {
            return child;
        }
        ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    }
    const std::wstring program = Wide(Program);
    // CreateProcessW may write into the command line, so it gets a buffer of its own.
    std::wstring commandLine = Wide(WindowsCommandLine(Program, Arguments));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    if (ReadOutput) {
        startup.dwFlags |= STARTF_USESTDHANDLES;
        startup.hStdOutput = writeEnd;
    }
    PROCESS_INFORMATION process{};
    // The program is named outright, so no search path decides what runs; no handles but the
    // output pipe are inherited, and the child gets no console window.
    const BOOL started
        = ::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, ReadOutput ? TRUE : FALSE,
                           CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &startup, &process);
    if (writeEnd != nullptr) {
        ::CloseHandle(writeEnd);
    }
    if (!started) {
        if (readEnd != nullptr) {
            ::CloseHandle(readEnd);
        }
        return child;
    }
    ::CloseHandle(process.hThread);
    child.m_native = reinterpret_cast<std::intptr_t>(process.hProcess);
    if (readEnd != nullptr) {
        child.m_output = reinterpret_cast<std::intptr_t>(readEnd);
    }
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

bool ChildProcess::ReadMore()
{
    if (m_output == NoOutput) {
        return false;
    }
    const auto pipe = reinterpret_cast<HANDLE>(m_output);
    const HANDLE interruption = WaitInterruption();
    for (;;) {
        // An anonymous pipe cannot be waited on: what it holds is looked at between short waits
        // on the interruption.
        DWORD available = 0;
        if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) {
            ::CloseHandle(reinterpret_cast<HANDLE>(std::exchange(m_output, NoOutput)));
            return false;
        }
        if (available > 0) {
            char buffer[4096];
            DWORD got = 0;
            if (!::ReadFile(pipe, buffer, available < sizeof buffer ? available : sizeof buffer, &got, nullptr)
                || got == 0) {
                ::CloseHandle(reinterpret_cast<HANDLE>(std::exchange(m_output, NoOutput)));
                return false;
            }
            m_pending.append(buffer, static_cast<qsizetype>(got));
            return true;
        }
        if (interruption != nullptr && ::WaitForSingleObject(interruption, 10) == WAIT_OBJECT_0) {
            return false;
        }
    }
}

QString SiblingProgram(const QString& Name)
{
    const QString program = ProgramFilePath();
    const qsizetype folderEnd = std::max(program.lastIndexOf(u'\\'), program.lastIndexOf(u'/'));
    return program.left(folderEnd + 1) + Name + QStringLiteral(".exe");
}

void ChildProcess::Drop() noexcept
{
    if (const std::intptr_t output = std::exchange(m_output, NoOutput); output != NoOutput) {
        ::CloseHandle(reinterpret_cast<HANDLE>(output));
    }
    // Closing the handle lets the system forget the process once it ends; it does not end it.
    if (const std::intptr_t native = std::exchange(m_native, 0); native != 0) {
        ::CloseHandle(reinterpret_cast<HANDLE>(native));
    }
}

} // namespace platform
