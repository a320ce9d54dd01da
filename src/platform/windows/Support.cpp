#include "windows/Support.h"

namespace platform {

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

HANDLE OpenUnlessLink(const QString& Path, DWORD Access, DWORD Share, DWORD Disposition)
{
    const std::wstring path = Wide(Path);
    HANDLE file = ::CreateFileW(path.c_str(), Access, Share, nullptr, Disposition,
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
    if (info.ReparseTag == IO_REPARSE_TAG_SYMLINK || info.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT) {
        ::SetLastError(ERROR_CANT_ACCESS_FILE);
        return INVALID_HANDLE_VALUE;
    }
    return ::CreateFileW(path.c_str(), Access, Share, nullptr, Disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

} // namespace platform
