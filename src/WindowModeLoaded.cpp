// The window front end as a module beside the program, loaded by its full path only when a window
// is asked for. The module takes everything else from the program itself, which exports it.

#include "WindowMode.h"
#include "platform/Environment.h"

#include <QDir>
#include <QFileInfo>
#include <QLibrary>

using namespace Qt::StringLiterals;

namespace {

decltype(&VelqWindowModeEntry) WindowModeEntry = nullptr;

} // namespace

bool WindowModeAvailable(QString* Error)
{
    if (WindowModeEntry != nullptr) {
        return true;
    }
    const QString path = QFileInfo(platform::ProgramFilePath()).dir().filePath(QStringLiteral(VELQ_WINDOW_MODULE));
    // Never unloaded: the window library stays in use to the end of the process.
    QLibrary module(path);
    module.setLoadHints(QLibrary::ResolveAllSymbolsHint);
    WindowModeEntry = reinterpret_cast<decltype(&VelqWindowModeEntry)>(module.resolve("VelqWindowModeEntry"));
    if (WindowModeEntry == nullptr && Error != nullptr) {
        *Error = u"The window cannot be shown: "_s + QDir::toNativeSeparators(path) + u" cannot be loaded ("_s
            + module.errorString() + u")."_s;
    }
    return WindowModeEntry != nullptr;
}

void RunWindowMode(WindowModeRequest Request, char* ProgramName)
{
    WindowModeEntry(static_cast<int>(Request), ProgramName);
}
