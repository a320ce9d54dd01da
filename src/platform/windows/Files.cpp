#include "platform/Files.h"

#include "windows/Support.h"

#include <algorithm>
#include <string_view>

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

namespace {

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
    // A link at Path's own name is refused: whoever planted it must not choose where the program
    // writes.
    UniqueHandle file(OpenUnlessLink(Path, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_ALWAYS));
    if (file.get() == INVALID_HANDLE_VALUE) {
        return SystemMessage(::GetLastError());
    }
    if (!IsRegularFile(file.get())) {
        return QStringLiteral("not a regular file");
    }
    // A second name may stand anywhere on the volume: what is appended here would land there too.
    if (BY_HANDLE_FILE_INFORMATION info{};
        !::GetFileInformationByHandle(file.get(), &info) || info.nNumberOfLinks > 1) {
        return QStringLiteral("the file has more than one name (a hard link)");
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
