// Folder trees: paths, listings, identities, folders made like their source, and what a copy cut
// short left behind. One file's copy is in FileCopy.cpp.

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
        // A failed search gives INVALID_HANDLE_VALUE, which is not null, so unique_ptr still calls
        // this. A search handle needs FindClose, not CloseHandle.
        if (handle != INVALID_HANDLE_VALUE) {
            ::FindClose(handle);
        }
    }
};

EntryKind KindOf(DWORD attributes)
{
    // Tested before the folder mark, because a junction or a link to a folder carries both.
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
        // For "C:\a\b\", end is at "b", slash at the separator before it and parentEnd at "a", so
        // the parent is "C:\a". For "C:\a" the parent would end at the colon, and the climb stops.
        const std::size_t slash = end == NativePath::npos ? end : Path.find_last_of(L"\\/", end);
        const std::size_t parentEnd = slash == NativePath::npos ? slash : Path.find_last_not_of(L"\\/", slash);
        if (parentEnd != NativePath::npos && Path[parentEnd] != L':') {
            MakeFolders(Path.substr(0, parentEnd + 1));
            ::CreateDirectoryW(Path.c_str(), nullptr);
        }
    }
    // The result rests on what is there now, not on the calls above: a folder that already existed
    // counts as success, a file of that name does not.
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
        // The root of an empty drive has not even "." and "..", so finding nothing there is a
        // successful, empty listing. A missing folder gives another error and fails.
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
    // The loop also ends when reading breaks off midway. Entries then holds only part of the
    // folder, and false says so.
    return ::GetLastError() == ERROR_NO_MORE_FILES;
}

EntryKind TargetKind(const NativePath& Path)
{
    const DWORD attributes = ::GetFileAttributesW(Path.c_str());
    // A missing path and a link whose target does not open both give Other. For a link that opens,
    // the folder mark is the link's own.
    if (attributes == INVALID_FILE_ATTRIBUTES
        || ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && !TargetOpens(Path))) {
        return EntryKind::Other;
    }
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? EntryKind::Folder : EntryKind::File;
}

bool IdentifyFile(const NativePath& Path, FileIdentity& Identity)
{
    // Links are followed here, so a link and its target get the same identity. Access 0 is enough
    // to query the file, and the backup flag admits folders.
    UniqueHandle handle(::CreateFileW(Path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (handle.get() == INVALID_HANDLE_VALUE || !::GetFileInformationByHandle(handle.get(), &info)) {
        return false;
    }
    // The two halves of the index make one 64-bit number: high 1 and low 5 give 4294967301. The
    // index is unique only within a volume, hence the serial number beside it.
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
    // ERROR_ALREADY_EXISTS is also what a file of that name gives, so the attributes decide
    // whether a folder is there.
    const DWORD attributes = ::GetFileAttributesW(dest.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

FolderNames RemoveCopyLeftovers(const NativePath& Folder)
{
    FolderNames held;
    std::vector<FolderEntry> entries;
    if (!ListFolder(Folder, entries)) {
        return held;
    }
    // Set only after a complete listing, so the caller can tell an empty folder from one that
    // could not be read.
    held.Listed = true;
    for (FolderEntry& entry : entries) {
        if (entry.Kind == EntryKind::File && entry.Name.starts_with(CopyTemporaryPrefix)) {
            // DeleteFileW refuses a read-only file, so the attributes are reset first. A leftover
            // that still cannot be deleted is not reported among the names.
            const std::wstring path = JoinNativePath(Folder, entry.Name);
            ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
            ::DeleteFileW(path.c_str());
        } else {
            // Folders and links stay, even when their names start with the temporary prefix.
            held.Names.push_back(std::move(entry.Name));
        }
    }
    // The order goes by character code, so "B" comes before "a".
    std::sort(held.Names.begin(), held.Names.end());
    return held;
}

} // namespace platform
