// Faults from outside: a full disk, a killed process, damaged or crafted input files, and paths
// that a shell would read as commands. Each must end cleanly without losing or inventing data.

#include "CheckFunc.h"
#include "MigrationLogic.h"
#include "platform/Diagnostics.h"
#include "support/FileGate.h"
#include "support/FirebirdFixture.h"
#include "support/TestPlatform.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QThread>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <sqlite3.h>

using namespace Qt::StringLiterals;
using velqtest::CacheRows;
using velqtest::CountCacheRows;
using velqtest::CurrentTag;
using velqtest::SampleUser;
using velqtest::Sandbox;

namespace {

// Every entry below root with its size, folders marked with a trailing separator.
QStringList Snapshot(const QString& root, const QString& skip = {})
{
    QStringList entries;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        if (!skip.isEmpty() && info.filePath().startsWith(skip)) {
            continue;
        }
        entries << QDir(root).relativeFilePath(info.filePath())
                + (info.isDir() ? u"/"_s : u" "_s + QString::number(info.size()));
    }
    entries.sort();
    return entries;
}

int CountLogLines(const QString& logFile)
{
    return static_cast<int>(velqtest::ReadFile(logFile).count("\r\n"));
}

// --- A full disk while config.xml is written --------------------------------------------------

QByteArray LargeConfig(int entries)
{
    QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><config><general><TocLangSetting>";
    for (int i = 0; i < entries; ++i) {
        xml += "<NodeTitleLangFile region=\"R" + QByteArray::number(i)
            + "\" LangIndex=\"0\" LangCode=\"en\" Reminder=\"1\">system\\NodeTitle\\R" + QByteArray::number(i)
            + "\\en.xml</NodeTitleLangFile>";
    }
    return xml + "</TocLangSetting></general></config>";
}

struct FullDiskCase
{
    const char* name;
    std::uint64_t limit;
    bool oldDestination;
    friend void PrintTo(const FullDiskCase& c, std::ostream* os) { *os << c.name; }
};

class FullDisk : public testing::TestWithParam<FullDiskCase>
{
};

TEST_P(FullDisk, NeverLeavesHalfAFile)
{
    const auto& c = GetParam();
    Sandbox sandbox;
    const QString source = sandbox.Root() + u"source.xml"_s;
    const QString dest = sandbox.Root() + u"dest/config.xml"_s;
    const QByteArray old = "<config>the settings of an earlier run</config>";
    ASSERT_TRUE(velqtest::WriteFile(source, LargeConfig(2000)));
    ASSERT_TRUE(velqtest::MakePath(sandbox.Root() + u"dest"_s));
    if (c.oldDestination) {
        ASSERT_TRUE(velqtest::WriteFile(dest, old));
    }

    {
        velqtest::FileSizeLimit limit(c.limit);
        if (!limit.Active()) {
            GTEST_SKIP() << limit.Error().toStdString();
        }
        UpgradeConfigFile(source, dest);
    }

    if (c.oldDestination) {
        EXPECT_EQ(velqtest::ReadFile(dest), old);
    } else {
        EXPECT_FALSE(QFileInfo::exists(dest));
    }
    EXPECT_EQ(QDir(sandbox.Root() + u"dest"_s).entryList(QDir::Files | QDir::Hidden),
              c.oldDestination ? QStringList{u"config.xml"_s} : QStringList{})
        << "a temporary file was left behind";
    EXPECT_EQ(CountLogLines(sandbox.Profile() + u"Documents/MigrationLog.txt"_s), 1);
}

INSTANTIATE_TEST_SUITE_P(Table, FullDisk,
                         testing::Values(FullDiskCase{"RoomForAFewBytes", 4096, false},
                                         FullDiskCase{"RoomForHalf", 100 * 1024, false},
                                         FullDiskCase{"RoomForHalfOverAnOldFile", 100 * 1024, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// AddressSanitizer's shadow memory and quarantine cost a few times the memory of a plain build.
#if defined(__SANITIZE_ADDRESS__)
constexpr qint64 SanitizerOverhead = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr qint64 SanitizerOverhead = 4;
#else
constexpr qint64 SanitizerOverhead = 1;
#endif
#else
constexpr qint64 SanitizerOverhead = 1;
#endif

// --- Crafted config.xml -----------------------------------------------------------------------

struct CraftedConfigCase
{
    const char* name;
    QByteArray (*make)();
    bool written;
    friend void PrintTo(const CraftedConfigCase& c, std::ostream* os) { *os << c.name; }
};

QByteArray ExternalEntity()
{
    return "<?xml version=\"1.0\"?>\n"
           "<!DOCTYPE config [ <!ENTITY secret SYSTEM \"file://" VELQ_SOURCE_DIR "/tests/fixtures/secret.txt\"> ]>\n"
           "<config><general><TocLangSetting>"
           "<NodeTitleLangFile region=\"WA\">&secret;</NodeTitleLangFile>"
           "</TocLangSetting></general></config>";
}

QByteArray BillionLaughs()
{
    QByteArray dtd = "<!ENTITY l0 \"ha\">";
    for (int i = 1; i <= 12; ++i) {
        dtd += "<!ENTITY l" + QByteArray::number(i) + " \""
            + QByteArray("&l" + QByteArray::number(i - 1) + ";").repeated(10) + "\">";
    }
    return "<?xml version=\"1.0\"?><!DOCTYPE config [" + dtd
        + "]><config><general><TocLangSetting><NodeTitleLangFile region=\"UA\">&l12;</NodeTitleLangFile>"
          "</TocLangSetting></general></config>";
}

QByteArray DeepNesting()
{
    return "<config><general><TocLangSetting/>" + QByteArray("<a>").repeated(100000)
        + QByteArray("</a>").repeated(100000) + "</general></config>";
}

QByteArray InvalidUtf8()
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><config><general><TocLangSetting>"
           "<NodeTitleLangFile region=\"\xC3\x28\xFF\">x</NodeTitleLangFile></TocLangSetting></general></config>";
}

QByteArray UnknownEncoding()
{
    return "<?xml version=\"1.0\" "
           "encoding=\"X-NO-SUCH-CHARSET-42\"?><config><general><TocLangSetting/></general></config>";
}

QByteArray ThirtyMegabytes()
{
    return LargeConfig(220000);
}

QByteArray FiftyMegabytes()
{
    return LargeConfig(380000);
}

QByteArray OneHugeText()
{
    return "<config><general><TocLangSetting><NodeTitleLangFile region=\"SG\">" + QByteArray(50 * 1024 * 1024, 'x')
        + "</NodeTitleLangFile></TocLangSetting></general></config>";
}

class CraftedConfig : public testing::TestWithParam<CraftedConfigCase>
{
};

TEST_P(CraftedConfig, EndsCleanlyInBoundedMemory)
{
    const auto& c = GetParam();
    Sandbox sandbox;
    const QString source = sandbox.Root() + u"config-in.xml"_s;
    const QString dest = sandbox.Root() + u"config.xml"_s;
    const QByteArray input = c.make();
    ASSERT_TRUE(velqtest::WriteFile(source, input));

    testing::internal::CaptureStderr();
    UpgradeConfigFile(source, dest);
    const std::string stderrText = testing::internal::GetCapturedStderr();

    const QByteArray log = velqtest::ReadFile(sandbox.Profile() + u"Documents/MigrationLog.txt"_s);
    const QByteArray output = velqtest::ReadFile(dest);
    EXPECT_EQ(QFileInfo::exists(dest), c.written) << log.toStdString();
    EXPECT_EQ(CountLogLines(sandbox.Profile() + u"Documents/MigrationLog.txt"_s), c.written ? 0 : 1);
    for (const QByteArray& place : {output, log, QByteArray::fromStdString(stderrText)}) {
        EXPECT_FALSE(place.contains("SECRET-CONTENT-OF-A-LOCAL-FILE")) << "a local file's content leaked";
    }

    // Each test runs in a process of its own, so the peak is this input's. A DOM costs a few
    // times the file; what must not happen is growth with what the file expands to.
    const auto peakBytes = static_cast<qint64>(platform::PeakResidentMemory());
    EXPECT_LT(peakBytes, SanitizerOverhead * (400 * 1024 * 1024 + 12 * input.size()))
        << "peak memory " << peakBytes / (1024 * 1024) << " MB";
    RecordProperty("PeakMegabytes", static_cast<int>(peakBytes / (1024 * 1024)));
}

INSTANTIATE_TEST_SUITE_P(Table, CraftedConfig,
                         testing::Values(CraftedConfigCase{"ExternalEntityToALocalFile", ExternalEntity, true},
                                         CraftedConfigCase{"BillionLaughs", BillionLaughs, false},
                                         CraftedConfigCase{"HundredThousandNestedElements", DeepNesting, false},
                                         CraftedConfigCase{"InvalidUtf8", InvalidUtf8, false},
                                         CraftedConfigCase{"UnknownEncoding", UnknownEncoding, false},
                                         CraftedConfigCase{"ThirtyMegabytesOfEntries", ThirtyMegabytes, true},
                                         // Beyond the size limit: refused before it is parsed.
                                         CraftedConfigCase{"FiftyMegabytesOfEntries", FiftyMegabytes, false},
                                         CraftedConfigCase{"FiftyMegabytesOfOneText", OneHugeText, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Inputs that cannot be taken --------------------------------------------------------------

QString FailureRecordOf(const SampleUser& user)
{
    return user.Current() + u".velq-failures"_s;
}

QByteArray RandomBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    std::uint32_t state = 0x9E3779B9u; // the same bytes on every run
    for (char& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

// An SQLite database without the cache's tables.
QByteArray EmptySqliteDatabase()
{
    QTemporaryDir folder;
    const QString path = folder.filePath(u"other.db"_s);
    sqlite3* db = nullptr;
    if (sqlite3_open(QFile::encodeName(path).constData(), &db) == SQLITE_OK) {
        sqlite3_exec(db, "CREATE TABLE OTHER (X INTEGER)", nullptr, nullptr, nullptr);
    }
    sqlite3_close(db);
    return velqtest::ReadFile(path);
}

// A damaged old cache or template blocks nothing else: one start migrates the settings, the list
// and the bookmarks, and logs one line that names the cache, the engine's own message folded into
// it. A damaged old cache's useless copy is taken out of the new folder; with a damaged template
// the copy is sound and stays. The previous version's own file stays as it was.
struct DamagedSourceCase
{
    const char* name;
    QByteArray (*damage)(const QByteArray& real); // the old cache's new content; null: unchanged
    const char* sql = nullptr; // run against the old cache when set
    QByteArray (*templateBytes)() = nullptr; // the program's template; null: the real one
    friend void PrintTo(const DamagedSourceCase& c, std::ostream* os) { *os << c.name; }
};

class DamagedSource : public testing::TestWithParam<DamagedSourceCase>
{
};

TEST_P(DamagedSource, EverythingElseMigratesAndOneLineNamesTheCache)
{
    VELQ_SKIP_WITHOUT_FIREBIRD();
    const DamagedSourceCase& c = GetParam();
    SampleUser user;
    ASSERT_TRUE(user.Error().isEmpty()) << user.Error().toStdString();
    const QString previousCache = user.Previous() + u"TocCache/DBVELQ.FDB"_s;
    if (c.damage != nullptr) {
        ASSERT_TRUE(velqtest::WriteFile(previousCache, c.damage(velqtest::ReadFile(previousCache))));
    }
    if (c.sql != nullptr) {
        ASSERT_EQ(velqtest::RunIsql(u"CONNECT '%1' USER 'sysdba' PASSWORD 'x'; %2 COMMIT;"_s.arg(
                      previousCache, QString::fromUtf8(c.sql))),
                  QString());
    }
    const QByteArray before = velqtest::ReadFile(previousCache);
    QString program = QStringLiteral(VELQ_PROGRAM);
    if (c.templateBytes != nullptr) {
        program = velqtest::InstallProgramCopy(user.Box().Root() + u"program"_s, c.templateBytes());
        ASSERT_FALSE(program.isEmpty());
    }

    EXPECT_EQ(velqtest::RunProgramAt(program, {u"/silent"_s}).exitCode, 0);
    velqtest::WaitForCopyWorkers(user.Box().Root());

    EXPECT_EQ(velqtest::ReadFile(previousCache), before) << "the previous version's cache was changed";
    EXPECT_EQ(QFileInfo::exists(user.Current() + u"TocCache/DBVELQ.FDB"_s), c.templateBytes != nullptr)
        << "only the copy of a damaged old cache goes";
    const CacheRows rows = CountCacheRows(user.Current() + u"TocCache/DBVelq.DB"_s);
    EXPECT_TRUE(rows == CacheRows{} || rows == (CacheRows{0, 0, 0})) << testing::PrintToString(rows);
    EXPECT_TRUE(QFileInfo(user.Current() + u"config.xml"_s).isFile());
    EXPECT_EQ(velqtest::ReadFile(user.Current() + u"applist/recent.lst"_s),
              velqtest::ReadFile(user.Previous() + u"applist/recent.lst"_s));
    EXPECT_EQ(velqtest::ReadFile(user.Current() + u"bookmarks/manual.bmk"_s), "chapter 4, page 12\n");
    const QString logFile = user.Box().Profile() + u"Documents/MigrationLog.txt"_s;
    const QString log = QString::fromUtf8(velqtest::ReadFile(logFile));
    EXPECT_EQ(CountLogLines(logFile), 1) << log.toStdString();
    EXPECT_EQ(log.count(u'\n'), 1) << "the engine's line breaks were kept: " << log.toStdString();
    EXPECT_TRUE(log.contains(u"TocCache"_s) && log.contains(u"DBVELQ.FDB"_s)) << log.toStdString();
    EXPECT_FALSE(QFileInfo::exists(FailureRecordOf(user))) << "nothing is held back";
}

QByteArray TextTemplate()
{
    return "not a database\n";
}

INSTANTIATE_TEST_SUITE_P(
    Table, DamagedSource,
    testing::Values(
        DamagedSourceCase{"Empty", [](const QByteArray&) { return QByteArray(); }},
        DamagedSourceCase{"Text", [](const QByteArray&) { return QByteArray("not a database\n"); }},
        DamagedSourceCase{"RandomBytes", [](const QByteArray& real) { return RandomBytes(real.size()); }},
        DamagedSourceCase{"FirstPageOnly", [](const QByteArray& real) { return real.left(4096); }},
        DamagedSourceCase{"CutInHalf", [](const QByteArray& real) { return real.left(real.size() / 2); }},
        DamagedSourceCase{"PagesOverwritten",
                          [](const QByteArray& real) {
                              QByteArray broken = real;
                              for (qsizetype at = 8192; at + 64 < broken.size(); at += 8192) {
                                  broken.replace(at, 64, QByteArray(64, '\xA5'));
                              }
                              return broken;
                          }},
        DamagedSourceCase{"SqliteFileUnderTheOldName",
                          [](const QByteArray&) { return velqtest::ReadFile(QStringLiteral(VELQ_TEMPLATE_DATABASE)); }},
        DamagedSourceCase{"TableMissing", nullptr, "DROP TABLE SEQUENCE_CURRENT;"},
        DamagedSourceCase{"ColumnMissing", nullptr, "ALTER TABLE APPLICATION DROP LAST_MODIFIED;"}),
    [](const auto& info) { return std::string(info.param.name); });

// A template beside the program that is missing or damaged is the package's fault, not the old
// cache's: the cache is kept and the settings wait, and once the program is mended the next start
// converts the cache kept.
struct DamagedTemplateCase
{
    const char* name;
    QByteArray (*templateBytes)();
    friend void PrintTo(const DamagedTemplateCase& c, std::ostream* os) { *os << c.name; }
};

class DamagedTemplate : public testing::TestWithParam<DamagedTemplateCase>
{
};

TEST_P(DamagedTemplate, HoldsTheSettingsBackUntilTheProgramIsMended)
{
    VELQ_SKIP_WITHOUT_FIREBIRD();
    const DamagedTemplateCase& c = GetParam();
    SampleUser user;
    ASSERT_TRUE(user.Error().isEmpty()) << user.Error().toStdString();
    const QString damaged = velqtest::InstallProgramCopy(user.Box().Root() + u"program"_s, c.templateBytes());
    ASSERT_FALSE(damaged.isEmpty());

    EXPECT_EQ(velqtest::RunProgramAt(damaged, {u"/silent"_s}).exitCode, 0);
    velqtest::WaitForCopyWorkers(user.Box().Root());

    const QString logFile = user.Box().Profile() + u"Documents/MigrationLog.txt"_s;
    const QString log = QString::fromUtf8(velqtest::ReadFile(logFile));
    EXPECT_EQ(CountLogLines(logFile), 1) << log.toStdString();
    EXPECT_TRUE(log.contains(u"template"_s) && log.contains(u"the next start completes"_s)) << log.toStdString();
    EXPECT_TRUE(QFileInfo::exists(user.Current() + u"TocCache/DBVELQ.FDB"_s)) << "the sound cache was lost";
    EXPECT_FALSE(QFileInfo::exists(user.Current() + u"config.xml"_s));

    // The program as it ships.
    EXPECT_EQ(user.Run({u"/silent"_s}).exitCode, 0);
    EXPECT_TRUE(QFileInfo(user.Current() + u"config.xml"_s).isFile());
    EXPECT_FALSE(QFileInfo::exists(user.Current() + u"TocCache/DBVELQ.FDB"_s));
    EXPECT_EQ(CountCacheRows(user.Current() + u"TocCache/DBVelq.DB"_s).sequence, 300);
    EXPECT_FALSE(QFileInfo::exists(FailureRecordOf(user)));
}

INSTANTIATE_TEST_SUITE_P(Table, DamagedTemplate,
                         testing::Values(DamagedTemplateCase{"Missing", [] { return QByteArray(); }},
                                         DamagedTemplateCase{"Text", TextTemplate},
                                         DamagedTemplateCase{"WithoutTheTables", EmptySqliteDatabase}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Exactly once, whatever happened before -----------------------------------------------------

// What the current version's folder holds after the sample user's whole migration: nothing more
// (no temporary, no journal, no old cache) and nothing less.
const QStringList WholeMigration = {u"TocCache/"_s,
                                    u"TocCache/DBVelq.DB"_s,
                                    u"applist/"_s,
                                    u"applist/empty/"_s,
                                    u"applist/pinned/"_s,
                                    u"applist/pinned/pinned.lst"_s,
                                    u"applist/recent.lst"_s,
                                    u"bookmarks/"_s,
                                    u"bookmarks/katalog.bmk"_s,
                                    u"bookmarks/manual.bmk"_s,
                                    u"config.xml"_s};
const CacheRows SampleRows{30, 300, 30};

void ExpectWholeMigration(const SampleUser& user, bool withConfig = true)
{
    QStringList expected = WholeMigration;
    if (!withConfig) {
        expected.removeAll(u"config.xml"_s);
    }
    EXPECT_EQ(velqtest::TreeOf(user.Current()), expected);
    EXPECT_EQ(CountCacheRows(user.Current() + u"TocCache/DBVelq.DB"_s), SampleRows) << "rows lost or taken in twice";
    for (const QString& file : {u"applist/recent.lst"_s, u"applist/pinned/pinned.lst"_s, u"bookmarks/manual.bmk"_s,
                                u"bookmarks/katalog.bmk"_s}) {
        EXPECT_EQ(velqtest::ReadFile(user.Current() + file), velqtest::ReadFile(user.Previous() + file))
            << file.toStdString();
    }
}

struct RerunCase
{
    const char* name;
    std::optional<QByteArray> oldConfig; // none: the previous version has no config.xml
    friend void PrintTo(const RerunCase& c, std::ostream* os) { *os << c.name; }
};

class Reruns : public testing::TestWithParam<RerunCase>
{
};

// Without a config.xml of its own the new version migrates again at every start.
TEST_P(Reruns, EveryStartGivesTheSameResult)
{
    VELQ_SKIP_WITHOUT_FIREBIRD();
    SampleUser user;
    ASSERT_TRUE(user.Error().isEmpty()) << user.Error().toStdString();
    const QString oldConfig = user.Previous() + u"config.xml"_s;
    if (GetParam().oldConfig) {
        ASSERT_TRUE(velqtest::WriteFile(oldConfig, *GetParam().oldConfig));
    } else {
        ASSERT_TRUE(QFile::remove(oldConfig));
    }
    for (int run = 1; run <= 3; ++run) {
        SCOPED_TRACE(run);
        EXPECT_EQ(user.Run({u"/silent"_s}).exitCode, 0);
        ExpectWholeMigration(user, false);
    }
    RecordProperty("Reruns", 3);
}

INSTANTIATE_TEST_SUITE_P(Table, Reruns,
                         testing::Values(RerunCase{"UnparsableOldConfig", QByteArray("<config><general>")},
                                         RerunCase{"NoOldConfig", std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

// A moment of a whole run: the file whose opening marks it, held shut until the run has got
// there. Every point is reached by what the program does, never by how long it has run.
struct RunPoint
{
    const char* name;
    const char* file; // relative to the previous version's folder, or to the current one
    bool inCurrent;
    // The TocCache copy is done already, as a run cut short after it left it: the conversion
    // is then the first to open the copied cache.
    bool tocCacheCopied;
    friend void PrintTo(const RunPoint& p, std::ostream* os) { *os << p.name; }
};

// clang-format off
const RunPoint RunPoints[] = {
    // name                   file                     inCurrent tocCacheCopied
    {"DuringTheTocCacheCopy",  "TocCache/DBVELQ.FDB",   false,    false},
    {"DuringTheConversion",    "TocCache/DBVELQ.FDB",   true,     true},
    {"AfterTheConversion",     "applist/recent.lst",    false,    false},
    {"DuringTheBookmarksCopy", "bookmarks/manual.bmk",  false,    false},
    {"DuringTheSettingsStep",  "config.xml",            false,    false},
};
// clang-format on

QString PointFile(const SampleUser& user, const RunPoint& point)
{
    return (point.inCurrent ? user.Current() : user.Previous()) + QString::fromLatin1(point.file);
}

bool CopyTocCacheAhead(const SampleUser& user)
{
    return user.CopyTocCacheAhead();
}

class KilledRun : public testing::TestWithParam<RunPoint>
{
};

TEST_P(KilledRun, ALaterRunTakesEverythingInOnce)
{
    const RunPoint& point = GetParam();
    VELQ_SKIP_WITHOUT_FIREBIRD();
    SampleUser user;
    ASSERT_TRUE(user.Error().isEmpty()) << user.Error().toStdString();
    if (point.tocCacheCopied) {
        ASSERT_TRUE(CopyTocCacheAhead(user));
    }
    {
        velqtest::FileGate gate(PointFile(user, point));
        if (!gate.Closed()) {
            GTEST_SKIP() << "cannot hold the run: " << gate.Error().toStdString();
        }
        QProcess program;
        program.start(QStringLiteral(VELQ_PROGRAM), {u"/silent"_s});
        ASSERT_TRUE(gate.WaitForArrival(120000)) << "the run never got there";
        // Nothing that config.xml stands for is done yet, so it must not be there.
        EXPECT_FALSE(QFileInfo::exists(user.Current() + u"config.xml"_s));
        program.kill();
        program.waitForFinished();
        velqtest::KillCopyWorkers(user.Box().Root());
    }
    ASSERT_TRUE(velqtest::WaitForCopyWorkers(user.Box().Root()));
    if (point.tocCacheCopied) {
        // Killed while the new cache is being filled: no part of it stands under its name.
        EXPECT_FALSE(QFileInfo::exists(user.Current() + u"TocCache/DBVelq.DB"_s));
    }

    const auto again = user.Run({u"/silent"_s});

    EXPECT_EQ(again.exitCode, 0);
    ExpectWholeMigration(user);
    EXPECT_FALSE(QFileInfo::exists(user.Box().Profile() + u"Documents/MigrationLog.txt"_s))
        << velqtest::ReadFile(user.Box().Profile() + u"Documents/MigrationLog.txt"_s).toStdString();
}

INSTANTIATE_TEST_SUITE_P(Table, KilledRun, testing::ValuesIn(RunPoints),
                         [](const auto& info) { return std::string(info.param.name); });

// A worker's copy cut off in the middle of a file (here by the system's file-size limit, at which
// the write fails): the run goes on and logs it, and a later run completes the file.
TEST(KilledCopy, InTheMiddleOfAFileLeavesNoPartFile)
{
    VELQ_SKIP_WITHOUT_FIREBIRD();
    SampleUser user;
    ASSERT_TRUE(user.Error().isEmpty()) << user.Error().toStdString();
    ASSERT_TRUE(QFile::remove(user.Previous() + u"config.xml"_s));
    // The limit lets every other file of the run through; the bookmark is twice as large.
    const qint64 limit = 2
        * std::max(QFileInfo(user.Previous() + u"TocCache/DBVELQ.FDB"_s).size(),
                   QFileInfo(QStringLiteral(VELQ_TEMPLATE_DATABASE)).size());
    const QByteArray large = QByteArray("0123456789abcdef").repeated(limit / 8);
    ASSERT_TRUE(velqtest::WriteFile(user.Previous() + u"bookmarks/large.bmk"_s, large));
    {
        velqtest::FileSizeLimit lowered(static_cast<std::uint64_t>(limit));
        if (!lowered.Active()) {
            GTEST_SKIP() << lowered.Error().toStdString();
        }
        const auto cut = velqtest::RunProgram({u"/silent"_s});
        EXPECT_EQ(cut.exitCode, 0);
    }
    ASSERT_TRUE(velqtest::WaitForCopyWorkers(user.Box().Root()));
    EXPECT_FALSE(QFileInfo::exists(user.Current() + u"bookmarks/large.bmk"_s)) << "part of a file stands as whole";
    const QByteArray log = velqtest::ReadFile(user.Box().Profile() + u"Documents/MigrationLog.txt"_s);
    EXPECT_TRUE(log.contains("Error copying bookmarks")) << log.toStdString();

    EXPECT_EQ(user.Run({u"/silent"_s}).exitCode, 0);

    EXPECT_EQ(velqtest::ReadFile(user.Current() + u"bookmarks/large.bmk"_s), large);
    EXPECT_EQ(CountCacheRows(user.Current() + u"TocCache/DBVelq.DB"_s), SampleRows);
    EXPECT_EQ(velqtest::TreeOf(user.Current()).filter(u"/."_s), QStringList()) << "a temporary was left";
}

// A source file that cannot be read will not be readable on the next start either: it is logged,
// and the settings are written with everything else.
TEST(UnreadableSource, IsLoggedAndTheSettingsMigrate)
{
    VELQ_SKIP_WITHOUT_FIREBIRD();
    // Reading this file fails with an input/output error, even for the superuser. Reached through
    // a link, which Windows makes a shortcut of.
    VELQ_SKIP_ON_WINDOWS("links are shortcuts there");
    if (!QFileInfo(u"/proc/self/mem"_s).isFile()) {
        GTEST_SKIP() << "no file here whose reading fails";
    }
    SampleUser user;
    ASSERT_TRUE(user.Error().isEmpty()) << user.Error().toStdString();
    ASSERT_TRUE(QFile::link(u"/proc/self/mem"_s, user.Previous() + u"bookmarks/unreadable.bmk"_s));
    const QString logFile = user.Box().Profile() + u"Documents/MigrationLog.txt"_s;

    EXPECT_EQ(user.Run({u"/silent"_s}).exitCode, 0);

    const QString log = QString::fromUtf8(velqtest::ReadFile(logFile));
    EXPECT_EQ(CountLogLines(logFile), 1) << log.toStdString();
    EXPECT_TRUE(log.contains(u"bookmarks"_s) && log.contains(u"could not be read"_s)) << log.toStdString();
    EXPECT_TRUE(QFileInfo(user.Current() + u"config.xml"_s).isFile());
    EXPECT_EQ(velqtest::ReadFile(user.Current() + u"bookmarks/manual.bmk"_s), "chapter 4, page 12\n");
    EXPECT_FALSE(QFileInfo::exists(user.Current() + u"bookmarks/unreadable.bmk"_s));
    EXPECT_EQ(CountCacheRows(user.Current() + u"TocCache/DBVelq.DB"_s), SampleRows);
    EXPECT_FALSE(QFileInfo::exists(FailureRecordOf(user)));
}

// A fault that may pass (a worker killed on its own, a file that could not be written) leaves
// config.xml unwritten, so that the next start completes every item, byte for byte, with no
// temporary left.
struct TransientCase
{
    const char* name;
    const char* killWorkerAt; // the previous version's file at which the copy worker is killed
    bool fileSizeLimit; // a bookmark larger than the run may write
    friend void PrintTo(const TransientCase& c, std::ostream* os) { *os << c.name; }
};

class TransientFault : public testing::TestWithParam<TransientCase>
{
};

TEST_P(TransientFault, HoldsTheSettingsBackAndTheNextStartCompletesEveryItem)
{
    const TransientCase& c = GetParam();
    VELQ_SKIP_WITHOUT_FIREBIRD();
    SampleUser user;
    ASSERT_TRUE(user.Error().isEmpty()) << user.Error().toStdString();
    const QString logFile = user.Box().Profile() + u"Documents/MigrationLog.txt"_s;
    if (c.killWorkerAt != nullptr) {
        velqtest::FileGate gate(user.Previous() + QString::fromLatin1(c.killWorkerAt));
        if (!gate.Closed()) {
            GTEST_SKIP() << "cannot hold the copy: " << gate.Error().toStdString();
        }
        QProcess program;
        program.start(QStringLiteral(VELQ_PROGRAM), {u"/silent"_s});
        ASSERT_TRUE(gate.WaitForArrival(120000)) << "the copy never got there";
        velqtest::KillCopyWorkers(user.Box().Root());
        gate.Open();
        ASSERT_TRUE(program.waitForFinished(120000));
        EXPECT_EQ(program.exitCode(), 0);
    } else {
        const qint64 limit = 2
            * std::max(QFileInfo(user.Previous() + u"TocCache/DBVELQ.FDB"_s).size(),
                       QFileInfo(QStringLiteral(VELQ_TEMPLATE_DATABASE)).size());
        ASSERT_TRUE(velqtest::WriteFile(user.Previous() + u"bookmarks/large.bmk"_s,
                                        QByteArray("0123456789abcdef").repeated(limit / 8)));
        velqtest::FileSizeLimit lowered(static_cast<std::uint64_t>(limit));
        if (!lowered.Active()) {
            GTEST_SKIP() << lowered.Error().toStdString();
        }
        EXPECT_EQ(velqtest::RunProgram({u"/silent"_s}).exitCode, 0);
    }
    ASSERT_TRUE(velqtest::WaitForCopyWorkers(user.Box().Root()));
    EXPECT_FALSE(QFileInfo::exists(user.Current() + u"config.xml"_s)) << "the settings came before what they stand for";
    const QString log = QString::fromUtf8(velqtest::ReadFile(logFile));
    EXPECT_TRUE(log.contains(u"Error copying"_s) && log.contains(u"the next start completes the migration"_s))
        << log.toStdString();

    EXPECT_EQ(user.Run({u"/silent"_s}).exitCode, 0);

    EXPECT_TRUE(QFileInfo(user.Current() + u"config.xml"_s).isFile());
    EXPECT_EQ(CountCacheRows(user.Current() + u"TocCache/DBVelq.DB"_s), SampleRows) << "rows lost or taken in twice";
    for (const QString& item : {u"applist"_s, u"bookmarks"_s}) {
        for (const QString& file : velqtest::TreeOf(user.Previous() + item)) {
            // Hidden files are never copied.
            if (!file.endsWith(u'/') && !file.startsWith(u'.') && !file.contains(u"/."_s)) {
                EXPECT_EQ(velqtest::ReadFile(user.Current() + item + u'/' + file),
                          velqtest::ReadFile(user.Previous() + item + u'/' + file))
                    << (item + u'/' + file).toStdString();
            }
        }
    }
    EXPECT_EQ(velqtest::TreeOf(user.Current()).filter(u"/."_s), QStringList()) << "a temporary was left";
    EXPECT_FALSE(QFileInfo::exists(FailureRecordOf(user)));
}

INSTANTIATE_TEST_SUITE_P(Table, TransientFault,
                         testing::Values(TransientCase{"WorkerKilledDuringTheTocCacheCopy", "TocCache/DBVELQ.FDB", false},
                                         TransientCase{"WorkerKilledDuringTheBookmarksCopy", "bookmarks/manual.bmk", false},
                                         TransientCase{"FileSizeLimit", nullptr, true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ConcurrentCase
{
    const char* name;
    const char* heldAt; // the previous version's file that holds the first run; nullptr: none
    friend void PrintTo(const ConcurrentCase& c, std::ostream* os) { *os << c.name; }
};

class TwoRuns : public testing::TestWithParam<ConcurrentCase>
{
};

TEST_P(TwoRuns, MigrateOnce)
{
    const ConcurrentCase& c = GetParam();
    VELQ_SKIP_WITHOUT_FIREBIRD();
    SampleUser user;
    ASSERT_TRUE(user.Error().isEmpty()) << user.Error().toStdString();
    QProcess first;
    QProcess second;
    if (c.heldAt == nullptr) {
        first.start(QStringLiteral(VELQ_PROGRAM), {u"/silent"_s});
        second.start(QStringLiteral(VELQ_PROGRAM), {u"/silent"_s});
    } else {
        velqtest::FileGate gate(user.Previous() + QString::fromLatin1(c.heldAt));
        if (!gate.Closed()) {
            GTEST_SKIP() << "cannot hold the run: " << gate.Error().toStdString();
        }
        first.start(QStringLiteral(VELQ_PROGRAM), {u"/silent"_s});
        ASSERT_TRUE(gate.WaitForArrival(120000));
        second.start(QStringLiteral(VELQ_PROGRAM), {u"/silent"_s});
        ASSERT_TRUE(second.waitForStarted());
    }
    EXPECT_TRUE(first.waitForFinished(300000));
    EXPECT_TRUE(second.waitForFinished(300000));
    ASSERT_TRUE(velqtest::WaitForCopyWorkers(user.Box().Root()));

    EXPECT_EQ(first.exitCode(), 0);
    EXPECT_EQ(second.exitCode(), 0);
    ExpectWholeMigration(user);
}

INSTANTIATE_TEST_SUITE_P(Table, TwoRuns,
                         testing::Values(ConcurrentCase{"StartedTogether", nullptr},
                                         ConcurrentCase{"SecondDuringTheTocCacheCopy", "TocCache/DBVELQ.FDB"},
                                         ConcurrentCase{"SecondDuringTheBookmarksCopy", "bookmarks/manual.bmk"},
                                         ConcurrentCase{"SecondDuringTheSettingsStep", "config.xml"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MigrationLockTest, ASecondHolderWaitsWithinItsBound)
{
    Sandbox sandbox;
    CurrentVersionPath = sandbox.VersionFolder(SecondProductKey, CurrentTag);
    ASSERT_TRUE(velqtest::MakePath(CurrentVersionPath));
    {
        const MigrationLock first(0);
        ASSERT_TRUE(first.Held());
        EXPECT_FALSE(MigrationLock(0).Held()) << "two migrations at once";
    }
    EXPECT_TRUE(MigrationLock(0).Held()) << "the lock was not let go";
}

// --- Failures around a sound cache, and starts that end in the conversion ----------------------

// The start-ups, one after another, each with its own way of failing in the conversion, until the
// cache is given up: the settings are written on the third and the useless copy goes.
void ExpectGivenUpOnTheThirdStart(const SampleUser& user, const std::function<void()>& start, const char* logged,
                                  bool holdsTheCopy)
{
    const QString logFile = user.Box().Profile() + u"Documents/MigrationLog.txt"_s;
    const QString copied = user.Current() + u"TocCache/DBVELQ.FDB"_s;
    for (int run = 1; run <= 3; ++run) {
        SCOPED_TRACE(run);
        start();
        ASSERT_TRUE(velqtest::WaitForCopyWorkers(user.Box().Root()));
        const QString log = QString::fromUtf8(velqtest::ReadFile(logFile));
        const QString last = log.trimmed().split(u"\r\n"_s).last();
        if (run < 3) {
            EXPECT_FALSE(QFileInfo::exists(user.Current() + u"config.xml"_s)) << log.toStdString();
            EXPECT_TRUE(QFileInfo::exists(copied)) << "the sound cache was lost";
            continue;
        }
        EXPECT_TRUE(last.contains(QString::fromLatin1(logged)) && last.contains(u"given up"_s)) << log.toStdString();
        EXPECT_EQ(log.count(u'\n'), CountLogLines(logFile)) << log.toStdString();
        EXPECT_TRUE(QFileInfo(user.Current() + u"config.xml"_s).isFile());
        // Windows deletes no file that another program holds open.
        if (!holdsTheCopy || !velqtest::WindowsRun()) {
            EXPECT_FALSE(QFileInfo::exists(copied)) << "the copy of a cache given up stays for good";
        }
        EXPECT_EQ(velqtest::TreeOf(user.Current()).filter(u"TocCache/."_s), QStringList()) << "a temporary was left";
        EXPECT_EQ(velqtest::ReadFile(user.Current() + u"bookmarks/manual.bmk"_s), "chapter 4, page 12\n");
        EXPECT_FALSE(QFileInfo::exists(FailureRecordOf(user)));
    }
}

// The old cache in use by another program is nothing wrong with the cache: its copy is kept and
// the settings held back, until the give-up.
TEST(EngineFailureAroundTheCache, KeepsTheCopyAndHoldsTheSettingsBackUntilTheGiveUp)
{
    VELQ_SKIP_WITHOUT_FIREBIRD();
    SampleUser user;
    ASSERT_TRUE(user.Error().isEmpty()) << user.Error().toStdString();
    ASSERT_TRUE(CopyTocCacheAhead(user));
    velqtest::FirebirdHolder holder(user.Current() + u"TocCache/DBVELQ.FDB"_s);
    ASSERT_TRUE(holder.Holding()) << holder.Output().toStdString();

    ExpectGivenUpOnTheThirdStart(
        user, [&] { EXPECT_EQ(user.Run({u"/silent"_s}).exitCode, 0); }, "could not be read this time", true);
}

// The count of failed starts, whatever stands in its place: a folder is cleared away, a count
// at the largest number neither wraps nor stops the give-up.
struct RecordPlaceCase
{
    const char* name;
    void (*before)(const QString& record, int start); // called before each start
    int givenUpAt;
    friend void PrintTo(const RecordPlaceCase& c, std::ostream* os) { *os << c.name; }
};

class FailureRecordPlace : public testing::TestWithParam<RecordPlaceCase>
{
};

TEST_P(FailureRecordPlace, TheGiveUpStillComes)
{
    const RecordPlaceCase& c = GetParam();
    VELQ_SKIP_WITHOUT_FIREBIRD();
    SampleUser user;
    ASSERT_TRUE(user.Error().isEmpty()) << user.Error().toStdString();
    // A folder of the previous version that cannot become a folder in the current one.
    ASSERT_TRUE(velqtest::MakePath(user.Previous() + u"bookmarks/chapters"_s));
    ASSERT_TRUE(velqtest::WriteFile(user.Previous() + u"bookmarks/chapters/one.bmk"_s, "one"));
    ASSERT_TRUE(velqtest::MakePath(user.Current() + u"bookmarks"_s));
    ASSERT_TRUE(velqtest::WriteFile(user.Current() + u"bookmarks/chapters"_s, "a file in the way"));

    for (int start = 1; start <= c.givenUpAt; ++start) {
        SCOPED_TRACE(start);
        c.before(FailureRecordOf(user), start);
        EXPECT_EQ(user.Run({u"/silent"_s}).exitCode, 0);
        EXPECT_EQ(QFileInfo(user.Current() + u"config.xml"_s).isFile(), start == c.givenUpAt);
    }
    const QString log = QString::fromUtf8(velqtest::ReadFile(user.Box().Profile() + u"Documents/MigrationLog.txt"_s));
    EXPECT_TRUE(log.trimmed().split(u"\r\n"_s).last().contains(u"given up"_s)) << log.toStdString();
    EXPECT_FALSE(log.contains(u"-2147483648"_s)) << log.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Table, FailureRecordPlace,
    testing::Values(RecordPlaceCase{"FolderInItsPlace",
                                    [](const QString& record, int start) {
                                        if (start == 1) {
                                            ASSERT_TRUE(velqtest::MakePath(record));
                                        }
                                    },
                                    3},
                    // A place that cannot be cleared keeps no count: nothing would end the failure.
                    RecordPlaceCase{"FolderWithFilesInItsPlace",
                                    [](const QString& record, int start) {
                                        if (start == 1) {
                                            ASSERT_TRUE(velqtest::MakePath(record));
                                            ASSERT_TRUE(velqtest::WriteFile(record + u"/kept"_s, "someone's"));
                                        }
                                    },
                                    1},
                    RecordPlaceCase{"CountAtTheLargestNumber",
                                    [](const QString& record, int start) {
                                        if (start == 2) {
                                            QByteArray text = velqtest::ReadFile(record);
                                            ASSERT_TRUE(text.startsWith("1\t")) << text.toStdString();
                                            ASSERT_TRUE(velqtest::WriteFile(record, "2147483647" + text.mid(1)));
                                        }
                                    },
                                    2},
                    RecordPlaceCase{"Unreadable",
                                    [](const QString& record, int start) {
                                        if (start == 1) {
                                            ASSERT_TRUE(velqtest::WriteFile(record, RandomBytes(4096)));
                                        }
                                    },
                                    3}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Copies that fail, names and modes ------------------------------------------------------------

// A destination that cannot be written holds the settings back, so the next start completes
// the item; when the same failure comes on three starts in a row it is given up, and the settings
// are written.
TEST(FailedCopy, HoldsTheSettingsBackUntilItIsGivenUpAtTheThirdStart)
{
    VELQ_SKIP_WITHOUT_FIREBIRD();
    SampleUser user;
    ASSERT_TRUE(user.Error().isEmpty()) << user.Error().toStdString();
    // A folder of the previous version that cannot become a folder in the current one.
    ASSERT_TRUE(velqtest::MakePath(user.Previous() + u"bookmarks/chapters"_s));
    ASSERT_TRUE(velqtest::WriteFile(user.Previous() + u"bookmarks/chapters/one.bmk"_s, "one"));
    ASSERT_TRUE(velqtest::MakePath(user.Current() + u"bookmarks"_s));
    ASSERT_TRUE(velqtest::WriteFile(user.Current() + u"bookmarks/chapters"_s, "a file in the way"));
    const QString logFile = user.Box().Profile() + u"Documents/MigrationLog.txt"_s;

    for (int start = 1; start <= 3; ++start) {
        SCOPED_TRACE(start);
        EXPECT_EQ(user.Run({u"/silent"_s}).exitCode, 0);

        const QString log = QString::fromUtf8(velqtest::ReadFile(logFile));
        EXPECT_EQ(CountLogLines(logFile), start) << log.toStdString();
        const QString last = log.trimmed().split(u"\r\n"_s).last();
        EXPECT_TRUE(last.contains(u"bookmarks"_s) && last.contains(QDir::toNativeSeparators(user.Previous() + u"bookmarks"_s))) << log.toStdString();
        EXPECT_EQ(last.contains(u"given up"_s), start == 3) << last.toStdString();
        EXPECT_EQ(QFileInfo(user.Current() + u"config.xml"_s).isFile(), start == 3);
        EXPECT_EQ(QFileInfo::exists(FailureRecordOf(user)), start < 3);
        // The other items arrive on the first start, and once.
        EXPECT_EQ(velqtest::ReadFile(user.Current() + u"bookmarks/manual.bmk"_s), "chapter 4, page 12\n");
        EXPECT_EQ(CountCacheRows(user.Current() + u"TocCache/DBVelq.DB"_s), SampleRows);
    }
}

// --- A source file in use ---------------------------------------------------------------------

// The previous version, still running, holds one of its files open without letting anyone read
// it, as installers start this program: nothing is wrong with the file. Its item is incomplete,
// the settings wait, and the first start after the file is let go migrates it, with everything
// else already in place.
struct HeldSourceCase
{
    const char* name;
    const char* file; // in the previous version's folder
    friend void PrintTo(const HeldSourceCase& c, std::ostream* os) { *os << c.name; }
};

class HeldSource : public testing::TestWithParam<HeldSourceCase>
{
};

TEST_P(HeldSource, HoldsTheSettingsBackAndTheFirstStartAfterItIsLetGoMigratesIt)
{
    VELQ_SKIP_ON_POSIX("a file that nobody else may read while it is open is Windows' sharing");
    VELQ_SKIP_WITHOUT_FIREBIRD();
    SampleUser user;
    ASSERT_TRUE(user.Error().isEmpty()) << user.Error().toStdString();
    const QString logFile = user.Box().Profile() + u"Documents/MigrationLog.txt"_s;
    const QByteArray applist = velqtest::ReadFile(user.Previous() + u"applist/recent.lst"_s);
    {
        const std::shared_ptr<void> held
            = velqtest::HoldFileUnshared(user.Previous() + QString::fromLatin1(GetParam().file));
        ASSERT_TRUE(held != nullptr);
        EXPECT_EQ(user.Run({u"/silent"_s}).exitCode, 0);
    }
    const QString log = QString::fromUtf8(velqtest::ReadFile(logFile));
    EXPECT_EQ(CountLogLines(logFile), 1) << log.toStdString();
    EXPECT_TRUE(log.contains(u"in use"_s) && log.contains(u"the next start completes the migration"_s))
        << log.toStdString();
    EXPECT_FALSE(QFileInfo::exists(user.Current() + u"config.xml"_s)) << "the settings did not wait";
    EXPECT_EQ(velqtest::ReadFile(user.Current() + u"applist/recent.lst"_s), applist);

    EXPECT_EQ(user.Run({u"/silent"_s}).exitCode, 0);

    EXPECT_EQ(CountLogLines(logFile), 1) << velqtest::ReadFile(logFile).toStdString();
    EXPECT_EQ(CountCacheRows(user.Current() + u"TocCache/DBVelq.DB"_s), SampleRows);
    EXPECT_EQ(velqtest::ReadFile(user.Current() + u"bookmarks/manual.bmk"_s), "chapter 4, page 12\n");
    EXPECT_TRUE(QFileInfo(user.Current() + u"config.xml"_s).isFile());
    EXPECT_FALSE(QFileInfo::exists(FailureRecordOf(user)));
    EXPECT_EQ(velqtest::TreeOf(user.Current()).filter(u"/."_s), QStringList()) << "a temporary was left";
}

INSTANTIATE_TEST_SUITE_P(Table, HeldSource,
                         testing::Values(HeldSourceCase{"OldCache", "TocCache/DBVELQ.FDB"},
                                         HeldSourceCase{"Bookmark", "bookmarks/manual.bmk"}),
                         [](const testing::TestParamInfo<HeldSourceCase>& info) { return info.param.name; });

// Held on every start, the cache is given up on the third like any incomplete item: the
// settings are written then, and never before.
TEST(HeldSourceForGood, IsGivenUpOnTheThirdStart)
{
    VELQ_SKIP_ON_POSIX("a file that nobody else may read while it is open is Windows' sharing");
    VELQ_SKIP_WITHOUT_FIREBIRD();
    SampleUser user;
    ASSERT_TRUE(user.Error().isEmpty()) << user.Error().toStdString();
    const QString logFile = user.Box().Profile() + u"Documents/MigrationLog.txt"_s;
    const std::shared_ptr<void> held = velqtest::HoldFileUnshared(user.Previous() + u"TocCache/DBVELQ.FDB"_s);
    ASSERT_TRUE(held != nullptr);

    for (int start = 1; start <= 3; ++start) {
        SCOPED_TRACE(start);
        EXPECT_EQ(user.Run({u"/silent"_s}).exitCode, 0);
        const QString log = QString::fromUtf8(velqtest::ReadFile(logFile));
        const QString last = log.trimmed().split(u"\r\n"_s).last();
        EXPECT_TRUE(last.contains(u"TocCache"_s) && last.contains(u"in use"_s)) << log.toStdString();
        EXPECT_EQ(last.contains(u"given up"_s), start == 3) << last.toStdString();
        EXPECT_EQ(QFileInfo(user.Current() + u"config.xml"_s).isFile(), start == 3);
    }
}

// --- Paths and names from outside -------------------------------------------------------------

TEST(OutsideNames, NothingRunsAndNothingOutsideTheDestinationIsWritten)
{
    VELQ_SKIP_ON_WINDOWS("built on links (a loop in applist, a link out of bookmarks): QFile::link makes a shortcut "
                         "(.lnk) on Windows, which no file system call follows; the hostile names pass in the "
                         "folder-copy tests there");
    Sandbox sandbox;
    // A profile folder whose name a command interpreter would read as several commands.
    const QString user = sandbox.Root() + u"we ird;$(touch CANARY)&%PATH%'\"\nÜser"_s;
    VELQ_SKIP_WITHOUT_FIREBIRD();
    ASSERT_EQ(velqtest::MakeSample(user, 50), QString());
    velqtest::ScopedEnv appData("APPDATA", user + u"/AppData"_s);
    velqtest::ScopedEnv profile("USERPROFILE", user + u"/Profile"_s);
    const QString previous = user + u"/AppData/Tallowmere/MerrowSkylarkR" VELQ_PREVIOUS_VERSION_TAG "/"_s;
    const QString current = user + u"/AppData/Tallowmere/MerrowSkylarkR" VELQ_VERSION_TAG "/"_s;

    const QStringList names = {u"a b.lst"_s,        u"q\"uote'.lst"_s,   u"semi;colon&amp.lst"_s, u"$(touch CANARY)"_s,
                               u"`touch CANARY`"_s, u"%USERNAME%.lst"_s, u"new\nline.lst"_s,      u"Ünïcødé.lst"_s};
    for (const QString& name : names) {
        ASSERT_TRUE(velqtest::WriteFile(previous + u"applist/"_s + name, name.toUtf8()));
    }
    ASSERT_TRUE(QFile::link(previous + u"applist"_s, previous + u"applist/loop"_s));
    const QString outside = sandbox.Root() + u"outside"_s;
    ASSERT_TRUE(velqtest::MakePath(outside + u"/deeper"_s));
    ASSERT_TRUE(velqtest::WriteFile(outside + u"/deeper/kept.txt"_s, "outside"));
    ASSERT_TRUE(QFile::link(outside, previous + u"bookmarks/linked"_s));
    const QStringList before = Snapshot(sandbox.Root());

    const auto run = velqtest::RunProgram({u"/s"_s}, {}, sandbox.Root());
    velqtest::WaitForCopyWorkers(user);

    EXPECT_EQ(run.exitCode, 0);
    for (const QString& name : names) {
        EXPECT_EQ(velqtest::ReadFile(current + u"applist/"_s + name), name.toUtf8()) << name.toStdString();
    }
    EXPECT_EQ(velqtest::ReadFile(current + u"bookmarks/linked/deeper/kept.txt"_s), "outside");
    EXPECT_EQ(CountCacheRows(current + u"TocCache/DBVelq.DB"_s), (CacheRows{5, 50, 5}));
    EXPECT_TRUE(QFileInfo(current + u"config.xml"_s).isFile());
    // The loop was followed once at most, and nothing else anywhere changed.
    EXPECT_LT(Snapshot(current + u"applist"_s).size(), 64);
    EXPECT_EQ(Snapshot(sandbox.Root(), current.chopped(1)), before);
    EXPECT_FALSE(QFileInfo::exists(sandbox.Root() + u"CANARY"_s));
    EXPECT_FALSE(QFileInfo::exists(u"CANARY"_s));
}

} // namespace
