#include "platform/WriteSignals.h"

#include <csignal>

namespace platform {

void IgnoreWriteSignals()
{
    // Ignored, not handled: the disposition holds in every thread, and a write then returns
    // EPIPE or EFBIG.
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGXFSZ, SIG_IGN);
}

} // namespace platform
