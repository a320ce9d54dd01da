#pragma once

// The Windows calls that the copy worker shares with the rest of the program, without Qt: owned
// handles and memory, and whether a link's target opens.

#include <memory>
#include <string>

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

} // namespace platform
