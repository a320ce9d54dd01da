#pragma once

// The Windows calls that the copy worker shares with the rest of the program, without Qt: owned
// handles and memory, links and whether their targets open, and the process's environment.

#include <memory>
#include <string>
#include <string_view>

#include <windows.h>

namespace platform {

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

// True when Path's target can be opened, as a file or as a folder.
bool TargetOpens(const std::wstring& Path);

// True when Path names a folder (WantFolder) or a file that is no folder; a link counts only
// when its target can be opened.
bool Exists(const std::wstring& Path, bool WantFolder);

// The reparse points that lead elsewhere: symbolic links and junctions. Others, such as files kept
// by a cloud service, are the files themselves.
inline bool IsLinkTag(DWORD ReparseTag)
{
    return ReparseTag == IO_REPARSE_TAG_SYMLINK || ReparseTag == IO_REPARSE_TAG_MOUNT_POINT;
}

// Opens Path as CreateFileW would, but refuses a symbolic link or a junction at Path's own name
// (ERROR_CANT_ACCESS_FILE) instead of following it. Other reparse points open as usual.
HANDLE OpenUnlessLink(const std::wstring& Path, DWORD Access, DWORD Share, DWORD Disposition);

// Whether Text holds printable ASCII characters only: what every code page spells alike.
inline bool PlainAscii(std::wstring_view Text)
{
    for (const wchar_t c : Text) {
        if (c < 0x20 || c >= 0x7F) {
            return false;
        }
    }
    return true;
}

// Sets the variable Name for this process, null Value removing it: in the system's block, which
// started programs and the system's own readers take, and in the C library's copy, which getenv
// reads.
void SetProcessVariable(const wchar_t* Name, const std::wstring* Value);

} // namespace platform
