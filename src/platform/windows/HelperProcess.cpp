#include "platform/HelperProcess.h"

#include "windows/SystemCalls.h"

#include <shellapi.h>

namespace platform {

void OpenClosedStandardStreams()
{
    // Nothing to do: a missing standard handle is a null handle, not a free slot that the next
    // file or pipe would take, and children are given their handles by name (STARTUPINFO).
}

std::vector<NativePath> HelperArguments(int /*Argc*/, char** /*Argv*/)
{
    // The narrow arguments went through the system's code page; the wide command line did not.
    int count = 0;
    const std::unique_ptr<LPWSTR, LocalFreer> argv(::CommandLineToArgvW(::GetCommandLineW(), &count));
    std::vector<NativePath> arguments;
    for (int i = 1; argv && i < count; ++i) {
        arguments.emplace_back(argv.get()[i]);
    }
    return arguments;
}

namespace {

bool IsSeparator(wchar_t Character)
{
    return Character == L'\\' || Character == L'/';
}

} // namespace

NativePath LongPathForm(const NativePath& Path)
{
    // Without the system's long-path setting, a path past MAX_PATH (260) opens only in this form,
    // whatever the manifest says.
    const bool drive = Path.size() >= 3
        && ((Path[0] >= L'A' && Path[0] <= L'Z') || (Path[0] >= L'a' && Path[0] <= L'z')) && Path[1] == L':'
        && IsSeparator(Path[2]);
    const bool share = Path.size() >= 3 && IsSeparator(Path[0]) && IsSeparator(Path[1]) && Path[2] != L'?'
        && Path[2] != L'.' && !IsSeparator(Path[2]);
    if (!drive && !share) {
        return Path;
    }
    std::vector<std::wstring> parts;
    // A share keeps its server and share name.
    const std::size_t kept = share ? 2 : 0;
    std::size_t at = 2;
    while (at < Path.size()) {
        std::size_t end = at;
        while (end < Path.size() && !IsSeparator(Path[end])) {
            ++end;
        }
        const std::wstring part = Path.substr(at, end - at);
        if (part == L"..") {
            if (parts.size() > kept) {
                parts.pop_back();
            }
        } else if (!part.empty() && part != L".") {
            parts.push_back(part);
        }
        at = end + 1;
    }
    std::wstring result = drive ? L"\\\\?\\" + Path.substr(0, 2) : std::wstring(L"\\\\?\\UNC");
    for (const std::wstring& part : parts) {
        result += L'\\';
        result += part;
    }
    if (IsSeparator(Path.back()) || parts.empty()) {
        result += L'\\';
    }
    return result;
}

bool WriteToParent(std::string_view Line)
{
    const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
    if (output == nullptr || output == INVALID_HANDLE_VALUE) {
        return false;
    }
    const char* data = Line.data();
    std::size_t left = Line.size();
    while (left > 0) {
        DWORD written = 0;
        if (!::WriteFile(output, data, static_cast<DWORD>(left), &written, nullptr) || written == 0) {
            return false;
        }
        data += written;
        left -= written;
    }
    return true;
}

std::optional<std::string> ReadLineFromParent()
{
    const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    if (input == nullptr || input == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    std::string line;
    for (;;) {
        char c = 0;
        DWORD got = 0;
        if (!::ReadFile(input, &c, 1, &got, nullptr) || got == 0) {
            return std::nullopt;
        }
        if (c == '\n') {
            return line;
        }
        line += c;
    }
}

bool EndWithParent()
{
    // The parent put this process into a job that ends it with the parent.
    return WriteToParent("started\n");
}

void EndAtOnce(int Status)
{
    // Unlike ExitProcess, this tells no library that the process ends: a library whose threads are
    // gone cannot hold the end up.
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(Status));
    // Not reached: the process ends in the call.
    for (;;) {
        ::Sleep(INFINITE);
    }
}

void GiveWayToOtherWork()
{
    // Threads of the usual class go first; the system still lifts a thread that has waited long,
    // so the copy never stops. A refusal changes nothing else, so it is ignored.
    (void)::SetPriorityClass(::GetCurrentProcess(), BELOW_NORMAL_PRIORITY_CLASS);
}

} // namespace platform
