#include "platform/NativeText.h"

#include "windows/SystemCalls.h"

#include <algorithm>
#include <vector>

namespace platform {

namespace {

// Wide text as UTF-8. A lone surrogate, which a name may hold, becomes U+FFFD: the message stays
// valid text.
std::string Utf8(std::wstring_view Text)
{
    if (Text.empty()) {
        return {};
    }
    const int size
        = ::WideCharToMultiByte(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (size > 0) {
        ::WideCharToMultiByte(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), text.data(), size, nullptr,
                              nullptr);
    }
    return text;
}

} // namespace

std::string PathText(const NativePath& Path)
{
    // The system takes either separator; a person is shown its own.
    std::string text = Utf8(Path);
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
}

NativePath NativeFromText(std::string_view Text)
{
    if (Text.empty()) {
        return {};
    }
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), nullptr, 0);
    NativePath path(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
    if (size > 0) {
        ::MultiByteToWideChar(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), path.data(), size);
    }
    return path;
}

namespace {

std::size_t LastSeparator(const NativePath& Path)
{
    return Path.find_last_of(L"\\/");
}

} // namespace

NativePath FolderOf(const NativePath& Path)
{
    const std::size_t separator = LastSeparator(Path);
    return separator == NativePath::npos ? NativePath() : Path.substr(0, separator);
}

NativePath FileNameOf(const NativePath& Path)
{
    const std::size_t separator = LastSeparator(Path);
    return separator == NativePath::npos ? Path : Path.substr(separator + 1);
}

std::string LocalPathText(const NativePath& Path)
{
    if (Path.empty()) {
        return {};
    }
    // No best fit: a name that the code page cannot spell becomes one with '?', which names no file,
    // rather than the name of another file.
    const int size = ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, Path.data(), static_cast<int>(Path.size()),
                                           nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (size > 0) {
        ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, Path.data(), static_cast<int>(Path.size()), text.data(),
                              size, nullptr, nullptr);
    }
    return text;
}

std::string LegacyTextAsUtf8(std::string_view Bytes)
{
    if (Bytes.empty()) {
        return {};
    }
    const int size = static_cast<int>(Bytes.size());
    const int length = ::MultiByteToWideChar(CP_ACP, 0, Bytes.data(), size, nullptr, 0);
    std::wstring wide;
    if (length > 0) {
        wide.resize(static_cast<std::size_t>(length));
        ::MultiByteToWideChar(CP_ACP, 0, Bytes.data(), size, wide.data(), length);
    } else {
        // Every byte is still a character: Latin-1.
        wide.assign(Bytes.begin(), Bytes.end());
        for (wchar_t& c : wide) {
            c = static_cast<wchar_t>(static_cast<unsigned char>(c));
        }
    }
    return Utf8(wide);
}

void PrepareLocaleForFileNames()
{
    // The C library converts file names through the ANSI code page, which needs no preparation.
}

std::string TextFromLocal(std::string_view Bytes)
{
    return LegacyTextAsUtf8(Bytes);
}

std::string SystemErrorText(unsigned long Error)
{
    wchar_t* text = nullptr;
    const DWORD length
        = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, Error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    const std::unique_ptr<wchar_t, LocalFreer> owner(text);
    if (length == 0 || text == nullptr) {
        return "system error " + std::to_string(Error);
    }
    // The system's messages end in a line break, some in a full stop and a blank before it.
    std::wstring_view message(text, length);
    const auto blank = [](wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; };
    while (!message.empty() && blank(message.front())) {
        message.remove_prefix(1);
    }
    while (!message.empty() && blank(message.back())) {
        message.remove_suffix(1);
    }
    return Utf8(message);
}

NativePath ProgramFile()
{
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            return {};
        }
        // A name that fills the buffer may have been cut short.
        if (length < buffer.size()) {
            return NativePath(buffer.data(), length);
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::optional<std::string> EnvironmentText(const char* Name)
{
    // The system's block, which SetEnvironmentVariableW changes too, rather than the C library's
    // copy.
    const NativePath name = NativeFromText(Name);
    std::wstring value(128, L'\0');
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        const DWORD size = ::GetEnvironmentVariableW(name.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (size == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
                return std::nullopt;
            }
            return std::string();
        }
        // Too small, the size asked for counts the terminating null; the value may change meanwhile.
        if (size < value.size()) {
            value.resize(size);
            return Utf8(value);
        }
        value.resize(size);
    }
}

} // namespace platform
