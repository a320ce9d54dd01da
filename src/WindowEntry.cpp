// The window front end's entry: the application object and the migration window.

#include "StopRequest.h"
#include "WindowMode.h"
#include "main.h"
#include "platform/Diagnostics.h"

#include <QApplication>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace {

// The window library reads options of its own from the command line (-platform, -style,
// -reverse, ...): it gets the program's name and nothing else.
class ProgramNameOnly
{
public:
    explicit ProgramNameOnly(char* ProgramName)
        : m_argv{ProgramName, nullptr}
    {
    }
    int& argc() { return m_argc; }
    char** argv() { return m_argv; }

private:
    int m_argc = 1;
    char* m_argv[2];
};

// A library that cannot go on ends the process itself: the X platform calls exit(1) when its
// display goes away. While the window runs, such an end keeps the program's exit code, 0; the
// migration is then cut short as by a kill, which it is made to survive.
std::atomic<bool> WindowRunning{false};

void EndWithZeroWhileTheWindowRuns()
{
    if (WindowRunning.load()) {
        std::fflush(nullptr);
        std::_Exit(0);
    }
}

class WindowRun
{
public:
    WindowRun()
    {
        static const bool registered = std::atexit(EndWithZeroWhileTheWindowRuns) == 0;
        (void)registered;
        WindowRunning.store(true);
    }
    WindowRun(const WindowRun&) = delete;
    WindowRun& operator=(const WindowRun&) = delete;
    ~WindowRun() { WindowRunning.store(false); }
};

// The probe's answer is whether it got past the application object. When the library cannot
// start it says so in a fatal message, which the default handler shows on Windows in a dialog
// that waits for somebody, and then aborts. The probe passes the message to the debugger output
// and ends at once instead.
QtMessageHandler DefaultMessageHandler = nullptr;

void EndQuietlyOnFatal(QtMsgType Type, const QMessageLogContext& Context, const QString& Message)
{
    if (Type != QtFatalMsg) {
        if (DefaultMessageHandler != nullptr) {
            DefaultMessageHandler(Type, Context, Message);
        }
        return;
    }
    platform::DebugOutput(Message);
    std::fflush(nullptr);
    std::_Exit(0);
}

} // namespace

extern "C" void VelqWindowModeEntry(int Request, char* ProgramName)
{
    const bool probe = static_cast<WindowModeRequest>(Request) == WindowModeRequest::Probe;
    if (probe) {
        DefaultMessageHandler = qInstallMessageHandler(EndQuietlyOnFatal);
    }
    // From the first connection to the display to the last.
    std::optional<WindowRun> running;
    if (!probe) {
        running.emplace();
    }
    ProgramNameOnly arguments(ProgramName);
    QApplication application(arguments.argc(), arguments.argv());
    if (probe) {
        return;
    }
    const StopListener quitOnStop([&application] {
        QMetaObject::invokeMethod(
            &application, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    });
    RunMigrationWindow();
}
