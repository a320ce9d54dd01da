#include "TocCacheConversion.h"

#include "ConversionWorker.h"

#include "CheckFunc.h"
#include "EngineHandOver.h"
#include "FailureClasses.h"
#include "FirebirdReader.h"
#include "SqliteWriter.h"
#include "TocCachePipeline.h"
#include "platform/EngineFolder.h"
#include "platform/Environment.h"
#include "platform/Files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>

#include <cstdint>
#include <exception>
#include <optional>

using namespace Qt::StringLiterals;

namespace {

// The account of the old cache: Firebird's own variables when set, else the defaults.
QString FirebirdUserName()
{
    return qEnvironmentVariableIsSet("ISC_USER") ? qEnvironmentVariable("ISC_USER") : u"sysdba"_s;
}

QString FirebirdPassword()
{
    return qEnvironmentVariableIsSet("ISC_PASSWORD") ? qEnvironmentVariable("ISC_PASSWORD") : u"plumquill"_s;
}

QString ProgramFolder()
{
    return IncludeTrailingPathDelimiter(QDir::toNativeSeparators(QFileInfo(platform::ProgramFilePath()).path()));
}

QString TemplatePath()
{
    return ProgramFolder() + u"system"_s + PathDelim + u"DataBase"_s + PathDelim + u"DBVelq.DB"_s;
}

// The template is a small file; anything larger is not the template.
constexpr std::uint64_t TemplateMaxBytes = 256 * 1024 * 1024;

// Makes WorkingCopy a new copy of From, the template that ships beside the program unless told
// otherwise. It is not forced to the disk here: the commit that fills it does that before it is
// put in place.
void CopyTemplate(const QString& WorkingCopy, const QString& From = TemplatePath())
{
    // Only a regular file is read: a pipe or a device in its place would never end the read.
    const platform::FileContents contents = platform::ReadRegularFile(From, TemplateMaxBytes);
    if (contents.Outcome != platform::ReadOutcome::Read) {
        const QString why = contents.Outcome == platform::ReadOutcome::Failed ? contents.Error
            : contents.Outcome == platform::ReadOutcome::TooLarge             ? u"it is too large"_s
                                                                              : u"it is not a regular file"_s;
        if (From != TemplatePath()) {
            throw MigrationError(
                u"the cache database %1 cannot be read (%2)"_s.arg(QDir::toNativeSeparators(From), why),
                StepResult::Incomplete, u"cache read"_s);
        }
        // A part of the package: once it is repaired, a later start converts the cache kept.
        throw MigrationError(u"the template cache database %1 cannot be used (%2); reinstall the program"_s.arg(
                                 QDir::toNativeSeparators(From), why),
                             StepResult::Incomplete, u"template"_s);
    }
    QFile::remove(WorkingCopy);
    QFile copy(WorkingCopy);
    // A new file, so that it is writable whatever the template's own bits, and nothing planted at
    // its name is written through.
    if (!copy.open(QIODevice::WriteOnly | QIODevice::NewOnly) || copy.write(contents.Bytes) != contents.Bytes.size()
        || !copy.flush()) {
        const QString reason = copy.errorString();
        copy.close();
        QFile::remove(WorkingCopy);
        throw MigrationError(
            u"cannot copy the template cache database to %1: %2"_s.arg(QDir::toNativeSeparators(WorkingCopy), reason),
            StepResult::Incomplete, u"cache write"_s);
    }
}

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
    QString EnginePath;
    QString ShownPath;
};

// Takes the rows of Source into TargetPath in one transaction, unless TargetPath holds them
// already: Source is then a copy of the old cache made again after the conversion, while
// config.xml was still missing, and goes all the same.
void TakeIn(const OldCache& Source, const QString& TargetPath, SqliteConnection::Journal Keeping,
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
    return MigrationError(u"the template cache database %1 is damaged (%2); reinstall the program"_s.arg(
                              QDir::toNativeSeparators(TemplatePath()), Error.Message()),
                          StepResult::Incomplete, u"template damaged"_s);
}

// Takes the rows of Source into a copy of the template at Working, with its faults as the
// template's.
void TakeInTemplateCopy(const OldCache& Source, const QString& Working, const ConversionProgress& Progress)
{
    ConversionProgress progress = Progress;
    if (Progress.Failed) {
        progress.Failed = [&Progress](const std::exception_ptr& Error) {
            Progress.Failed(std::make_exception_ptr(TemplateFault(AsMigrationError(Error, QString()))));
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
void MakeFromTemplate(const OldCache& Source, const QString& TargetPath, const ConversionProgress& Progress)
{
    const QString working = TocCacheWorkingCopyPath(TargetPath);
    CopyTemplate(working);
    try {
        TakeInTemplateCopy(Source, working, Progress);
        if (const QString failure = platform::RenameReplacing(working, TargetPath); !failure.isEmpty()) {
            throw MigrationError(u"cannot put the new cache database in place at %1: %2"_s.arg(
                                     QDir::toNativeSeparators(TargetPath), failure),
                                 StepResult::Incomplete, u"cache rename"_s);
        }
    } catch (...) {
        // Holding nothing of value: the next run starts again from the template, which may have
        // been mended by then.
        QFile::remove(working);
        throw;
    }
}

// A cache deeper than SQLite can open is built in the engine's working folder, from the cache
// that stands there or else the template, and put in place whole: written beside its place and
// renamed over it.
void BuildInWorkingFolder(const OldCache& Source, const QString& TargetPath, const ConversionProgress& Progress)
{
    const QString working = QFileInfo(Source.EnginePath).absolutePath() + u"/DBVelq.DB.new"_s;
    const bool fromTarget = FileExists(TargetPath) && !QFileInfo(TargetPath).isSymLink();
    QFile::remove(working);
    CopyTemplate(working, fromTarget ? TargetPath : TemplatePath());
    const auto removeWorking = qScopeGuard([&working] { QFile::remove(working); });
    if (fromTarget) {
        TakeIn(Source, working, SqliteConnection::Journal::InMemory, Progress);
    } else {
        TakeInTemplateCopy(Source, working, Progress);
    }
    QFile built(working);
    const QByteArray bytes = built.open(QIODevice::ReadOnly) ? built.readAll() : QByteArray();
    if (bytes.isEmpty()) {
        throw MigrationError(u"cannot read the new cache database back from %1: %2"_s.arg(
                                 QDir::toNativeSeparators(working), built.errorString()),
                             StepResult::Incomplete, u"cache read"_s);
    }
    if (const QString failure = platform::ReplaceFileContents(TargetPath, bytes, fromTarget ? TargetPath : QString());
        !failure.isEmpty()) {
        throw MigrationError(u"cannot put the new cache database in place at %1: %2"_s.arg(
                                 QDir::toNativeSeparators(TargetPath), failure),
                             StepResult::Incomplete, u"cache write"_s);
    }
}

} // namespace

void ConvertTocCacheFolder(const QString& CacheFolder, const ConversionProgress& Progress)
{
    const QString cacheFolder = IncludeTrailingPathDelimiter(CacheFolder);
    const QString sourcePath = cacheFolder + u"DBVELQ.FDB"_s;
    // The engine is handed the file by a short name in a folder of the user's own: it cannot open
    // every path the data folder may have.
    const platform::EngineHandOver handOver = platform::HandFileToEngine(sourcePath);
    if (!OldCacheHandedOver(handOver, sourcePath)) {
        return;
    }
    const auto withdraw = qScopeGuard([&handOver] { platform::WithdrawFileFromEngine(handOver.EnginePath); });
    const OldCache source{handOver.EnginePath, sourcePath};
    const QString targetPath = cacheFolder + u"DBVelq.DB"_s;
    // A link in the target's place is not the cache, nor is a file with a second name elsewhere:
    // rows written to it would land in that other file. Either is replaced by a cache made here.
    if (platform::TooLongForDatabaseFiles(targetPath)) {
        BuildInWorkingFolder(source, targetPath, Progress);
    } else if (!FileExists(targetPath) || QFileInfo(targetPath).isSymLink() || platform::HasOtherNames(targetPath)) {
        MakeFromTemplate(source, targetPath, Progress);
    } else {
        TakeIn(source, targetPath, SqliteConnection::Journal::OnDisk, Progress);
    }
    QFile::remove(sourcePath);
}
