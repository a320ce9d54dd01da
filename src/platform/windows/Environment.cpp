#include "platform/Environment.h"

#include "platform/HelperProcess.h"
#include "windows/Support.h"

#include <vector>

namespace platform {

QString ProgramFilePath()
{
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            return {};
        }
        if (length < buffer.size()) {
            return QString::fromWCharArray(buffer.data(), static_cast<qsizetype>(length));
        }
        buffer.resize(buffer.size() * 2);
    }
}

QStringList CommandLineArguments()
{
    // The same split of the wide command line as the copy worker's.
    QStringList arguments;
    for (const NativePath& argument : HelperArguments(0, nullptr)) {
        arguments << QString::fromStdWString(argument);
    }
    return arguments;
}

bool WindowSystemAvailable()
{
    return true;
}

QString AppDataFolder()
{
    return qEnvironmentVariable("APPDATA");
}

QString AppDataFolderProblem()
{
    // The environment holds UTF-16 text: every value names what it says.
    return {};
}

QString UserProfileFolder()
{
    return qEnvironmentVariable("USERPROFILE");
}

} // namespace platform
