#include "platform/NativeFiles.h"
#include "platform/FilesRules.h"

#include "platform/HelperProcess.h"
#include "platform/NativeText.h"
#include "windows/SystemCalls.h"

#include <algorithm>
#include <utility>

namespace platform {

namespace files {

OpenFile::OpenFile(const NativePath& Path, Purpose For)
{
    // Opening a named pipe that has no free instance fails at once rather than waiting. For
    // appending, FILE_APPEND_DATA without FILE_WRITE_DATA makes every write land at the end, and
    // the attributes are read to tell a file on a disk from anything else.
    const std::wstring path = LongPathForm(Path);
    const HANDLE file = For == Purpose::Reading
        ? ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)
        : OpenUnlessLink(path, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_ALWAYS);
    if (file == INVALID_HANDLE_VALUE) {
        m_error = SystemErrorText(::GetLastError());
    }
    m_native = reinterpret_cast<std::intptr_t>(file);
}

OpenFile::~OpenFile()
{
    Close();
}

std::optional<FileFacts> OpenFile::Facts()
{
    const HANDLE file = reinterpret_cast<HANDLE>(m_native);
    if (file == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    // Pipes, consoles and devices are no files on a disk.
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileType(file) != FILE_TYPE_DISK || !::GetFileInformationByHandle(file, &info)
        || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return FileFacts{};
    }
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file, &size)) {
        m_error = SystemErrorText(::GetLastError());
        return std::nullopt;
    }
    return FileFacts{true, info.nNumberOfLinks, static_cast<std::uint64_t>(size.QuadPart)};
}

std::optional<std::size_t> OpenFile::Read(char* Into, std::size_t Size)
{
    DWORD read = 0;
    if (!::ReadFile(reinterpret_cast<HANDLE>(m_native), Into, static_cast<DWORD>(std::min<std::size_t>(Size, 1 << 30)),
                    &read, nullptr)) {
        m_error = SystemErrorText(::GetLastError());
        return std::nullopt;
    }
    return read;
}

std::optional<std::size_t> OpenFile::Append(std::string_view Bytes)
{
    DWORD written = 0;
    if (!::WriteFile(reinterpret_cast<HANDLE>(m_native), Bytes.data(),
                     static_cast<DWORD>(std::min<std::size_t>(Bytes.size(), 1 << 30)), &written, nullptr)) {
        m_error = SystemErrorText(::GetLastError());
        return std::nullopt;
    }
    return written;
}

bool OpenFile::Close()
{
    const HANDLE file = reinterpret_cast<HANDLE>(std::exchange(m_native, -1));
    if (file != INVALID_HANDLE_VALUE && !::CloseHandle(file)) {
        m_error = SystemErrorText(::GetLastError());
        return false;
    }
    return true;
}

} // namespace files

namespace {

// Writes all of Bytes to File: the reason of a failure, or "".
std::string WriteAll(HANDLE File, std::string_view Bytes)
{
    while (!Bytes.empty()) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(Bytes.size(), 1 << 30));
        if (!::WriteFile(File, Bytes.data(), chunk, &written, nullptr)) {
            return SystemErrorText(::GetLastError());
        }
        if (written == 0) {
            // A disk file takes some of every write or fails; anything else is the device's fault.
            return SystemErrorText(ERROR_WRITE_FAULT);
        }
        Bytes.remove_prefix(written);
    }
    return {};
}

// Closes File, which held what was written to Path, and removes Path again when Failure says that
// it is not whole: the reason of a failure, or "".
std::string CloseWritten(UniqueHandle File, const std::wstring& Path, std::string Failure)
{
    if (!::CloseHandle(File.release()) && Failure.empty()) {
        Failure = SystemErrorText(::GetLastError());
    }
    if (!Failure.empty()) {
        ::DeleteFileW(Path.c_str());
    }
    return Failure;
}

} // namespace

std::string WriteNewNativeFile(const NativePath& Path, std::string_view Bytes)
{
    // CREATE_NEW fails at any existing name, and a link there is never followed.
    const std::wstring path = LongPathForm(Path);
    UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
        return SystemErrorText(::GetLastError());
    }
    std::string failure = WriteAll(file.get(), Bytes);
    return CloseWritten(std::move(file), path, std::move(failure));
}

std::string ReplaceNativeFile(const NativePath& Path, std::string_view Bytes, const NativePath& PermissionsLike)
{
    // Windows keeps no permission bits on the file itself; its access list comes from the folder.
    static_cast<void>(PermissionsLike);
    const std::wstring path = LongPathForm(Path);
    const std::size_t slash = path.find_last_of(L"\\/");
    const std::wstring temporary = (slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1))
        + L".velq-save-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(::GetTickCount64());
    UniqueHandle file(
        ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
        return SystemErrorText(::GetLastError());
    }
    std::string failure = WriteAll(file.get(), Bytes);
    if (failure.empty() && !::FlushFileBuffers(file.get())) {
        failure = SystemErrorText(::GetLastError());
    }
    failure = CloseWritten(std::move(file), temporary, std::move(failure));
    // Moving over Path replaces whatever has its name, a link included, and never follows it.
    if (failure.empty()
        && (!::MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
            || !::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL))) {
        failure = SystemErrorText(::GetLastError());
        ::DeleteFileW(temporary.c_str());
    }
    return failure;
}

std::string RenameNativeFile(const NativePath& From, const NativePath& To)
{
    if (!::MoveFileExW(LongPathForm(From).c_str(), LongPathForm(To).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return SystemErrorText(::GetLastError());
    }
    return {};
}

bool RemoveNativeFile(const NativePath& Path)
{
    // Opened as the name itself, never what a link leads to; a folder opens too, to be told apart.
    const std::wstring path = LongPathForm(Path);
    const auto open = [&path](DWORD Access) {
        return ::CreateFileW(path.c_str(), Access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    };
    // The right to change the attributes is asked for only in case the file is read-only: a file
    // that grants deletion alone still goes.
    UniqueHandle file(open(DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES));
    if (file.get() == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_ACCESS_DENIED) {
        file.reset(open(DELETE | FILE_READ_ATTRIBUTES));
    }
    if (file.get() == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    }
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandleEx(file.get(), FileAttributeTagInfo, &tag, sizeof tag)) {
        return false;
    }
    const bool link = (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsLinkTag(tag.ReparseTag);
    if ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !link) {
        return false; // a folder stays, and so does its name
    }
    // The name goes when the handle closes.
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    if (::SetFileInformationByHandle(file.get(), FileDispositionInfo, &disposition, sizeof disposition)) {
        return true;
    }
    // A read-only file refuses to go until the mark is cleared; it is put back when it still
    // refuses.
    FILE_BASIC_INFO basic{};
    if (::GetLastError() != ERROR_ACCESS_DENIED
        || !::GetFileInformationByHandleEx(file.get(), FileBasicInfo, &basic, sizeof basic)
        || (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) == 0) {
        return false;
    }
    FILE_BASIC_INFO writable{};
    writable.FileAttributes = (basic.FileAttributes & ~FILE_ATTRIBUTE_READONLY) | FILE_ATTRIBUTE_NORMAL;
    if (!::SetFileInformationByHandle(file.get(), FileBasicInfo, &writable, sizeof writable)) {
        return false;
    }
    if (::SetFileInformationByHandle(file.get(), FileDispositionInfo, &disposition, sizeof disposition)) {
        return true;
    }
    FILE_BASIC_INFO restored{};
    restored.FileAttributes = basic.FileAttributes;
    ::SetFileInformationByHandle(file.get(), FileBasicInfo, &restored, sizeof restored);
    return false;
}

NativePath ResolvedFolder(const NativePath& Folder)
{
    // The libraries that take a folder here follow its links themselves.
    return Folder;
}

bool IsNativeLink(const NativePath& Path)
{
    const std::wstring path = LongPathForm(Path);
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        return false;
    }
    // The tag, read without following the name and without any right to the content.
    const UniqueHandle file(
        ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    FILE_ATTRIBUTE_TAG_INFO tag{};
    return file.get() != INVALID_HANDLE_VALUE
        && ::GetFileInformationByHandleEx(file.get(), FileAttributeTagInfo, &tag, sizeof tag)
        && (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsLinkTag(tag.ReparseTag);
}

bool NativeFileHasOtherNames(const NativePath& Path)
{
    // Opened without following a link at Path, and with no right beyond reading the attributes.
    UniqueHandle file(::CreateFileW(LongPathForm(Path).c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    return file.get() != INVALID_HANDLE_VALUE && ::GetFileInformationByHandle(file.get(), &info)
        && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && info.nNumberOfLinks > 1;
}

} // namespace platform
