#include "MigrationLogic.h"

#include "CheckFunc.h"
#include "EngineHandOver.h"
#include "FirebirdReader.h"
#include "SqliteWriter.h"
#include "TocCachePipeline.h"
#include "TocCacheTables.h"
#include "platform/EngineFolder.h"
#include "platform/Environment.h"
#include "platform/Files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>

#include <array>
#include <cstdint>
#include <optional>

using namespace Qt::StringLiterals;

const std::array<TocCacheTable, 3> TocCacheTables = {{
    {
        "SELECT APPLICATION_PATH, LAST_MODIFIED FROM APPLICATION",
        "INSERT INTO APPLICATION (APPLICATION_PATH, LAST_MODIFIED) VALUES (:APPLICATION_PATH, :LAST_MODIFIED)",
        {"APPLICATION_PATH", "LAST_MODIFIED"},
    },
    {
        "SELECT ID, PID, SEQUENCE_NUMBER,INDEX_LAST_MODIFIED,REGION_LAST_MODIFIED,LAST_MODIFIED,INDEX_FILE_PATH,"
        "REGION_FILE_PATH FROM \"SEQUENCE\"",
        "INSERT INTO \"SEQUENCE\" (PID, SEQUENCE_NUMBER, INDEX_LAST_MODIFIED, REGION_LAST_MODIFIED, LAST_MODIFIED, "
        "INDEX_FILE_PATH, REGION_FILE_PATH) VALUES (:PID, :SEQUENCE_NUMBER, :INDEX_LAST_MODIFIED, "
        ":REGION_LAST_MODIFIED, :LAST_MODIFIED, :INDEX_FILE_PATH, :REGION_FILE_PATH)",
        {"PID", "SEQUENCE_NUMBER", "INDEX_LAST_MODIFIED", "REGION_LAST_MODIFIED", "LAST_MODIFIED", "INDEX_FILE_PATH",
         "REGION_FILE_PATH"},
    },
    {
        "SELECT PID, SEQUENCE_NUMBER,INDEX_LAST_MODIFIED,REGION_LAST_MODIFIED,LAST_MODIFIED,INDEX_FILE_PATH,"
        "REGION_FILE_PATH FROM SEQUENCE_CURRENT",
        "INSERT INTO SEQUENCE_CURRENT ( PID, SEQUENCE_NUMBER, INDEX_LAST_MODIFIED, REGION_LAST_MODIFIED, "
        "LAST_MODIFIED, INDEX_FILE_PATH, REGION_FILE_PATH) VALUES ( :PID, :SEQUENCE_NUMBER, :INDEX_LAST_MODIFIED, "
        ":REGION_LAST_MODIFIED, :LAST_MODIFIED, :INDEX_FILE_PATH, :REGION_FILE_PATH)",
        {"PID", "SEQUENCE_NUMBER", "INDEX_LAST_MODIFIED", "REGION_LAST_MODIFIED", "LAST_MODIFIED", "INDEX_FILE_PATH",
         "REGION_FILE_PATH"},
    },
}};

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

// A cache made from the template is built under this name beside its place, and renamed into
// place once its rows are committed: until then nothing takes it for the cache, and a run cut
// short leaves no half-filled cache behind.
QString WorkingCopyPath(const QString& Target)
{
    return QFileInfo(Target).path() + PathDelim + u".DBVelq.DB.new"_s;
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
                u"the cache database %1 cannot be read (%2)"_s.arg(QDir::toNativeSeparators(From), why));
        }
        throw MigrationError(u"the template cache database %1 cannot be used (%2); reinstall the program"_s.arg(
                                 QDir::toNativeSeparators(From), why),
                             FailureKind::InputUnusable);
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
            u"cannot copy the template cache database to %1: %2"_s.arg(QDir::toNativeSeparators(WorkingCopy), reason));
    }
}

// Date-times become the text that SQLite's date functions read, "YYYY-MM-DD HH:MM:SS.SSS" (a date
// or a time alone gives its own half), built from the stored fields themselves: no time zone is
// involved, so every stored value keeps its digits. The engine keeps ten-thousandths of a
// second; the text keeps the first three decimals, cut rather than rounded so that no value
// moves into the next second or day.
constexpr char TwoDigitTable[] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
                                 "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
                                 "8081828384858687888990919293949596979899";

char* PutTwoDigits(char* out, unsigned number)
{
    const char* digits = &TwoDigitTable[2 * (number % 100)];
    out[0] = digits[0];
    out[1] = digits[1];
    return out + 2;
}

QByteArrayView DateTimeText(const FirebirdValue& Value, TocCacheValueText& Text)
{
    using Kind = FirebirdValue::Kind;
    char* out = Text.chars.data();
    if (Value.kind != Kind::Time) {
        // Values of a column mostly fall on the day of the value before: that day's text stays.
        if (!Text.holdsDay || Text.day != Value.date) {
            unsigned year = 0, month = 0, day = 0;
            DecodeFirebirdDate(Value.date, year, month, day);
            out = PutTwoDigits(out, year / 100 % 100);
            out = PutTwoDigits(out, year);
            *out++ = '-';
            out = PutTwoDigits(out, month);
            *out++ = '-';
            PutTwoDigits(out, day);
            Text.holdsDay = true;
            Text.day = Value.date;
        }
        out = Text.chars.data() + 10;
    } else {
        Text.holdsDay = false;
    }
    if (Value.kind == Kind::Timestamp) {
        *out++ = ' ';
    }
    if (Value.kind != Kind::Date) {
        unsigned hour = 0, minute = 0, second = 0, fraction = 0;
        DecodeFirebirdTime(Value.time, hour, minute, second, fraction);
        out = PutTwoDigits(out, hour);
        *out++ = ':';
        out = PutTwoDigits(out, minute);
        *out++ = ':';
        out = PutTwoDigits(out, second);
        *out++ = '.';
        const unsigned milliseconds = fraction / 10;
        *out++ = static_cast<char>('0' + milliseconds / 100 % 10);
        out = PutTwoDigits(out, milliseconds);
    }
    return QByteArrayView(Text.chars.data(), out - Text.chars.data());
}

// An exact numeric keeps every digit as text; a column that declares a numeric type turns it
// into a number itself.
QByteArrayView DecimalText(std::int64_t Unscaled, int Scale, TocCacheValueText& Text)
{
    // The engine allows at most 18 digits after the point.
    if (Scale < 0 || Scale > 40) {
        throw MigrationError(u"An exact numeric with %1 digits after the point cannot be converted"_s.arg(Scale));
    }
    const bool negative = Unscaled < 0;
    std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(Unscaled) : Unscaled;
    // Written backwards from the end: the digits after the point, the point, then the rest.
    Text.holdsDay = false;
    char* const end = Text.chars.data() + Text.chars.size();
    char* out = end;
    for (int i = 0; i < Scale; ++i) {
        *--out = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    }
    *--out = '.';
    do {
        *--out = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (negative) {
        *--out = '-';
    }
    return QByteArrayView(out, end - out);
}

} // namespace

void BindTocCacheValue(SqliteStatement& Insert, int Index, const FirebirdValue& Value, TocCacheValueText& Text)
{
    using Kind = FirebirdValue::Kind;
    switch (Value.kind) {
    case Kind::Null:
        Insert.BindNull(Index);
        break;
    case Kind::Integer:
        Insert.BindInteger(Index, Value.integer);
        break;
    case Kind::Decimal:
        Insert.BindStaticText(Index, DecimalText(Value.integer, Value.scale, Text));
        break;
    case Kind::Float:
        Insert.BindReal(Index, Value.real);
        break;
    case Kind::Text:
        Insert.BindStaticText(Index, Value.bytes);
        break;
    case Kind::Binary:
        Insert.BindStaticBlob(Index, Value.bytes);
        break;
    case Kind::Date:
    case Kind::Time:
    case Kind::Timestamp:
        Insert.BindStaticText(Index, DateTimeText(Value, Text));
        break;
    }
}

namespace {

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
void TakeIn(const OldCache& Source, const QString& TargetPath, SqliteConnection::Journal Keeping)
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
    std::optional<FirebirdConnection> source(std::in_place, Source.EnginePath, FirebirdUserName(), FirebirdPassword(),
                                             Source.ShownPath);
    CopyTocCacheTables(*source, target);
    RunStatement(target, RecordTakenIn);
    // The engine lets go of the old file before the rows are committed, so that the file can go
    // right after. (On Windows the engine also holds the file open against deletion.)
    source.reset();
    target.Commit();
}

// Makes the cache at TargetPath from the template and fills it with the rows of Source: the
// copy is filled under its working name, without a journal of its own, and renamed into place,
// replacing whatever stands there (a link included), once it is whole and on the disk.
void MakeFromTemplate(const OldCache& Source, const QString& TargetPath)
{
    const QString working = WorkingCopyPath(TargetPath);
    CopyTemplate(working);
    try {
        TakeIn(Source, working, SqliteConnection::Journal::InMemory);
        if (const QString failure = platform::RenameReplacing(working, TargetPath); !failure.isEmpty()) {
            throw MigrationError(u"cannot put the new cache database in place at %1: %2"_s.arg(
                QDir::toNativeSeparators(TargetPath), failure));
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
void BuildInWorkingFolder(const OldCache& Source, const QString& TargetPath)
{
    const QString working = QFileInfo(Source.EnginePath).absolutePath() + u"/DBVelq.DB.new"_s;
    const bool fromTarget = FileExists(TargetPath) && !QFileInfo(TargetPath).isSymLink();
    QFile::remove(working);
    CopyTemplate(working, fromTarget ? TargetPath : TemplatePath());
    const auto removeWorking = qScopeGuard([&working] { QFile::remove(working); });
    TakeIn(Source, working, SqliteConnection::Journal::InMemory);
    QFile built(working);
    const QByteArray bytes = built.open(QIODevice::ReadOnly) ? built.readAll() : QByteArray();
    if (bytes.isEmpty()) {
        throw MigrationError(u"cannot read the new cache database back from %1: %2"_s.arg(
            QDir::toNativeSeparators(working), built.errorString()));
    }
    if (const QString failure = platform::ReplaceFileContents(TargetPath, bytes, fromTarget ? TargetPath : QString());
        !failure.isEmpty()) {
        throw MigrationError(u"cannot put the new cache database in place at %1: %2"_s.arg(
            QDir::toNativeSeparators(TargetPath), failure));
    }
}

} // namespace

void ConvertTocCacheDatabase()
{
    const QString cacheFolder = CurrentVersionPath + u"TocCache"_s + PathDelim;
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
    try {
        // A link in the target's place is not the cache, nor is a file with a second name
        // elsewhere: rows written to it would land in that other file. Either is replaced by a
        // cache made here.
        if (platform::TooLongForDatabaseFiles(targetPath)) {
            BuildInWorkingFolder(source, targetPath);
        } else if (!FileExists(targetPath) || QFileInfo(targetPath).isSymLink()
                   || platform::HasOtherNames(targetPath)) {
            MakeFromTemplate(source, targetPath);
        } else {
            TakeIn(source, targetPath, SqliteConnection::Journal::OnDisk);
        }
    } catch (const OldCacheUnusable&) {
        // An old cache that cannot be taken in is of no use in the new folder; the previous
        // version's own file stays as it is. Any other failure keeps it for a later start.
        QFile::remove(sourcePath);
        throw;
    }
    QFile::remove(sourcePath);
}

void GiveUpTocCacheConversion()
{
    const QString cacheFolder = CurrentVersionPath + u"TocCache"_s + PathDelim;
    QFile::remove(cacheFolder + u"DBVELQ.FDB"_s);
    QFile::remove(WorkingCopyPath(cacheFolder + u"DBVelq.DB"_s));
}
