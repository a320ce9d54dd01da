// The program entry: hands an internal copy request to the copy worker, else picks the run mode
// from the command line and hands the run over. The exit code is 0 whatever the run did.

#include "CheckFunc.h"
#include "MigrationLogic.h"
#include "platform/Platform.h"

namespace {

bool SilentSwitchGiven(const QStringList& Arguments)
{
    for (const QString& argument : Arguments) {
        if (argument == u"/silent" || argument == u"/s") {
            return true;
        }
    }
    return false;
}

} // namespace

int main(int, char**)
{
    const QStringList arguments = platform::CommandLineArguments();
    if (!arguments.isEmpty() && arguments.first() == CopyWorkerSwitch) {
        return RunCopyWorker(arguments.mid(1));
    }

    if (SilentSwitchGiven(arguments)) {
        LocateVersionFolders();
        RunSilentMigration();
    }
    return 0;
}
