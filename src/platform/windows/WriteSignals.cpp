#include "platform/WriteSignals.h"

namespace platform {

void IgnoreWriteSignals()
{
    // A write to a closed pipe fails with ERROR_NO_DATA and a file grows until its volume is
    // full: no such write ends the process here.
}

} // namespace platform
