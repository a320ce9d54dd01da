#pragma once

// The hidden copy worker: its body, its arguments and the report it gives for each folder. None
// of it needs Qt, so that the small program VelqCopyWorker links this alone and starts at once.

#include "platform/TreeCopy.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// What became of one folder's copy.
enum class FolderCopyResult {
    Copied, // everything is in place, or the source is no folder and there was nothing to copy
    SourceUnreadable, // some source files or folders could not be read; the rest is in place
    SourceInUse, // some source files are held by another program that lets nobody read them; the rest is in place
    DestinationFailed, // something could not be written: full disk, file-size limit, no right to write
    CutShort, // the worker could not be started, was killed, or ended before it reported the folder
};

// The worker is started with this switch first, then pairs of source and destination folders.
inline constexpr std::string_view CopyWorkerSwitchText = "--copy-tree";
// In the worker's list, the pairs after this mark are copied while the run works on: the worker
// gives way to that work.
inline constexpr std::string_view CopyWorkerBesideMarkText = "--beside";

// The worker's own body: Arguments are pairs of Source and Dest, copied in order, with at most one
// beside mark before a pair; after each pair it writes CopyWorkerReport to its parent. Returns the
// worker's exit status: CopyWorkerCopiedAll, CopyWorkerSomeNotCopied, or CopyWorkerBadArguments.
inline constexpr int CopyWorkerCopiedAll = 0;
inline constexpr int CopyWorkerSomeNotCopied = 1;
inline constexpr int CopyWorkerBadArguments = 2;
int RunCopyWorker(const std::vector<platform::NativePath>& Arguments);

// Runs the worker when the program's arguments (those after its own name) begin with the switch,
// and gives its exit status; otherwise nothing.
std::optional<int> RunCopyWorkerIfRequested(const std::vector<platform::NativePath>& ProgramArguments);

// The line that reports the pair at Index (counted from 0, marks left out), and its reading (none
// for any other line).
std::string CopyWorkerReport(std::size_t Index, FolderCopyResult Result);
std::optional<std::pair<std::size_t, FolderCopyResult>> ParseCopyWorkerReport(std::string_view Line);
