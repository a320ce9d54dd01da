#include "MigrationLogic.h"

#include "CheckFunc.h"

using namespace Qt::StringLiterals;

namespace {

void MigrateFolder(const QString& Name)
{
    if (!DirectoryExists(CurrentVersionPath + Name)) {
        ForceDirectories(CurrentVersionPath + Name);
    }
    CopyFolderTree(PreviousVersionPath + Name, CurrentVersionPath + Name);
}

} // namespace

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
    try {
        // The conversion reads what the cache copy writes, so it waits for that copy to end.
        CopyProcess cacheCopy = StartCopyFolderTree(PreviousVersionPath + u"TocCache"_s, CurrentVersionPath + u"TocCache"_s);
        if (cacheCopy.Started()) {
            cacheCopy.WaitForFinished();
        }
        ConvertTocCacheDatabase();

        MigrateFolder(QStringLiteral("applist"));
        if (BookmarksSupported) {
            MigrateFolder(QStringLiteral("bookmarks"));
        }

        if (!DirectoryExists(CurrentVersionPath)) {
            ForceDirectories(CurrentVersionPath);
        }
        UpgradeConfigFile(PreviousVersionPath + u"config.xml"_s, CurrentVersionPath + u"config.xml"_s);
        return 0;
    } catch (const MigrationError&) {
        return 1;
    }
}
