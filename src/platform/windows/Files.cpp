#include "platform/Files.h"
#include "platform/FilesRules.h"

#include "windows/Support.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace platform {

NativePath ToNativePath(const QString& Path)
{
    return Path.toStdWString();
}

bool IsExistingFolder(const QString& Path)
{
    return Exists(Path, true);
}

bool IsExistingFile(const QString& Path)
{
    return Exists(Path, false);
}

namespace files {

OpenFile::OpenFile(const QString& Path, Purpose For)
{
    // Opening a named pipe that has no free instance fails at once rather than waiting. For
    // appending, FILE_APPEND_DATA without FILE_WRITE_DATA makes every write land at the end, and
    // the attributes are read to tell a file on a disk from anything else.
    const HANDLE file = For == Purpose::Reading
        ? ::CreateFileW(Wide(Path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)
        : OpenUnlessLink(Path, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_ALWAYS);
    if (file == INVALID_HANDLE_VALUE) {
        m_error = SystemMessage(::GetLastError());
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
        m_error = SystemMessage(::GetLastError());
        return std::nullopt;
    }
    return FileFacts{true, info.nNumberOfLinks, static_cast<std::uint64_t>(size.QuadPart)};
}

std::optional<std::size_t> OpenFile::Read(char* Into, std::size_t Size)
{
    DWORD read = 0;
    if (!::ReadFile(reinterpret_cast<HANDLE>(m_native), Into, static_cast<DWORD>(std::min<std::size_t>(Size, 1 << 30)),
                    &read, nullptr)) {
        m_error = SystemMessage(::GetLastError());
        return std::nullopt;
    }
    return read;
}

std::optional<std::size_t> OpenFile::Append(QByteArrayView Bytes)
{
    DWORD written = 0;
    if (!::WriteFile(reinterpret_cast<HANDLE>(m_native), Bytes.data(),
                     static_cast<DWORD>(std::min<qsizetype>(Bytes.size(), 1 << 30)), &written, nullptr)) {
        m_error = SystemMessage(::GetLastError());
        return std::nullopt;
    }
    return written;
}

bool OpenFile::Close()
{
    const HANDLE file = reinterpret_cast<HANDLE>(std::exchange(m_native, -1));
    if (file != INVALID_HANDLE_VALUE && !::CloseHandle(file)) {
        m_error = SystemMessage(::GetLastError());
        return false;
    }
    return true;
}

} // namespace files

QString ReplaceFileContents(const QString& Path, QByteArrayView Bytes, const QString& PermissionsLike)
{
    // Windows keeps no permission bits on the file itself; its access list comes from the folder.
    Q_UNUSED(PermissionsLike);
    const std::wstring path = Wide(Path);
    const std::size_t slash = path.find_last_of(L"\\/");
    const std::wstring temporary = (slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1))
        + L".velq-save-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(::GetTickCount64());
    UniqueHandle file(::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_HIDDEN, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
        return SystemMessage(::GetLastError());
    }
    QString failure;
    const char* data = Bytes.data();
    qsizetype left = Bytes.size();
    while (failure.isEmpty() && left > 0) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<qsizetype>(left, 1 << 30));
        if (!::WriteFile(file.get(), data, chunk, &written, nullptr) || written == 0) {
            failure = SystemMessage(::GetLastError());
        }
        data += written;
        left -= static_cast<qsizetype>(written);
    }
    if (failure.isEmpty() && !::FlushFileBuffers(file.get())) {
        failure = SystemMessage(::GetLastError());
    }
    if (!::CloseHandle(file.release()) && failure.isEmpty()) {
        failure = SystemMessage(::GetLastError());
    }
    // Moving over Path replaces whatever has its name, a link included, and never follows it.
    if (failure.isEmpty()
        && (!::MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
            || !::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL))) {
        failure = SystemMessage(::GetLastError());
    }
    if (!failure.isEmpty()) {
        ::DeleteFileW(temporary.c_str());
    }
    return failure;
}

bool HasOtherNames(const QString& Path)
{
    // Opened without following a link at Path, and with no right beyond reading the attributes.
    UniqueHandle file(::CreateFileW(Wide(Path).c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    return file.get() != INVALID_HANDLE_VALUE && ::GetFileInformationByHandle(file.get(), &info)
        && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && info.nNumberOfLinks > 1;
}

void RemoveSaveLeftovers(const QString& Folder)
{
    // ReplaceFileContents's names: ".velq-save-" followed by two numbers joined by a dash.
    const std::wstring folder = Wide(Folder);
    const std::wstring base
        = folder.empty() || folder.back() == L'\\' || folder.back() == L'/' ? folder : folder + L"\\";
    WIN32_FIND_DATAW found{};
    const HANDLE search = ::FindFirstFileW((base + L".velq-save-*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return;
    }
    do {
        const std::wstring_view rest = std::wstring_view(found.cFileName).substr(11);
        const std::size_t dash = rest.find(L'-');
        const auto digits = [](std::wstring_view text) {
            return !text.empty()
                && std::all_of(text.begin(), text.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; });
        };
        // A link or a folder under that name is not a leftover of ours.
        if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0
            && dash != std::wstring_view::npos && digits(rest.substr(0, dash)) && digits(rest.substr(dash + 1))) {
            ::DeleteFileW((base + found.cFileName).c_str());
        }
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
}

QString RenameReplacing(const QString& From, const QString& To)
{
    if (!::MoveFileExW(Wide(From).c_str(), Wide(To).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return SystemMessage(::GetLastError());
    }
    return {};
}

} // namespace platform
