// VelqCopyWorker: the hidden copy worker, a small program of its own beside the main one, so that
// a copy loads no window library. The migration starts it with CopyWorkerSwitch and pairs of
// source and destination folders; it copies them in order and reports each on its standard
// output (see RunCopyWorker).

#include "CheckFunc.h"
#include "platform/Environment.h"
#include "platform/Processes.h"

int main()
{
    // The copies run while the cache converts, which the run waits for: the conversion goes first
    // where both want a processor, and the copies take what it leaves.
    platform::YieldToOtherWork();
    return RunCopyWorkerIfRequested(platform::CommandLineArguments()).value_or(CopyWorkerBadArguments);
}
