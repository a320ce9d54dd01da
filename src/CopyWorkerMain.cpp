// VelqCopyWorker: the hidden copy worker, a small program of its own beside the main one. It
// links no Qt at all, so that its start costs the run next to nothing. The migration starts it
// with the copy switch and pairs of source and destination folders; it copies them in order and
// reports each on its standard output (see RunCopyWorker).

#include "CopyWorker.h"

#include "platform/HelperProcess.h"

int main(int argc, char** argv)
{
    // Its reports go to standard output: a closed one must not be taken by a file it copies.
    platform::OpenClosedStandardStreams();
    return RunCopyWorkerIfRequested(platform::HelperArguments(argc, argv)).value_or(CopyWorkerBadArguments);
}
