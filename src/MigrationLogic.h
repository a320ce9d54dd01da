#pragma once

// Previous-version discovery, the migration steps, and the silent run.

#include "MigrationError.h"

#include <QString>

#include <memory>

// The process-wide values that LocateVersionFolders fills once per run; everything else only
// reads them. Folder paths end with a separator.
extern QString PreviousVersionPath;
extern QString CurrentVersionPath;
extern bool PreviousVersionFound;
extern bool BookmarksSupported;

// Finds the newest earlier version's folder among the known tags, sets the four values above,
// creates the current version's folder, and returns the tag found ("" when none).
QString LocateVersionFolders();

// Appends one time-stamped line to MigrationLog.txt in the user's documents folder. Never raises:
// a failure goes to the debugger output.
void WriteMigrationLog(const QString& Message);

// Carries config.xml over from Source to Dest with upgraded regional entries. Never raises:
// a failure is logged and leaves Dest untouched.
void UpgradeConfigFile(const QString& Source, const QString& Dest);

// Converts the table-of-contents cache of the current version's TocCache folder from its
// Firebird file to its SQLite file (made from the template beside the program when missing) in
// one transaction, then deletes the Firebird file. Returns quietly when there is nothing to
// convert or no target can be made. Raises MigrationError with the database engine's message;
// the SQLite file is then as it was and the Firebird file stays.
void ConvertTocCacheDatabase();

// The items a front end asks to migrate; the silent run takes them all.
struct MigrationItems
{
    bool TocCache = true;
    bool AppList = true;
    bool Bookmarks = true; // only ever migrated when BookmarksSupported
    bool Config = true;
};

// Runs the steps of the chosen items in their fixed order: the table-of-contents cache, the
// recently opened applications list, the bookmarks, the settings file. The settings file comes
// only after every copy started here has ended; a copy that failed is logged, one line per item,
// and stops nothing. A step's MigrationError passes to the caller, and the steps after it do not
// run.
void MigrateItems(const MigrationItems& Items);

// How long a run waits for another run's migration of the same version to end.
inline constexpr int MigrationLockWaitMs = 5 * 60 * 1000;

// One migration per user and version at a time: held for a whole migration, in the maker folder
// beside the current version's folder. A run that was killed holds nothing.
class MigrationLock
{
public:
    // Waits up to WaitMs for another run to let go; Held() then tells whether this one has it.
    explicit MigrationLock(int WaitMs = MigrationLockWaitMs);
    MigrationLock(const MigrationLock&) = delete;
    MigrationLock& operator=(const MigrationLock&) = delete;
    ~MigrationLock();

    bool Held() const { return m_held; }

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
    bool m_held = false;
};

// Migrates every item without showing anything, holding the MigrationLock. Returns 0 when every
// step ran or there was nothing to do, 1 when one raised or another run's migration did not end
// within the lock's wait.
int RunSilentMigration();
