#pragma once

// What only a developer sees: the debugger output and the process's memory figures.

#include <QString>

#include <cstdint>

namespace platform {

// Sends a text to the debugger output, where nobody but a developer sees it.
void DebugOutput(const QString& Text);

// Lets a crash of this process end it without a core file or a crash report: for a process that
// only tries whether something works.
void SuppressCrashReports();

// The most memory the running process has held resident at any time so far, in bytes.
std::uint64_t PeakResidentMemory();

} // namespace platform
