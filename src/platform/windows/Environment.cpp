#include "platform/Environment.h"

#include "platform/HelperProcess.h"
#include "platform/NativeText.h"
#include "windows/Support.h"

namespace platform {

QString ProgramFilePath()
{
    return QString::fromStdWString(ProgramFile());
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
