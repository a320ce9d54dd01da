// One file's copy: the system's copy under a hidden temporary name, put in place once complete.

#include "platform/TreeCopy.h"

#include "windows/SystemCalls.h"

#include <string>

namespace platform {

namespace {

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
    // What the new version wrote itself is newer than its source and stays; so does a link to a
    // file (or a file that a cloud service keeps), which is never written through. A folder, or a
    // link to one or to nothing, stays too, but the file cannot arrive: the copy failed. A source
    // mended since the last copy is newer and comes over.
    WIN32_FILE_ATTRIBUTE_DATA destInfo{};
    if (::GetFileAttributesExW(dest.c_str(), GetFileExInfoStandard, &destInfo)) {
        if ((destInfo.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            return CopyOutcome::DestinationFailed;
        }
        if ((destInfo.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            return TargetOpens(dest) ? CopyOutcome::Kept : CopyOutcome::DestinationFailed;
        }
        if (::CompareFileTime(&sourceInfo.ftLastWriteTime, &destInfo.ftLastWriteTime) <= 0) {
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
        const DWORD error = ::GetLastError();
        ::DeleteFileW(temporary.c_str());
        // The temporary is a fresh name of the copy's own: only the source can be held by another
        // program.
        if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) {
            return CopyOutcome::SourceInUse;
        }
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

} // namespace platform
