// Runs the cache conversion in a process of its own, from a folder that holds no template.
// Argument 1 is the current version's folder, ending with a separator. Exits 0 when the
// conversion returned, 1 when it raised, with the error's message on standard error.

#include "ConversionWorker.h"
#include "MigrationLogic.h"
#include "platform/Environment.h"

#include <QString>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2) {
        return 2;
    }
    CurrentVersionPath = QString::fromLocal8Bit(argv[1]);
    try {
        ConvertTocCacheDatabase();
    } catch (const MigrationError& error) {
        std::fputs(error.what(), stderr);
        return 1;
    }
    return 0;
}
