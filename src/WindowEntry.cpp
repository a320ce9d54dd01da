// The window front end's entry: the application object and the migration window.

#include "StopRequest.h"
#include "WindowMode.h"
#include "main.h"

#include <QApplication>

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

} // namespace

extern "C" void VelqWindowModeEntry(int Request, char* ProgramName)
{
    ProgramNameOnly arguments(ProgramName);
    QApplication application(arguments.argc(), arguments.argv());
    if (static_cast<WindowModeRequest>(Request) == WindowModeRequest::Probe) {
        return;
    }
    const StopListener quitOnStop([&application] {
        QMetaObject::invokeMethod(
            &application, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    });
    RunMigrationWindow();
}
