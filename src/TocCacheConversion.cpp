#include "MigrationLogic.h"

void ConvertTocCacheDatabase()
{
}
