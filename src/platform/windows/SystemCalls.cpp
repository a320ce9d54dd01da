/*
 * Checks whether paths exist, opens files without following links, and sets environment variables,
 * all by direct system calls without Qt.
 */
#include "windows/SystemCalls.h"

#include <cstdlib>

namespace platform {

bool TargetOpens(const std::wstring& path)
{
    // FILE_FLAG_BACKUP_SEMANTICS lets CreateFileW open a folder as well as a file.
    UniqueHandle handle(::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    return handle.get() != INVALID_HANDLE_VALUE;
}

bool Exists(const std::wstring& Path, bool WantFolder)
{
    if (Path.empty()) {
        return false;
    }
    const DWORD attributes = ::GetFileAttributesW(Path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) != WantFolder) {
        return false;
    }
    // GetFileAttributesW describes a link itself, not its target, so a link whose target is gone
    // still gets this far; only opening it tells.
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 || TargetOpens(Path);
}

HANDLE OpenUnlessLink(const std::wstring& Path, DWORD Access, DWORD Share, DWORD Disposition)
{
    HANDLE file = ::CreateFileW(Path.c_str(), Access, Share, nullptr, Disposition,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return file;
    }
    FILE_ATTRIBUTE_TAG_INFO info{};
    if (!::GetFileInformationByHandleEx(file, FileAttributeTagInfo, &info, sizeof info)
        || (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        return file;
    }
    ::CloseHandle(file);
    // The error is set after the close, so that CloseHandle cannot overwrite what the caller will
    // read.
    if (IsLinkTag(info.ReparseTag)) {
        ::SetLastError(ERROR_CANT_ACCESS_FILE);
        return INVALID_HANDLE_VALUE;
    }
    // The first handle reached the reparse point itself. Opening again without that flag lets the
    // system resolve it, so the caller gets the file's content.
    return ::CreateFileW(Path.c_str(), Access, Share, nullptr, Disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

void SetProcessVariable(const wchar_t* Name, const std::wstring* Value)
{
    ::SetEnvironmentVariableW(Name, Value != nullptr ? Value->c_str() : nullptr);
    // An empty value is how _wputenv_s removes a variable.
    _wputenv_s(Name, Value != nullptr ? Value->c_str() : L"");
}

} // namespace platform
