#include "platform/Platform.h"

#include <memory>
#include <vector>

#include <windows.h>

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

QString AppDataFolder()
{
    return qEnvironmentVariable("APPDATA");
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

} // namespace platform
