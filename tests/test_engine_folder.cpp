// The database engine's private working folder: where it is made, what the engine finds in it,
// that it goes after the run and after a killed run, and that the engine only ever opens a
// regular file of the user's own.

#include "support/FileGate.h"
#include "support/FirebirdFixture.h"
#include "support/TestPlatform.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

using namespace Qt::StringLiterals;
using velqtest::CacheRows;
using velqtest::CountCacheRows;
using velqtest::FileGate;
using velqtest::SampleUser;

namespace {

const CacheRows SampleRows{30, 300, 30};
constexpr uid_t OtherUser = 65534;

// The working folders under Root, by name.
QStringList EngineFolders(const QString& Root)
{
    return QDir(Root).entryList({u"velq-engine-*"_s}, QDir::AllEntries | QDir::Hidden | QDir::System);
}

QString LogOf(const SampleUser& user)
{
    return QString::fromUtf8(velqtest::ReadFile(user.Box().Profile() + u"Documents/MigrationLog.txt"_s));
}

// The program started in the background with an environment of the test's choosing.
class BackgroundRun
{
public:
    BackgroundRun(const QStringList& arguments, const QStringList& environment)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const QString& assignment : environment) {
            const qsizetype eq = assignment.indexOf(u'=');
            if (eq < 0) {
                env.remove(assignment);
            } else {
                env.insert(assignment.left(eq), assignment.mid(eq + 1));
            }
        }
        m_program.setProcessEnvironment(env);
        m_program.start(QStringLiteral(VELQ_PROGRAM), arguments);
        m_program.waitForStarted();
    }
    BackgroundRun(const BackgroundRun&) = delete;
    BackgroundRun& operator=(const BackgroundRun&) = delete;
    ~BackgroundRun() { Kill(); }

    void Kill()
    {
        if (m_program.state() != QProcess::NotRunning) {
            m_program.kill();
            m_program.waitForFinished();
        }
    }
    int Wait()
    {
        m_program.waitForFinished(120000);
        return m_program.exitStatus() == QProcess::NormalExit ? m_program.exitCode() : -1;
    }

private:
    QProcess m_program;
};

// The environment of a run whose temporary folder is Temp, with the session folder Runtime (none
// when empty). The variables name themselves only: unset in the run.
QStringList Surroundings(const QString& Temp, const QString& Runtime)
{
    return {u"TMPDIR="_s + Temp, Runtime.isEmpty() ? u"XDG_RUNTIME_DIR"_s : u"XDG_RUNTIME_DIR="_s + Runtime,
            u"FIREBIRD_LOCK=/nonexistent/shared"_s};
}

// --- Where the folder is made ------------------------------------------------------------------

struct PlaceCase
{
    const char* name;
    // Prepares the sandbox: Temp and Runtime exist, Runtime private; returns false to skip.
    std::function<bool(const QString& Temp, const QString& Runtime, const QString& Elsewhere)> prepare;
    bool inRuntime; // the folder is made in the session folder, else in the temporary folder
    friend void PrintTo(const PlaceCase& Case, std::ostream* os) { *os << Case.name; }
};

bool TakeFromUs(const QString& Path)
{
    return ::lchown(QFile::encodeName(Path).constData(), OtherUser, OtherUser) == 0;
}

QString UsualName(const QString& Temp)
{
    return Temp + u"/velq-"_s + QString::number(::getuid());
}

const PlaceCase PlaceCases[] = {
    {"SessionFolderPrivate", [](const QString&, const QString&, const QString&) { return true; }, true},
    {"NoSessionFolder",
     [](const QString&, const QString& Runtime, const QString&) { return QDir(Runtime).removeRecursively(); }, false},
    {"SessionFolderOpenToAll",
     [](const QString&, const QString& Runtime, const QString&) { return velqtest::SetPermissionBits(Runtime, 0777); },
     false},
    {"SessionFolderOfAnotherUser",
     [](const QString&, const QString& Runtime, const QString&) { return TakeFromUs(Runtime); }, false},
    // The fixed name that another user could take first matters no more: a fresh one is made.
    {"UsualFolderOfAnotherUser",
     [](const QString& Temp, const QString& Runtime, const QString&) {
         return QDir(Runtime).removeRecursively() && velqtest::MakePath(UsualName(Temp))
             && velqtest::SetPermissionBits(UsualName(Temp), 0700) && TakeFromUs(UsualName(Temp));
     },
     false},
    {"UsualFolderALink",
     [](const QString& Temp, const QString& Runtime, const QString& Elsewhere) {
         return QDir(Runtime).removeRecursively() && QFile::link(Elsewhere, UsualName(Temp));
     },
     false},
    {"UsualFolderAFile",
     [](const QString& Temp, const QString& Runtime, const QString&) {
         return QDir(Runtime).removeRecursively() && velqtest::WriteFile(UsualName(Temp), "x");
     },
     false},
    {"UsualFolderOpenToAll",
     [](const QString& Temp, const QString& Runtime, const QString&) {
         return QDir(Runtime).removeRecursively() && velqtest::MakePath(UsualName(Temp))
             && velqtest::SetPermissionBits(UsualName(Temp), 0777);
     },
     false},
};

class EnginePlace : public testing::TestWithParam<PlaceCase>
{
};

// Held where the engine opens the old cache: the conversion worker has made its working folder,
// which must be a private folder of the user's own, never a shared one, and holds the engine's
// lock files. After the run nothing of it is left.
TEST_P(EnginePlace, IsAFreshPrivateFolderGoneAfterTheRun)
{
    VELQ_SKIP_WITHOUT_FIREBIRD();
    SampleUser user;
    ASSERT_TRUE(user.Error().isEmpty()) << user.Error().toStdString();
    const QString temp = user.Box().Root() + u"tmp"_s;
    const QString runtime = user.Box().Root() + u"runtime"_s;
    const QString elsewhere = user.Box().Root() + u"elsewhere"_s;
    ASSERT_TRUE(velqtest::MakePath(temp) && velqtest::MakePath(runtime) && velqtest::MakePath(elsewhere));
    ASSERT_TRUE(velqtest::SetPermissionBits(runtime, 0700));
    if (!GetParam().prepare(temp, runtime, elsewhere)) {
        GTEST_SKIP() << "the surroundings cannot be made here (another user's file needs root)";
    }
    const QString root = GetParam().inRuntime ? runtime : temp;
    const QString other = GetParam().inRuntime ? temp : runtime;

    ASSERT_TRUE(user.CopyTocCacheAhead());
    FileGate gate(user.Current() + u"TocCache/DBVELQ.FDB"_s);
    ASSERT_TRUE(gate.Closed()) << gate.Error().toStdString();
    BackgroundRun run({u"/silent"_s}, Surroundings(temp, runtime));
    ASSERT_TRUE(gate.WaitForArrival(120000)) << "the engine never opened the old cache";

    const QStringList folders = EngineFolders(root);
    EXPECT_EQ(folders.size(), 1) << folders.join(u' ').toStdString();
    EXPECT_TRUE(EngineFolders(other).isEmpty());
    EXPECT_TRUE(velqtest::TreeOf(elsewhere).isEmpty()) << "the engine wrote through a link";
    if (folders.size() == 1) {
        const QString folder = root + u'/' + folders.front();
        struct stat info = {};
        ASSERT_EQ(::lstat(QFile::encodeName(folder).constData(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_uid, ::geteuid());
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        const QStringList inside = QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        EXPECT_TRUE(inside.contains(u"fb_init"_s))
            << "the engine's lock files are elsewhere: " << inside.join(u' ').toStdString();
    }
    gate.Open();
    EXPECT_EQ(run.Wait(), 0);
    velqtest::WaitForCopyWorkers(user.Box().Root());

    EXPECT_EQ(CountCacheRows(user.Current() + u"TocCache/DBVelq.DB"_s), SampleRows);
    EXPECT_TRUE(QFileInfo::exists(user.Current() + u"config.xml"_s));
    EXPECT_TRUE(EngineFolders(root).isEmpty()) << "the working folder outlived the run";
    EXPECT_TRUE(EngineFolders(other).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Surroundings, EnginePlace, testing::ValuesIn(PlaceCases),
                         [](const testing::TestParamInfo<PlaceCase>& info) { return info.param.name; });

// --- Leftovers ----------------------------------------------------------------------------------

// A run killed while the engine has its files leaves its folder; the next start clears it, and
// only it: another user's folder and the folder of a run still alive stay, and nothing that a
// link in a leftover names is touched.
TEST(EngineLeftovers, AKilledRunsFolderIsClearedByTheNextStart)
{
    VELQ_SKIP_WITHOUT_FIREBIRD();
    SampleUser user;
    ASSERT_TRUE(user.Error().isEmpty()) << user.Error().toStdString();
    const QString temp = user.Box().Root() + u"tmp"_s;
    const QString outside = user.Box().Root() + u"outside/"_s;
    ASSERT_TRUE(velqtest::MakePath(temp) && velqtest::MakePath(outside + u"inner"_s));
    ASSERT_TRUE(velqtest::WriteFile(outside + u"keep.txt"_s, "kept\n"));
    const QStringList environment = Surroundings(temp, {});

    ASSERT_TRUE(user.CopyTocCacheAhead());
    {
        FileGate gate(user.Current() + u"TocCache/DBVELQ.FDB"_s);
        ASSERT_TRUE(gate.Closed()) << gate.Error().toStdString();
        BackgroundRun killed({u"/silent"_s}, environment);
        ASSERT_TRUE(gate.WaitForArrival(120000));
        // The run, and with it its conversion worker, as a power cut ends them.
        killed.Kill();
        ASSERT_TRUE(velqtest::WaitForConversionWorkers(user.Box().Root()));
        gate.Open();
    }
    velqtest::KillCopyWorkers(user.Box().Root());
    ASSERT_EQ(EngineFolders(temp).size(), 1) << "the killed run left no folder to clear";

    // A leftover with links in it, one of another user and one of a live run.
    const QString planted = temp + u"/velq-engine-planted"_s;
    ASSERT_TRUE(velqtest::MakePath(planted + u"/sub"_s));
    ASSERT_TRUE(QFile::link(outside + u"keep.txt"_s, planted + u"/fb_init"_s));
    ASSERT_TRUE(QFile::link(outside + u"inner"_s, planted + u"/sub/folder"_s));
    ASSERT_TRUE(QFile::link(outside, planted + u"/outside"_s));
    const QString live = temp + u"/velq-engine-live"_s;
    ASSERT_TRUE(velqtest::MakePath(live));
    const int held = ::open(QFile::encodeName(live).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    const QString foreign = temp + u"/velq-engine-foreign"_s;
    ASSERT_TRUE(velqtest::MakePath(foreign));
    const bool foreignMade = TakeFromUs(foreign);
    const QStringList outsideBefore = velqtest::TreeOf(outside);

    const velqtest::ProgramRun next = velqtest::RunProgram({u"/silent"_s}, environment);
    velqtest::WaitForCopyWorkers(user.Box().Root());
    ::close(held);

    EXPECT_EQ(next.exitCode, 0);
    EXPECT_EQ(CountCacheRows(user.Current() + u"TocCache/DBVelq.DB"_s), SampleRows);
    QStringList expected{u"velq-engine-live"_s};
    if (foreignMade) {
        expected.prepend(u"velq-engine-foreign"_s);
    }
    EXPECT_EQ(EngineFolders(temp), expected);
    EXPECT_EQ(velqtest::TreeOf(outside), outsideBefore);
    EXPECT_EQ(velqtest::ReadFile(outside + u"keep.txt"_s), "kept\n");
}

// --- No private folder ---------------------------------------------------------------------------

// Without a folder of its own the engine does not start: the cache is not damaged, so it is kept,
// the settings wait, and a start that can make the folder converts it.
TEST(EngineFolderMissing, LeavesTheItemIncomplete)
{
    VELQ_SKIP_WITHOUT_FIREBIRD();
    SampleUser user;
    ASSERT_TRUE(user.Error().isEmpty()) << user.Error().toStdString();
    const QString temp = user.Box().Root() + u"tmp"_s;

    const velqtest::ProgramRun first = velqtest::RunProgram({u"/silent"_s}, Surroundings(temp, {}));
    velqtest::WaitForCopyWorkers(user.Box().Root());

    EXPECT_EQ(first.exitCode, 0);
    EXPECT_TRUE(QFileInfo::exists(user.Current() + u"TocCache/DBVELQ.FDB"_s)) << "the copied cache was dropped";
    EXPECT_FALSE(QFileInfo::exists(user.Current() + u"config.xml"_s)) << "the settings did not wait for the cache";
    EXPECT_TRUE(LogOf(user).contains(u"working folder"_s)) << LogOf(user).toStdString();
    EXPECT_TRUE(LogOf(user).contains(u"the next start completes the migration"_s)) << LogOf(user).toStdString();

    ASSERT_TRUE(velqtest::MakePath(temp));
    const velqtest::ProgramRun second = velqtest::RunProgram({u"/silent"_s}, Surroundings(temp, {}));
    velqtest::WaitForCopyWorkers(user.Box().Root());
    EXPECT_EQ(CountCacheRows(user.Current() + u"TocCache/DBVelq.DB"_s), SampleRows);
    EXPECT_TRUE(QFileInfo::exists(user.Current() + u"config.xml"_s));
}

// --- Long paths ----------------------------------------------------------------------------------

// The engine takes paths of about 512 bytes; a data folder deeper than that still converts.
TEST(EngineLongPath, ADataFolderOverFiveHundredBytesConvertsEveryRow)
{
    VELQ_SKIP_WITHOUT_FIREBIRD();
    SampleUser user;
    ASSERT_TRUE(user.Error().isEmpty()) << user.Error().toStdString();
    QString deep = user.Box().Root() + u"deep"_s;
    while (deep.size() < 600) {
        deep += u'/' + QString(60, u'd');
    }
    ASSERT_TRUE(velqtest::MakePath(deep));
    // Made short and moved: the tool that makes the sample cannot reach the long path either.
    ASSERT_TRUE(QDir().rename(user.Box().AppData(), deep + u"/AppData"_s));
    const QString appData = deep + u"/AppData/"_s;
    const QString current = appData + user.Current().mid(user.Box().AppData().size());
    ASSERT_GT(QFile::encodeName(current + u"TocCache/DBVELQ.FDB"_s).size(), 600);

    const velqtest::ProgramRun run = velqtest::RunProgram({u"/silent"_s}, {u"APPDATA="_s + appData});
    velqtest::WaitForCopyWorkers(user.Box().Root());

    EXPECT_EQ(run.exitCode, 0);
    // Counted in a copy: the test's own SQLite cannot open the path either.
    const QString counted = user.Box().Root() + u"counted.db"_s;
    ASSERT_TRUE(QFile::copy(current + u"TocCache/DBVelq.DB"_s, counted));
    EXPECT_EQ(CountCacheRows(counted), SampleRows);
    EXPECT_FALSE(QFileInfo::exists(current + u"TocCache/DBVELQ.FDB"_s));
    EXPECT_TRUE(QFileInfo::exists(current + u"config.xml"_s));
    EXPECT_FALSE(LogOf(user).contains(u"TocCache"_s)) << LogOf(user).toStdString();
}

// --- What stands at the old cache's name ------------------------------------------------------------

struct PlantedCase
{
    const char* name;
    // Puts something at Cache (the copy's place) that involves Outside, an old cache elsewhere.
    std::function<bool(const QString& Cache, const QString& Outside)> plant;
    bool convertsAtOnce; // the first start converts; else the second does
    friend void PrintTo(const PlantedCase& Case, std::ostream* os) { *os << Case.name; }
};

const PlantedCase PlantedCases[] = {
    {"SymbolicLinkToAnotherDatabase",
     [](const QString& Cache, const QString& Outside) { return QFile::link(Outside, Cache); }, false},
    {"HardLinkToAnotherDatabase",
     [](const QString& Cache, const QString& Outside) {
         return ::link(QFile::encodeName(Outside).constData(), QFile::encodeName(Cache).constData()) == 0;
     },
     true},
    {"Fifo",
     [](const QString& Cache, const QString&) { return ::mkfifo(QFile::encodeName(Cache).constData(), 0600) == 0; },
     false},
};

class PlantedCache : public testing::TestWithParam<PlantedCase>
{
};

// The engine writes to the file it opens: a link at the old cache's name must never lead it to
// another file. The outside database stays byte for byte, the run never hangs, and the user's
// own old cache arrives, at the latest on the next start.
TEST_P(PlantedCache, TheEngineNeverOpensAnotherFile)
{
    VELQ_SKIP_WITHOUT_FIREBIRD();
    SampleUser user;
    ASSERT_TRUE(user.Error().isEmpty()) << user.Error().toStdString();
    const QString outside = user.Box().Root() + u"outside.fdb"_s;
    ASSERT_TRUE(QFile::copy(user.Previous() + u"TocCache/DBVELQ.FDB"_s, outside));
    ASSERT_TRUE(velqtest::MakePath(user.Current() + u"TocCache"_s));
    const QString cache = user.Current() + u"TocCache/DBVELQ.FDB"_s;
    ASSERT_TRUE(GetParam().plant(cache, outside));
    // Newer than the old cache, so that the copy keeps what stands there.
    const QString touch = u"touch"_s;
    QProcess::execute(touch, {u"-h"_s, u"-d"_s, u"+1 day"_s, cache});
    QProcess::execute(touch, {u"-d"_s, u"+1 day"_s, outside});
    const QByteArray outsideBytes = velqtest::ReadFile(outside);

    const velqtest::ProgramRun first = velqtest::RunProgram({u"/silent"_s});
    velqtest::WaitForCopyWorkers(user.Box().Root());
    EXPECT_EQ(first.exitCode, 0);
    EXPECT_EQ(velqtest::ReadFile(outside), outsideBytes) << "the engine wrote to a file outside the data folder";
    if (!GetParam().convertsAtOnce) {
        EXPECT_FALSE(QFileInfo::exists(user.Current() + u"config.xml"_s)) << "the settings did not wait for the cache";
        const velqtest::ProgramRun second = velqtest::RunProgram({u"/silent"_s});
        velqtest::WaitForCopyWorkers(user.Box().Root());
        EXPECT_EQ(velqtest::ReadFile(outside), outsideBytes);
    }
    EXPECT_EQ(CountCacheRows(user.Current() + u"TocCache/DBVelq.DB"_s), SampleRows);
    EXPECT_TRUE(QFileInfo::exists(user.Current() + u"config.xml"_s));
    EXPECT_TRUE(QFileInfo::exists(outside));
}

INSTANTIATE_TEST_SUITE_P(AtTheCachesName, PlantedCache, testing::ValuesIn(PlantedCases),
                         [](const testing::TestParamInfo<PlantedCase>& info) { return info.param.name; });

} // namespace
