#include "MigrationLogic.h"

void UpgradeConfigFile(const QString&, const QString&)
{
}
