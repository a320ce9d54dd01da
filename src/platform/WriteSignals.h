#pragma once

// Writes that the system would answer by ending the process. Nothing here needs Qt: the copy
// worker needs it as well.

namespace platform {

// From now on a write to a pipe that nobody reads, or past the file-size limit, fails with an
// error that its caller handles, instead of ending the process (SIGPIPE, SIGXFSZ on POSIX;
// Windows has neither and always fails such a write). Call it first thing in main.
void IgnoreWriteSignals();

} // namespace platform
