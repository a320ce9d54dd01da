#include "platform/HelperProcess.h"

#include "windows/SystemCalls.h"

#include <shellapi.h>

namespace platform {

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

void GiveWayToOtherWork()
{
    // Threads of the usual class go first; the system still lifts a thread that has waited long,
    // so the copy never stops. A refusal changes nothing else, so it is ignored.
    (void)::SetPriorityClass(::GetCurrentProcess(), BELOW_NORMAL_PRIORITY_CLASS);
}

} // namespace platform
