#include "platform/Platform.h"

#include "platform/WindowsCommandLine.h"

#include <memory>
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

bool ListFolder(const QString& Folder, std::vector<FolderEntry>& Entries)
{
    Entries.clear();
    QString pattern = Folder;
    if (!pattern.endsWith(u'\\') && !pattern.endsWith(u'/')) {
        pattern += u'\\';
    }
    pattern += u'*';
    WIN32_FIND_DATAW data{};
    std::unique_ptr<void, FindCloser> find(::FindFirstFileExW(
        Wide(pattern).c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH));
    if (find.get() == INVALID_HANDLE_VALUE) {
        return ::GetLastError() == ERROR_FILE_NOT_FOUND;
    }
    do {
        const QString name = QString::fromWCharArray(data.cFileName);
        if (name == u"." || name == u"..") {
            continue;
        }
        const bool hidden = (data.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0;
        Entries.push_back({name, KindOf(data.dwFileAttributes), hidden});
    } while (::FindNextFileW(find.get(), &data));
    return ::GetLastError() == ERROR_NO_MORE_FILES;
}

bool IdentifyFile(const QString& Path, FileIdentity& Identity)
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

CopyOutcome CopyNewFile(const QString& Source, const QString& Dest)
{
    const std::wstring dest = Wide(Dest);
    // The system copy follows links and keeps the attributes; it refuses to replace anything.
    if (!::CopyFileExW(Wide(Source).c_str(), dest.c_str(), nullptr, nullptr, nullptr, COPY_FILE_FAIL_IF_EXISTS)) {
        const DWORD error = ::GetLastError();
        return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? CopyOutcome::Kept : CopyOutcome::Failed;
    }
    const DWORD attributes = ::GetFileAttributesW(dest.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return CopyOutcome::Failed;
    }
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0
        && !::SetFileAttributesW(dest.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY})) {
        return CopyOutcome::Failed;
    }
    return CopyOutcome::Copied;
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

int ChildProcess::WaitForExit()
{
    if (m_exitCode) {
        return *m_exitCode;
    }
    if (m_native == 0) {
        return -1;
    }
    const auto process = reinterpret_cast<HANDLE>(m_native);
    DWORD code = 0;
    if (::WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0 || !::GetExitCodeProcess(process, &code)) {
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
