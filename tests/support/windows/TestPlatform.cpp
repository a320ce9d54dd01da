/*
 * Gives the tests their Windows means of running programs, probing locks, holding files and
 * folders open, and finding, pausing or killing worker processes. A worker is found in steps: a
 * snapshot lists the processes, the program's file name picks the candidates, and the command line
 * read from a candidate's memory must carry the switch and the path fragment.
 * KillProgramWhenItLoads instead runs a program under the debugging interface and follows its
 * events. Functions for what Windows lacks do nothing and return false, zero or an empty optional,
 * or set an error text.
 */
#include "support/TestPlatform.h"

#include "CheckFunc.h"
#include "ConversionWorker.h"
#include "support/TestSupport.h"

#include "platform/Environment.h"
#include "platform/windows/WindowsCommandLine.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <windows.h>

#include <shellapi.h>
#include <tlhelp32.h>
#include <winternl.h>

namespace velqtest {

bool WindowsRun()
{
    return true;
}

// Meant for single names, not full paths: slashes stay, but a drive's colon is replaced too.
// "a<b:c" becomes "a_b_c", so two different names can end up the same.
QString NativeFileName(const QString& Name)
{
    QString name = Name;
    for (QChar& c : name) {
        if (c == u'"' || c == u'<' || c == u'>' || c == u'|' || c == u'\n' || c == u'*' || c == u'?' || c == u':') {
            c = u'_';
        }
    }
    return name;
}

QString FirebirdEngineMissing()
{
    // The runtime that the build puts beside the programs, with its isql.exe for the fixtures.
    const QString runtime = QFileInfo(platform::ProgramFilePath()).absolutePath() + QStringLiteral("/firebird/");
    // The first missing part ends the search and is named with its full path; an empty text means
    // that all three are there.
    for (const char* part : {"fbclient.dll", "plugins/engine12.dll", "isql.exe"}) {
        if (!QFile::exists(runtime + QLatin1String(part))) {
            return QStringLiteral("no Firebird runtime beside the tests (%1 is missing; packaging/windows/sdk puts it "
                                  "into the SDK's cache and the build copies it from there)")
                .arg(runtime + QLatin1String(part));
        }
    }
    return {};
}

QStringList SplitWindowsCommandLine(const QString& CommandLine)
{
    int count = 0;
    // For an empty line Windows gives the path of the running program, one entry, so the result is
    // not empty then.
    wchar_t** arguments = ::CommandLineToArgvW(reinterpret_cast<const wchar_t*>(CommandLine.utf16()), &count);
    QStringList split;
    // A failed split leaves arguments null and the list empty. The array and its strings are one
    // block, hence the single LocalFree.
    for (int i = 0; arguments != nullptr && i < count; ++i) {
        split << QString::fromWCharArray(arguments[i]);
    }
    ::LocalFree(arguments);
    return split;
}

int RunProgramTyped(const QString& CommandLine, const QStringList& ExtraEnvironment)
{
    QProcess process;
    process.setProcessEnvironment(EnvironmentWith(ExtraEnvironment));
    // The line reaches the program as it is; the program splits it itself.
    process.setProgram(QStringLiteral(VELQ_PROGRAM));
    // setArguments would quote the text anew; native arguments are appended untouched.
    process.setNativeArguments(CommandLine);
    process.start();
    return ExitCodeOf(process, 120000);
}

// Windows has neither permission bits nor names that are bytes; the tests that use these skip
// before they call them.
bool SetPermissionBits(const QString&, unsigned)
{
    return false;
}

std::optional<unsigned> PermissionBits(const QString&)
{
    return std::nullopt;
}

unsigned SetCreationMask(unsigned)
{
    return 0;
}

bool MakeFolderNamed(const QByteArray&)
{
    return false;
}

bool WriteFileNamed(const QByteArray&, const QByteArray&)
{
    return false;
}

bool SqliteWriterWaiting(const QString& Path)
{
    // SQLite's pending lock is an exclusive lock on the byte at 1 GiB; locks belong to handles,
    // so a handle of this process's own runs into it too.
    const HANDLE file
        = ::CreateFileW(reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(Path).utf16()), GENERIC_READ,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
    // A file that cannot be opened counts as having no waiting writer.
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    OVERLAPPED at{};
    // The offset of the byte travels in the OVERLAPPED structure, for the lock and the unlock
    // alike.
    at.Offset = 0x40000000;
    // Without the exclusive flag this asks for a shared lock, which only an exclusive lock on the
    // byte refuses. A lock that was granted is given back at once, or it would itself keep a
    // writer out.
    const bool free = ::LockFileEx(file, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at);
    if (free) {
        ::UnlockFileEx(file, 0, 1, 0, &at);
    }
    ::CloseHandle(file);
    return !free;
}

bool MakeHardLink(const QString& Existing, const QString& NewName)
{
    // The new name comes first here, the reverse of the order in POSIX link.
    return ::CreateHardLinkW(reinterpret_cast<const wchar_t*>(NewName.utf16()),
                             reinterpret_cast<const wchar_t*>(Existing.utf16()), nullptr);
}

std::optional<QByteArray> ReadFileNamed(const QByteArray&)
{
    return std::nullopt;
}

// Empty because no limit is changed here, so there is nothing to put back.
struct FileSizeLimit::Saved
{
};

FileSizeLimit::FileSizeLimit(std::uint64_t bytes, bool EndsWriter)
{
    Q_UNUSED(bytes);
    Q_UNUSED(EndsWriter);
    m_error = QStringLiteral("Windows has no per-process file-size limit; the Linux run fills the disk this way");
}

FileSizeLimit::~FileSizeLimit() = default;

namespace {

// Covers both failure values: OpenProcess gives null, while CreateFileW and the snapshot give
// INVALID_HANDLE_VALUE, which a smart pointer takes for a real handle. Also serves as the deleter
// of the shared pointers that the Hold functions return.
struct HandleCloser
{
    void operator()(HANDLE handle) const
    {
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
            ::CloseHandle(handle);
        }
    }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// The command line of another process, "" when it cannot be read. It is read from the process's
// own parameter block, which every Windows version and Wine keep in the same place.
QString CommandLineOf(DWORD processId)
{
    // Querying finds the parameter block, and VM_READ allows its memory to be copied.
    UniqueHandle process(::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, processId));
    PROCESS_BASIC_INFORMATION basic{};
    if (!process
        || ::NtQueryInformationProcess(process.get(), ProcessBasicInformation, &basic, sizeof basic, nullptr) != 0
        || basic.PebBaseAddress == nullptr) {
        return {};
    }
    // The pointers are addresses in the other process, so each step has to be copied over before
    // the next can be followed: the process block, its parameters, then the text.
    PEB peb{};
    RTL_USER_PROCESS_PARAMETERS parameters{};
    if (!::ReadProcessMemory(process.get(), basic.PebBaseAddress, &peb, sizeof peb, nullptr)
        || !::ReadProcessMemory(process.get(), peb.ProcessParameters, &parameters, sizeof parameters, nullptr)) {
        return {};
    }
    // Length counts bytes and leaves out any terminating zero: 40 bytes make 20 characters. The
    // text is therefore converted with an explicit size.
    std::vector<wchar_t> text(parameters.CommandLine.Length / sizeof(wchar_t));
    if (!::ReadProcessMemory(process.get(), parameters.CommandLine.Buffer, text.data(), text.size() * sizeof(wchar_t),
                             nullptr)) {
        // A process may end between these reads; the empty text makes ForEachWorker pass over it.
        return {};
    }
    return QString::fromWCharArray(text.data(), static_cast<qsizetype>(text.size()));
}

// The workers' programs beside the program, and what they are started with.
constexpr wchar_t CopyWorkerProgram[] = L"VelqCopyWorker.exe";
constexpr wchar_t ConversionWorkerProgram[] = L"VelqConvWorker.exe";

// The switch as the program's sources spell it, in whichever type they give it.
template <typename Text> QString SwitchText(const Text& Switch)
{
    // The branch not taken is discarded at compile time, so the plain return only has to compile
    // for types that turn into a QString by themselves.
    if constexpr (std::is_convertible_v<const Text&, std::string_view>) {
        const std::string_view text(Switch);
        return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    } else {
        return Switch;
    }
}

// Calls Found with each running process of the file Program started with Switch as its first
// argument and a later argument that mentions pathFragment; stops when it returns false.
template <typename Visit>
void ForEachWorker(const wchar_t* Program, const QString& Switch, const QString& pathFragment, Visit Found)
{
    // The list is fixed at this moment; a worker started later appears only in a new snapshot.
    UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless the size is set beforehand.
    entry.dwSize = sizeof entry;
    // A failed snapshot is not null, so testing the smart pointer alone would miss it.
    if (snapshot.get() == INVALID_HANDLE_VALUE || !::Process32FirstW(snapshot.get(), &entry)) {
        return;
    }
    const QString program = QString::fromWCharArray(Program);
    // Either separator may spell the paths on a command line.
    const QString fragment = QString(pathFragment).replace(u'\\', u'/');
    do {
        // The cheap tests come first: only a process with the right file name, in any case, has
        // its memory read.
        if (entry.th32ProcessID == ::GetCurrentProcessId()
            || QFileInfo(QString::fromWCharArray(entry.szExeFile).replace(u'\\', u'/'))
                    .fileName()
                    .compare(program, Qt::CaseInsensitive)
                != 0) {
            continue;
        }
        const QStringList arguments = SplitWindowsCommandLine(CommandLineOf(entry.th32ProcessID));
        // An unreadable command line gives fewer than two entries and is dropped here, which also
        // keeps begin() + 2 below within the list.
        if (arguments.size() < 2 || arguments[1] != Switch) {
            continue;
        }
        // Only arguments after the switch count, not the program's own path. With separators
        // unified, "C:\t\a" contains the fragment "t\a" as well as "t/a"; letter case matters.
        const bool mentioned = std::any_of(arguments.begin() + 2, arguments.end(), [&](const QString& argument) {
            return QString(argument).replace(u'\\', u'/').contains(fragment);
        });
        if (mentioned && !Found(entry.th32ProcessID)) {
            return;
        }
    } while (::Process32NextW(snapshot.get(), &entry));
}

template <typename Visit> void ForEachCopyWorker(const QString& pathFragment, Visit Found)
{
    ForEachWorker(CopyWorkerProgram, CopyWorkerSwitch, pathFragment, Found);
}

bool CopyWorkerRunning(const QString& pathFragment)
{
    bool running = false;
    ForEachCopyWorker(pathFragment, [&](DWORD) {
        running = true;
        // One match is enough, so false ends the scan.
        return false;
    });
    return running;
}

} // namespace

void KillCopyWorkers(const QString& PathFragment)
{
    ForEachCopyWorker(PathFragment, [](DWORD processId) {
        UniqueHandle process(::OpenProcess(PROCESS_TERMINATE, FALSE, processId));
        // A worker that has already ended, or cannot be opened, is passed over, and the scan goes
        // on to the rest.
        if (process) {
            ::TerminateProcess(process.get(), 1);
        }
        return true;
    });
}

QList<qint64> ConversionWorkers(const QString& PathFragment)
{
    QList<qint64> found;
    // Returning true keeps the scan going, so that the list holds every match of the snapshot.
    ForEachWorker(ConversionWorkerProgram, SwitchText(ConversionWorkerSwitch), PathFragment, [&](DWORD processId) {
        found << processId;
        return true;
    });
    return found;
}

bool PauseProcess(qint64 Pid)
{
    // The system's own way of holding every thread of a process.
    using SuspendFunction = LONG(NTAPI*)(HANDLE);
    // The function is looked up by name at run time, and a null result makes PauseProcess return
    // false.
    const auto suspend = reinterpret_cast<SuspendFunction>(
        reinterpret_cast<void (*)()>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtSuspendProcess")));
    UniqueHandle process(::OpenProcess(PROCESS_SUSPEND_RESUME, FALSE, static_cast<DWORD>(Pid)));
    // The conditions run from left to right, so the call is made only with a function and an open
    // process; status 0 means success.
    return suspend != nullptr && process && suspend(process.get()) == 0;
}

bool WaitForCopyWorkers(const QString& pathFragment, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    // Each round takes a new snapshot. The scan precedes the deadline check, so even a timeout of
    // 0 looks once.
    while (CopyWorkerRunning(pathFragment)) {
        if (deadline.hasExpired()) {
            return false;
        }
        QThread::msleep(20);
    }
    return true;
}

// Starts the program as its debugger and ends the whole run as soon as one of its processes loads
// Library, given as a bare file name. Returns an empty text when that happened, else the reason.
// Folder is the working folder; an empty one keeps the caller's.
QString KillProgramWhenItLoads(const QString& Program, const QStringList& Arguments, const QString& Library,
                               const QString& Folder)
{
    // CreateProcessW may write into the command line, so it needs a buffer of its own that can be
    // changed.
    std::wstring commandLine = platform::WindowsCommandLine(Program, Arguments).toStdWString();
    const std::wstring folder = QDir::toNativeSeparators(Folder).toStdWString();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    // The programs it starts are followed too.
    if (!::CreateProcessW(reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(Program).utf16()),
                          commandLine.data(), nullptr, nullptr, FALSE, DEBUG_PROCESS | CREATE_NO_WINDOW, nullptr,
                          folder.empty() ? nullptr : folder.c_str(), &startup, &started)) {
        return QStringLiteral("the program could not be started (error %1)").arg(::GetLastError());
    }
    // These two handles are the caller's to close, unlike the ones that arrive with the debug
    // events.
    const UniqueHandle process(started.hProcess);
    const UniqueHandle thread(started.hThread);
    // Every process of the run, by id: the library may be loaded by a program that it started.
    // Their handles belong to the debugging.
    std::map<DWORD, HANDLE> running;
    bool killed = false;
    const auto killAll = [&] {
        for (const auto& [id, handle] : running) {
            ::TerminateProcess(handle, 1);
        }
    };
    for (;;) {
        DEBUG_EVENT event{};
        // The two minutes count anew for each event, so a run that keeps producing events can last
        // longer in all.
        if (!::WaitForDebugEvent(&event, 120000)) {
            killAll();
            return QStringLiteral("the program neither loaded %1 nor ended in two minutes").arg(Library);
        }
        DWORD answer = DBG_CONTINUE;
        switch (event.dwDebugEventCode) {
        case CREATE_PROCESS_DEBUG_EVENT:
            ::CloseHandle(event.u.CreateProcessInfo.hFile);
            // The first process arrives here too, so the map is filled before the check for an
            // empty one at the end of the round.
            running[event.dwProcessId] = event.u.CreateProcessInfo.hProcess;
            break;
        case EXIT_PROCESS_DEBUG_EVENT:
            // The only place where a process leaves the map. After a kill the loop therefore goes
            // on until each ended process has reported its exit.
            running.erase(event.dwProcessId);
            break;
        case LOAD_DLL_DEBUG_EVENT: {
            // The file handle of a load event has to be closed by the debugger, whether or not the
            // name matches.
            const UniqueHandle file(event.u.LoadDll.hFile);
            wchar_t path[MAX_PATH * 4] = {};
            const DWORD length = ::GetFinalPathNameByHandleW(file.get(), path, MAX_PATH * 4, 0);
            // A failed lookup has length 0 and gives an empty name. Only the last part of the path
            // is compared, so the library's folder does not matter.
            const QString name = QFileInfo(QString::fromWCharArray(path, static_cast<qsizetype>(length))).fileName();
            // The reporting process is halted while its event is handled, so it ends before it can
            // use the library. The flag keeps later load events from killing again.
            if (!killed && name.compare(Library, Qt::CaseInsensitive) == 0) {
                killed = true;
                killAll();
            }
            break;
        }
        case EXCEPTION_DEBUG_EVENT:
            // The programs' own exceptions are their own to handle; the first breakpoint of each is
            // the debugger's.
            if (event.u.Exception.ExceptionRecord.ExceptionCode != EXCEPTION_BREAKPOINT) {
                // Passes the exception on to the program's own handlers; DBG_CONTINUE would
                // swallow it and change how the program behaves.
                answer = DBG_EXCEPTION_NOT_HANDLED;
            }
            break;
        default:
            break;
        }
        ::ContinueDebugEvent(event.dwProcessId, event.dwThreadId, answer);
        // Checked after ContinueDebugEvent, so that the last exit event is answered too.
        if (running.empty()) {
            return killed ? QString() : QStringLiteral("the program ended without loading %1").arg(Library);
        }
    }
}

std::shared_ptr<void> HoldFolderAsLiveRun(const QString& Path)
{
    // Sharing leaves out deletion, so while the handle is open nobody else can open the folder for
    // deleting or renaming. A second call on the same folder fails at once instead of waiting.
    // Folders can be opened only with FILE_FLAG_BACKUP_SEMANTICS.
    const HANDLE folder = ::CreateFileW(reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(Path).utf16()),
                                        DELETE | FILE_LIST_DIRECTORY | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (folder == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    return std::shared_ptr<void>(folder, HandleCloser());
}

std::shared_ptr<void> HoldFileUnshared(const QString& Path)
{
    // A share mode of 0 refuses other opens for reading, writing or deleting until the handle
    // closes. The call itself fails, and null is returned, when someone already has the file open
    // in that way.
    const HANDLE file
        = ::CreateFileW(reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(Path).utf16()),
                        GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    // The pointer's value is the handle itself, closed when the last copy goes.
    return std::shared_ptr<void>(file, HandleCloser());
}

} // namespace velqtest
