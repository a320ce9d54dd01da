// The program entry: hands an internal copy request to the copy worker, else picks the run mode
// from the command line and hands the run over. The exit code is 0 whatever the run did.

#include "CheckFunc.h"
#include "FirebirdReader.h"
#include "MigrationLogic.h"
#include "StopRequest.h"
#include "WindowMode.h"
#include "platform/Diagnostics.h"
#include "platform/EngineFolder.h"
#include "platform/Environment.h"
#include "platform/Processes.h"
#include "platform/StopSignals.h"

#include <QScopeGuard>

using namespace Qt::StringLiterals;

namespace {

// The first argument of the program started again only to see whether the window library can
// start here.
const QString WindowProbeSwitch = u"--probe-window-system"_s;

bool SilentSwitchGiven(const QStringList& Arguments)
{
    for (const QString& argument : Arguments) {
        if (argument == u"/silent" || argument == u"/s") {
            return true;
        }
    }
    return false;
}

// A display that is named but cannot be reached, or a platform that the window library does not
// know, makes the library end the process on its own. So it is tried first in a process of its
// own, which tells by ending normally.
bool WindowLibraryStarts()
{
    if (!platform::WindowSystemAvailable()) {
        return false;
    }
    platform::ChildProcess probe = platform::ChildProcess::Start(platform::ProgramFilePath(), {WindowProbeSwitch});
    return probe.Started() && probe.WaitForExit() == 0;
}

} // namespace

int main(int, char** argv)
{
    const QStringList arguments = platform::CommandLineArguments();
    if (const std::optional<int> workerStatus = RunCopyWorkerIfRequested(arguments)) {
        return *workerStatus;
    }
    if (arguments.value(0) == WindowProbeSwitch) {
        // The window library ends a process that it cannot start by aborting it; that is the
        // answer here, not a crash worth a core file.
        platform::SuppressCrashReports();
        if (!WindowModeAvailable(nullptr)) {
            return 1;
        }
        RunWindowMode(WindowModeRequest::Probe, argv[0]);
        return 0;
    }
    // Before any thread starts, as it changes the environment.
    platform::PrepareEngineFolder();

    // From here on a signal asks the run to stop and it ends in order. Taken over before the
    // database engine starts, so that none of its threads takes the signals instead.
    const platform::StopSignals stopSignals(RequestStop);
    const auto engineShutdown = qScopeGuard(ShutDownFirebirdEngine);

    // The silent run shows nothing and needs no display, so it makes no application object.
    if (SilentSwitchGiven(arguments)) {
        LocateVersionFolders();
        RunSilentMigration();
        return 0;
    }

    // Nobody could answer a window without a desktop session, nor without the window front end;
    // the run ends as when there is nothing to ask.
    QString missingWindow;
    const bool windowAtHand = WindowModeAvailable(&missingWindow);
    if (!windowAtHand) {
        platform::DebugOutput(missingWindow);
    }
    if (!windowAtHand || !WindowLibraryStarts()) {
        LocateVersionFolders();
        return 0;
    }

    RunWindowMode(WindowModeRequest::Run, argv[0]);
    return 0;
}
