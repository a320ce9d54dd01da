#pragma once

// What the program learns about itself and its user from the system: its own file, its
// arguments, the user's folders and whether a window can be shown.

#include <QString>
#include <QStringList>

namespace platform {

// The full path of the running program file.
QString ProgramFilePath();

// The command-line arguments after the program's own name, each whole, grouping quotes removed.
QStringList CommandLineArguments();

// Whether a window can be shown at all: a desktop session to show it in. Without one the window
// library would end the process on its own.
bool WindowSystemAvailable();

// The roaming application-data folder as the environment gives it, without any separator added.
QString AppDataFolder();

// Why the application-data folder's name cannot be trusted, or "": on POSIX a value whose bytes
// are not valid in the locale's encoding names a folder that no path made from it reaches.
QString AppDataFolderProblem();

// The user's profile folder as the environment gives it, without any separator added ("" when the
// environment names none).
QString UserProfileFolder();

} // namespace platform
