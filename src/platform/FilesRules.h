#pragma once

// The rules of reading and appending to a single file, written once (platform/Files.cpp): what is
// refused, the size bound, the messages. Each system's Files.cpp keeps only its calls, declared
// here.

#include "platform/TreeCopy.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::files {

// What the handle that opened a file says of it.
struct FileFacts
{
    bool Regular = false; // a file on a disk: neither a folder, a pipe nor a device
    std::uint64_t Names = 1; // its hard links
    std::uint64_t Size = 0;
};

// The reason given when the system wrote nothing and did not say why.
std::string NothingWritten();

// --- Each system's calls -------------------------------------------------------------------------

// A file opened by the system's own calls. Opening never waits for whatever stands behind a pipe
// or a device. A call that fails leaves the system's reason in Error().
class OpenFile
{
public:
    enum class Purpose {
        Reading, // a link at the name is followed
        // Made when missing; every write lands at the end. A link at the name itself is refused:
        // whoever planted it must not choose where the program writes.
        Appending,
    };
    OpenFile(const NativePath& Path, Purpose For);
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile();

    // None when the file did not open, or the system cannot say.
    std::optional<FileFacts> Facts();
    // Reads at most Size bytes into Into: how many came, 0 at the end; none on failure.
    std::optional<std::size_t> Read(char* Into, std::size_t Size);
    // Writes some of Bytes at the end: how many went; none on failure.
    std::optional<std::size_t> Append(std::string_view Bytes);
    // Closes the file; false when what was written may not have reached it.
    bool Close();
    const std::string& Error() const { return m_error; }

private:
    std::intptr_t m_native = -1; // a descriptor or a handle, while open
    std::string m_error; // UTF-8
};

} // namespace platform::files
