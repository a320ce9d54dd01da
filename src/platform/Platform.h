#pragma once

// The few operating-system services that Qt does not cover. Everything here has one POSIX and
// one Windows implementation, chosen by the build.

#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>

namespace platform {

// The four leading words of a file's fixed file-version block: signature, structure version,
// version most significant half, version least significant half.
using FixedVersionWords = std::array<std::uint32_t, 4>;

// Reads the fixed file-version block of FileName. Returns false, leaving Words alone, when the
// file has none or cannot be read.
bool ReadFixedFileVersion(const QString& FileName, FixedVersionWords& Words);

// The full path of the running program file.
QString ProgramFilePath();

// The command-line arguments after the program's own name, each whole, grouping quotes removed.
QStringList CommandLineArguments();

// The roaming application-data folder as the environment gives it, without any separator added.
QString AppDataFolder();

// True only when Path names a folder; a link counts when it leads to a folder that can be opened.
bool IsExistingFolder(const QString& Path);

// True only when Path names a file (not a folder); a link counts when its target can be opened.
bool IsExistingFile(const QString& Path);

// Sends a text to the debugger output, where nobody but a developer sees it.
void DebugOutput(const QString& Text);

// The time separator of the user's locale settings (":" when the locale names none).
QString LocaleTimeSeparator();

} // namespace platform
