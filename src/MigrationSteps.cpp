#include "MigrationLogic.h"

#include "CheckFunc.h"
#include "StopRequest.h"

using namespace Qt::StringLiterals;

namespace {

void MigrateTocCache()
{
    // The conversion reads what this copy writes, so it waits for the copy to end.
    CopyProcess copy = StartCopyFolderTree(PreviousVersionPath + u"TocCache"_s, CurrentVersionPath + u"TocCache"_s);
    if (copy.Started()) {
        copy.WaitForFinished();
    }
    ConvertTocCacheDatabase();
}

void MigrateFolder(const QString& Name)
{
    if (!DirectoryExists(CurrentVersionPath + Name)) {
        ForceDirectories(CurrentVersionPath + Name);
    }
    CopyFolderTree(PreviousVersionPath + Name, CurrentVersionPath + Name);
}

void MigrateConfig()
{
    if (!DirectoryExists(CurrentVersionPath)) {
        ForceDirectories(CurrentVersionPath);
    }
    UpgradeConfigFile(PreviousVersionPath + u"config.xml"_s, CurrentVersionPath + u"config.xml"_s);
}

} // namespace

void MigrateItems(const MigrationItems& Items)
{
    // A run asked to stop starts no further step.
    if (Items.TocCache) {
        ThrowIfStopRequested();
        MigrateTocCache();
    }
    if (Items.AppList) {
        ThrowIfStopRequested();
        MigrateFolder(u"applist"_s);
    }
    if (Items.Bookmarks && BookmarksSupported) {
        ThrowIfStopRequested();
        MigrateFolder(u"bookmarks"_s);
    }
    if (Items.Config) {
        ThrowIfStopRequested();
        MigrateConfig();
    }
}
