// VelqConvWorker: the hidden conversion worker, a small program of its own beside the main one
// and the only process that loads the database engine. It links no Qt, so that its start costs the
// run next to nothing. The migration starts it with the conversion switch and the cache folder; it
// converts once told to and reports on its standard output (see RunConversionWorker).

#include "ConversionWorker.h"

#include "platform/HelperProcess.h"

int main(int argc, char** argv)
{
    // Its reports go to standard output: a closed one must not be taken by a file it opens.
    platform::OpenClosedStandardStreams();
    return RunConversionWorker(platform::HelperArguments(argc, argv));
}
