#include "MigrationLogic.h"

#include "CheckFunc.h"

#include <exception>

using namespace Qt::StringLiterals;

int RunSilentMigration()
{
    if (FileExists(CurrentVersionPath + u"config.xml"_s)) {
        return 0;
    }
    // Without a previous version every source would be a bare item name, taken relative to
    // whatever folder the program was started in: there is nothing to migrate.
    if (!PreviousVersionFound) {
        return 0;
    }
    const MigrationLock lock;
    if (!lock.Held()) {
        // config.xml is still missing, so a later start tries again.
        WriteMigrationLog(u"Another migration of these settings did not end in time; nothing was migrated"_s);
        return 1;
    }
    // Another run may have finished the migration while this one waited.
    if (FileExists(CurrentVersionPath + u"config.xml"_s)) {
        return 0;
    }
    try {
        return MigrateItems(MigrationItems{}).Complete() ? 0 : 1;
    } catch (const std::exception& error) {
        // What a step did not foresee (no memory, a file-system error) ends the run; config.xml is
        // still missing, so the next start tries again.
        WriteMigrationLog(u"The migration ended early: %1"_s.arg(QString::fromLocal8Bit(error.what())));
        return 1;
    }
}
