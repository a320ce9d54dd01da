#pragma once

// Windows hands a program one command line, not an argument vector. This builds that line so
// that the program's own splitting (CommandLineToArgvW and the C runtime) gives back exactly
// the strings it was built from. Plain string work, built everywhere so it can be tested.

#include <QString>
#include <QStringList>

namespace platform {

// One argument, quoted when it must be.
QString QuoteWindowsArgument(const QString& Argument);

// The command line that starts Program with Arguments (after the program's own name).
QString WindowsCommandLine(const QString& Program, const QStringList& Arguments);

} // namespace platform
