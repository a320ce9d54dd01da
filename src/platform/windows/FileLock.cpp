#include "platform/FileLock.h"

#include "windows/Support.h"

namespace platform {

namespace {

// Opens Path for the lock, refusing a link, a folder or anything that is not a file on a disk.
HANDLE OpenLockFile(const std::wstring& Path)
{
    HANDLE file = ::CreateFileW(Path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return file;
    }
    FILE_ATTRIBUTE_TAG_INFO info{};
    if (::GetFileType(file) != FILE_TYPE_DISK
        || !::GetFileInformationByHandleEx(file, FileAttributeTagInfo, &info, sizeof info)
        || (info.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
        ::CloseHandle(file);
        ::SetLastError(ERROR_CANT_ACCESS_FILE);
        return INVALID_HANDLE_VALUE;
    }
    return file;
}

// Clears Path for a new lock file: a folder is moved aside with what it holds, a link or a file
// that cannot be opened is removed. False when nothing stood there or it cannot be cleared.
bool ClearPlace(const std::wstring& Path)
{
    const DWORD attributes = ::GetFileAttributesW(Path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return false;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            return ::RemoveDirectoryW(Path.c_str()) != 0;
        }
        const std::wstring aside = Path + L".aside-" + std::to_wstring(::GetCurrentProcessId());
        return ::MoveFileExW(Path.c_str(), aside.c_str(), 0) != 0;
    }
    ::SetFileAttributesW(Path.c_str(), FILE_ATTRIBUTE_NORMAL);
    return ::DeleteFileW(Path.c_str()) != 0;
}

} // namespace

FileLock FileLock::TryTake(const QString& Path)
{
    const std::wstring path = Wide(Path);
    FileLock lock;
    UniqueHandle file(OpenLockFile(path));
    if (file.get() == INVALID_HANDLE_VALUE) {
        // Another program that opened the file without sharing it is taken for a live holder.
        if (::GetLastError() == ERROR_SHARING_VIOLATION) {
            lock.m_state = State::HeldByAnother;
            return lock;
        }
        if (ClearPlace(path)) {
            file.reset(OpenLockFile(path));
        }
    }
    if (file.get() == INVALID_HANDLE_VALUE) {
        return lock;
    }
    OVERLAPPED whole{};
    if (!::LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &whole)) {
        lock.m_state = ::GetLastError() == ERROR_LOCK_VIOLATION ? State::HeldByAnother : State::Unavailable;
        return lock;
    }
    lock.m_native = reinterpret_cast<std::intptr_t>(file.release());
    lock.m_state = State::Held;
    return lock;
}

void FileLock::Release() noexcept
{
    // Closing the handle lets go of the lock, as the system does when the holder ends.
    if (const std::intptr_t handle = std::exchange(m_native, NoFile); handle != NoFile) {
        ::CloseHandle(reinterpret_cast<HANDLE>(handle));
    }
}

} // namespace platform
