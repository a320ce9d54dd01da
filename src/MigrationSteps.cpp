#include "MigrationLogic.h"

#include "CheckFunc.h"

#include <QDir>

#include <vector>

using namespace Qt::StringLiterals;

namespace {

// A copy that the run started, with what the log names when it fails.
struct StartedCopy
{
    QString Item;
    QString Source;
    QString Dest;
    CopyProcess Copy;
};

StartedCopy StartCopy(const QString& Item)
{
    const QString source = PreviousVersionPath + Item;
    const QString dest = CurrentVersionPath + Item;
    return {Item, source, dest, StartCopyFolderTree(source, dest)};
}

// A copy that fails stops nothing: a file that cannot be read must not keep the other items,
// the settings file above all, from ever migrating. It is logged instead.
void WaitForCopy(StartedCopy& Started)
{
    if (Started.Copy.WaitForFinished()) {
        return;
    }
    WriteMigrationLog(u"Error copying %1 from %2 to %3: %4"_s.arg(
        Started.Item, QDir::toNativeSeparators(Started.Source), QDir::toNativeSeparators(Started.Dest),
        Started.Copy.FailureReason()));
}

void MigrateTocCache()
{
    // The conversion reads what this copy writes, so it waits for the copy to end.
    StartedCopy copy = StartCopy(u"TocCache"_s);
    WaitForCopy(copy);
    ConvertTocCacheDatabase();
}

StartedCopy MigrateFolder(const QString& Name)
{
    if (!DirectoryExists(CurrentVersionPath + Name)) {
        ForceDirectories(CurrentVersionPath + Name);
    }
    return StartCopy(Name);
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
    if (Items.TocCache) {
        MigrateTocCache();
    }
    std::vector<StartedCopy> copies;
    if (Items.AppList) {
        copies.push_back(MigrateFolder(u"applist"_s));
    }
    if (Items.Bookmarks && BookmarksSupported) {
        copies.push_back(MigrateFolder(u"bookmarks"_s));
    }
    // config.xml marks the migration as done, so it comes after everything it stands for.
    for (StartedCopy& copy : copies) {
        WaitForCopy(copy);
    }
    if (Items.Config) {
        MigrateConfig();
    }
}
