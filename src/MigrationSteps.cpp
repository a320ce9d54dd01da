#include "MigrationLogic.h"

#include "CheckFunc.h"
#include "FailureClasses.h"
#include "StopRequest.h"
#include "platform/Files.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>

#include <exception>
#include <optional>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

QString CopyFailureMessage(const FolderCopyRequest& Folder, const QString& Reason)
{
    return u"Error copying %1 from %2 to %3: %4"_s.arg(Folder.Item, QDir::toNativeSeparators(Folder.Source),
                                                       QDir::toNativeSeparators(Folder.Dest), Reason);
}

QString CopiedOldCachePath()
{
    return CurrentVersionPath + u"TocCache"_s + PathDelim + u"DBVELQ.FDB"_s;
}

// The items' steps up to the settings file, and what became of them.
class Migration
{
public:
    explicit Migration(const MigrationItems& Items)
        : m_items(Items)
    {
    }

    MigrationOutcome Run() &&;

private:
    void StartCopies();
    void WaitForCopy(std::size_t Index);
    void ConvertTocCache();

    MigrationItems m_items;
    std::vector<FolderCopyRequest> m_folders;
    CopyJob m_copies;
    std::optional<std::size_t> m_tocCacheCopy;
    MigrationOutcome m_outcome;
};

void Migration::StartCopies()
{
    // An item that leads into the previous version's folder stays out: its conversion would
    // remove the previous version's old cache.
    if (m_items.TocCache && !ItemLeadsIntoPreviousVersion(u"TocCache"_s)) {
        m_tocCacheCopy = m_folders.size();
        m_folders.push_back({u"TocCache"_s, PreviousVersionPath + u"TocCache"_s, CurrentVersionPath + u"TocCache"_s});
    }
    for (const QString& name : {u"applist"_s, u"bookmarks"_s}) {
        if (!(name == u"applist" ? m_items.AppList : m_items.Bookmarks && BookmarksSupported)
            || ItemLeadsIntoPreviousVersion(name)) {
            continue;
        }
        if (!DirectoryExists(CurrentVersionPath + name)) {
            ForceDirectories(CurrentVersionPath + name);
        }
        // While the cache converts, its conversion goes first.
        m_folders.push_back({name, PreviousVersionPath + name, CurrentVersionPath + name, m_tocCacheCopy.has_value()});
    }
    // All at once: the list and the bookmarks are copied while the cache converts.
    m_copies = CopyJob::Start(m_folders);
}

void Migration::WaitForCopy(std::size_t Index)
{
    const FolderCopyRequest& folder = m_folders[Index];
    const FolderCopyResult result = m_copies.WaitFor(Index);
    if (result != FolderCopyResult::Copied) {
        const QString reason = m_copies.FailureReason(Index);
        const QString message = CopyFailureMessage(folder, reason);
        m_outcome.Failures.push_back({.Item = folder.Item,
                                      .Message = message,
                                      .Result = ClassOfCopy(result),
                                      .Cause = u"copy: "_s + reason,
                                      .Shown = message});
    }
}

void Migration::ConvertTocCache()
{
    try {
        ConvertTocCacheDatabase();
    } catch (...) {
        // Whatever the conversion raised is its failure; only a stop ends the run.
        const MigrationError error = AsMigrationError(std::current_exception(), "The conversion of the cache");
        const QString message = QString::fromStdString(error.Message());
        if (error.Result() == StepResult::Stopped) {
            throw error;
        }
        // The engine's own message mostly names the file: the line names it once.
        const QString source = QDir::toNativeSeparators(CopiedOldCachePath());
        const QString where = message.contains(source, Qt::CaseInsensitive) ? QString() : u" "_s + source;
        m_outcome.Failures.push_back({.Item = u"TocCache"_s,
                                      .Message = u"Error converting TocCache%1: %2"_s.arg(where, message),
                                      .Result = error.Result(),
                                      .Cause = QString::fromStdString(error.Cause()),
                                      .Shown = message});
    }
}

MigrationOutcome Migration::Run() &&
{
    // A worker started ahead that no conversion took ends with the steps.
    const auto dropWorkerAhead = qScopeGuard(DropTocCacheConversionAhead);
    try {
        ThrowIfStopRequested();
        // The conversion reads what the cache folder's copy writes, so it waits for that copy to
        // end. Its worker starts first, as it takes the longest to start, and loads the database
        // client meanwhile.
        if (m_tocCacheCopy) {
            StartTocCacheConversionAhead();
        }
        StartCopies();
        if (m_tocCacheCopy) {
            WaitForCopy(*m_tocCacheCopy);
            ThrowIfStopRequested();
            ConvertTocCache();
        }
        // config.xml marks the migration as done, so it comes after everything it stands for.
        for (std::size_t i = 0; i < m_folders.size(); ++i) {
            if (i != m_tocCacheCopy) {
                WaitForCopy(i);
            }
        }
        ThrowIfStopRequested();
    } catch (const MigrationError& error) {
        if (error.Result() != StepResult::Stopped) {
            throw;
        }
        // No further step starts; copies under way go on by themselves.
        m_outcome.Stopped = true;
    }
    return std::move(m_outcome);
}

QString WithConsequence(const MigrationFailure& Failure)
{
    switch (Failure.GivenUp) {
    case GiveUp::Repeated:
        return Failure.Message
            + u" (the same failure on %1 starts in a row: given up, the settings were migrated without it)"_s.arg(
                MigrationGiveUpStarts);
    case GiveUp::CountNotKept:
        return Failure.Message
            + u" (the count of failed starts cannot be kept in %1: given up, the settings were migrated without it)"_s
                  .arg(QDir::toNativeSeparators(FailureRecordPath()));
    case GiveUp::No:
        break;
    }
    return Failure.Result == StepResult::Incomplete ? Failure.Message + u" (the next start completes the migration)"_s
                                                    : Failure.Message;
}

} // namespace

QString MigrationOutcome::FirstMessage() const
{
    if (Failures.empty()) {
        return Stopped ? StoppedMessage() : QString();
    }
    const MigrationFailure& first = Failures.front();
    return first.Shown.isEmpty() ? first.Message : first.Shown;
}

MigrationOutcome MigrateItems(const MigrationItems& Items, MigrationCaller Caller)
{
    // A run ended while it wrote the settings or the record leaves its temporary behind.
    platform::RemoveSaveLeftovers(CurrentVersionPath);
    MigrationOutcome outcome = Migration(Items).Run();
    if (Caller == MigrationCaller::WindowPress) {
        outcome.SettingsHeldBack = !outcome.Complete();
    } else {
        // A stopped run says nothing of the items it did not wait for: the record stays as it was.
        outcome.SettingsHeldBack = outcome.Stopped || RecordFailures(outcome.Failures);
    }
    for (const MigrationFailure& failure : outcome.Failures) {
        if (failure.GivenUp != GiveUp::No && failure.Item == u"TocCache" && Items.Config && !outcome.SettingsHeldBack) {
            // No later start converts it once the settings are written.
            GiveUpTocCacheConversion();
        }
    }
    for (const MigrationFailure& failure : outcome.Failures) {
        WriteMigrationLog(WithConsequence(failure));
    }
    if (outcome.Stopped) {
        WriteMigrationLog(StoppedMessage() + u" (the next start completes the migration)"_s);
    }
    if (Items.Config && !outcome.SettingsHeldBack) {
        if (!DirectoryExists(CurrentVersionPath)) {
            ForceDirectories(CurrentVersionPath);
        }
        UpgradeConfigFile(PreviousVersionPath + u"config.xml"_s, CurrentVersionPath + u"config.xml"_s);
        if (FileExists(CurrentVersionPath + u"config.xml"_s)) {
            // Done: nothing is held back any more.
            QFile::remove(FailureRecordPath());
        }
    }
    return outcome;
}
