// The table-of-contents cache conversion against real Firebird files made by isql-fb and real
// SQLite files.

#include "CheckFunc.h"
#include "ConversionWorker.h"
#include "FirebirdReader.h"
#include "MigrationLogic.h"
#include "platform/FirebirdRuntime.h"
#include "platform/Processes.h"
#include "support/FirebirdFixture.h"
#include "support/TestPlatform.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDate>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <atomic>
#include <memory>
#include <optional>
#include <ostream>
#include <sqlite3.h>
#include <string_view>
#include <thread>

using namespace Qt::StringLiterals;

namespace {

// --- Reading and writing SQLite files -------------------------------------------------------

struct SqliteCloser
{
    void operator()(sqlite3* database) const { sqlite3_close_v2(database); }
};
using SqlitePtr = std::unique_ptr<sqlite3, SqliteCloser>;

SqlitePtr OpenSqlite(const QString& path)
{
    sqlite3* database = nullptr;
    sqlite3_open_v2(path.toUtf8().constData(), &database, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    return SqlitePtr(database);
}

// Runs SQL on the file at path, making the file when missing; "" on success, else the error.
QString ExecuteSqlite(const QString& path, const QString& sql)
{
    const SqlitePtr database = OpenSqlite(path);
    char* error = nullptr;
    if (sqlite3_exec(database.get(), sql.toUtf8().constData(), nullptr, nullptr, &error) != SQLITE_OK) {
        const QString message = QString::fromUtf8(error != nullptr ? error : sqlite3_errmsg(database.get()));
        sqlite3_free(error);
        return message;
    }
    return {};
}

// The rows of a query as text: values joined by ", ", rows by "; ". Write the select list with
// quote() to see each value's kind: 5 for an integer, 5.0 for a real, '5' for text, X'05'.
QString QuerySqlite(const QString& path, const QString& sql)
{
    const SqlitePtr database = OpenSqlite(path);
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(database.get(), sql.toUtf8().constData(), -1, &raw, nullptr) != SQLITE_OK) {
        return u"error: "_s + QString::fromUtf8(sqlite3_errmsg(database.get()));
    }
    const std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(raw, &sqlite3_finalize);
    QStringList rows;
    while (sqlite3_step(raw) == SQLITE_ROW) {
        QStringList values;
        for (int i = 0; i < sqlite3_column_count(raw); ++i) {
            values << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(raw, i)),
                                        sqlite3_column_bytes(raw, i));
        }
        rows << values.join(u", "_s);
    }
    return rows.join(u"; "_s);
}

const QString ApplicationColumns
    = u"SELECT quote(APPLICATION_PATH), quote(LAST_MODIFIED) FROM APPLICATION ORDER BY rowid"_s;
const QString SequenceColumns
    = u"SELECT quote(ID), quote(PID), quote(SEQUENCE_NUMBER), quote(INDEX_FILE_PATH) FROM \"SEQUENCE\" ORDER BY rowid"_s;
const QString CurrentColumns
    = u"SELECT quote(PID), quote(SEQUENCE_NUMBER), quote(INDEX_FILE_PATH) FROM SEQUENCE_CURRENT ORDER BY rowid"_s;
// The target's record of what it has taken in is the conversion's own; the rest of the schema is
// the template's or the existing target's.
const QString SchemaQuery
    = u"SELECT type, name, sql FROM sqlite_master WHERE name <> 'VELQ_MIGRATED_SOURCE' ORDER BY name"_s;

QString TemplateSchemaSql()
{
    return QString::fromUtf8(velqtest::ReadFile(QStringLiteral(VELQ_SOURCE_DIR "/system/DataBase/DBVelq.sql")));
}

// --- Source rows ----------------------------------------------------------------------------

// In an order that no key sorts, so the target shows whether it kept the source's order; the
// SEQUENCE IDs are far from what the target assigns.
const QString SomeRows = uR"(
INSERT INTO APPLICATION (APPLICATION_PATH, LAST_MODIFIED) VALUES ('/srv/b.velqx', '2024-05-06 07:08:09.1234');
INSERT INTO APPLICATION (APPLICATION_PATH, LAST_MODIFIED) VALUES ('/srv/a.velqx', NULL);
INSERT INTO "SEQUENCE" (ID, PID, SEQUENCE_NUMBER, INDEX_FILE_PATH) VALUES (1000, 2, 5, '/c/2-5.idx');
INSERT INTO "SEQUENCE" (ID, PID, SEQUENCE_NUMBER, INDEX_FILE_PATH) VALUES (7, 1, 3, '/c/1-3.idx');
INSERT INTO SEQUENCE_CURRENT (PID, SEQUENCE_NUMBER, INDEX_FILE_PATH) VALUES (2, 5, '/c/2-5.idx');
)"_s;
const char* const SomeApplications = "'/srv/b.velqx', '2024-05-06 07:08:09.123'; '/srv/a.velqx', NULL";
const char* const SomeSequences = "1, 2, 5, '/c/2-5.idx'; 2, 1, 3, '/c/1-3.idx'";
const char* const SomeCurrents = "2, 5, '/c/2-5.idx'";

const QString SequenceRowsOnly = uR"(
INSERT INTO "SEQUENCE" (PID, SEQUENCE_NUMBER, INDEX_FILE_PATH) VALUES (4, 1, '/c/4-1.idx');
)"_s;

// An existing target: the template's tables with rows of an earlier run, and a table of its own.
const QString ExistingTargetRows = uR"(
CREATE TABLE KEPT (NOTE TEXT);
INSERT INTO KEPT VALUES ('mine');
INSERT INTO APPLICATION VALUES ('/old.velqx', '2019-01-01 00:00:00.000');
INSERT INTO "SEQUENCE" (ID, PID, SEQUENCE_NUMBER, INDEX_FILE_PATH) VALUES (41, 9, 9, '/old.idx');
)"_s;
const char* const OldApplication = "'/old.velqx', '2019-01-01 00:00:00.000'";
const char* const OldSequence = "41, 9, 9, '/old.idx'";

// Copies the Firebird runtime that the build put beside the probe (Windows only; elsewhere the
// client is linked and this copies nothing) into Folder/firebird, leaving out the files whose
// paths inside the runtime are in LeaveOut.
bool CopyProbeRuntime(const QString& folder, const QStringList& LeaveOut = {})
{
    const QDir from(QFileInfo(QStringLiteral(VELQ_CONVERT_PROBE)).absolutePath() + u"/firebird"_s);
    if (!from.exists()) {
        return true;
    }
    QDirIterator files(from.path(), QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString file = files.next();
        const QString inside = from.relativeFilePath(file);
        const QString to = folder + u"/firebird/"_s + inside;
        if (LeaveOut.contains(inside) || QFile::exists(to)) {
            continue;
        }
        if (!QDir().mkpath(QFileInfo(to).absolutePath()) || !QFile::copy(file, to)) {
            return false;
        }
    }
    return true;
}

// The probe program and its conversion worker copied into Folder with the shipped template beside
// them; the probe's path.
QString ProbeIn(const QString& folder, const QByteArray& Template)
{
    const QFileInfo probe(QStringLiteral(VELQ_CONVERT_PROBE));
    const QString program = folder + u'/' + probe.fileName();
    const QFileInfo worker(
        probe.dir(), QFileInfo(platform::SiblingProgram(QString::fromLatin1(ConversionWorkerProgram))).fileName());
    const QString workerCopy = folder + u'/' + worker.fileName();
    if (!velqtest::MakePath(folder + u"/system/DataBase"_s)
        || !velqtest::WriteFile(folder + u"/system/DataBase/DBVelq.DB"_s, Template)
        || (!QFile::exists(program) && !QFile::copy(probe.filePath(), program))
        || (!QFile::exists(workerCopy) && !QFile::copy(worker.filePath(), workerCopy))) {
        return {};
    }
    return program;
}

// Where the program loads its Firebird runtime itself (Windows, from the firebird folder beside
// it), a runtime that is missing or lacks a part stops the conversion with a message that names
// the part and the folder.
TEST(TocCacheClient, MissingOrIncompleteRuntimeIsAnErrorThatNamesIt)
{
    if (!velqtest::WindowsRun()) {
        GTEST_SKIP() << "the system's installation is the runtime here";
    }
    struct Case
    {
        const char* name;
        QStringList leaveOut; // empty: no runtime folder at all
        QString named;
    };
    const Case cases[] = {
        {"no runtime", {}, u"fbclient.dll"_s},
        {"no engine plugin", {u"plugins/engine12.dll"_s}, u"plugins\\engine12.dll"_s},
        {"no ICU data", {u"icudt72l.dat"_s}, u"icudt72l.dat"_s},
        {"no ICU data library", {u"icudt72.dll"_s}, u"icudt72.dll"_s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        velqtest::Sandbox sandbox;
        CurrentVersionPath = sandbox.VersionFolder(SecondProductKey, velqtest::CurrentTag);
        const QString cache = CurrentVersionPath + u"TocCache/"_s;
        ASSERT_TRUE(velqtest::MakePath(cache));
        ASSERT_TRUE(velqtest::WriteFile(cache + u"DBVELQ.FDB"_s, "an old cache"));
        const QString folder = sandbox.Root() + u"program"_s;
        const QString program = ProbeIn(folder, velqtest::ReadFile(QStringLiteral(VELQ_TEMPLATE)));
        ASSERT_FALSE(program.isEmpty());
        if (!c.leaveOut.isEmpty()) {
            ASSERT_TRUE(CopyProbeRuntime(folder, c.leaveOut));
        }

        QProcess probe;
        probe.start(program, {CurrentVersionPath});
        ASSERT_TRUE(probe.waitForFinished(120000));
        const QString message = QString::fromUtf8(probe.readAllStandardError());
        EXPECT_EQ(probe.exitCode(), 1) << message.toStdString();
        EXPECT_TRUE(message.contains(c.named)) << message.toStdString();
        EXPECT_TRUE(message.contains(QDir::toNativeSeparators(folder + u"/firebird"_s), Qt::CaseInsensitive))
            << message.toStdString();
        // The fault is the program's, not the old cache's: its copy stays, the other items go on.
        EXPECT_TRUE(QFileInfo::exists(cache + u"DBVELQ.FDB"_s));
    }
}

// Where the system's client is loaded by its name (Linux), a library under that name that is no
// database client stops the conversion with a message that names it; the copy of the old cache
// stays, as it does whenever the fault is not the cache's own.
TEST(TocCacheClient, LibraryThatIsNoClientIsAnErrorThatNamesIt)
{
#ifndef VELQ_FOREIGN_CLIENT_FOLDER
    GTEST_SKIP() << "the program loads the runtime beside it by its full path here";
#else
    velqtest::Sandbox sandbox;
    const QString current = sandbox.VersionFolder(SecondProductKey, velqtest::CurrentTag);
    const QString cache = current + u"TocCache/"_s;
    ASSERT_TRUE(velqtest::MakePath(cache));
    ASSERT_TRUE(velqtest::WriteFile(cache + u"DBVELQ.FDB"_s, "an old cache"));
    const QString program = ProbeIn(sandbox.Root() + u"program"_s, velqtest::ReadFile(QStringLiteral(VELQ_TEMPLATE)));
    ASSERT_FALSE(program.isEmpty());

    QProcess probe;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"LD_LIBRARY_PATH"_s, QStringLiteral(VELQ_FOREIGN_CLIENT_FOLDER));
    probe.setProcessEnvironment(environment);
    probe.start(program, {current});
    ASSERT_TRUE(probe.waitForFinished(120000));
    const QString message = QString::fromUtf8(probe.readAllStandardError());
    EXPECT_EQ(probe.exitCode(), 1) << message.toStdString();
    EXPECT_TRUE(message.contains(u"libfbclient.so.2"_s)) << message.toStdString();
    EXPECT_TRUE(QFileInfo::exists(cache + u"DBVELQ.FDB"_s));
#endif
}

// --- The fixture ------------------------------------------------------------------------------

class TocCacheFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        VELQ_SKIP_WITHOUT_FIREBIRD();
        CurrentVersionPath = m_sandbox.VersionFolder(SecondProductKey, velqtest::CurrentTag);
        ASSERT_TRUE(velqtest::MakePath(CacheFolder()));
    }

    QString CacheFolder() const { return CurrentVersionPath + u"TocCache"_s + PathDelim; }
    QString SourcePath() const { return CacheFolder() + u"DBVELQ.FDB"_s; }
    QString TargetPath() const { return CacheFolder() + u"DBVelq.DB"_s; }

    // A source with the standard schema of the three tables and Rows.
    void MakeSource(const QString& rows) { MakeSourceFrom(velqtest::TocCacheSourceSchema() + rows); }

    void MakeSourceFrom(const QString& sql)
    {
        QString diagnostics;
        ASSERT_TRUE(velqtest::MakeFirebirdDatabase(SourcePath(), sql, &diagnostics)) << diagnostics.toStdString();
    }

    // A target with the template's schema and Sql after it.
    void MakeTarget(const QString& sql)
    {
        const QString error = ExecuteSqlite(TargetPath(), TemplateSchemaSql() + sql);
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    }

    // Runs the conversion; the message of the error it raised, if any.
    static std::optional<QString> Convert()
    {
        const std::optional<MigrationError> error = ConvertRaising();
        return error ? std::optional<QString>(QString::fromStdString(error->Message())) : std::nullopt;
    }

    static std::optional<MigrationError> ConvertRaising()
    {
        try {
            ConvertTocCacheDatabase();
        } catch (const MigrationError& error) {
            return error;
        }
        return std::nullopt;
    }

    velqtest::Sandbox m_sandbox;
};

// --- Where the conversion finds, makes and leaves its files -----------------------------------

enum class Target { Missing, Existing, ExistingWithoutCurrent };

struct PlacementCase
{
    const char* name;
    const QString* sourceRows; // nullptr: no source file
    Target target;
    // The target's rows after the call; nullptr where no target may exist.
    const char* applications;
    const char* sequences;
    const char* currents;
};

void PrintTo(const PlacementCase& c, std::ostream* os)
{
    *os << c.name;
}

const QString NoRows;
const std::string OldAndSomeApplications = std::string(OldApplication) + "; " + SomeApplications;
const char* const SomeSequencesAfterOld = "41, 9, 9, '/old.idx'; 42, 2, 5, '/c/2-5.idx'; 43, 1, 3, '/c/1-3.idx'";

const PlacementCase PlacementCases[] = {
    // name                       source             target            APPLICATION                     SEQUENCE
    // SEQUENCE_CURRENT
    {"NoSourceMakesNoTarget", nullptr, Target::Missing, nullptr, nullptr, nullptr},
    {"NoSourceLeavesTarget", nullptr, Target::Existing, OldApplication, OldSequence, ""},
    {"TemplateCopiedThenFilled", &SomeRows, Target::Missing, SomeApplications, SomeSequences, SomeCurrents},
    {"RowsAddedToExistingTarget", &SomeRows, Target::Existing, OldAndSomeApplications.c_str(), SomeSequencesAfterOld,
     SomeCurrents},
    {"EmptyTablesSkipped", &SequenceRowsOnly, Target::Missing, "", "1, 4, 1, '/c/4-1.idx'", ""},
    {"AllTablesEmpty", &NoRows, Target::Missing, "", "", ""},
    // The insert is prepared when a table's first row arrives: an empty table needs nothing.
    {"EmptyTableMissingFromTarget", &SequenceRowsOnly, Target::ExistingWithoutCurrent, OldApplication,
     "41, 9, 9, '/old.idx'; 42, 4, 1, '/c/4-1.idx'", "error: no such table: SEQUENCE_CURRENT"},
};

class TocCachePlacement : public TocCacheFixture, public ::testing::WithParamInterface<PlacementCase>
{
};

TEST_P(TocCachePlacement, ConvertsWhatIsThereAndRemovesTheSource)
{
    const PlacementCase& c = GetParam();
    if (c.sourceRows != nullptr) {
        MakeSource(*c.sourceRows);
    }
    if (c.target == Target::Existing) {
        MakeTarget(ExistingTargetRows);
    } else if (c.target == Target::ExistingWithoutCurrent) {
        MakeTarget(ExistingTargetRows + u"DROP TABLE SEQUENCE_CURRENT;"_s);
    }
    const QString schemaBefore = c.target != Target::Missing ? QuerySqlite(TargetPath(), SchemaQuery)
                                                             : QuerySqlite(QStringLiteral(VELQ_TEMPLATE), SchemaQuery);

    const std::optional<QString> error = Convert();

    ASSERT_FALSE(error) << error->toStdString();
    EXPECT_FALSE(QFile::exists(SourcePath()));
    if (c.applications == nullptr) {
        EXPECT_FALSE(QFile::exists(TargetPath()));
        return;
    }
    // A new target is the template; an existing one keeps its own tables.
    EXPECT_EQ(QuerySqlite(TargetPath(), SchemaQuery), schemaBefore);
    EXPECT_EQ(QuerySqlite(TargetPath(), ApplicationColumns), QString::fromUtf8(c.applications));
    EXPECT_EQ(QuerySqlite(TargetPath(), SequenceColumns), QString::fromUtf8(c.sequences));
    EXPECT_EQ(QuerySqlite(TargetPath(), CurrentColumns), QString::fromUtf8(c.currents));
}

INSTANTIATE_TEST_SUITE_P(Cases, TocCachePlacement, ::testing::ValuesIn(PlacementCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Without a template the old cache cannot be taken in: the call says so and names the template.
// The copied old cache is sound, so it stays, as when no target can be provided.
TEST_F(TocCacheFixture, WithoutTemplateTheCopiedSourceStaysAndTheErrorNamesTheTemplate)
{
    MakeSource(SomeRows);
    // The probe program has no system/DataBase folder beside it.
    QProcess probe;
    probe.start(QStringLiteral(VELQ_CONVERT_PROBE), {CurrentVersionPath});
    ASSERT_TRUE(probe.waitForFinished(60000));
    EXPECT_EQ(probe.exitCode(), 1);
    const QString error = QString::fromLocal8Bit(probe.readAllStandardError());
    EXPECT_TRUE(error.contains(u"template"_s) && error.contains(u"DBVelq.DB"_s)) << error.toStdString();
    EXPECT_TRUE(QFile::exists(SourcePath()));
    EXPECT_FALSE(QFile::exists(TargetPath()));
}

// A target that cannot be made is the destination failing: the run is incomplete, the old cache
// stays for the next start.
TEST_F(TocCacheFixture, TemplateCopyFailureIsIncompleteAndTheSourceStays)
{
    MakeSource(SomeRows);
    // A folder where the target belongs: the copy cannot be put in place.
    ASSERT_TRUE(velqtest::MakePath(TargetPath()));

    try {
        ConvertTocCacheDatabase();
        ADD_FAILURE() << "the conversion succeeded";
    } catch (const MigrationError& error) {
        EXPECT_EQ(error.Result(), StepResult::Incomplete) << error.Message();
    }
    EXPECT_TRUE(QFile::exists(SourcePath()));
}

TEST_F(TocCacheFixture, SilentRunOfTheProgramConvertsThePreviousVersionsCache)
{
    const QString previous = m_sandbox.VersionFolder(SecondProductKey, velqtest::PreviousTag);
    ASSERT_TRUE(velqtest::MakePath(previous + u"TocCache"_s));
    QString diagnostics;
    ASSERT_TRUE(velqtest::MakeFirebirdDatabase(previous + u"TocCache/DBVELQ.FDB"_s,
                                               velqtest::TocCacheSourceSchema() + SomeRows, &diagnostics))
        << diagnostics.toStdString();

    const velqtest::ProgramRun run = velqtest::RunProgram({u"/silent"_s});

    ASSERT_EQ(run.exitCode, 0) << run.standardError.toStdString();
    EXPECT_EQ(QuerySqlite(TargetPath(), ApplicationColumns), QString::fromUtf8(SomeApplications));
    EXPECT_EQ(QuerySqlite(TargetPath(), SequenceColumns), QString::fromUtf8(SomeSequences));
    EXPECT_FALSE(QFile::exists(SourcePath()));
    EXPECT_TRUE(QFile::exists(previous + u"TocCache/DBVELQ.FDB"_s))
        << "the previous version's own file is never touched";
}

// --- Failures: the target is left as it was, the source stays, the message names the cause ----

const QByteArray NotADatabase = QByteArray("These bytes are no database of any kind.\n").repeated(2000);

const QString StandardSource = velqtest::TocCacheSourceSchema() + SomeRows;

// A unique index that one of the source's SEQUENCE rows runs into, after APPLICATION is copied.
const QString RefuseSequenceRow = uR"(
CREATE UNIQUE INDEX ONE_INDEX_FILE ON "SEQUENCE" (INDEX_FILE_PATH);
INSERT INTO "SEQUENCE" (PID, INDEX_FILE_PATH) VALUES (8, '/c/1-3.idx');
)"_s;
const QString DropCurrentTable = u"DROP TABLE SEQUENCE_CURRENT;"_s;

const QString SourceWithoutCurrentTable = uR"(
CREATE TABLE APPLICATION (APPLICATION_PATH VARCHAR(100), LAST_MODIFIED TIMESTAMP);
CREATE TABLE "SEQUENCE" (ID INTEGER, PID INTEGER, SEQUENCE_NUMBER INTEGER, INDEX_LAST_MODIFIED TIMESTAMP,
                         REGION_LAST_MODIFIED TIMESTAMP, LAST_MODIFIED TIMESTAMP, INDEX_FILE_PATH VARCHAR(100),
                         REGION_FILE_PATH VARCHAR(100));
COMMIT;
INSERT INTO APPLICATION VALUES ('/srv/a.velqx', NULL);
INSERT INTO "SEQUENCE" (ID, PID) VALUES (1, 1);
)"_s;

// A source whose SEQUENCE rows fail to fetch at the 2001st, long after the first rows have been
// handed to the inserts.
const QString SourceFailingMidTable = uR"(
CREATE TABLE APPLICATION (APPLICATION_PATH VARCHAR(100), LAST_MODIFIED TIMESTAMP);
CREATE TABLE "SEQUENCE" (ID INTEGER, PID INTEGER, SEQUENCE_NUMBER INTEGER, INDEX_LAST_MODIFIED TIMESTAMP,
                         REGION_LAST_MODIFIED TIMESTAMP, LAST_MODIFIED TIMESTAMP, INDEX_FILE_PATH VARCHAR(100),
                         REGION_FILE_PATH COMPUTED BY (CAST(1 / (ID - 2000) AS VARCHAR(20))));
CREATE TABLE SEQUENCE_CURRENT (PID INTEGER, SEQUENCE_NUMBER INTEGER, INDEX_LAST_MODIFIED TIMESTAMP,
                               REGION_LAST_MODIFIED TIMESTAMP, LAST_MODIFIED TIMESTAMP, INDEX_FILE_PATH VARCHAR(100),
                               REGION_FILE_PATH VARCHAR(100));
COMMIT;
SET TERM ^ ;
EXECUTE BLOCK AS
    DECLARE i INTEGER = 0;
BEGIN
    WHILE (i < 3000) DO BEGIN
        INSERT INTO APPLICATION VALUES ('/srv/' || :i || '.velqx', NULL);
        INSERT INTO "SEQUENCE" (ID, PID, INDEX_FILE_PATH) VALUES (:i, 1, '/c/' || :i || '.idx');
        i = i + 1;
    END
END^
SET TERM ; ^
)"_s;

// Many generated rows, of which the target refuses the 301st SEQUENCE row, while the source still
// has thousands to deliver.
const QString ManyGeneratedRows = velqtest::TocCacheSourceSchema() + velqtest::GeneratedTocCacheRows(10, 5000, 10);
const QString RefuseEarlyGeneratedRow = uR"(
CREATE UNIQUE INDEX ONE_NUMBER_PER_APPLICATION ON "SEQUENCE" (PID, SEQUENCE_NUMBER);
INSERT INTO "SEQUENCE" (PID, SEQUENCE_NUMBER) VALUES (1, 30);
)"_s;

const QString SourceWithoutRegionPath = uR"(
CREATE TABLE APPLICATION (APPLICATION_PATH VARCHAR(100), LAST_MODIFIED TIMESTAMP);
CREATE TABLE "SEQUENCE" (ID INTEGER, PID INTEGER, SEQUENCE_NUMBER INTEGER, INDEX_LAST_MODIFIED TIMESTAMP,
                         REGION_LAST_MODIFIED TIMESTAMP, LAST_MODIFIED TIMESTAMP, INDEX_FILE_PATH VARCHAR(100));
COMMIT;
INSERT INTO APPLICATION VALUES ('/srv/a.velqx', NULL);
)"_s;

// What stands under the old cache's name when the source's SQL is nullptr.
enum class Damage {
    None,
    Text,
    SqliteFile,
    CutShort,
    RandomBytes,
    OtherOdsVersion,
    WrongPageTypes,
    PagesLookEncrypted
};

// A whole, sound old cache.
QByteArray SoundSource()
{
    QTemporaryDir folder;
    const QString path = folder.filePath(u"whole.FDB"_s);
    if (!velqtest::MakeFirebirdDatabase(path, StandardSource, nullptr)) {
        return {};
    }
    return velqtest::ReadFile(path);
}

// The page size that the header page gives.
qsizetype PageSizeOf(const QByteArray& database)
{
    return database.size() < 0x12
        ? 0
        : static_cast<unsigned char>(database[0x10]) | static_cast<unsigned char>(database[0x11]) << 8;
}

// The bytes of a damaged old cache.
QByteArray DamagedSource(Damage damage)
{
    switch (damage) {
    case Damage::None:
    case Damage::Text:
        return NotADatabase;
    case Damage::SqliteFile:
        return velqtest::ReadFile(QStringLiteral(VELQ_TEMPLATE));
    case Damage::CutShort:
        // A real cache with its first page and part of the next: the engine sees a header.
        return SoundSource().left(6000);
    case Damage::OtherOdsVersion: {
        // The header's on-disk structure number, 0x12, as an engine of another major version writes it.
        QByteArray bytes = SoundSource();
        if (bytes.size() > 0x14) {
            bytes[0x12] = '\x0a';
            bytes[0x13] = '\x80';
        }
        return bytes;
    }
    case Damage::WrongPageTypes:
    case Damage::PagesLookEncrypted: {
        // Every page after the first three, damaged at its type (its first byte) or all over its
        // head, flags included.
        QByteArray bytes = SoundSource();
        const qsizetype page = PageSizeOf(bytes);
        for (qsizetype at = page * 3; page > 0 && at + 64 < bytes.size(); at += page) {
            if (damage == Damage::WrongPageTypes) {
                bytes[at] = '\x55';
            } else {
                bytes.replace(at, 64, QByteArray(64, '\xA5'));
            }
        }
        return bytes;
    }
    case Damage::RandomBytes: {
        QByteArray bytes(64 * 1024, Qt::Uninitialized);
        QRandomGenerator generator(20);
        generator.fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
        return bytes;
    }
    }
    return {};
}

struct FailureCase
{
    const char* name;
    const QString* source; // the source's SQL; nullptr: a file damaged as Damage says
    const QString* target; // run after the template's schema; nullptr: a file that is no database
    const char* message; // part of the error's message
    StepResult kind;
    Damage damage = Damage::None;
};

void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.name;
}

constexpr StepResult Unusable = StepResult::InputUnusable;
constexpr StepResult SourceUnusable = StepResult::SourceUnusable;
constexpr StepResult Incomplete = StepResult::Incomplete;

const FailureCase FailureCases[] = {
    // name                      source                      target              message      kind
    {"TargetRefusesSequenceRow", &StandardSource, &RefuseSequenceRow,
     "UNIQUE constraint failed: SEQUENCE.INDEX_FILE_PATH", Incomplete},
    {"TargetTableMissing", &StandardSource, &DropCurrentTable, "no such table: SEQUENCE_CURRENT", Unusable},
    {"TargetNotADatabase", &StandardSource, nullptr, "file is not a database", Unusable},
    {"SourceTableMissing", &SourceWithoutCurrentTable, &NoRows, "Table unknown\n-SEQUENCE_CURRENT", SourceUnusable},
    {"SourceColumnMissing", &SourceWithoutRegionPath, &NoRows, "Column unknown\n-REGION_FILE_PATH", SourceUnusable},
    {"SourceNotADatabase", nullptr, &NoRows, "is not a valid database", SourceUnusable, Damage::Text},
    {"SourceIsAnSqliteFile", nullptr, &NoRows, "is not a valid database", SourceUnusable, Damage::SqliteFile},
    {"SourceCutShort", nullptr, &NoRows, "I/O error during", SourceUnusable, Damage::CutShort},
    {"SourceRandomBytes", nullptr, &NoRows, "is not a valid database", SourceUnusable, Damage::RandomBytes},
    {"SourceOfAnotherOdsVersion", nullptr, &NoRows, "unsupported on-disk structure", SourceUnusable,
     Damage::OtherOdsVersion},
    {"SourceWithWrongPageTypes", nullptr, &NoRows, "database file appears corrupt", SourceUnusable,
     Damage::WrongPageTypes},
    {"SourcePagesLookEncrypted", nullptr, &NoRows, "page appears encrypted", SourceUnusable,
     Damage::PagesLookEncrypted},
    // The engine's arithmetic is not the file's own fault: bounded by the give-up like any other.
    {"SourceFailsMidTable", &SourceFailingMidTable, &NoRows, "divide by zero", Incomplete},
    {"TargetRefusesRowWhileSourceReadsOn", &ManyGeneratedRows, &RefuseEarlyGeneratedRow,
     "UNIQUE constraint failed: SEQUENCE.PID, SEQUENCE.SEQUENCE_NUMBER", Incomplete},
};

class TocCacheFailure : public TocCacheFixture, public ::testing::WithParamInterface<FailureCase>
{
};

TEST_P(TocCacheFailure, RaisesAndLosesNothing)
{
    const FailureCase& c = GetParam();
    if (c.source != nullptr) {
        MakeSourceFrom(*c.source);
    } else {
        ASSERT_TRUE(velqtest::WriteFile(SourcePath(), DamagedSource(c.damage)));
    }
    if (c.target != nullptr) {
        MakeTarget(*c.target);
    } else {
        ASSERT_TRUE(velqtest::WriteFile(TargetPath(), NotADatabase));
    }
    const QByteArray targetBefore = velqtest::ReadFile(TargetPath());

    const QByteArray sourceBefore = velqtest::ReadFile(SourcePath());

    const std::optional<MigrationError> error = ConvertRaising();

    ASSERT_TRUE(error);
    const QString message = QString::fromStdString(error->Message());
    EXPECT_TRUE(message.contains(QString::fromUtf8(c.message))) << error->Message();
    // The file at fault is named, so the log line says what to mend; the engine names it in the
    // system's own form (on Windows with backslashes, in capitals).
    const QString atFault = std::string_view(c.name).starts_with("Target") ? TargetPath() : SourcePath();
    EXPECT_TRUE(message.contains(atFault) || message.contains(QDir::toNativeSeparators(atFault), Qt::CaseInsensitive))
        << error->Message();
    EXPECT_EQ(error->Result(), c.kind) << error->Message();
    EXPECT_EQ(velqtest::ReadFile(TargetPath()), targetBefore) << "the target changed";
    // An old cache that the engine says is damaged is of no use in the new folder; after any other
    // failure it stays for the next start. (The engine itself writes to a real file's header when
    // it attaches, so only a damaged one is compared.)
    const bool sourcesOwnFault = c.kind == SourceUnusable;
    EXPECT_EQ(QFile::exists(SourcePath()), !sourcesOwnFault);
    if (c.source == nullptr && c.kind == Incomplete) {
        EXPECT_EQ(velqtest::ReadFile(SourcePath()), sourceBefore) << "the source changed";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TocCacheFailure, ::testing::ValuesIn(FailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TocCacheFixture, AfterAFailureTheNextCallConvertsEveryRowOnce)
{
    MakeSource(SomeRows);
    MakeTarget(RefuseSequenceRow);
    ASSERT_TRUE(Convert());
    ASSERT_EQ(QuerySqlite(TargetPath(), ApplicationColumns), u""_s) << "APPLICATION was copied before the failure";

    ASSERT_EQ(ExecuteSqlite(TargetPath(), u"DROP INDEX ONE_INDEX_FILE;"_s), u""_s);
    const std::optional<QString> error = Convert();

    ASSERT_FALSE(error) << error->toStdString();
    EXPECT_EQ(QuerySqlite(TargetPath(), ApplicationColumns), QString::fromUtf8(SomeApplications));
    EXPECT_EQ(QuerySqlite(TargetPath(), SequenceColumns),
              u"1, 8, NULL, '/c/1-3.idx'; 2, 2, 5, '/c/2-5.idx'; 3, 1, 3, '/c/1-3.idx'"_s);
    EXPECT_EQ(QuerySqlite(TargetPath(), CurrentColumns), QString::fromUtf8(SomeCurrents));
    EXPECT_FALSE(QFile::exists(SourcePath()));
}

// --- Taken in once, whatever happened before ---------------------------------------------------

// A run cut short after the conversion, or one whose settings step never ends in config.xml,
// copies the old cache over again: the target already holds its rows and must not take them twice.
TEST_F(TocCacheFixture, TheOldCacheCopiedOverAgainIsTakenInOnce)
{
    for (int call = 1; call <= 3; ++call) {
        SCOPED_TRACE(call);
        MakeSource(SomeRows);

        const std::optional<QString> error = Convert();

        ASSERT_FALSE(error) << error->toStdString();
        EXPECT_EQ(QuerySqlite(TargetPath(), ApplicationColumns), QString::fromUtf8(SomeApplications));
        EXPECT_EQ(QuerySqlite(TargetPath(), SequenceColumns), QString::fromUtf8(SomeSequences));
        EXPECT_EQ(QuerySqlite(TargetPath(), CurrentColumns), QString::fromUtf8(SomeCurrents));
        EXPECT_FALSE(QFile::exists(SourcePath())) << "the copy made again was left";
    }
    EXPECT_EQ(QuerySqlite(TargetPath(), u"SELECT SOURCE_FILE FROM VELQ_MIGRATED_SOURCE"_s), u"DBVELQ.FDB"_s);
}

TEST_F(TocCacheFixture, AFailedCallRemovesTheTargetItMadeAndTheNextStartsFromTheTemplate)
{
    MakeSourceFrom(SourceWithoutCurrentTable);
    ASSERT_TRUE(Convert());
    EXPECT_FALSE(QFile::exists(TargetPath())) << "a target made for a failed call was left";
    // The old cache cannot be taken in: its copy in the new folder goes too.
    EXPECT_FALSE(QFile::exists(SourcePath()));
    EXPECT_EQ(QDir(CacheFolder()).entryList(QDir::Files | QDir::Hidden), QStringList());

    MakeSource(SomeRows);
    const std::optional<QString> error = Convert();

    ASSERT_FALSE(error) << error->toStdString();
    EXPECT_EQ(QuerySqlite(TargetPath(), ApplicationColumns), QString::fromUtf8(SomeApplications));
    EXPECT_EQ(QuerySqlite(TargetPath(), CurrentColumns), QString::fromUtf8(SomeCurrents));
}

// The conversion in a program of its own with Template beside it, as it ships.
int ConvertWithTemplate(const QString& programFolder, const QByteArray& Template, const QString& current)
{
    // A template written afresh each time over the one of the last call.
    QFile::remove(programFolder + u"/system/DataBase/DBVelq.DB"_s);
    const QString program = ProbeIn(programFolder, Template);
    if (program.isEmpty() || !CopyProbeRuntime(programFolder)) {
        return -2;
    }
    QProcess probe;
    probe.start(program, {current});
    if (!probe.waitForFinished(120000)) {
        probe.kill();
        probe.waitForFinished();
        return -1;
    }
    return probe.exitCode();
}

TEST_F(TocCacheFixture, ADamagedTemplateIsNotKeptOnceItIsMended)
{
    MakeSource(SomeRows);
    const QString programFolder = m_sandbox.Root() + u"program"_s;
    const QByteArray good = velqtest::ReadFile(QStringLiteral(VELQ_TEMPLATE));
    ASSERT_FALSE(good.isEmpty());

    for (const QByteArray& damaged : {QByteArray(), NotADatabase}) {
        EXPECT_EQ(ConvertWithTemplate(programFolder, damaged, CurrentVersionPath), 1);
        EXPECT_FALSE(QFile::exists(TargetPath())) << "the damaged template's copy stays for ever";
        // The fault is the template's: the old cache stays for the mended program.
        EXPECT_TRUE(QFile::exists(SourcePath()));
    }

    EXPECT_EQ(ConvertWithTemplate(programFolder, good, CurrentVersionPath), 0);
    EXPECT_EQ(QuerySqlite(TargetPath(), ApplicationColumns), QString::fromUtf8(SomeApplications));
    EXPECT_FALSE(QFile::exists(SourcePath()));
}

TEST_F(TocCacheFixture, SourceHeldOpenByAnotherProcessRaisesAndLosesNothing)
{
    MakeSource(SomeRows);
    {
        velqtest::FirebirdHolder holder(SourcePath());
        ASSERT_TRUE(holder.Holding()) << holder.Output().toStdString();

        const std::optional<QString> error = Convert();

        ASSERT_TRUE(error);
        EXPECT_TRUE(error->contains(QDir::toNativeSeparators(SourcePath()))) << error->toStdString();
        // A file in use is nothing wrong with the file: the run is incomplete and the copy stays.
        EXPECT_EQ(ConvertRaising()->Result(), StepResult::Incomplete);
        EXPECT_TRUE(QFile::exists(SourcePath()));
        // The target made from the template for this call is removed again.
        EXPECT_FALSE(QFile::exists(TargetPath()));
    }
    // Once the other process has let go, the next start converts it in full.
    const std::optional<QString> error = Convert();

    ASSERT_FALSE(error) << error->toStdString();
    EXPECT_EQ(QuerySqlite(TargetPath(), ApplicationColumns), QString::fromUtf8(SomeApplications));
    EXPECT_EQ(QuerySqlite(TargetPath(), SequenceColumns), QString::fromUtf8(SomeSequences));
    EXPECT_FALSE(QFile::exists(SourcePath()));
}

// Makes a file refuse deletion while it lives, in a folder that takes new files (the target's
// journal): a file mounted on itself is a mount point, which cannot be unlinked.
class MountedOnItself
{
public:
    explicit MountedOnItself(const QString& file)
        : m_file(file)
        , m_mounted(QProcess::execute(u"mount"_s, {u"--bind"_s, file, file}) == 0)
    {
    }
    MountedOnItself(const MountedOnItself&) = delete;
    MountedOnItself& operator=(const MountedOnItself&) = delete;
    ~MountedOnItself()
    {
        if (m_mounted) {
            QProcess::execute(u"umount"_s, {m_file});
        }
    }

    bool Mounted() const { return m_mounted; }

private:
    QString m_file;
    bool m_mounted;
};

TEST_F(TocCacheFixture, SourceThatCannotBeDeletedStaysAndTheCallSucceeds)
{
    VELQ_SKIP_ON_WINDOWS("no mount points on single files");
    MakeSource(SomeRows);
    MountedOnItself mount(SourcePath());
    if (!mount.Mounted()) {
        GTEST_SKIP() << "cannot make a file refuse deletion here (mount --bind needs privileges)";
    }

    const std::optional<QString> error = Convert();

    EXPECT_FALSE(error) << error->toStdString();
    EXPECT_TRUE(QFile::exists(SourcePath()));
    EXPECT_EQ(QuerySqlite(TargetPath(), ApplicationColumns), QString::fromUtf8(SomeApplications));
}

// --- The target: never written through a link at its name, and waited for while held ----------

// A link planted at the target's name is replaced by a cache of the program's own; the file it
// led to is never written.
TEST_F(TocCacheFixture, LinkAtTheTargetIsReplacedNotWrittenThrough)
{
    VELQ_SKIP_ON_WINDOWS("QFile::link makes a shortcut there, which nothing follows");
    MakeSource(SomeRows);
    const QString elsewhere = m_sandbox.Root() + u"elsewhere.DB"_s;
    ASSERT_EQ(ExecuteSqlite(elsewhere, TemplateSchemaSql()), u""_s);
    const QByteArray before = velqtest::ReadFile(elsewhere);
    ASSERT_TRUE(QFile::link(elsewhere, TargetPath()));

    const std::optional<QString> error = Convert();

    ASSERT_FALSE(error) << error->toStdString();
    EXPECT_FALSE(QFileInfo(TargetPath()).isSymLink());
    EXPECT_EQ(QuerySqlite(TargetPath(), ApplicationColumns), QString::fromUtf8(SomeApplications));
    EXPECT_EQ(velqtest::ReadFile(elsewhere), before);
    EXPECT_FALSE(QFile::exists(elsewhere + u"-journal"_s));
}

// A target with a second name elsewhere (a hard link) is replaced by a cache of the program's own:
// the rows never land in the other file.
TEST_F(TocCacheFixture, HardLinkAtTheTargetIsReplacedNotWrittenThrough)
{
    MakeSource(SomeRows);
    const QString elsewhere = m_sandbox.Root() + u"elsewhere.DB"_s;
    ASSERT_EQ(ExecuteSqlite(elsewhere, TemplateSchemaSql()), u""_s);
    const QByteArray before = velqtest::ReadFile(elsewhere);
    ASSERT_TRUE(velqtest::MakeHardLink(elsewhere, TargetPath()));

    const std::optional<QString> error = Convert();

    ASSERT_FALSE(error) << error->toStdString();
    EXPECT_EQ(QuerySqlite(TargetPath(), ApplicationColumns), QString::fromUtf8(SomeApplications));
    EXPECT_EQ(velqtest::ReadFile(elsewhere), before);
    EXPECT_FALSE(QFile::exists(elsewhere + u"-journal"_s));
}

// Users move folders and leave a link behind: a link along the way is theirs and is followed.
TEST_F(TocCacheFixture, AFolderLinkOnTheWayIsFollowed)
{
    VELQ_SKIP_ON_WINDOWS("QFile::link makes a shortcut there, which nothing follows");
    const QString version = QDir(CurrentVersionPath).absolutePath();
    const QString moved = m_sandbox.Root() + u"moved"_s;
    ASSERT_TRUE(QDir().rename(version, moved));
    ASSERT_TRUE(QFile::link(moved, version));
    MakeSource(SomeRows);

    const std::optional<QString> error = Convert();

    ASSERT_FALSE(error) << error->toStdString();
    EXPECT_EQ(QuerySqlite(moved + u"/TocCache/DBVelq.DB"_s, ApplicationColumns), QString::fromUtf8(SomeApplications));
    EXPECT_FALSE(QFile::exists(SourcePath()));
}

// The viewer open on the cache holds a read transaction on it: the conversion waits for it to let
// go instead of failing at its commit. The reader lets go once the conversion is seen waiting (a
// new reader is refused while the writer asks for the file), never after a pause.
TEST_F(TocCacheFixture, AReaderHoldingTheTargetIsWaitedFor)
{
    MakeSource(SomeRows);
    MakeTarget(NoRows);
    const SqlitePtr reader = OpenSqlite(TargetPath());
    ASSERT_EQ(sqlite3_exec(reader.get(), "BEGIN; SELECT count(*) FROM APPLICATION;", nullptr, nullptr, nullptr),
              SQLITE_OK);

    std::atomic<bool> ended = false;
    std::optional<MigrationError> error;
    std::thread conversion([&] {
        error = ConvertRaising();
        ended = true;
    });
    bool writerWaiting = false;
    while (!ended && !writerWaiting) {
        writerWaiting = velqtest::SqliteWriterWaiting(TargetPath());
        std::this_thread::yield();
    }
    sqlite3_exec(reader.get(), "COMMIT", nullptr, nullptr, nullptr);
    conversion.join();

    EXPECT_TRUE(writerWaiting) << "the conversion ended while the reader held the file";
    ASSERT_FALSE(error) << error->Message();
    EXPECT_EQ(QuerySqlite(TargetPath(), ApplicationColumns), QString::fromUtf8(SomeApplications));
    EXPECT_FALSE(QFile::exists(SourcePath()));
}

// --- The account the source is opened with --------------------------------------------------

// APPLICATION is a view that shows the user the engine attached with.
const QString SourceShowingUser = uR"(
CREATE VIEW APPLICATION (APPLICATION_PATH, LAST_MODIFIED) AS
    SELECT CURRENT_USER, CAST(NULL AS TIMESTAMP) FROM RDB$DATABASE;
CREATE TABLE "SEQUENCE" (ID INTEGER, PID INTEGER, SEQUENCE_NUMBER INTEGER, INDEX_LAST_MODIFIED TIMESTAMP,
                         REGION_LAST_MODIFIED TIMESTAMP, LAST_MODIFIED TIMESTAMP, INDEX_FILE_PATH VARCHAR(100),
                         REGION_FILE_PATH VARCHAR(100));
CREATE TABLE SEQUENCE_CURRENT (PID INTEGER, SEQUENCE_NUMBER INTEGER, INDEX_LAST_MODIFIED TIMESTAMP,
                               REGION_LAST_MODIFIED TIMESTAMP, LAST_MODIFIED TIMESTAMP,
                               INDEX_FILE_PATH VARCHAR(100), REGION_FILE_PATH VARCHAR(100));
GRANT SELECT ON APPLICATION TO PUBLIC;
GRANT SELECT ON "SEQUENCE" TO PUBLIC;
GRANT SELECT ON SEQUENCE_CURRENT TO PUBLIC;
)"_s;

struct AccountCase
{
    const char* name;
    std::optional<QString> userVariable;
    std::optional<QString> passwordVariable;
    const char* attachedAs;
};

void PrintTo(const AccountCase& c, std::ostream* os)
{
    *os << c.name;
}

const AccountCase AccountCases[] = {
    // name               ISC_USER           ISC_PASSWORD          attached as
    {"DefaultAccount", std::nullopt, std::nullopt, "'SYSDBA', NULL"},
    {"AccountFromSystem", u"archivist"_s, u"s3cret pass"_s, "'ARCHIVIST', NULL"},
};

class TocCacheAccount : public TocCacheFixture, public ::testing::WithParamInterface<AccountCase>
{
};

TEST_P(TocCacheAccount, OpensTheSourceWithTheConfiguredAccount)
{
    const AccountCase& c = GetParam();
    MakeSourceFrom(SourceShowingUser);
    const velqtest::ScopedEnv user("ISC_USER", c.userVariable);
    const velqtest::ScopedEnv password("ISC_PASSWORD", c.passwordVariable);

    const std::optional<QString> error = Convert();

    ASSERT_FALSE(error) << error->toStdString();
    EXPECT_EQ(QuerySqlite(TargetPath(), ApplicationColumns), QString::fromUtf8(c.attachedAs));
}

INSTANTIATE_TEST_SUITE_P(Cases, TocCacheAccount, ::testing::ValuesIn(AccountCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Values -------------------------------------------------------------------------------------

// Every kind of value the old cache can hold, nulls first in every table. The date-times lie in
// and around Berlin's daylight-saving changes; the NONE texts hold UTF-8 and Windows-1252 bytes.
const QString EveryKindOfValue = uR"(
CREATE TABLE APPLICATION (APPLICATION_PATH VARCHAR(200), LAST_MODIFIED TIMESTAMP);
CREATE TABLE "SEQUENCE" (
    ID INTEGER,
    PID BIGINT,
    SEQUENCE_NUMBER NUMERIC(18, 4),
    INDEX_LAST_MODIFIED DATE,
    REGION_LAST_MODIFIED TIME,
    LAST_MODIFIED DOUBLE PRECISION,
    INDEX_FILE_PATH VARCHAR(100) CHARACTER SET NONE,
    REGION_FILE_PATH BLOB SUB_TYPE TEXT
);
CREATE TABLE SEQUENCE_CURRENT (
    PID SMALLINT,
    SEQUENCE_NUMBER INTEGER,
    INDEX_LAST_MODIFIED BLOB SUB_TYPE TEXT CHARACTER SET NONE,
    REGION_LAST_MODIFIED FLOAT,
    LAST_MODIFIED BOOLEAN,
    INDEX_FILE_PATH CHAR(12) CHARACTER SET WIN1252,
    REGION_FILE_PATH VARCHAR(8) CHARACTER SET OCTETS
);
COMMIT;

INSERT INTO APPLICATION VALUES (NULL, NULL);
INSERT INTO APPLICATION VALUES ('C:\Users\Jörg\Übersicht — 東京.velqx', '2024-03-31 02:30:00.1234');
INSERT INTO APPLICATION VALUES ('', '2024-10-27 02:30:59.9999');
INSERT INTO APPLICATION VALUES ('/x', '0001-01-01 00:00:00.0000');

INSERT INTO "SEQUENCE" VALUES (1, NULL, NULL, NULL, NULL, NULL, NULL, NULL);
INSERT INTO "SEQUENCE" VALUES (2, 9223372036854775807, 123456789012345.6789, '2024-03-31', '02:30:00.1234', 0.1,
                               'Größe', 'Grüße aus Zürich');
INSERT INTO "SEQUENCE" VALUES (3, -9223372036854775807 - 1, -0.0050, '9999-12-31', '23:59:59.9999', -1.5e300,
                               x'436166E920809F', '');

INSERT INTO SEQUENCE_CURRENT VALUES (NULL, NULL, NULL, NULL, NULL, NULL, NULL);
INSERT INTO SEQUENCE_CURRENT VALUES (-32768, 2147483647, x'436166E9', 1.5, TRUE, 'Straße', x'00FF10');
INSERT INTO SEQUENCE_CURRENT VALUES (0, -1, 'Größe', -0.25, FALSE, '', x'');
COMMIT;

-- A text blob longer than any single piece the engine hands out.
SET TERM ^ ;
EXECUTE BLOCK AS
    DECLARE long_text BLOB SUB_TYPE TEXT = '';
    DECLARE i INTEGER = 0;
BEGIN
    WHILE (i < 10) DO BEGIN
        long_text = long_text || RPAD('', 6000, 'Ärger-東京 ');
        i = i + 1;
    END
    UPDATE "SEQUENCE" SET REGION_FILE_PATH = :long_text WHERE ID = 3;
END^
SET TERM ; ^
)"_s;

// Columns without a declared type keep each value in the kind it was bound with.
const QString UntypedTarget = uR"(
CREATE TABLE APPLICATION (APPLICATION_PATH, LAST_MODIFIED);
CREATE TABLE "SEQUENCE" (ID INTEGER PRIMARY KEY, PID, SEQUENCE_NUMBER, INDEX_LAST_MODIFIED, REGION_LAST_MODIFIED,
                         LAST_MODIFIED, INDEX_FILE_PATH, REGION_FILE_PATH);
CREATE TABLE SEQUENCE_CURRENT (PID, SEQUENCE_NUMBER, INDEX_LAST_MODIFIED, REGION_LAST_MODIFIED, LAST_MODIFIED,
                               INDEX_FILE_PATH, REGION_FILE_PATH);
)"_s;

TEST_F(TocCacheFixture, ValuesPassUnchangedInAZoneWithDaylightSaving)
{
    // A user folder with non-ASCII letters, as many real ones have.
    CurrentVersionPath = m_sandbox.Root() + u"Jörg Größe"_s + PathDelim;
    ASSERT_TRUE(velqtest::MakePath(CacheFolder()));
    MakeSourceFrom(EveryKindOfValue);
    ASSERT_EQ(ExecuteSqlite(TargetPath(), UntypedTarget), u""_s);

    // In a process of its own, so that the zone is the one it starts with.
    QProcess probe;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"TZ"_s, u"Europe/Berlin"_s);
    probe.setProcessEnvironment(environment);
    probe.start(QStringLiteral(VELQ_CONVERT_PROBE), {CurrentVersionPath});
    ASSERT_TRUE(probe.waitForFinished(60000));
    ASSERT_EQ(probe.exitCode(), 0) << probe.readAllStandardError().toStdString();

    EXPECT_EQ(QuerySqlite(TargetPath(), u"SELECT quote(APPLICATION_PATH), quote(LAST_MODIFIED) FROM APPLICATION"_s),
              u"NULL, NULL; "
              u"'C:\\Users\\Jörg\\Übersicht — 東京.velqx', '2024-03-31 02:30:00.123'; "
              u"'', '2024-10-27 02:30:59.999'; "
              u"'/x', '0001-01-01 00:00:00.000'"_s);
    EXPECT_EQ(QuerySqlite(TargetPath(),
                          u"SELECT quote(ID), quote(PID), quote(SEQUENCE_NUMBER), quote(INDEX_LAST_MODIFIED), "
                          u"quote(REGION_LAST_MODIFIED), quote(LAST_MODIFIED), quote(INDEX_FILE_PATH), "
                          u"typeof(REGION_FILE_PATH) FROM \"SEQUENCE\""_s),
              u"1, NULL, NULL, NULL, NULL, NULL, NULL, null; "
              u"2, 9223372036854775807, '123456789012345.6789', '2024-03-31', '02:30:00.123', 0.1, 'Größe', text; "
              u"3, -9223372036854775808, '-0.0050', '9999-12-31', '23:59:59.999', -1.5e+300, 'Café €Ÿ', text"_s);
    EXPECT_EQ(QuerySqlite(TargetPath(),
                          u"SELECT quote(PID), quote(SEQUENCE_NUMBER), quote(INDEX_LAST_MODIFIED), "
                          u"quote(REGION_LAST_MODIFIED), quote(LAST_MODIFIED), quote(INDEX_FILE_PATH), "
                          u"quote(REGION_FILE_PATH) FROM SEQUENCE_CURRENT"_s),
              u"NULL, NULL, NULL, NULL, NULL, NULL, NULL; "
              u"-32768, 2147483647, 'Café', 1.5, 1, 'Straße', X'00FF10'; "
              u"0, -1, 'Größe', -0.25, 0, '', X''"_s);

    EXPECT_EQ(QuerySqlite(TargetPath(), u"SELECT REGION_FILE_PATH FROM \"SEQUENCE\" WHERE ID = 2"_s),
              u"Grüße aus Zürich"_s);
    const QString piece = QString(u"Ärger-東京 "_s).repeated(667).left(6000);
    EXPECT_EQ(QuerySqlite(TargetPath(), u"SELECT REGION_FILE_PATH FROM \"SEQUENCE\" WHERE ID = 3"_s),
              piece.repeated(10));
}

// --- Dates and times, decoded without the engine --------------------------------------------

struct DateTimeCase
{
    const char* date;
    const char* time;
    const char* dateText;
    const char* timeText;
};

// Leap days and the century years around them, the engine's day zero and the day before it, the
// first and last days it stores, and fractions of a second cut to three decimals.
const DateTimeCase DateTimeCases[] = {
    // date          time              date text     time text
    {"0001-01-01", "00:00:00.0000", "0001-01-01", "00:00:00.000"},
    {"0004-02-29", "00:00:00.0001", "0004-02-29", "00:00:00.000"},
    {"0100-03-01", "00:00:00.0010", "0100-03-01", "00:00:00.001"},
    {"1600-02-29", "09:05:03.5000", "1600-02-29", "09:05:03.500"},
    {"1700-02-28", "12:00:00.9999", "1700-02-28", "12:00:00.999"},
    {"1700-03-01", "13:14:15.1234", "1700-03-01", "13:14:15.123"},
    {"1858-11-16", "23:59:59.9999", "1858-11-16", "23:59:59.999"},
    {"1858-11-17", "00:00:01.0000", "1858-11-17", "00:00:01.000"},
    {"1900-02-28", "01:02:03.0450", "1900-02-28", "01:02:03.045"},
    {"1900-03-01", "10:59:59.0009", "1900-03-01", "10:59:59.000"},
    {"1969-12-31", "23:00:00.0000", "1969-12-31", "23:00:00.000"},
    {"2000-02-29", "06:30:00.2500", "2000-02-29", "06:30:00.250"},
    {"2024-02-29", "18:45:30.0999", "2024-02-29", "18:45:30.099"},
    {"2100-03-01", "20:00:00.0000", "2100-03-01", "20:00:00.000"},
    {"9999-12-31", "23:59:59.9999", "9999-12-31", "23:59:59.999"},
};

TEST_F(TocCacheFixture, DatesAndTimesKeepTheirDigits)
{
    QString sql = uR"(
CREATE TABLE APPLICATION (APPLICATION_PATH VARCHAR(10), LAST_MODIFIED TIMESTAMP);
CREATE TABLE "SEQUENCE" (ID INTEGER, PID INTEGER, SEQUENCE_NUMBER INTEGER, INDEX_LAST_MODIFIED DATE,
                         REGION_LAST_MODIFIED TIME, LAST_MODIFIED TIMESTAMP, INDEX_FILE_PATH VARCHAR(10),
                         REGION_FILE_PATH VARCHAR(10));
CREATE TABLE SEQUENCE_CURRENT (PID INTEGER, SEQUENCE_NUMBER INTEGER, INDEX_LAST_MODIFIED DATE,
                               REGION_LAST_MODIFIED TIME, LAST_MODIFIED TIMESTAMP, INDEX_FILE_PATH VARCHAR(10),
                               REGION_FILE_PATH VARCHAR(10));
COMMIT;
)"_s;
    QStringList expected;
    for (const DateTimeCase& c : DateTimeCases) {
        sql += u"INSERT INTO \"SEQUENCE\" (INDEX_LAST_MODIFIED, REGION_LAST_MODIFIED, LAST_MODIFIED) "
               u"VALUES ('%1', '%2', '%1 %2');\n"_s.arg(QLatin1StringView(c.date), QLatin1StringView(c.time));
        expected << u"'%1', '%2', '%1 %2'"_s.arg(QLatin1StringView(c.dateText), QLatin1StringView(c.timeText));
    }
    MakeSourceFrom(sql);
    ASSERT_EQ(ExecuteSqlite(TargetPath(), UntypedTarget), u""_s);

    const std::optional<QString> error = Convert();

    ASSERT_FALSE(error) << error->toStdString();
    EXPECT_EQ(QuerySqlite(TargetPath(),
                          u"SELECT quote(INDEX_LAST_MODIFIED), quote(REGION_LAST_MODIFIED), "
                          u"quote(LAST_MODIFIED) FROM \"SEQUENCE\" ORDER BY rowid"_s),
              expected.join(u"; "_s));
}

TEST(FirebirdDates, EveryDayFromYearOneToYear9999DecodesAsTheCalendarHasIt)
{
    // The engine counts days from 1858-11-17, which is Julian day 2,400,001.
    constexpr qint64 DayZero = 2400001;
    const qint64 first = QDate(1, 1, 1).toJulianDay() - DayZero;
    const qint64 last = QDate(9999, 12, 31).toJulianDay() - DayZero;
    int mismatches = 0;
    for (qint64 day = first; day <= last && mismatches < 5; ++day) {
        unsigned year = 0, month = 0, dayOfMonth = 0;
        DecodeFirebirdDate(static_cast<int>(day), year, month, dayOfMonth);
        const QDate expected = QDate::fromJulianDay(day + DayZero);
        if (QDate(static_cast<int>(year), static_cast<int>(month), static_cast<int>(dayOfMonth)) != expected) {
            ADD_FAILURE() << "day " << day << " gave " << year << '-' << month << '-' << dayOfMonth << ", not "
                          << expected.toString(Qt::ISODate).toStdString();
            ++mismatches;
        }
    }
}

// --- Two threads: every row arrives, in order, across the hand-overs between them -------------

TEST_F(TocCacheFixture, RowsKeepTheirOrderAcrossManyHandOvers)
{
    // A table of exactly one hand-over's rows, one of many more, and an empty one.
    MakeSource(velqtest::GeneratedTocCacheRows(1024, 5000, 0));
    const std::optional<QString> error = Convert();

    ASSERT_FALSE(error) << error->toStdString();
    EXPECT_EQ(QuerySqlite(TargetPath(), u"SELECT count(*) FROM APPLICATION"_s), u"1024"_s);
    EXPECT_EQ(QuerySqlite(TargetPath(), u"SELECT count(*) FROM \"SEQUENCE\""_s), u"5000"_s);
    EXPECT_EQ(QuerySqlite(TargetPath(), u"SELECT count(*) FROM SEQUENCE_CURRENT"_s), u"0"_s);
    // The generated paths end in their row's number.
    EXPECT_EQ(QuerySqlite(TargetPath(),
                          u"SELECT count(*) FROM APPLICATION "
                          u"WHERE APPLICATION_PATH NOT LIKE '%app' || (rowid - 1) || '.velqx'"_s),
              u"0"_s);
    EXPECT_EQ(QuerySqlite(TargetPath(),
                          u"SELECT count(*) FROM \"SEQUENCE\" "
                          u"WHERE INDEX_FILE_PATH NOT LIKE '%seq' || (ID - 1) || '.idx'"_s),
              u"0"_s);
}

} // namespace
