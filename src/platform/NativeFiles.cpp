#include "platform/NativeFiles.h"
#include "platform/FilesRules.h"

#include <algorithm>

namespace platform {

using files::FileFacts;
using files::OpenFile;

std::string files::NothingWritten()
{
    return "nothing could be written";
}

NativeFileContents ReadNativeFile(const NativePath& Path, std::uint64_t MaxBytes)
{
    NativeFileContents contents;
    OpenFile file(Path, OpenFile::Purpose::Reading);
    const std::optional<FileFacts> facts = file.Facts();
    if (!facts) {
        contents.Error = file.Error();
        return contents;
    }
    if (!facts->Regular) {
        contents.Outcome = ReadOutcome::NotARegularFile;
        return contents;
    }
    const auto tooLarge = [&contents](std::uint64_t Size) {
        contents.Outcome = ReadOutcome::TooLarge;
        contents.Size = Size;
        return contents;
    };
    if (facts->Size > MaxBytes) {
        return tooLarge(facts->Size);
    }
    // The file may grow while it is read: it is read to one byte past the bound at the most, which
    // tells, so that memory never holds more.
    const std::uint64_t bound = MaxBytes + 1;
    std::string bytes(static_cast<std::size_t>(std::min(bound, facts->Size + 4096)), '\0');
    std::size_t used = 0;
    for (;;) {
        if (used == bytes.size()) {
            if (static_cast<std::uint64_t>(used) > MaxBytes) {
                return tooLarge(static_cast<std::uint64_t>(used));
            }
            bytes.resize(static_cast<std::size_t>(std::min(bound, static_cast<std::uint64_t>(used + used / 2 + 4096))));
        }
        const std::optional<std::size_t> read = file.Read(bytes.data() + used, bytes.size() - used);
        if (!read) {
            contents.Error = file.Error();
            return contents;
        }
        if (*read == 0) {
            break;
        }
        used += *read;
    }
    // The end came before the buffer was full, and the buffer holds no more than the bound.
    bytes.resize(used);
    contents.Outcome = ReadOutcome::Read;
    contents.Bytes = std::move(bytes);
    return contents;
}

} // namespace platform
