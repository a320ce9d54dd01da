// VelqCopyWorker: the hidden copy worker, a small program of its own beside the main one, so that
// a copy loads no window library. The migration starts it with CopyWorkerSwitch and pairs of
// source and destination folders; it copies them in order and reports each on its standard
// output (see RunCopyWorker).

#include "CheckFunc.h"
#include "platform/Environment.h"

int main()
{
    return RunCopyWorkerIfRequested(platform::CommandLineArguments()).value_or(CopyWorkerBadArguments);
}
