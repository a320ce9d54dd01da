// The program entry: picks the run mode from the command line and hands the run over. The exit
// code is 0 whatever the run did and whatever the arguments.

#include "CheckFunc.h"
#include "MigrationLogic.h"
#include "StopRequest.h"
#include "WindowMode.h"
#include "platform/Diagnostics.h"
#include "platform/Environment.h"
#include "platform/HelperProcess.h"
#include "platform/Processes.h"
#include "platform/StopSignals.h"
#include "platform/WriteSignals.h"

#include <QRandomGenerator>

#include <optional>
#include <string>

using namespace Qt::StringLiterals;

namespace {

// This program started again only to see whether the window library can start here. It is told
// so by this variable, never by an argument, and its value is a token made afresh for each probe,
// which the probe gives back once the library has started.
constexpr char WindowProbeVariable[] = "VELQ_WINDOW_PROBE";

bool SilentSwitchGiven(const QStringList& Arguments)
{
    for (const QString& argument : Arguments) {
        if (argument == u"/silent" || argument == u"/s") {
            return true;
        }
    }
    return false;
}

// How long the probe may take from the window library's start to its answer. A display that
// accepts the connection and never answers would hold it for ever; a working one answers at once.
constexpr int ProbeAnswerLimitMs = 10000;

// What the probe says once it has loaded the window front end, before it starts the library.
constexpr char ProbeLoadedLine[] = "loaded";

// The probe's own run: nothing but the application object, then the token back to the parent.
// The window library ends a process that it cannot start, which is the answer here.
int ProbeWindowLibrary(const QByteArray& Token, char* ProgramName)
{
    platform::SuppressCrashReports();
    if (WindowModeAvailable(nullptr)) {
        // Loading takes as long as the machine makes it; what follows depends on the display.
        platform::WriteToParent(std::string(ProbeLoadedLine) + '\n');
        RunWindowMode(WindowModeRequest::Probe, ProgramName);
        platform::WriteToParent((Token + '\n').toStdString());
    }
    return 0;
}

// A display that is named but cannot be reached, or a platform that the window library does not
// know, makes the library end the process on its own. So it is tried first in a process of its
// own, which says so when the library has started. A probe that does not answer in time, or when
// the run is asked to stop, is ended: no probe outlives the run.
bool WindowLibraryStarts()
{
    if (!platform::WindowSystemAvailable()) {
        return false;
    }
    const QByteArray token = QByteArray::number(QRandomGenerator::system()->generate64(), 16);
    // Only the probe is started with it; no thread reads the environment yet.
    qputenv(WindowProbeVariable, token);
    platform::ChildProcess probe = platform::ChildProcess::StartReading(platform::ProgramFilePath(), {});
    qunsetenv(WindowProbeVariable);
    std::optional<QByteArray> answer = probe.ReadLine();
    if (answer == ProbeLoadedLine) {
        answer = probe.ReadLine(ProbeAnswerLimitMs);
    }
    if (answer != token) {
        probe.Kill();
    }
    probe.WaitForExit();
    return answer == token;
}

} // namespace

int main(int, char** argv)
{
    // Started with a standard stream closed, the first file or pipe opened would take its number.
    platform::OpenClosedStandardStreams();

    // A log or a cache that cannot be written, or error output that nobody reads, is a failure
    // that the run handles, never the end of the process.
    platform::IgnoreWriteSignals();

    if (const QByteArray probeToken = qgetenv(WindowProbeVariable); !probeToken.isEmpty()) {
        return ProbeWindowLibrary(probeToken, argv[0]);
    }
    const QStringList arguments = platform::CommandLineArguments();

    // From here on a signal asks the run to stop and it ends in order: the workers it waits for
    // are ended or left to finish, as each is meant to be.
    const platform::StopSignals stopSignals(RequestStop);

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
