#include "TocCacheConversion.h"

#include "ConversionWorker.h"

#include "EngineHandOver.h"
#include "FailureClasses.h"
#include "FirebirdReader.h"
#include "SqliteWriter.h"
#include "TocCachePipeline.h"
#include "platform/EngineFolder.h"
#include "platform/NativeFiles.h"
#include "platform/NativeText.h"

#include <sqlite3.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace {

using platform::NativePath;

// The account of the old cache: Firebird's own variables when set, else the defaults.
std::string FirebirdUserName()
{
    return platform::EnvironmentText("ISC_USER").value_or("sysdba");
}

std::string FirebirdPassword()
{
    return platform::EnvironmentText("ISC_PASSWORD").value_or("plumquill");
}

NativePath TemplatePath()
{
    using platform::JoinNativePath;
    const NativePath system = JoinNativePath(platform::FolderOf(platform::ProgramFile()), VELQ_NATIVE("system"));
    return JoinNativePath(JoinNativePath(system, VELQ_NATIVE("DataBase")), VELQ_NATIVE("DBVelq.DB"));
}

// The template is a small file; anything larger is not the template.
constexpr std::uint64_t TemplateMaxBytes = 256 * 1024 * 1024;

// Makes WorkingCopy a new copy of From, the template that ships beside the program unless told
// otherwise. It is not forced to the disk here: the commit that fills it does that before it is
// put in place.
void CopyTemplate(const NativePath& WorkingCopy, const NativePath& From = TemplatePath())
{
    // Only a regular file is read: a pipe or a device in its place would never end the read.
    const platform::NativeFileContents contents = platform::ReadNativeFile(From, TemplateMaxBytes);
    if (contents.Outcome != platform::ReadOutcome::Read) {
        const std::string why = contents.Outcome == platform::ReadOutcome::Failed ? contents.Error
            : contents.Outcome == platform::ReadOutcome::TooLarge                 ? "it is too large"
                                                                                  : "it is not a regular file";
        if (From != TemplatePath()) {
            throw MigrationError("the cache database " + platform::PathText(From) + " cannot be read (" + why + ")",
                                 StepResult::Incomplete, "cache read");
        }
        // A part of the package: once it is repaired, a later start converts the cache kept.
        throw MigrationError("the template cache database " + platform::PathText(From) + " cannot be used (" + why
                                 + "); reinstall the program",
                             StepResult::Incomplete, "template");
    }
    platform::RemoveNativeFile(WorkingCopy);
    // A new file, so that it is writable whatever the template's own bits, and nothing planted at
    // its name is written through.
    if (const std::string reason = platform::WriteNewNativeFile(WorkingCopy, contents.Bytes); !reason.empty()) {
        throw MigrationError("cannot copy the template cache database to " + platform::PathText(WorkingCopy) + ": "
                                 + reason,
                             StepResult::Incomplete, "cache write");
    }
}

// Runs Action when it goes.
template <typename Action> class AtScopeEnd
{
public:
    explicit AtScopeEnd(Action Do)
        : m_do(std::move(Do))
    {
    }
    AtScopeEnd(const AtScopeEnd&) = delete;
    AtScopeEnd& operator=(const AtScopeEnd&) = delete;
    ~AtScopeEnd() { m_do(); }

private:
    Action m_do;
};

// The target's own record that it has taken in the old cache, written in the same transaction
// as the rows: a later call that finds it converts nothing a second time. Whatever reads the
// three cache tables never looks at it.
constexpr char CreateTakenIn[]
    = "CREATE TABLE IF NOT EXISTS VELQ_MIGRATED_SOURCE (SOURCE_FILE TEXT NOT NULL, TAKEN_IN TEXT NOT NULL)";
constexpr char FindTakenIn[] = "SELECT 1 FROM VELQ_MIGRATED_SOURCE WHERE SOURCE_FILE = 'DBVELQ.FDB'";
constexpr char RecordTakenIn[]
    = "INSERT INTO VELQ_MIGRATED_SOURCE (SOURCE_FILE, TAKEN_IN) VALUES ('DBVELQ.FDB', datetime('now'))";

void RunStatement(SqliteConnection& Target, const char* Sql)
{
    SqliteStatement statement(Target, Sql);
    statement.Step();
}

// The old cache as the engine opens it (EnginePath, in the engine's working folder) and as the
// user knows it (ShownPath, named in messages).
struct OldCache
{
    NativePath EnginePath;
    std::string ShownPath;
};

// Takes the rows of Source into TargetPath in one transaction, unless TargetPath holds them
// already: Source is then a copy of the old cache made again after the conversion, while
// config.xml was still missing, and goes all the same.
void TakeIn(const OldCache& Source, const NativePath& TargetPath, SqliteConnection::Journal Keeping,
            const ConversionProgress& Progress)
{
    SqliteConnection target(TargetPath, Keeping);
    target.Begin();
    RunStatement(target, CreateTakenIn);
    if (SqliteStatement(target, FindTakenIn).Step()) {
        target.Rollback();
        return;
    }

    // Declared in the order they open; on any failure they go in the reverse order, and the
    // target's transaction is rolled back, leaving it as it was.
    std::optional<FirebirdConnection> source;
    try {
        source.emplace(Source.EnginePath, FirebirdUserName(), FirebirdPassword(), Source.ShownPath);
        if (Progress.Total) {
            Progress.Total(CountTocCacheRows(*source));
        }
        CopyTocCacheTables(*source, target, Progress.Rows);
    } catch (...) {
        // Told before the engine is asked to let go of the file, which it may never do.
        if (Progress.Failed) {
            Progress.Failed(std::current_exception());
        }
        throw;
    }
    RunStatement(target, RecordTakenIn);
    // The engine lets go of the old file before the rows are committed, so that the file can go
    // right after. (On Windows the engine also holds the file open against deletion.)
    source.reset();
    target.Commit();
}

// A cache made from the template that is no usable cache (not a database, a table missing) says
// that the template beside the program is damaged: the package's fault, which a repaired package
// mends, so the old cache is kept for it.
MigrationError TemplateFault(const MigrationError& Error)
{
    if (Error.Result() != StepResult::InputUnusable) {
        return Error;
    }
    return MigrationError("the template cache database " + platform::PathText(TemplatePath()) + " is damaged ("
                              + Error.Message() + "); reinstall the program",
                          StepResult::Incomplete, "template damaged");
}

// Takes the rows of Source into a copy of the template at Working, with its faults as the
// template's.
void TakeInTemplateCopy(const OldCache& Source, const NativePath& Working, const ConversionProgress& Progress)
{
    ConversionProgress progress = Progress;
    if (Progress.Failed) {
        progress.Failed = [&Progress](const std::exception_ptr& Error) {
            Progress.Failed(std::make_exception_ptr(TemplateFault(AsMigrationError(Error, std::string()))));
        };
    }
    try {
        TakeIn(Source, Working, SqliteConnection::Journal::InMemory, progress);
    } catch (const MigrationError& error) {
        throw TemplateFault(error);
    }
}

// Makes the cache at TargetPath from the template and fills it with the rows of Source: the
// copy is filled under its working name, without a journal of its own, and renamed into place,
// replacing whatever stands there (a link included), once it is whole and on the disk.
void MakeFromTemplate(const OldCache& Source, const NativePath& TargetPath, const ConversionProgress& Progress)
{
    const NativePath working = TocCacheWorkingCopyPath(TargetPath);
    CopyTemplate(working);
    try {
        TakeInTemplateCopy(Source, working, Progress);
        if (const std::string failure = platform::RenameNativeFile(working, TargetPath); !failure.empty()) {
            throw MigrationError("cannot put the new cache database in place at " + platform::PathText(TargetPath)
                                     + ": " + failure,
                                 StepResult::Incomplete, "cache rename");
        }
    } catch (...) {
        // Holding nothing of value: the next run starts again from the template, which may have
        // been mended by then.
        platform::RemoveNativeFile(working);
        throw;
    }
}

// A cache deeper than SQLite can open is built in the engine's working folder, from the cache
// that stands there or else the template, and put in place whole: written beside its place and
// renamed over it.
void BuildInWorkingFolder(const OldCache& Source, const NativePath& TargetPath, const ConversionProgress& Progress)
{
    const NativePath working = platform::JoinNativePath(platform::FolderOf(Source.EnginePath), VELQ_NATIVE("DBVelq.DB.new"));
    const bool fromTarget
        = platform::TargetKind(TargetPath) == platform::EntryKind::File && !platform::IsNativeLink(TargetPath);
    platform::RemoveNativeFile(working);
    CopyTemplate(working, fromTarget ? TargetPath : TemplatePath());
    const AtScopeEnd removeWorking([&working] { platform::RemoveNativeFile(working); });
    if (fromTarget) {
        TakeIn(Source, working, SqliteConnection::Journal::InMemory, Progress);
    } else {
        TakeInTemplateCopy(Source, working, Progress);
    }
    // Read back whole, however large the cache has grown.
    constexpr std::uint64_t NoBound = std::uint64_t{1} << 48;
    const platform::NativeFileContents built = platform::ReadNativeFile(working, NoBound);
    if (built.Outcome != platform::ReadOutcome::Read || built.Bytes.empty()) {
        throw MigrationError("cannot read the new cache database back from " + platform::PathText(working) + ": "
                                 + (built.Error.empty() ? std::string("it is empty") : built.Error),
                             StepResult::Incomplete, "cache read");
    }
    if (const std::string failure
        = platform::ReplaceNativeFile(TargetPath, built.Bytes, fromTarget ? TargetPath : NativePath());
        !failure.empty()) {
        throw MigrationError("cannot put the new cache database in place at " + platform::PathText(TargetPath) + ": "
                                 + failure,
                             StepResult::Incomplete, "cache write");
    }
}

} // namespace

void ConvertTocCacheFolder(const NativePath& CacheFolder, const ConversionProgress& Progress)
{
    const NativePath sourcePath = platform::JoinNativePath(CacheFolder, VELQ_NATIVE("DBVELQ.FDB"));
    // The engine is handed the file by a short name in a folder of the user's own: it cannot open
    // every path the data folder may have.
    const platform::EngineHandOver handOver = platform::HandFileToEngine(sourcePath);
    if (!OldCacheHandedOver(handOver, sourcePath)) {
        return;
    }
    const AtScopeEnd withdraw([&handOver] { platform::WithdrawFileFromEngine(handOver.EnginePath); });
    const OldCache source{handOver.EnginePath, platform::PathText(sourcePath)};
    const NativePath targetPath = platform::JoinNativePath(CacheFolder, VELQ_NATIVE("DBVelq.DB"));
    // A link in the target's place is not the cache, nor is a file with a second name elsewhere:
    // rows written to it would land in that other file. Either is replaced by a cache made here.
    if (platform::TooLongForDatabaseFiles(targetPath)) {
        BuildInWorkingFolder(source, targetPath, Progress);
    } else if (platform::TargetKind(targetPath) != platform::EntryKind::File || platform::IsNativeLink(targetPath)
               || platform::NativeFileHasOtherNames(targetPath)) {
        MakeFromTemplate(source, targetPath, Progress);
    } else {
        TakeIn(source, targetPath, SqliteConnection::Journal::OnDisk, Progress);
    }
    platform::RemoveNativeFile(sourcePath);
}

void RollBackTocCacheLeftovers(const NativePath& CacheFolder)
{
    const NativePath cache = platform::JoinNativePath(CacheFolder, VELQ_NATIVE("DBVelq.DB"));
    const NativePath journal = cache + VELQ_NATIVE("-journal");
    if (platform::TargetKind(journal) != platform::EntryKind::File) {
        return;
    }
    sqlite3* opened = nullptr;
    sqlite3_open_v2(platform::PathText(cache).c_str(), &opened, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
    const std::unique_ptr<sqlite3, int (*)(sqlite3*)> database(opened, sqlite3_close_v2);
    if (database == nullptr) {
        return;
    }
    // Reading the cache rolls a hot journal back.
    sqlite3_exec(database.get(), "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    // A journal that is still there was not hot: the ended worker had only just made it. With the
    // cache to itself the worker takes it away, as that worker's own rollback would have.
    if (platform::TargetKind(journal) == platform::EntryKind::File
        && sqlite3_exec(database.get(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK) {
        platform::RemoveNativeFile(journal);
        sqlite3_exec(database.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
}
