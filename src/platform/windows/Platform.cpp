#include "platform/Platform.h"

#include "platform/WindowsCommandLine.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <windows.h>

#include <psapi.h>
#include <shellapi.h>

namespace platform {

namespace {

std::wstring Wide(const QString& text)
{
    return text.toStdWString();
}

struct HandleCloser
{
    void operator()(HANDLE handle) const
    {
        if (handle != INVALID_HANDLE_VALUE && handle != nullptr) {
            ::CloseHandle(handle);
        }
    }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

struct LocalFreer
{
    void operator()(void* memory) const { ::LocalFree(memory); }
};

bool TargetOpens(const std::wstring& path)
{
    // FILE_FLAG_BACKUP_SEMANTICS lets CreateFileW open a folder as well as a file.
    UniqueHandle handle(::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    return handle.get() != INVALID_HANDLE_VALUE;
}

bool Exists(const QString& Path, bool wantFolder)
{
    if (Path.isEmpty()) {
        return false;
    }
    const std::wstring path = Wide(Path);
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) != wantFolder) {
        return false;
    }
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 || TargetOpens(path);
}

} // namespace

bool ReadFixedFileVersion(const QString& FileName, FixedVersionWords& Words)
{
    const std::wstring path = Wide(FileName);
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
    if (size == 0) {
        return false;
    }
    std::vector<unsigned char> buffer(size);
    if (!::GetFileVersionInfoW(path.c_str(), 0, size, buffer.data())) {
        return false;
    }
    VS_FIXEDFILEINFO* info = nullptr;
    UINT length = 0;
    if (!::VerQueryValueW(buffer.data(), L"\\", reinterpret_cast<void**>(&info), &length) || info == nullptr
        || length < sizeof(Words)) {
        return false;
    }
    Words = {info->dwSignature, info->dwStrucVersion, info->dwFileVersionMS, info->dwFileVersionLS};
    return true;
}

QString ProgramFilePath()
{
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            return {};
        }
        if (length < buffer.size()) {
            return QString::fromWCharArray(buffer.data(), static_cast<qsizetype>(length));
        }
        buffer.resize(buffer.size() * 2);
    }
}

QStringList CommandLineArguments()
{
    int count = 0;
    std::unique_ptr<LPWSTR, LocalFreer> argv(::CommandLineToArgvW(::GetCommandLineW(), &count));
    QStringList arguments;
    for (int i = 1; argv && i < count; ++i) {
        arguments << QString::fromWCharArray(argv.get()[i]);
    }
    return arguments;
}

bool WindowSystemAvailable()
{
    return true;
}

QString AppDataFolder()
{
    return qEnvironmentVariable("APPDATA");
}

QString UserProfileFolder()
{
    return qEnvironmentVariable("USERPROFILE");
}

bool IsExistingFolder(const QString& Path)
{
    return Exists(Path, true);
}

bool IsExistingFile(const QString& Path)
{
    return Exists(Path, false);
}

namespace {

QString SystemMessage(DWORD error)
{
    wchar_t* text = nullptr;
    const DWORD length
        = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    const std::unique_ptr<wchar_t, LocalFreer> owner(text);
    if (length == 0 || text == nullptr) {
        return QStringLiteral("system error %1").arg(error);
    }
    return QString::fromWCharArray(text, static_cast<qsizetype>(length)).trimmed();
}

// A file on a disk, not a folder: pipes, consoles and devices are something else.
bool IsRegularFile(HANDLE file)
{
    BY_HANDLE_FILE_INFORMATION info{};
    return ::GetFileType(file) == FILE_TYPE_DISK && ::GetFileInformationByHandle(file, &info)
        && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

} // namespace

FileContents ReadRegularFile(const QString& Path, std::uint64_t MaxBytes)
{
    FileContents contents;
    // Opening a named pipe that has no free instance fails at once rather than waiting.
    UniqueHandle file(::CreateFileW(Wide(Path).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
        contents.Error = SystemMessage(::GetLastError());
        return contents;
    }
    if (!IsRegularFile(file.get())) {
        contents.Outcome = ReadOutcome::NotARegularFile;
        return contents;
    }
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file.get(), &size)) {
        contents.Error = SystemMessage(::GetLastError());
        return contents;
    }
    if (static_cast<std::uint64_t>(size.QuadPart) > MaxBytes) {
        contents.Outcome = ReadOutcome::TooLarge;
        contents.Size = static_cast<std::uint64_t>(size.QuadPart);
        return contents;
    }
    // The file may grow while it is read; one byte past the limit tells.
    QByteArray bytes(static_cast<qsizetype>(MaxBytes + 1 < static_cast<std::uint64_t>(size.QuadPart) + 4096
                                                ? MaxBytes + 1
                                                : static_cast<std::uint64_t>(size.QuadPart) + 4096),
                     Qt::Uninitialized);
    qsizetype used = 0;
    for (;;) {
        if (used == bytes.size()) {
            if (static_cast<std::uint64_t>(used) > MaxBytes) {
                contents.Outcome = ReadOutcome::TooLarge;
                contents.Size = static_cast<std::uint64_t>(used);
                return contents;
            }
            bytes.resize(static_cast<qsizetype>(
                std::min<std::uint64_t>(MaxBytes + 1, static_cast<std::uint64_t>(used) + used / 2 + 4096)));
        }
        const DWORD wanted = static_cast<DWORD>(std::min<qsizetype>(bytes.size() - used, 1 << 30));
        DWORD read = 0;
        if (!::ReadFile(file.get(), bytes.data() + used, wanted, &read, nullptr)) {
            contents.Error = SystemMessage(::GetLastError());
            return contents;
        }
        if (read == 0) {
            break;
        }
        used += static_cast<qsizetype>(read);
    }
    if (static_cast<std::uint64_t>(used) > MaxBytes) {
        contents.Outcome = ReadOutcome::TooLarge;
        contents.Size = static_cast<std::uint64_t>(used);
        return contents;
    }
    bytes.truncate(used);
    contents.Outcome = ReadOutcome::Read;
    contents.Bytes = std::move(bytes);
    return contents;
}

QString AppendToRegularFile(const QString& Path, QByteArrayView Lead, QByteArrayView Bytes)
{
    // FILE_APPEND_DATA without FILE_WRITE_DATA: every write lands at the end of the file. The
    // attributes are read to tell a file on a disk from anything else.
    UniqueHandle file(::CreateFileW(Wide(Path).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                    nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
        return SystemMessage(::GetLastError());
    }
    if (!IsRegularFile(file.get())) {
        return QStringLiteral("not a regular file");
    }
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file.get(), &size)) {
        return SystemMessage(::GetLastError());
    }
    QByteArray all;
    if (size.QuadPart == 0) {
        all += Lead;
    }
    all += Bytes;
    const char* data = all.constData();
    qsizetype left = all.size();
    while (left > 0) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<qsizetype>(left, 1 << 30));
        if (!::WriteFile(file.get(), data, chunk, &written, nullptr)) {
            return SystemMessage(::GetLastError());
        }
        if (written == 0) {
            return QStringLiteral("nothing could be written");
        }
        data += written;
        left -= static_cast<qsizetype>(written);
    }
    if (!::CloseHandle(file.release())) {
        return SystemMessage(::GetLastError());
    }
    return {};
}

void DebugOutput(const QString& Text)
{
    ::OutputDebugStringW(Wide(Text).c_str());
}

QString LocaleTimeSeparator()
{
    wchar_t separator[8] = {};
    if (::GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, LOCALE_STIME, separator, 8) <= 1) {
        return QStringLiteral(":");
    }
    return QString::fromWCharArray(separator);
}

namespace {

struct FindCloser
{
    void operator()(HANDLE handle) const
    {
        if (handle != INVALID_HANDLE_VALUE) {
            ::FindClose(handle);
        }
    }
};

EntryKind KindOf(DWORD attributes)
{
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return EntryKind::Link;
    }
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? EntryKind::Folder : EntryKind::File;
}

} // namespace

NativePath ToNativePath(const QString& Path)
{
    return QByteArray(reinterpret_cast<const char*>(Path.utf16()), Path.size() * qsizetype{sizeof(char16_t)});
}

namespace {

std::wstring Wide(const NativePath& Path)
{
    return std::wstring(reinterpret_cast<const wchar_t*>(Path.constData()),
                        static_cast<std::size_t>(Path.size()) / sizeof(wchar_t));
}

NativePath Native(const wchar_t* Text, std::size_t Length)
{
    return QByteArray(reinterpret_cast<const char*>(Text), static_cast<qsizetype>(Length * sizeof(wchar_t)));
}

bool EndsWithSeparator(const std::wstring& Path)
{
    return !Path.empty() && (Path.back() == L'\\' || Path.back() == L'/');
}

} // namespace

NativePath JoinNativePath(const NativePath& Folder, const NativePath& Name)
{
    static const NativePath separator = Native(L"\\", 1);
    return EndsWithSeparator(Wide(Folder)) ? Folder + Name : Folder + separator + Name;
}

bool ListFolder(const NativePath& Folder, std::vector<FolderEntry>& Entries)
{
    Entries.clear();
    std::wstring pattern = Wide(Folder);
    if (!EndsWithSeparator(pattern)) {
        pattern += L'\\';
    }
    pattern += L'*';
    WIN32_FIND_DATAW data{};
    std::unique_ptr<void, FindCloser> find(::FindFirstFileExW(
        pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH));
    if (find.get() == INVALID_HANDLE_VALUE) {
        return ::GetLastError() == ERROR_FILE_NOT_FOUND;
    }
    do {
        const std::wstring name = data.cFileName;
        if (name == L"." || name == L"..") {
            continue;
        }
        const bool hidden = (data.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0;
        Entries.push_back({Native(name.c_str(), name.size()), KindOf(data.dwFileAttributes), hidden});
    } while (::FindNextFileW(find.get(), &data));
    return ::GetLastError() == ERROR_NO_MORE_FILES;
}

EntryKind TargetKind(const NativePath& Path)
{
    const std::wstring path = Wide(Path);
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES
        || ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && !TargetOpens(path))) {
        return EntryKind::Other;
    }
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? EntryKind::Folder : EntryKind::File;
}

bool IdentifyFile(const NativePath& Path, FileIdentity& Identity)
{
    UniqueHandle handle(::CreateFileW(Wide(Path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (handle.get() == INVALID_HANDLE_VALUE || !::GetFileInformationByHandle(handle.get(), &info)) {
        return false;
    }
    Identity = {info.dwVolumeSerialNumber, (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
    return true;
}

bool MakeFolderLike(const NativePath& Dest, const NativePath& Source)
{
    // A folder's only permission mark here is read-only, which folders do not honour; the
    // access lists that protect a profile are inherited from the parent folder.
    Q_UNUSED(Source);
    const std::wstring dest = Wide(Dest);
    if (!::CreateDirectoryW(dest.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
        return false;
    }
    const DWORD attributes = ::GetFileAttributesW(dest.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

namespace {

// The temporaries of a copy are hidden names with this prefix; nothing else is ever given one.
constexpr wchar_t CopyTemporaryPrefix[] = L".velq-copy-";

std::wstring FolderOf(const std::wstring& Path)
{
    const std::size_t slash = Path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring(L".") : Path.substr(0, slash);
}

} // namespace

CopyOutcome CopyFileInto(const NativePath& Source, const NativePath& Dest)
{
    const std::wstring source = Wide(Source);
    const std::wstring dest = Wide(Dest);
    WIN32_FILE_ATTRIBUTE_DATA sourceInfo{};
    if (!::GetFileAttributesExW(source.c_str(), GetFileExInfoStandard, &sourceInfo)
        || (sourceInfo.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return CopyOutcome::Failed;
    }
    // What the new version wrote itself is newer than its source and stays; so does anything
    // that is no plain file. A source mended since the last copy is newer and comes over.
    WIN32_FILE_ATTRIBUTE_DATA destInfo{};
    if (::GetFileAttributesExW(dest.c_str(), GetFileExInfoStandard, &destInfo)) {
        if ((destInfo.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0
            || ::CompareFileTime(&sourceInfo.ftLastWriteTime, &destInfo.ftLastWriteTime) <= 0) {
            return CopyOutcome::Kept;
        }
    } else if (::GetLastError() != ERROR_FILE_NOT_FOUND) {
        return CopyOutcome::Failed;
    }

    // The system copy keeps the modification time and the attributes; the temporary is hidden
    // until it is complete.
    const std::wstring temporary = FolderOf(dest) + L"\\" + CopyTemporaryPrefix
        + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(::GetTickCount64());
    if (!::CopyFileExW(source.c_str(), temporary.c_str(), nullptr, nullptr, nullptr, COPY_FILE_FAIL_IF_EXISTS)) {
        return CopyOutcome::Failed;
    }
    const DWORD attributes = ::GetFileAttributesW(temporary.c_str());
    const bool placed = attributes != INVALID_FILE_ATTRIBUTES
        && ::SetFileAttributesW(temporary.c_str(),
                                (attributes & ~DWORD{FILE_ATTRIBUTE_READONLY}) | FILE_ATTRIBUTE_HIDDEN)
        && ::MoveFileExW(temporary.c_str(), dest.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
        && ::SetFileAttributesW(dest.c_str(),
                                attributes & ~DWORD{FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN}
                                    ? attributes & ~DWORD{FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN}
                                    : FILE_ATTRIBUTE_NORMAL);
    if (!placed) {
        ::DeleteFileW(temporary.c_str());
        return CopyOutcome::Failed;
    }
    return CopyOutcome::Copied;
}

void RemoveCopyLeftovers(const NativePath& Folder)
{
    std::vector<FolderEntry> entries;
    if (!ListFolder(Folder, entries)) {
        return;
    }
    for (const FolderEntry& entry : entries) {
        if (entry.Kind == EntryKind::File && Wide(entry.Name).starts_with(CopyTemporaryPrefix)) {
            const std::wstring path = Wide(JoinNativePath(Folder, entry.Name));
            ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
            ::DeleteFileW(path.c_str());
        }
    }
}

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

// The console's control events come on a thread that the system starts for each; there is one
// handler for the process, so the object's state is reached through a process-wide pointer.
struct StopSignals::Impl
{
    std::function<void()> onStop;
    UniqueHandle runEnded{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
};

namespace {

// What the handler reaches: the active object's callback and its run-ended event.
struct StopTarget
{
    const std::function<void()>* onStop = nullptr;
    HANDLE runEnded = nullptr;
};

std::mutex StopSignalsLock;
StopTarget ActiveStopSignals;

BOOL WINAPI ConsoleControl(DWORD type)
{
    HANDLE runEnded = nullptr;
    {
        const std::lock_guard lock(StopSignalsLock);
        if (ActiveStopSignals.onStop == nullptr) {
            return FALSE;
        }
        (*ActiveStopSignals.onStop)();
        runEnded = ActiveStopSignals.runEnded;
    }
    // For a closed console, a logoff or a shutdown the system ends the process once the handler
    // returns; the handler holds it until the run has ended in order.
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
        if (runEnded != nullptr) {
            ::WaitForSingleObject(runEnded, INFINITE);
        }
    }
    return TRUE;
}

} // namespace

StopSignals::StopSignals(std::function<void()> OnStop)
{
    auto impl = std::make_unique<Impl>();
    impl->onStop = std::move(OnStop);
    {
        const std::lock_guard lock(StopSignalsLock);
        ActiveStopSignals = {&impl->onStop, impl->runEnded.get()};
    }
    // A program without a console never gets these events; the handler then simply waits unused.
    if (!::SetConsoleCtrlHandler(ConsoleControl, TRUE)) {
        const std::lock_guard lock(StopSignalsLock);
        ActiveStopSignals = {};
        return;
    }
    m_impl = std::move(impl);
}

StopSignals::~StopSignals()
{
    if (!m_impl) {
        return;
    }
    ::SetEvent(m_impl->runEnded.get());
    ::SetConsoleCtrlHandler(ConsoleControl, FALSE);
    const std::lock_guard lock(StopSignalsLock);
    ActiveStopSignals = {};
}

QString DecodeLegacyText(QByteArrayView Bytes)
{
    if (Bytes.isEmpty()) {
        return {};
    }
    const int size = static_cast<int>(Bytes.size());
    const int length = ::MultiByteToWideChar(CP_ACP, 0, Bytes.data(), size, nullptr, 0);
    if (length <= 0) {
        return QString::fromLatin1(Bytes);
    }
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_ACP, 0, Bytes.data(), size, wide.data(), length);
    return QString::fromStdWString(wide);
}

void PrepareLocaleForFileNames()
{
    // File names are in the ANSI code page, which needs no preparation.
}

// The program links a loader in its place, which looks for the library beside the program and
// in the system folder only when the cache conversion first needs it.
QString FirebirdClientLibraryName()
{
    return QStringLiteral("fbclient.dll");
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

} // namespace platform
