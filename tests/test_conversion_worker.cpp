// The database engine runs in the conversion worker, a process of its own: a kill of the whole run
// costs nothing, while a crash, a hang or a failure of the engine is one failure of the cache,
// counted like any other, which never takes the run, the window or a sound cache with it.

#include "CheckFunc.h"
#include "ConversionWorker.h"
#include "MigrationLogic.h"
#include "platform/Processes.h"
#include "support/FileGate.h"
#include "support/FirebirdFixture.h"
#include "support/TestPlatform.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdint>

using namespace Qt::StringLiterals;
using velqtest::SampleUser;

namespace {

QString LogOf(const SampleUser& user)
{
    return QString::fromUtf8(velqtest::ReadFile(user.Box().Profile() + u"Documents/MigrationLog.txt"_s));
}

QString CopiedOldCache(const SampleUser& user)
{
    return user.Current() + u"TocCache/DBVELQ.FDB"_s;
}

bool CopyTocCacheAhead(const SampleUser& user)
{
    return user.CopyTocCacheAhead();
}

// The rows that a clean run of a fresh sample user takes in.
velqtest::CacheRows RowsOfACleanRun()
{
    SampleUser clean;
    if (!clean.Error().isEmpty() || clean.Run({u"/silent"_s}).exitCode != 0) {
        return {};
    }
    return velqtest::CountCacheRows(clean.Current() + u"TocCache/DBVelq.DB"_s);
}

// The program, silent, with Environment added; not waited for.
void StartSilent(QProcess& program, const QStringList& Environment = {})
{
    program.setProcessEnvironment(velqtest::EnvironmentWith(Environment));
    program.start(QStringLiteral(VELQ_PROGRAM), {u"/silent"_s});
}

// --- A kill of the whole run -------------------------------------------------------------------

// A run killed inside the conversion (a session that ends, an installer's time-out) takes its
// worker with it and counts for nothing: however often it happens, the next start converts every
// row, as one clean run does.
TEST(KilledInTheConversion, ThreeKillsThenAStartThatConvertsEveryRow)
{
    VELQ_SKIP_WITHOUT_FIREBIRD();
    VELQ_SKIP_ON_WINDOWS("the gate is a Linux file lease");
    SampleUser user;
    ASSERT_TRUE(user.Error().isEmpty()) << user.Error().toStdString();
    ASSERT_TRUE(CopyTocCacheAhead(user));

    for (int kill = 1; kill <= 3; ++kill) {
        SCOPED_TRACE(kill);
        velqtest::FileGate gate(CopiedOldCache(user));
        if (!gate.Closed()) {
            GTEST_SKIP() << "cannot hold the run: " << gate.Error().toStdString();
        }
        QProcess program;
        StartSilent(program);
        ASSERT_TRUE(gate.WaitForArrival(120000)) << "the conversion never started";
        ASSERT_FALSE(velqtest::ConversionWorkers(user.Box().Root()).isEmpty());
        // As a power cut would end it: no handler of the program's own runs.
        program.kill();
        program.waitForFinished();
        EXPECT_TRUE(velqtest::WaitForConversionWorkers(user.Box().Root())) << "the worker outlived the run";
        velqtest::KillCopyWorkers(user.Box().Root());
    }
    ASSERT_TRUE(velqtest::WaitForCopyWorkers(user.Box().Root()));
    EXPECT_FALSE(QFileInfo::exists(user.Current() + u"config.xml"_s));

    EXPECT_EQ(user.Run({u"/silent"_s}).exitCode, 0);

    EXPECT_EQ(LogOf(user), QString()) << "a kill was counted as a failure";
    EXPECT_TRUE(QFileInfo(user.Current() + u"config.xml"_s).isFile());
    EXPECT_FALSE(QFileInfo::exists(CopiedOldCache(user)));
    EXPECT_EQ(velqtest::CountCacheRows(user.Current() + u"TocCache/DBVelq.DB"_s), RowsOfACleanRun());
    EXPECT_FALSE(QFileInfo::exists(user.Current() + u".velq-failures"_s));
}

// --- A client that breaks ------------------------------------------------------------------------

struct BrokenClientCase
{
    const char* name;
    const char* folder; // under the broken clients' folder
    const char* logged; // part of each start's log line
    friend void PrintTo(const BrokenClientCase& c, std::ostream* os) { *os << c.name; }
};

class BrokenClient : public testing::TestWithParam<BrokenClientCase>
{
};

// A client that crashes the engine on every start, or runs out of memory in it, is one failure of
// the cache on each start: the settings wait twice and are written on the third start, which gives
// the cache up; every start ends with 0 and migrates everything else.
TEST_P(BrokenClient, IsGivenUpOnTheThirdStart)
{
#ifndef VELQ_BROKEN_CLIENTS
    GTEST_SKIP() << "the program loads the runtime beside it by its full path here";
#else
    const BrokenClientCase& c = GetParam();
    SampleUser user;
    ASSERT_TRUE(user.Error().isEmpty()) << user.Error().toStdString();
    const QString client = QStringLiteral(VELQ_BROKEN_CLIENTS) + u'/' + QString::fromLatin1(c.folder);
    const QStringList environment{u"LD_LIBRARY_PATH="_s + client};

    for (int start = 1; start <= 3; ++start) {
        SCOPED_TRACE(start);
        QProcess program;
        StartSilent(program, environment);
        ASSERT_TRUE(program.waitForFinished(120000));
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << "the engine took the run with it";
        EXPECT_EQ(program.exitCode(), 0);
        ASSERT_TRUE(velqtest::WaitForCopyWorkers(user.Box().Root()));
        const QStringList lines = LogOf(user).split(u"\r\n"_s, Qt::SkipEmptyParts);
        ASSERT_EQ(lines.size(), start) << LogOf(user).toStdString();
        EXPECT_TRUE(lines.last().contains(QString::fromLatin1(c.logged))) << lines.last().toStdString();
        EXPECT_EQ(lines.last().contains(u"given up"_s), start == 3) << lines.last().toStdString();
        EXPECT_EQ(QFileInfo(user.Current() + u"config.xml"_s).isFile(), start == 3);
        // A sound cache waits for a mended client until it is given up.
        EXPECT_EQ(QFileInfo::exists(CopiedOldCache(user)), start < 3);
        EXPECT_EQ(velqtest::ReadFile(user.Current() + u"applist/recent.lst"_s),
                  velqtest::ReadFile(user.Previous() + u"applist/recent.lst"_s));
    }
    EXPECT_FALSE(QFileInfo::exists(user.Current() + u".velq-failures"_s));
#endif
}

INSTANTIATE_TEST_SUITE_P(Table, BrokenClient,
                         testing::Values(BrokenClientCase{"CrashesWhenLoaded", "break_at_load",
                                                          "the conversion ended unexpectedly (signal"},
                                         BrokenClientCase{"CrashesInItsEntryPoint", "break_at_call",
                                                          "the conversion ended unexpectedly (signal"},
                                         BrokenClientCase{"RunsOutOfMemory", "out_of_memory", "ran out of memory"}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- A hang --------------------------------------------------------------------------------------

// Holds the run's conversion worker where it is, as an engine that hangs would: the gate shows
// that the worker has come to the old cache, then the worker is stopped and let through.
class HungWorker : public testing::Test
{
protected:
    void SetUp() override
    {
        VELQ_SKIP_WITHOUT_FIREBIRD();
        VELQ_SKIP_ON_WINDOWS("the gate is a Linux file lease");
        ASSERT_TRUE(m_user.Error().isEmpty()) << m_user.Error().toStdString();
        ASSERT_TRUE(CopyTocCacheAhead(m_user));
    }

    // Starts the run with Environment and returns once its worker hangs.
    void StartAndHang(QProcess& program, const QStringList& Environment)
    {
        velqtest::FileGate gate(CopiedOldCache(m_user));
        if (!gate.Closed()) {
            GTEST_SKIP() << "cannot hold the run: " << gate.Error().toStdString();
        }
        StartSilent(program, Environment);
        ASSERT_TRUE(gate.WaitForArrival(120000)) << "the conversion never started";
        const QList<qint64> workers = velqtest::ConversionWorkers(m_user.Box().Root());
        ASSERT_EQ(workers.size(), 1);
        ASSERT_TRUE(velqtest::PauseProcess(workers.front()));
    }

    SampleUser m_user;
};

// A worker that says nothing for the bound is ended: the cache is incomplete, logged, and kept for
// the next start; the run ends by itself with 0 and leaves no worker behind.
TEST_F(HungWorker, IsEndedByItselfWithinTheBound)
{
    QProcess program;
    StartAndHang(program, {u"VELQ_CONVERSION_SILENCE_MS=2000"_s});
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    ASSERT_TRUE(program.waitForFinished(120000));
    EXPECT_EQ(program.exitCode(), 0);
    ASSERT_TRUE(velqtest::WaitForCopyWorkers(m_user.Box().Root()));

    EXPECT_TRUE(velqtest::WaitForConversionWorkers(m_user.Box().Root())) << "the hung worker stayed";
    const QString log = LogOf(m_user);
    EXPECT_TRUE(log.contains(u"made no progress"_s) && log.contains(u"the next start completes"_s))
        << log.toStdString();
    EXPECT_FALSE(QFileInfo::exists(m_user.Current() + u"config.xml"_s));
    EXPECT_TRUE(QFileInfo::exists(CopiedOldCache(m_user))) << "a sound cache was lost";

    // The next start, with an engine that answers, completes the migration.
    EXPECT_EQ(m_user.Run({u"/silent"_s}).exitCode, 0);
    EXPECT_TRUE(QFileInfo(m_user.Current() + u"config.xml"_s).isFile());
    EXPECT_EQ(velqtest::CountCacheRows(m_user.Current() + u"TocCache/DBVelq.DB"_s), RowsOfACleanRun());
}

// A stop request while the worker hangs ends it at once: the run ends with 0 long before any bound
// (here an hour) and logs that it was stopped.
TEST_F(HungWorker, EndsAtOnceOnAStopSignal)
{
    QProcess program;
    StartAndHang(program, {u"VELQ_CONVERSION_SILENCE_MS=3600000"_s});
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    program.terminate();
    ASSERT_TRUE(program.waitForFinished(120000)) << "the stop did not end the run";
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);

    EXPECT_TRUE(velqtest::WaitForConversionWorkers(m_user.Box().Root())) << "the hung worker stayed";
    const QString log = LogOf(m_user);
    EXPECT_TRUE(log.contains(u"stopped"_s)) << log.toStdString();
    EXPECT_FALSE(QFileInfo::exists(m_user.Current() + u"config.xml"_s));
    EXPECT_TRUE(QFileInfo::exists(CopiedOldCache(m_user)));
}

// --- A working folder without room ---------------------------------------------------------------

// The engine's working folder that cannot take the old cache (no room where it lies) fails the
// same way on every start, though each start's folder has a name of its own: given up on the third.
TEST(EngineFolderWithoutRoom, IsGivenUpOnTheThirdStart)
{
    VELQ_SKIP_WITHOUT_FIREBIRD();
    VELQ_SKIP_ON_WINDOWS("a file-size limit stands for a full disk here");
    SampleUser user;
    ASSERT_TRUE(user.Error().isEmpty()) << user.Error().toStdString();
    ASSERT_TRUE(CopyTocCacheAhead(user));
    // A second name makes the hand-over copy the cache into the working folder instead of linking
    // it; the limit then leaves no room for that copy, while every other file of the run fits.
    ASSERT_TRUE(velqtest::MakeHardLink(CopiedOldCache(user), user.Box().Root() + u"second-name.fdb"_s));
    const qint64 cacheBytes = QFileInfo(CopiedOldCache(user)).size();
    ASSERT_GT(cacheBytes, 64 * 1024);
    velqtest::FileSizeLimit limit(static_cast<std::uint64_t>(cacheBytes / 2));
    if (!limit.Active()) {
        GTEST_SKIP() << limit.Error().toStdString();
    }

    for (int start = 1; start <= 3; ++start) {
        SCOPED_TRACE(start);
        EXPECT_EQ(user.Run({u"/silent"_s}).exitCode, 0);
        const QStringList lines = LogOf(user).split(u"\r\n"_s, Qt::SkipEmptyParts);
        ASSERT_EQ(lines.size(), start) << LogOf(user).toStdString();
        EXPECT_EQ(lines.last().contains(u"given up"_s), start == 3) << lines.last().toStdString();
        EXPECT_EQ(QFileInfo(user.Current() + u"config.xml"_s).isFile(), start == 3);
    }
}

} // namespace

// --- What the worker says ------------------------------------------------------------------------

// Started as the program starts it, on a cache of several hand-overs of rows: it says it runs, how
// many rows there are, how far it is (rising, and reaching the whole cache however few counts it
// sends on the way), and that it is done; then it ends with 0.
TEST(ConversionWorkerReports, RowsRiseToTheWholeCacheThenDone)
{
    VELQ_SKIP_WITHOUT_FIREBIRD();
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    QString diagnostics;
    ASSERT_TRUE(velqtest::MakeFirebirdDatabase(
        folder.filePath(u"DBVELQ.FDB"_s),
        velqtest::TocCacheSourceSchema() + velqtest::GeneratedTocCacheRows(1500, 3000, 500), &diagnostics))
        << diagnostics.toStdString();

    QProcess worker;
    worker.start(platform::SiblingProgram(QString::fromLatin1(ConversionWorkerProgram)),
                 {ConversionWorkerSwitch, QDir::toNativeSeparators(folder.path()), ConversionWorkerCountSwitch});
    ASSERT_TRUE(worker.waitForStarted(60000));
    worker.write(QByteArray(ConversionWorkerGoText) + '\n');
    EXPECT_EQ(velqtest::ExitCodeOf(worker, 300000), 0) << "the worker crashed, failed or did not end";

    const QStringList lines = QString::fromUtf8(worker.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
    ASSERT_GE(lines.size(), 4) << lines.join(u" | "_s).toStdString();
    EXPECT_EQ(lines.front(), u"started"_s);
    EXPECT_EQ(lines.back(), u"done"_s);
    EXPECT_TRUE(lines.contains(u"total 5000"_s)) << lines.join(u" | "_s).toStdString();
    std::int64_t last = 0;
    for (const QString& line : lines) {
        if (line.startsWith(u"rows "_s)) {
            const std::int64_t rows = line.mid(5).toLongLong();
            EXPECT_GT(rows, last) << "counts that do not rise: " << lines.join(u" | "_s).toStdString();
            last = rows;
        }
    }
    EXPECT_EQ(last, 5000) << lines.join(u" | "_s).toStdString();
    EXPECT_TRUE(QFileInfo::exists(folder.filePath(u"DBVelq.DB"_s)));
    EXPECT_FALSE(QFileInfo::exists(folder.filePath(u"DBVELQ.FDB"_s)));
}
