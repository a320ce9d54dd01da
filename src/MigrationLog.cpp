#include "MigrationLogic.h"

void WriteMigrationLog(const QString&)
{
}
