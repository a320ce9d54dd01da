#include "platform/NativeText.h"

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace platform {

std::string PathText(const NativePath& Path)
{
    return Path;
}

NativePath NativeFromText(std::string_view Text)
{
    return NativePath(Text);
}

NativePath FolderOf(const NativePath& Path)
{
    const std::size_t slash = Path.rfind('/');
    if (slash == NativePath::npos) {
        return {};
    }
    // The root keeps its separator: it is its own folder's whole name.
    return slash == 0 ? NativePath("/") : Path.substr(0, slash);
}

NativePath FileNameOf(const NativePath& Path)
{
    const std::size_t slash = Path.rfind('/');
    return slash == NativePath::npos ? Path : Path.substr(slash + 1);
}

std::string LocalPathText(const NativePath& Path)
{
    return Path;
}

std::string LegacyTextAsUtf8(std::string_view Bytes)
{
    // Windows-1252 differs from Latin-1 only in 0x80-0x9F; its five unassigned bytes there map
    // to the C1 controls of the same value, as Windows itself decodes them.
    static constexpr char16_t HighControls[32] = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
    };
    std::string text;
    text.reserve(Bytes.size() * 2);
    for (const char byte : Bytes) {
        const auto code = static_cast<unsigned char>(byte);
        const char16_t c = code >= 0x80 && code < 0xA0 ? HighControls[code - 0x80] : char16_t{code};
        if (c < 0x80) {
            text += static_cast<char>(c);
        } else if (c < 0x800) {
            text += static_cast<char>(0xC0 | (c >> 6));
            text += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            text += static_cast<char>(0xE0 | (c >> 12));
            text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            text += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return text;
}

void PrepareLocaleForFileNames()
{
    // File names are UTF-8. A process still in the plain C locale reads bytes above 127 as
    // invalid, so any name with a non-ASCII letter would fail to convert; C.UTF-8 differs from C
    // in nothing else.
    const char* current = std::setlocale(LC_CTYPE, nullptr);
    if (current != nullptr && (std::strcmp(current, "C") == 0 || std::strcmp(current, "POSIX") == 0)) {
        std::setlocale(LC_CTYPE, "C.UTF-8");
    }
}

std::string TextFromLocal(std::string_view Bytes)
{
    return std::string(Bytes);
}

std::string SystemErrorText(unsigned long Error)
{
    return std::strerror(static_cast<int>(Error));
}

NativePath ProgramFile()
{
    std::string path(256, '\0');
    for (;;) {
        const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
        if (length < 0) {
            return {};
        }
        if (static_cast<std::size_t>(length) < path.size()) {
            path.resize(static_cast<std::size_t>(length));
            return path;
        }
        path.resize(path.size() * 2);
    }
}

std::optional<std::string> EnvironmentText(const char* Name)
{
    const char* value = std::getenv(Name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

} // namespace platform
