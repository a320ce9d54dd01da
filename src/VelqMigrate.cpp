// The program entry: hands an internal copy request to the copy worker, else picks the run mode
// from the command line and hands the run over. The exit code is 0 whatever the run did.

#include "CheckFunc.h"
#include "MigrationLogic.h"
#include "main.h"
#include "platform/Platform.h"

#include <QApplication>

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

int main(int argc, char** argv)
{
    const QStringList arguments = platform::CommandLineArguments();
    if (const std::optional<int> workerStatus = RunCopyWorkerIfRequested(arguments)) {
        return *workerStatus;
    }

    // The silent run shows nothing and needs no display, so it makes no application object.
    if (SilentSwitchGiven(arguments)) {
        LocateVersionFolders();
        RunSilentMigration();
        return 0;
    }

    // Nobody could answer a window without a desktop session; the run ends as when there is
    // nothing to ask.
    if (!platform::WindowSystemAvailable()) {
        LocateVersionFolders();
        return 0;
    }

    QApplication application(argc, argv);
    RunMigrationWindow();
    return 0;
}
