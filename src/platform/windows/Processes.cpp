#include "platform/Processes.h"

#include <algorithm>

#include "platform/Environment.h"
#include "windows/Support.h"
#include "windows/WindowsCommandLine.h"

namespace platform {

ChildProcess ChildProcess::Start(const QString& Program, const QStringList& Arguments)
{
    return Spawn(Program, Arguments, Mode::Discarded);
}

ChildProcess ChildProcess::StartReading(const QString& Program, const QStringList& Arguments)
{
    return Spawn(Program, Arguments, Mode::Reading);
}

ChildProcess ChildProcess::StartTied(const QString& Program, const QStringList& Arguments)
{
    return Spawn(Program, Arguments, Mode::Tied);
}

namespace {

// A job that ends its processes when its last handle is closed: when the object drops it, or
// when the system closes this program's handles because it ended, however it ended.
HANDLE MakeEndingJob()
{
    const HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr) {
        return nullptr;
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        ::CloseHandle(job);
        return nullptr;
    }
    return job;
}

} // namespace

ChildProcess ChildProcess::Spawn(const QString& Program, const QStringList& Arguments, Mode How)
{
    const bool ReadOutput = How != Mode::Discarded;
    ChildProcess child;
    if (Program.isEmpty()) {
        return child;
    }
    HANDLE job = nullptr;
    if (How == Mode::Tied && (job = MakeEndingJob()) == nullptr) {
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
    // A tied helper reads what this program tells it on its standard input; only the pipe's read
    // end is inheritable.
    HANDLE inputRead = nullptr;
    HANDLE inputWrite = nullptr;
    if (How == Mode::Tied) {
        SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        if (!::CreatePipe(&inputRead, &inputWrite, &inheritable, 0)) {
            ::CloseHandle(readEnd);
            ::CloseHandle(writeEnd);
            ::CloseHandle(job);
            return child;
        }
        ::SetHandleInformation(inputWrite, HANDLE_FLAG_INHERIT, 0);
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
        startup.hStdInput = inputRead;
    }
    PROCESS_INFORMATION process{};
    // The program is named outright, so no search path decides what runs; no handles but the
    // output pipe are inherited, and the child gets no console window.
    // A tied helper joins its job before it runs a single instruction.
    const DWORD suspended = job != nullptr ? CREATE_SUSPENDED : 0;
    BOOL started = ::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, ReadOutput ? TRUE : FALSE,
                                    CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | suspended, nullptr, nullptr,
                                    &startup, &process);
    if (writeEnd != nullptr) {
        ::CloseHandle(writeEnd);
    }
    if (inputRead != nullptr) {
        ::CloseHandle(inputRead);
    }
    if (started && job != nullptr) {
        // A system that refuses the job (one without nested jobs, around a program that runs in a
        // job already) still runs the helper: it is then ended only when dropped.
        if (!::AssignProcessToJobObject(job, process.hProcess)) {
            ::CloseHandle(job);
            job = nullptr;
        }
        if (::ResumeThread(process.hThread) == static_cast<DWORD>(-1)) {
            ::TerminateProcess(process.hProcess, 1);
            ::CloseHandle(process.hThread);
            ::CloseHandle(process.hProcess);
            started = FALSE;
        }
    }
    if (!started) {
        if (readEnd != nullptr) {
            ::CloseHandle(readEnd);
        }
        if (inputWrite != nullptr) {
            ::CloseHandle(inputWrite);
        }
        if (job != nullptr) {
            ::CloseHandle(job);
        }
        return child;
    }
    ::CloseHandle(process.hThread);
    child.m_job = reinterpret_cast<std::intptr_t>(job);
    if (inputWrite != nullptr) {
        child.m_input = reinterpret_cast<std::intptr_t>(inputWrite);
    }
    child.m_tied = How == Mode::Tied;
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
    // The system ends a process that raised an exception nobody handled with that exception's
    // status (0xC0000005 for an access violation).
    m_ending = code >= 0xC0000000u ? QStringLiteral("exception 0x%1").arg(QString::number(code, 16).toUpper())
                                   : QStringLiteral("exit code %1").arg(code);
    return *m_exitCode;
}

void ChildProcess::FinishWithin(int TimeoutMs)
{
    if (m_native == 0 || m_exitCode) {
        return;
    }
    const auto process = reinterpret_cast<HANDLE>(m_native);
    DWORD code = 0;
    if (::WaitForSingleObject(process, static_cast<DWORD>(TimeoutMs)) == WAIT_OBJECT_0
        && ::GetExitCodeProcess(process, &code)) {
        m_exitCode = static_cast<int>(code);
        m_ending = QStringLiteral("exit code %1").arg(code);
        return;
    }
    Kill();
}

void ChildProcess::Kill()
{
    if (m_native == 0 || m_exitCode) {
        return;
    }
    const auto process = reinterpret_cast<HANDLE>(m_native);
    ::TerminateProcess(process, 1);
    // Nothing can hold a terminated process for long; what it wrote last is on the disk once it
    // has ended.
    ::WaitForSingleObject(process, INFINITE);
    m_exitCode = -1;
    m_ending = QStringLiteral("ended by this program");
}

bool ChildProcess::ReadMore(int TimeoutMs)
{
    if (m_output == NoOutput) {
        return false;
    }
    const auto pipe = reinterpret_cast<HANDLE>(m_output);
    const HANDLE interruption = WaitInterruption();
    const ULONGLONG start = ::GetTickCount64();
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
        if (TimeoutMs >= 0 && ::GetTickCount64() - start >= static_cast<ULONGLONG>(TimeoutMs)) {
            m_timedOut = true;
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

bool ChildProcess::WriteLine(QByteArrayView Line)
{
    if (m_input == NoOutput) {
        return false;
    }
    const QByteArray bytes = Line.toByteArray() + '\n';
    const char* data = bytes.constData();
    DWORD left = static_cast<DWORD>(bytes.size());
    while (left > 0) {
        DWORD written = 0;
        if (!::WriteFile(reinterpret_cast<HANDLE>(m_input), data, left, &written, nullptr) || written == 0) {
            return false;
        }
        data += written;
        left -= written;
    }
    return true;
}

void ChildProcess::Drop() noexcept
{
    if (const std::intptr_t input = std::exchange(m_input, NoOutput); input != NoOutput) {
        ::CloseHandle(reinterpret_cast<HANDLE>(input));
    }
    if (std::exchange(m_tied, false)) {
        Kill();
    }
    // Closing the job's last handle ends a tied helper.
    if (const std::intptr_t job = std::exchange(m_job, 0); job != 0) {
        ::CloseHandle(reinterpret_cast<HANDLE>(job));
    }
    if (const std::intptr_t output = std::exchange(m_output, NoOutput); output != NoOutput) {
        ::CloseHandle(reinterpret_cast<HANDLE>(output));
    }
    // Closing the handle lets the system forget the process once it ends; it does not end it.
    if (const std::intptr_t native = std::exchange(m_native, 0); native != 0) {
        ::CloseHandle(reinterpret_cast<HANDLE>(native));
    }
}

} // namespace platform
