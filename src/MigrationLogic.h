#pragma once

// Previous-version discovery, the migration steps, and the silent run.

#include "MigrationError.h"

#include <QDateTime>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

// The process-wide values that LocateVersionFolders fills once per run; everything else only
// reads them. Folder paths end with a separator.
extern QString PreviousVersionPath;
extern QString CurrentVersionPath;
extern bool PreviousVersionFound;
extern bool BookmarksSupported;

// Finds the newest earlier version's folder among the known tags, sets the four values above,
// creates the current version's folder, and returns the tag found ("" when none). A current
// folder that is, or lies inside, the previous one has nothing to migrate: no previous version
// is found then. Nor is one in an elevated run over another account's folders, which makes
// nothing there and logs why.
QString LocateVersionFolders();

// Whether the current version's folder of Item (a folder item) is, or lies inside, the previous
// version's folder or one of its items, through a link or a bind mount: copying it, or converting
// a cache there, would change the previous version's own files. Logs that the item is not
// migrated when so.
bool ItemLeadsIntoPreviousVersion(const QString& Item);

// Appends one time-stamped line to MigrationLog.txt in the user's documents folder. Never raises:
// a failure goes to the debugger output, and so does the line of an elevated run whose documents
// folder belongs to another account.
void WriteMigrationLog(const QString& Message);

// Text with its line breaks (CR, LF and the other vertical breaks) and tabs folded into blanks, so
// that a message with breaks of its own, as the database engine's are, stays one line of the log,
// of the window's box and of the record of failed starts.
QString FoldLineBreaks(QString Text);

// Where the log's time stamps come from: the local clock, unless a test sets a clock of its own
// (an empty one gives the local clock back).
void SetMigrationLogClock(std::function<QDateTime()> Clock);

// Carries config.xml over from Source to Dest with upgraded regional entries. Never raises:
// a failure is logged and leaves Dest untouched.
void UpgradeConfigFile(const QString& Source, const QString& Dest);

// Converts the table-of-contents cache of the current version's TocCache folder from its
// Firebird file to its SQLite file (made from the template beside the program when missing) in
// one transaction, then deletes the Firebird file. The conversion worker does it, a process of
// its own that alone loads the database engine. Returns quietly when there is nothing to convert
// (and then starts no worker). Raises MigrationError with what the worker reported (the database
// engine's message, classed by cause), or with how it ended when it reported no result (a crash,
// a kill, a hang past the bound); the SQLite file is then as it was and the Firebird file stays,
// unless the Firebird file itself cannot be taken in (SourceUnusable): its copy, of no use here,
// is removed. A stop request ends the worker at once and raises a Stopped error.
void ConvertTocCacheDatabase();

// Starts the conversion worker for the current version's TocCache folder ahead of the conversion,
// when there is an old cache to convert, so that the database client loads while the cache is
// still being copied; ConvertTocCacheDatabase then takes it. Drop ends one that no conversion took.
void StartTocCacheConversionAhead();
void DropTocCacheConversionAhead();

// Takes the copied Firebird file, and what a conversion cut short left beside it, out of the
// current version's TocCache folder, once no later start is to convert it.
void GiveUpTocCacheConversion();

// The items a front end asks to migrate; the silent run takes them all.
struct MigrationItems
{
    bool TocCache = true;
    bool AppList = true;
    bool Bookmarks = true; // only ever migrated when BookmarksSupported
    bool Config = true;
};

// Whether a failure of an item still holds the settings file back.
enum class GiveUp {
    No,
    // The same failure (the same item, result and cause) on MigrationGiveUpStarts starts in a row.
    Repeated,
    // The count of failed starts cannot be kept, so nothing would ever end a failure that repeats:
    // given up on this start.
    CountNotKept,
};

// One step of a run that failed. Each is one line of the log.
struct MigrationFailure
{
    QString Item; // "TocCache", "applist" or "bookmarks"
    QString Message; // the log's line: the step, where, and the error's own message
    StepResult Result = StepResult::Incomplete;
    QString Cause; // what failed and why, as compared across starts
    GiveUp GivenUp = GiveUp::No;
    // What the window shows: the error's own message, without the step's words around it (the
    // log's line when empty).
    QString Shown;
};

// What the steps of one run came to.
struct MigrationOutcome
{
    std::vector<MigrationFailure> Failures;
    // The run was asked to stop: the steps after the one under way did not start.
    bool Stopped = false;
    // The settings file was left unwritten because an item is incomplete or the run was asked to
    // stop; the next start then completes the migration.
    bool SettingsHeldBack = false;

    bool Complete() const { return Failures.empty() && !Stopped; }
    // What a person is shown: the first failure's own message, or the stop's.
    QString FirstMessage() const;
};

inline constexpr int MigrationGiveUpStarts = 3;

// Who runs the steps, which decides what a failure holds back.
enum class MigrationCaller {
    // A start with nobody to answer (the silent run): the failure policy below, with its count of
    // starts.
    Start,
    // A press of OK in the window: any failure holds the settings file back in that press, and
    // nothing is counted; the person sees the message and can untick the item or mend its cause.
    WindowPress,
};

// Runs the steps of the chosen items: the copies of the table-of-contents cache, the recently
// opened applications list and the bookmarks start together; the cache conversion follows the
// cache's copy; the settings file comes last, after every copy has ended. A step that fails is
// logged and stops nothing else. An input that cannot be taken (a damaged old cache, an unreadable
// file) still lets the settings file be written; an item left incomplete (a copy cut short, a
// destination that failed, a stop request) holds it back, until the same failure has come on
// MigrationGiveUpStarts starts in a row. Raises nothing but what a step did not foresee (no
// memory); a stop request ends the run after the step under way. A WindowPress neither reads nor
// keeps the count of starts.
MigrationOutcome MigrateItems(const MigrationItems& Items, MigrationCaller Caller = MigrationCaller::Start);

// The file in the current version's folder that counts the starts on which an item failed the
// same way; removed once the settings file is written.
QString FailureRecordPath();

// Counts Failures against the record of the starts before: an incomplete item that failed the
// same way (its result and cause) on MigrationGiveUpStarts starts in a row is given up. Keeps the record of the
// incomplete items for the next start, and returns whether one of them still holds the settings
// file back.
bool RecordFailures(std::vector<MigrationFailure>& Failures);

// How long a run waits for another run's migration of the same version to end.
inline constexpr int MigrationLockWaitMs = 5 * 60 * 1000;

// One migration per user and version at a time: a lock on a file in the maker folder beside the
// current version's folder, held for a whole migration. The system lets go of it when its holder
// ends, however it ends, so a run that was killed holds nothing.
class MigrationLock
{
public:
    // Waits up to WaitMs for a live run to let go, or until the run is asked to stop. Held() then
    // tells whether this run may migrate: it holds the lock, or no lock can be made there at all
    // (a maker folder that cannot be written), and then it goes on without one.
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

// Hears how far the steps of a press of OK are, while it lives: Done rows of the cache taken in of
// Total (-1 while not known). Told on the thread that runs the steps. One at a time.
class MigrationProgressListener
{
public:
    explicit MigrationProgressListener(std::function<void(std::int64_t Done, std::int64_t Total)> Callback);
    MigrationProgressListener(const MigrationProgressListener&) = delete;
    MigrationProgressListener& operator=(const MigrationProgressListener&) = delete;
    ~MigrationProgressListener();

private:
    std::function<void(std::int64_t, std::int64_t)> m_callback;
};
// Whether somebody listens, and telling them.
bool MigrationProgressWanted();
void ReportMigrationProgress(std::int64_t Done, std::int64_t Total);

// Migrates every item without showing anything, holding the MigrationLock. Returns 0 when every
// step succeeded or there was nothing to do, 1 when a step failed, the run was asked to stop, or
// another run's migration did not end within the lock's wait. Every failure is one log line.
int RunSilentMigration();
