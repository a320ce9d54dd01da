#include "platform/TreeCopy.h"

#include "windows/SystemCalls.h"

#include <algorithm>
#include <memory>
#include <string>

namespace platform {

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

namespace {

bool EndsWithSeparator(const std::wstring& Path)
{
    return !Path.empty() && (Path.back() == L'\\' || Path.back() == L'/');
}

} // namespace

NativePath JoinNativePath(const NativePath& Folder, const NativePath& Name)
{
    return EndsWithSeparator(Folder) ? Folder + Name : Folder + L'\\' + Name;
}

bool MakeFolders(const NativePath& Path)
{
    if (Path.empty()) {
        return false;
    }
    if (!::CreateDirectoryW(Path.c_str(), nullptr) && ::GetLastError() == ERROR_PATH_NOT_FOUND) {
        // The folder it is in is missing too: that one first, then this one again. A drive or a
        // share at the top exists or is not found, so the climb ends there.
        const std::size_t end = Path.find_last_not_of(L"\\/");
        const std::size_t slash = end == NativePath::npos ? end : Path.find_last_of(L"\\/", end);
        const std::size_t parentEnd = slash == NativePath::npos ? slash : Path.find_last_not_of(L"\\/", slash);
        if (parentEnd != NativePath::npos && Path[parentEnd] != L':') {
            MakeFolders(Path.substr(0, parentEnd + 1));
            ::CreateDirectoryW(Path.c_str(), nullptr);
        }
    }
    const DWORD attributes = ::GetFileAttributesW(Path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool ListFolder(const NativePath& Folder, std::vector<FolderEntry>& Entries)
{
    Entries.clear();
    std::wstring pattern = Folder;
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
        Entries.push_back({name, KindOf(data.dwFileAttributes), hidden});
    } while (::FindNextFileW(find.get(), &data));
    return ::GetLastError() == ERROR_NO_MORE_FILES;
}

EntryKind TargetKind(const NativePath& Path)
{
    const DWORD attributes = ::GetFileAttributesW(Path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES
        || ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && !TargetOpens(Path))) {
        return EntryKind::Other;
    }
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? EntryKind::Folder : EntryKind::File;
}

bool IdentifyFile(const NativePath& Path, FileIdentity& Identity)
{
    UniqueHandle handle(::CreateFileW(Path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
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
    (void)Source;
    const std::wstring& dest = Dest;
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

// Windows opens files by their full path in any case; the folder only names where they are.
OpenFolder::OpenFolder(const NativePath& Path)
    : m_path(Path)
{
}

OpenFolder::~OpenFolder() = default;

bool OpenFolder::Opened() const
{
    return TargetKind(m_path) == EntryKind::Folder;
}

CopyOutcome CopyFileInto(const OpenFolder& SourceFolder, const OpenFolder& DestFolder, const NativePath& Name,
                         bool /*MayExist*/)
{
    // Names that differ in case only name the same file here, and the listing compares bytes: an
    // existing file is always looked for.
    const std::wstring source = JoinNativePath(SourceFolder.Path(), Name);
    const std::wstring dest = JoinNativePath(DestFolder.Path(), Name);
    WIN32_FILE_ATTRIBUTE_DATA sourceInfo{};
    if (!::GetFileAttributesExW(source.c_str(), GetFileExInfoStandard, &sourceInfo)
        || (sourceInfo.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return CopyOutcome::SourceUnreadable;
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
        return CopyOutcome::DestinationFailed;
    }

    // The system copy keeps the modification time and the attributes; the temporary is hidden
    // until it is complete.
    const std::wstring temporary = FolderOf(dest) + L"\\" + CopyTemporaryPrefix
        + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(::GetTickCount64());
    if (!::CopyFileExW(source.c_str(), temporary.c_str(), nullptr, nullptr, nullptr, COPY_FILE_FAIL_IF_EXISTS)) {
        ::DeleteFileW(temporary.c_str());
        // The system copy does not say which side failed: a source that cannot be opened for
        // reading is the source's fault, anything else the destination's.
        const HANDLE probe = ::CreateFileW(source.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (probe == INVALID_HANDLE_VALUE) {
            return CopyOutcome::SourceUnreadable;
        }
        ::CloseHandle(probe);
        return CopyOutcome::DestinationFailed;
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
        return CopyOutcome::DestinationFailed;
    }
    return CopyOutcome::Copied;
}

FolderNames RemoveCopyLeftovers(const NativePath& Folder)
{
    FolderNames held;
    std::vector<FolderEntry> entries;
    if (!ListFolder(Folder, entries)) {
        return held;
    }
    held.Listed = true;
    for (FolderEntry& entry : entries) {
        if (entry.Kind == EntryKind::File && entry.Name.starts_with(CopyTemporaryPrefix)) {
            const std::wstring path = JoinNativePath(Folder, entry.Name);
            ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
            ::DeleteFileW(path.c_str());
        } else {
            held.Names.push_back(std::move(entry.Name));
        }
    }
    std::sort(held.Names.begin(), held.Names.end());
    return held;
}

} // namespace platform
