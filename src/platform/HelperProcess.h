#pragma once

// What a program started by another needs of its system: standard streams it can count on, its
// arguments, its reports to the parent and its share of the processor. Nothing here needs Qt, so
// that a helper that links only this starts at once.

#include "platform/TreeCopy.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Opens each of the standard streams that the starting program left closed on the null device.
// Call first thing in main, before anything opens a file: a file or pipe opened later would
// otherwise take a standard stream's number, and what is written to that stream, or what a
// started child is given in its place, would go into it.
void OpenClosedStandardStreams();

// The helper's arguments after its own name, as the system spells them: on POSIX the bytes it was
// given, on Windows the wide command line split by the system's rule (Argc and Argv are not used).
std::vector<NativePath> HelperArguments(int Argc, char** Argv);

// Path in the form in which the system takes it at any length: on Windows a full path with the
// \\?\ prefix (\\?\UNC\ for a share), its separators and . and .. parts resolved, since the
// system passes that form on unparsed; a relative path, and any path on POSIX, as given.
NativePath LongPathForm(const NativePath& Path);

// Writes Line to the standard output that the parent reads, at once. False when nobody reads it
// any more; the helper is not ended for that.
bool WriteToParent(std::string_view Line);

// For a helper started by ChildProcess::StartTied: from now on the system ends it when its parent
// ends, however the parent ends. Returns false when the parent has ended already.
bool EndWithParent();

// The next line that the parent wrote to the helper's standard input, without its line end; none
// when the parent closed it or ended.
std::optional<std::string> ReadLineFromParent();

// Ends the helper now with Status, running nothing more of its own: no destructors, and no
// library's own ending (a database engine's shutdown included). For a helper whose result is out
// and that holds nothing worth putting in order.
[[noreturn]] void EndAtOnce(int Status);

// For a helper whose work goes on beside its parent's: from now on the process takes the
// processor only after work of the usual priority, its parent's included (it is never starved:
// it still runs whenever that work leaves room). There is no way back.
void GiveWayToOtherWork();

} // namespace platform
