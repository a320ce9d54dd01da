// VelqConvertWorker: the conversion worker, a small program of its own beside the main one and
// the only one that loads the database engine, so that the engine's crash, hang or kill never
// takes the migration with it. The migration starts it with the conversion switch and a cache
// folder; it converts that cache and reports on its standard output (see ConversionWorker.h).

#include "ConversionWorker.h"

#include "platform/Environment.h"

int main()
{
    return RunConversionWorker(platform::CommandLineArguments());
}
