// Hostile surroundings: signals at any moment of a run, special files where settings and the log
// belong, odd environment values, and a window library fed from outside. Each must end cleanly,
// with exit code 0, without losing or inventing data.

#include "CheckFunc.h"
#include "MigrationLogic.h"
#include "platform/Diagnostics.h"
#include "platform/FileLock.h"
#include "platform/Files.h"
#include "support/FileGate.h"
#include "support/FirebirdFixture.h"
#include "support/TestPlatform.h"
#include "support/TestSupport.h"
#include "support/VirtualDisplay.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QRect>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QSysInfo>
#include <QThread>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using velqtest::CacheRows;
using velqtest::CountCacheRows;
using velqtest::FileGate;
using velqtest::SampleUser;
using velqtest::Sandbox;

namespace {

const QString CacheFolder = u"Tallowmere/MerrowSkylarkR" VELQ_VERSION_TAG "/TocCache/"_s;

// The largest settings file that is read, as the README gives it.
constexpr qint64 MaxConfigFileSize = 32 * 1024 * 1024;

int CountLogLines(const QString& logFile)
{
    return static_cast<int>(velqtest::ReadFile(logFile).count("\r\n"));
}

// Polls until ready() holds or the deadline passes; true when it held. The deadline only guards
// against a program that never gets there.
template <typename Ready> bool PollUntil(Ready ready, int timeoutMs = 120000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!ready()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QThread::usleep(200);
    }
    return true;
}

// --- Special files in the place of config.xml -----------------------------------------------

struct SpecialConfigCase
{
    const char* name;
    // Puts something at path; false when the system cannot make it here.
    bool (*make)(const QString& path);
    const char* logged; // what the log line says
    friend void PrintTo(const SpecialConfigCase& c, std::ostream* os) { *os << c.name; }
};

bool MakeFifo(const QString& path)
{
    return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
}

bool LinkToZero(const QString& path)
{
    return QFileInfo::exists(u"/dev/zero"_s) && QFile::link(u"/dev/zero"_s, path);
}

bool LinkToRandom(const QString& path)
{
    return QFileInfo::exists(u"/dev/urandom"_s) && QFile::link(u"/dev/urandom"_s, path);
}

// A well-formed settings file of exactly Size bytes, in comments of at most a kilobyte each.
QByteArray ConfigOfSize(qint64 size)
{
    const QByteArray head = "<config><general><TocLangSetting/></general>";
    const QByteArray tail = "</config>";
    QByteArray xml = head;
    xml.reserve(size);
    const QByteArray comment = "<!--" + QByteArray(1017, 'x') + "-->";
    while (xml.size() + comment.size() + 7 + tail.size() <= size) {
        xml += comment;
    }
    const qsizetype rest = size - xml.size() - tail.size() - 7;
    return xml + "<!--" + QByteArray(rest, 'x') + "-->" + tail;
}

bool OverTheLimit(const QString& path)
{
    return velqtest::WriteFile(path, ConfigOfSize(MaxConfigFileSize + 1));
}

class SpecialConfigFile : public testing::TestWithParam<SpecialConfigCase>
{
};

TEST_P(SpecialConfigFile, IsOneLogLineAndNoDestination)
{
    const auto& c = GetParam();
    Sandbox sandbox;
    const QString source = sandbox.Root() + u"config-in.xml"_s;
    const QString dest = sandbox.Root() + u"config.xml"_s;
    if (!c.make(source)) {
        GTEST_SKIP() << "cannot make it on this system";
    }
    const std::uint64_t peakBefore = platform::PeakResidentMemory();

    UpgradeConfigFile(source, dest);

    EXPECT_FALSE(QFileInfo::exists(dest));
    const QString log = sandbox.Profile() + u"Documents/MigrationLog.txt"_s;
    EXPECT_EQ(CountLogLines(log), 1);
    EXPECT_TRUE(velqtest::ReadFile(log).contains(c.logged)) << velqtest::ReadFile(log).toStdString();
    // Nothing was read into memory: the peak grew by far less than the limit.
    EXPECT_LT(platform::PeakResidentMemory() - std::min(peakBefore, platform::PeakResidentMemory()),
              std::uint64_t{MaxConfigFileSize / 2});
}

INSTANTIATE_TEST_SUITE_P(Table, SpecialConfigFile,
                         testing::Values(SpecialConfigCase{"Fifo", MakeFifo, "is not a regular file"},
                                         SpecialConfigCase{"LinkToDevZero", LinkToZero, "is not a regular file"},
                                         SpecialConfigCase{"LinkToDevUrandom", LinkToRandom, "is not a regular file"},
                                         SpecialConfigCase{"OverThirtyTwoMegabytes", OverTheLimit,
                                                           "is too large to load (33554433 bytes, at most 33554432)"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SpecialConfigFile, AtTheLimitIsStillUpgraded)
{
    Sandbox sandbox;
    const QString source = sandbox.Root() + u"config-in.xml"_s;
    const QString dest = sandbox.Root() + u"config.xml"_s;
    const QByteArray config = ConfigOfSize(MaxConfigFileSize);
    ASSERT_EQ(config.size(), MaxConfigFileSize);
    ASSERT_TRUE(velqtest::WriteFile(source, config));

    UpgradeConfigFile(source, dest);

    EXPECT_TRUE(QFileInfo(dest).isFile())
        << velqtest::ReadFile(sandbox.Profile() + u"Documents/MigrationLog.txt"_s).toStdString();
}

// A file that says it is empty and then gives more, as /proc's do and as a file that grows while
// it is read: it is read to its end, and never held past one byte over the bound.
TEST(SpecialConfigFile, FileLargerThanItSaysIsReadNoFurtherThanTheBound)
{
    const QString maps = u"/proc/self/maps"_s;
    if (!QFileInfo(maps).isFile() || QFileInfo(maps).size() != 0) {
        GTEST_SKIP() << "no /proc file that tells no size";
    }
    const platform::FileContents whole = platform::ReadRegularFile(maps, 1 << 20);
    ASSERT_EQ(whole.Outcome, platform::ReadOutcome::Read) << whole.Error.toStdString();
    // More than one round of the read loop, and the last line whole.
    EXPECT_GT(whole.Bytes.size(), 8192);
    EXPECT_TRUE(whole.Bytes.endsWith('\n'));

    const platform::FileContents bounded = platform::ReadRegularFile(maps, 5000);
    EXPECT_EQ(bounded.Outcome, platform::ReadOutcome::TooLarge);
    EXPECT_EQ(bounded.Size, 5001u);
    EXPECT_TRUE(bounded.Bytes.isEmpty());
}

// --- Special files in the place of MigrationLog.txt ----------------------------------------

struct SpecialLogCase
{
    const char* name;
    bool (*make)(const QString& path);
    friend void PrintTo(const SpecialLogCase& c, std::ostream* os) { *os << c.name; }
};

bool LinkToFull(const QString& path)
{
    return QFileInfo::exists(u"/dev/full"_s) && QFile::link(u"/dev/full"_s, path);
}

bool MakeFolder(const QString& path)
{
    return QDir().mkdir(path);
}

// A link to a file of somebody else's: the program may run elevated, from an installer.
bool LinkToAFileElsewhere(const QString& path)
{
    const QString elsewhere = QFileInfo(path).dir().filePath(u"../elsewhere.txt"_s);
    return velqtest::WriteFile(elsewhere, "not the program's\n") && QFile::link(elsewhere, path);
}

bool DanglingLink(const QString& path)
{
    return QFile::link(QFileInfo(path).dir().filePath(u"../created-through-the-link"_s), path);
}

class SpecialLogFile : public testing::TestWithParam<SpecialLogCase>
{
};

TEST_P(SpecialLogFile, NeverBlocksAndGoesToTheDebuggerOutput)
{
    Sandbox sandbox;
    const QString log = sandbox.Profile() + u"Documents/MigrationLog.txt"_s;
    if (!GetParam().make(log)) {
        GTEST_SKIP() << "cannot make it on this system";
    }

    testing::internal::CaptureStderr();
    WriteMigrationLog(u"Error updating config file: x"_s);
    const std::string text = testing::internal::GetCapturedStderr();

    EXPECT_NE(text.find("日志错误: cannot append to"), std::string::npos) << text;
    EXPECT_NE(text.find(" | 原消息: Error updating config file: x"), std::string::npos) << text;
    if (const QString elsewhere = sandbox.Profile() + u"elsewhere.txt"_s; QFileInfo::exists(elsewhere)) {
        EXPECT_EQ(velqtest::ReadFile(elsewhere), "not the program's\n") << "written through the link";
    }
    EXPECT_FALSE(QFileInfo::exists(sandbox.Profile() + u"created-through-the-link"_s));
}

INSTANTIATE_TEST_SUITE_P(Table, SpecialLogFile,
                         testing::Values(SpecialLogCase{"FifoWithoutAReader", MakeFifo},
                                         SpecialLogCase{"LinkToDevFull", LinkToFull},
                                         SpecialLogCase{"Folder", MakeFolder},
                                         SpecialLogCase{"LinkToAFileElsewhere", LinkToAFileElsewhere},
                                         SpecialLogCase{"DanglingLink", DanglingLink}),
                         [](const auto& info) { return std::string(info.param.name); });

// A reader on the pipe lets a blocking open through; the log still writes nothing into it.
TEST(SpecialLogFile, FifoWithAReaderGetsNothing)
{
    Sandbox sandbox;
    const QString log = sandbox.Profile() + u"Documents/MigrationLog.txt"_s;
    ASSERT_TRUE(MakeFifo(log));
    const int reader = ::open(QFile::encodeName(log).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);

    testing::internal::CaptureStderr();
    WriteMigrationLog(u"x"_s);
    const std::string text = testing::internal::GetCapturedStderr();

    char byte = 0;
    EXPECT_LE(::read(reader, &byte, 1), 0) << "the pipe got the line";
    ::close(reader);
    EXPECT_NE(text.find("not a regular file"), std::string::npos) << text;
}

// --- Odd environments -------------------------------------------------------------------------

struct OddEnvironmentCase
{
    const char* name;
    const char* variable;
    // The folder the program must use instead, relative to the sandbox.
    const char* fallbackVariable;
    friend void PrintTo(const OddEnvironmentCase& c, std::ostream* os) { *os << c.name; }
};

class OddEnvironment : public testing::TestWithParam<OddEnvironmentCase>
{
};

TEST_P(OddEnvironment, EmptyCountsAsUnset)
{
    const auto& c = GetParam();
    Sandbox sandbox;
    const QString fallback = sandbox.Root() + u"fallback"_s;
    ASSERT_TRUE(velqtest::MakePath(fallback + u"/Documents"_s));
    velqtest::ScopedEnv empty(c.variable, QString());
    velqtest::ScopedEnv other(c.fallbackVariable, fallback);

    if (QByteArray(c.variable) == "APPDATA") {
        EXPECT_EQ(GetAppDataPath(), fallback + PathDelim);
        // End to end: the folders go under the fallback, none at the file system's root.
        const bool rootHadIt = QFileInfo::exists(u"/Tallowmere"_s);
        const auto run = velqtest::RunProgram({u"/silent"_s});
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_TRUE(QFileInfo(fallback + u"/Tallowmere/MerrowSkylarkR" VELQ_VERSION_TAG "/"_s).isDir());
        EXPECT_EQ(QFileInfo::exists(u"/Tallowmere"_s), rootHadIt) << "a folder was made at the root";
    } else {
        WriteMigrationLog(u"to the fallback"_s);
        EXPECT_TRUE(velqtest::ReadFile(fallback + u"/Documents/MigrationLog.txt"_s).endsWith("to the fallback\r\n"));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, OddEnvironment,
                         testing::Values(OddEnvironmentCase{"EmptyAppData", "APPDATA", "XDG_CONFIG_HOME"},
                                         OddEnvironmentCase{"EmptyUserProfile", "USERPROFILE", "HOME"}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- The window library takes nothing from outside --------------------------------------------

struct WindowSurroundingsCase
{
    const char* name;
    QStringList environment; // NAME=VALUE; the display variables are unset otherwise
    QStringList arguments;
    friend void PrintTo(const WindowSurroundingsCase& c, std::ostream* os) { *os << c.name; }
};

class WindowSurroundings : public testing::TestWithParam<WindowSurroundingsCase>
{
};

TEST_P(WindowSurroundings, EndLikeNoDisplayAtAll)
{
    const auto& c = GetParam();
    SampleUser user;
    ASSERT_TRUE(user.Error().isEmpty()) << user.Error().toStdString();

    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE"}) {
        environment.remove(QString::fromLatin1(name));
    }
    for (const QString& assignment : c.environment) {
        const qsizetype eq = assignment.indexOf(u'=');
        environment.insert(assignment.left(eq), assignment.mid(eq + 1));
    }
    program.setProcessEnvironment(environment);
    // Core files on, as a developer's machine may have them: trying the window library must not
    // leave one in the working folder.
    const QString workingFolder = user.Box().Root() + u"working"_s;
    ASSERT_TRUE(velqtest::MakePath(workingFolder));
    program.setWorkingDirectory(workingFolder);
    struct rlimit saved = {};
    ::getrlimit(RLIMIT_CORE, &saved);
    struct rlimit cores = saved;
    cores.rlim_cur = cores.rlim_max;
    ::setrlimit(RLIMIT_CORE, &cores);
    program.start(QStringLiteral(VELQ_PROGRAM), c.arguments);
    const bool started = program.waitForStarted();
    ::setrlimit(RLIMIT_CORE, &saved);
    ASSERT_TRUE(started);
    // A window that came up would wait for the user until the deadline.
    ASSERT_TRUE(program.waitForFinished(120000)) << "the program did not end by itself";
    velqtest::WaitForCopyWorkers(user.Box().Root());
    EXPECT_EQ(QDir(workingFolder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList())
        << "a crash report was left behind";

    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << program.readAllStandardError().toStdString();
    EXPECT_EQ(program.exitCode(), 0);
    EXPECT_TRUE(QFileInfo(user.Current()).isDir()) << "discovery did not run";
    EXPECT_EQ(velqtest::TreeOf(user.Current()), QStringList()) << "something was migrated";
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, WindowSurroundings, testing::Values(
    WindowSurroundingsCase{"UnreachableLocalDisplay",   {u"DISPLAY=:93"_s},                                         {}},
    WindowSurroundingsCase{"UnknownDisplayHost",        {u"DISPLAY=nohost.invalid:0"_s},                            {}},
    WindowSurroundingsCase{"DeadWaylandDisplay",        {u"WAYLAND_DISPLAY=wayland-dead-93"_s, u"QT_QPA_PLATFORM=wayland"_s}, {}},
    WindowSurroundingsCase{"UnknownPlatform",           {u"QT_QPA_PLATFORM=nosuchplatform"_s},                      {}},
    // Were the options handed on, the working platform named here would show a window that waits.
    WindowSurroundingsCase{"PlatformOnTheCommandLine",  {u"QT_QPA_PLATFORM=nosuchplatform"_s},
                           {u"-platform"_s, u"offscreen"_s}},
    WindowSurroundingsCase{"QtOptionsOnTheCommandLine", {u"DISPLAY=:93"_s},
                           {u"-qwindowtitle"_s, u"X"_s, u"-reverse"_s, u"-style"_s, u"fusion"_s, u"-platform"_s, u"offscreen"_s}}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// Without its window front end, or with a damaged one, the program cannot show the window: it ends
// as it does without a display, and says why on its error output.
class WindowModule : public testing::TestWithParam<const char*>
{
};

TEST_P(WindowModule, NotAtHandEndsLikeNoDisplayAndSaysWhy)
{
#ifndef VELQ_WINDOW_MODULE
    GTEST_SKIP() << "the window front end is part of the program on this system";
#else
    VELQ_SKIP_WITHOUT_FIREBIRD();
    SampleUser user;
    ASSERT_TRUE(user.Error().isEmpty()) << user.Error().toStdString();
    const QString program = velqtest::InstallProgramCopy(user.Box().Root() + u"program"_s, {});
    ASSERT_FALSE(program.isEmpty());
    const QString moduleName = QFileInfo(QStringLiteral(VELQ_WINDOW_MODULE)).fileName();
    const QString module = QFileInfo(program).path() + u'/' + moduleName;
    ASSERT_TRUE(QFile::remove(module));
    if (std::string_view(GetParam()) == "Damaged") {
        ASSERT_TRUE(velqtest::WriteFile(module, "not a module\n"));
    }

    const auto run = velqtest::RunProgramAt(program, {}, {u"QT_QPA_PLATFORM=offscreen"_s});

    EXPECT_EQ(run.exitCode, 0) << run.standardError.toStdString();
    EXPECT_TRUE(run.standardError.contains(moduleName.toUtf8())) << run.standardError.toStdString();
    EXPECT_TRUE(QFileInfo(user.Current()).isDir()) << "discovery did not run";
    EXPECT_EQ(velqtest::TreeOf(user.Current()), QStringList()) << "something was migrated";
#endif
}

INSTANTIATE_TEST_SUITE_P(Table, WindowModule, testing::Values("Missing", "Damaged"),
                         [](const auto& info) { return std::string(info.param); });

// --- The lock of one migration at a time ------------------------------------------------------

const CacheRows SampleRows{30, 300, 30};

QString LockPathOf(const SampleUser& user)
{
    return user.Maker() + u"MerrowSkylarkR" VELQ_VERSION_TAG ".lock"_s;
}

// Whatever stands at the lock's place, no run waits on it: the system's lock decides, never what
// a file holds, and anything but a file is moved aside or replaced.
struct LockPlaceCase
{
    const char* name;
    bool (*make)(const QString& path);
    friend void PrintTo(const LockPlaceCase& c, std::ostream* os) { *os << c.name; }
};

class LockPlace : public testing::TestWithParam<LockPlaceCase>
{
};

TEST_P(LockPlace, NeitherBlocksNorStopsTheMigration)
{
    VELQ_SKIP_WITHOUT_FIREBIRD();
    SampleUser user;
    ASSERT_TRUE(user.Error().isEmpty()) << user.Error().toStdString();
    ASSERT_TRUE(GetParam().make(LockPathOf(user)));

    // A run that waited for the object would still wait when the deadline ends it.
    const velqtest::ProgramRun run = velqtest::RunProgram({u"/silent"_s}, {}, {}, 120000);
    velqtest::WaitForCopyWorkers(user.Box().Root());

    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(QFileInfo(user.Current() + u"config.xml"_s).isFile());
    EXPECT_EQ(CountCacheRows(user.Current() + u"TocCache/DBVelq.DB"_s), SampleRows);
    EXPECT_FALSE(QFileInfo::exists(user.Maker() + u"created-through-the-link"_s));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, LockPlace, testing::Values(
    LockPlaceCase{"EmptyFile",      [](const QString& p) { return velqtest::WriteFile(p, {}); }},
    LockPlaceCase{"Garbage",        [](const QString& p) { return velqtest::WriteFile(p, QByteArray("\x01\xFFgarbage\n\0\0", 12)); }},
    // What a lock file of an earlier build held: a process number, a program and another host.
    LockPlaceCase{"OtherHost",      [](const QString& p) { return velqtest::WriteFile(p, "1\nVelqMigrate\nother-host.example\n"); }},
    LockPlaceCase{"ThisHostLiveProcess", [](const QString& p) { return velqtest::WriteFile(p, QByteArray::number(::getpid()) + "\nVelqMigrate\n" + QSysInfo::machineHostName().toUtf8() + "\n"); }},
    LockPlaceCase{"Folder",         [](const QString& p) { return velqtest::MakePath(p + u"/inside"_s); }},
    LockPlaceCase{"Fifo",           MakeFifo},
    LockPlaceCase{"DanglingLink",   [](const QString& p) { return QFile::link(QFileInfo(p).dir().filePath(u"created-through-the-link"_s), p); }}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// Whether the process has taken the stop signals over, as its main thread shows.
bool TakesStopSignals(qint64 pid)
{
    QFile status(u"/proc/%1/status"_s.arg(pid));
    if (!status.open(QIODevice::ReadOnly)) {
        return false;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("SigBlk:")) {
            bool parsed = false;
            const qulonglong mask = line.mid(7).trimmed().toULongLong(&parsed, 16);
            return parsed && (mask & (1ULL << (SIGTERM - 1))) != 0;
        }
    }
    return false;
}

// A run waiting for a live holder ends as soon as it is asked to stop, and migrates nothing.
TEST(LockWait, EndsAtOnceOnAStopSignal)
{
    VELQ_SKIP_WITHOUT_FIREBIRD();
    SampleUser user;
    ASSERT_TRUE(user.Error().isEmpty()) << user.Error().toStdString();
    const platform::FileLock holder = platform::FileLock::TryTake(LockPathOf(user));
    ASSERT_EQ(holder.GetState(), platform::FileLock::State::Held);

    QProcess program;
    program.start(QStringLiteral(VELQ_PROGRAM), {u"/silent"_s});
    ASSERT_TRUE(program.waitForStarted());
    ASSERT_TRUE(PollUntil([&] { return TakesStopSignals(program.processId()); }));
    ::kill(static_cast<pid_t>(program.processId()), SIGTERM);

    // The wait for the holder would last five minutes.
    ASSERT_TRUE(program.waitForFinished(120000)) << "the stop did not end the wait";
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
    EXPECT_FALSE(QFileInfo::exists(user.Current() + u"config.xml"_s));
    EXPECT_FALSE(QFileInfo::exists(user.Current() + u"TocCache"_s));
}

// Where no lock can be made at all (a maker folder that cannot be written), the run goes on
// without one, as it would where no lock exists.
TEST(LockWait, AMakerFolderThatCannotBeWrittenStillMigrates)
{
    VELQ_SKIP_WITHOUT_FIREBIRD();
    SampleUser user;
    ASSERT_TRUE(user.Error().isEmpty()) << user.Error().toStdString();
    ASSERT_TRUE(velqtest::MakePath(user.Current()));
    const QString maker = user.Maker();
    const QFile::Permissions permissions = QFile::permissions(maker);
    QFile::setPermissions(maker, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    bool immutable = false;
    if (velqtest::WriteFile(maker + u"probe"_s, "x")) {
        // The superuser writes anyway; an immutable folder refuses even the superuser.
        QFile::remove(maker + u"probe"_s);
        QFile::setPermissions(maker, permissions);
        immutable = QProcess::execute(u"chattr"_s, {u"+i"_s, maker}) == 0;
        if (!immutable) {
            GTEST_SKIP() << "cannot make a folder refuse new files here";
        }
    }
    const auto restore = qScopeGuard([&] {
        if (immutable) {
            QProcess::execute(u"chattr"_s, {u"-i"_s, maker});
        }
        QFile::setPermissions(maker, permissions);
    });

    const velqtest::ProgramRun run = velqtest::RunProgram({u"/silent"_s});
    velqtest::WaitForCopyWorkers(user.Box().Root());

    EXPECT_EQ(run.exitCode, 0);
    EXPECT_FALSE(QFileInfo::exists(LockPathOf(user)));
    EXPECT_TRUE(QFileInfo(user.Current() + u"config.xml"_s).isFile());
    EXPECT_EQ(CountCacheRows(user.Current() + u"TocCache/DBVelq.DB"_s), SampleRows);
}

// --- Links planted where the program writes ---------------------------------------------------

// A template that is no regular file would never end its read: it is refused at once, logged, and
// the sound copy of the old cache stays. The run ends; the settings wait for a mended program.
class SpecialTemplate : public testing::TestWithParam<SpecialConfigCase>
{
};

TEST_P(SpecialTemplate, EndsTheRunAndKeepsTheCopy)
{
    const auto& c = GetParam();
    VELQ_SKIP_WITHOUT_FIREBIRD();
    SampleUser user;
    ASSERT_TRUE(user.Error().isEmpty()) << user.Error().toStdString();
    const QString program = velqtest::InstallProgramCopy(user.Box().Root() + u"program"_s, QByteArray());
    ASSERT_FALSE(program.isEmpty());
    if (!c.make(user.Box().Root() + u"program/system/DataBase/DBVelq.DB"_s)) {
        GTEST_SKIP() << "cannot make it on this system";
    }

    EXPECT_EQ(velqtest::RunProgramAt(program, {u"/silent"_s}).exitCode, 0);
    ASSERT_TRUE(velqtest::WaitForCopyWorkers(user.Box().Root()));

    const QByteArray log = velqtest::ReadFile(user.Box().Profile() + u"Documents/MigrationLog.txt"_s);
    EXPECT_TRUE(log.contains("template") && log.contains(c.logged)) << log.toStdString();
    EXPECT_TRUE(QFileInfo::exists(user.Current() + u"TocCache/DBVELQ.FDB"_s)) << "the sound copy was lost";
    EXPECT_FALSE(QFileInfo::exists(user.Current() + u"config.xml"_s));
}

INSTANTIATE_TEST_SUITE_P(Table, SpecialTemplate,
                         testing::Values(SpecialConfigCase{"Fifo", MakeFifo, "it is not a regular file"},
                                         SpecialConfigCase{"LinkToDevZero", LinkToZero, "it is not a regular file"},
                                         SpecialConfigCase{"LinkToDevUrandom", LinkToRandom,
                                                           "it is not a regular file"}),
                         [](const auto& info) { return std::string(info.param.name); });

// An application-data folder whose name is no text in the locale's encoding finds nothing; the log
// says why, instead of silence.
TEST(UndecodableAppData, IsLogged)
{
    Sandbox sandbox;
    const QByteArray saved = qgetenv("APPDATA");
    const auto restore = qScopeGuard([&] { qputenv("APPDATA", saved); });
    qputenv("APPDATA", QFile::encodeName(sandbox.Root()) + "bad-\xff\xfe-name");

    LocateVersionFolders();

    const QByteArray log = velqtest::ReadFile(sandbox.Profile() + u"Documents/MigrationLog.txt"_s);
    EXPECT_TRUE(log.contains("APPDATA") && log.contains("bad-%FF%FE-name")) << log.toStdString();
    EXPECT_EQ(log.count('\n'), 1) << log.toStdString();
}

// The program may run elevated: a link at the name of a file it makes must not choose where it
// writes. Every such link is replaced, or left alone, and nothing outside the data folders is
// made or changed. Folder links along the way are still followed.
TEST(PlantedLinks, NothingOutsideTheDataFoldersIsMadeOrChanged)
{
    VELQ_SKIP_WITHOUT_FIREBIRD();
    SampleUser user;
    ASSERT_TRUE(user.Error().isEmpty()) << user.Error().toStdString();
    const QString outside = user.Box().Root() + u"outside/"_s;
    ASSERT_TRUE(velqtest::MakePath(outside));
    ASSERT_TRUE(velqtest::WriteFile(outside + u"recent.lst"_s, "somebody else's file\n"));
    ASSERT_TRUE(velqtest::MakePath(user.Current() + u"TocCache"_s));
    ASSERT_TRUE(velqtest::MakePath(user.Current() + u"applist"_s));
    ASSERT_TRUE(QFile::link(outside + u"config.xml"_s, user.Current() + u"config.xml"_s));
    ASSERT_TRUE(QFile::link(outside + u"DBVelq.DB"_s, user.Current() + u"TocCache/DBVelq.DB"_s));
    ASSERT_TRUE(QFile::link(outside + u"recent.lst"_s, user.Current() + u"applist/recent.lst"_s));
    const QStringList before = velqtest::TreeOf(outside);

    const velqtest::ProgramRun run = velqtest::RunProgram({u"/silent"_s});
    velqtest::WaitForCopyWorkers(user.Box().Root());

    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(velqtest::TreeOf(outside), before);
    EXPECT_EQ(velqtest::ReadFile(outside + u"recent.lst"_s), "somebody else's file\n");
    EXPECT_FALSE(QFileInfo(user.Current() + u"config.xml"_s).isSymLink());
    EXPECT_TRUE(velqtest::ReadFile(user.Current() + u"config.xml"_s).contains("region=\"GCC\""));
    EXPECT_FALSE(QFileInfo(user.Current() + u"TocCache/DBVelq.DB"_s).isSymLink());
    EXPECT_EQ(CountCacheRows(user.Current() + u"TocCache/DBVelq.DB"_s), SampleRows);
}

// --- An elevated run over another account's folders -----------------------------------------

// Run as root over data folders that another account owns, the program writes nothing there: a
// link that account planted at bookmarks would otherwise have root write the bookmarks, with
// contents that account chose, wherever it leads. One log line says why nothing was migrated.
TEST(AnotherAccountsFolder, AnElevatedRunMakesNothingThere)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only a run as root is elevated";
    }
    VELQ_SKIP_WITHOUT_FIREBIRD();
    SampleUser user;
    ASSERT_TRUE(user.Error().isEmpty()) << user.Error().toStdString();
    const QString target = user.Box().Root() + u"root-only"_s;
    ASSERT_TRUE(velqtest::MakePath(target));
    ASSERT_TRUE(velqtest::MakePath(user.Current()));
    ASSERT_TRUE(QFile::link(target, user.Current() + u"bookmarks"_s));
    QProcess chown;
    chown.start(u"chown"_s, {u"-R"_s, u"-h"_s, u"65534:65534"_s, user.Box().AppData()});
    ASSERT_TRUE(chown.waitForFinished(60000) && chown.exitCode() == 0) << chown.readAllStandardError().toStdString();
    const QStringList previousBefore = velqtest::TreeOf(user.Previous());

    const velqtest::ProgramRun run = velqtest::RunProgram({u"/silent"_s});
    velqtest::WaitForCopyWorkers(user.Box().Root());

    EXPECT_EQ(run.exitCode, 0) << run.standardError.toStdString();
    EXPECT_EQ(velqtest::TreeOf(target), QStringList()) << "something was made where the link leads";
    EXPECT_EQ(velqtest::TreeOf(user.Current()), QStringList({u"bookmarks/"_s})) << "only the planted link";
    EXPECT_EQ(velqtest::TreeOf(user.Previous()), previousBefore);
    const QByteArray log = velqtest::ReadFile(user.Box().Profile() + u"Documents/MigrationLog.txt"_s);
    EXPECT_EQ(CountLogLines(user.Box().Profile() + u"Documents/MigrationLog.txt"_s), 1) << log.toStdString();
    EXPECT_TRUE(log.contains("Nothing was migrated") && log.contains("uid 65534")) << log.toStdString();
}

// --- Signals ---------------------------------------------------------------------------------

// What a signalled run must leave: a cache that is untouched or whole, the old file gone only
// with a whole cache, no journal of a transaction left hot nor a half-filled working copy, and
// config.xml whole or absent.
void ExpectWhole(const QString& appData, const CacheRows& full, const QByteArray& wholeConfig)
{
    const QString cache = appData + CacheFolder;
    const CacheRows rows
        = QFileInfo::exists(cache + u"DBVelq.DB"_s) ? CountCacheRows(cache + u"DBVelq.DB"_s) : CacheRows{0, 0, 0};
    EXPECT_TRUE(rows == (CacheRows{0, 0, 0}) || rows == full) << "half a conversion: " << testing::PrintToString(rows);
    if (rows == full) {
        EXPECT_FALSE(QFileInfo::exists(cache + u"DBVELQ.FDB"_s));
    } else if (QFileInfo::exists(cache + u"DBVelq.DB"_s)) {
        EXPECT_TRUE(QFileInfo::exists(cache + u"DBVELQ.FDB"_s)) << "the old cache went without its rows";
    }
    EXPECT_FALSE(QFileInfo::exists(cache + u"DBVelq.DB-journal"_s)) << "the transaction was not rolled back";
    EXPECT_FALSE(QFileInfo::exists(cache + u".DBVelq.DB.new"_s)) << "a half-filled cache was left";
    const QString config = appData + u"Tallowmere/MerrowSkylarkR" VELQ_VERSION_TAG "/config.xml"_s;
    if (QFileInfo::exists(config)) {
        EXPECT_EQ(velqtest::ReadFile(config), wholeConfig);
        EXPECT_EQ(rows, full) << "config.xml, the mark of a finished migration, came before the cache";
    }
}

// A program run that is to be signalled, in a copy of a pristine sample user.
class SignalledRun
{
public:
    explicit SignalledRun(const SampleUser& pristine)
    {
        m_copied = QProcess::execute(u"cp"_s, {u"-a"_s, pristine.Box().AppData() + u"."_s, m_sandbox.AppData()}) == 0;
    }
    SignalledRun(const SignalledRun&) = delete;
    SignalledRun& operator=(const SignalledRun&) = delete;
    ~SignalledRun()
    {
        if (m_program.state() != QProcess::NotRunning) {
            m_program.kill();
            m_program.waitForFinished();
        }
        velqtest::WaitForCopyWorkers(m_sandbox.Root());
    }

    bool Copied() const { return m_copied; }
    QString AppData() const { return m_sandbox.AppData(); }
    QString Root() const { return m_sandbox.Root(); }
    QString Cache() const { return m_sandbox.AppData() + CacheFolder; }

    void Start(const QStringList& arguments, const QStringList& environment = {})
    {
        m_program.setProcessEnvironment(velqtest::EnvironmentWith(environment));
        m_program.start(QStringLiteral(VELQ_PROGRAM), arguments);
        m_program.waitForStarted();
    }

    // Looks at the process itself: without an event loop the object's state lags behind.
    bool Running() { return m_program.state() != QProcess::NotRunning && !m_program.waitForFinished(0); }
    qint64 Pid() const { return m_program.processId(); }
    void Send(int signal)
    {
        if (Running()) {
            ::kill(static_cast<pid_t>(m_program.processId()), signal);
        }
    }

    // Whether the program ended by itself, normally, with exit code 0.
    testing::AssertionResult EndsCleanly()
    {
        if (Running() && !m_program.waitForFinished(120000)) {
            return testing::AssertionFailure() << "the program did not end on the signal";
        }
        if (m_program.exitStatus() != QProcess::NormalExit) {
            return testing::AssertionFailure()
                << "the program crashed: " << m_program.readAllStandardError().toStdString();
        }
        if (m_program.exitCode() != 0) {
            return testing::AssertionFailure() << "exit code " << m_program.exitCode();
        }
        return testing::AssertionSuccess();
    }
    bool Crashed() const { return m_program.exitStatus() != QProcess::NormalExit; }

private:
    Sandbox m_sandbox;
    bool m_copied = false;
    QProcess m_program;
};

// The pristine sample user that every signal case copies, and the config.xml that an undisturbed
// run of it writes: made once for the suite.
class SignalSuite : public testing::Test
{
protected:
    static constexpr int Rows = 3000;
    static inline std::unique_ptr<SampleUser> pristine;
    static inline QByteArray wholeConfig;

    static void SetUpTestSuite()
    {
        pristine = std::make_unique<SampleUser>(Rows);
        if (!pristine->Error().isEmpty()) {
            return;
        }
        SignalledRun run(*pristine);
        run.Start({u"/silent"_s});
        if (run.EndsCleanly()) {
            velqtest::WaitForCopyWorkers(run.Root());
            wholeConfig
                = velqtest::ReadFile(run.AppData() + u"Tallowmere/MerrowSkylarkR" VELQ_VERSION_TAG "/config.xml"_s);
        }
    }
    static void TearDownTestSuite() { pristine.reset(); }

    void SetUp() override
    {
        ASSERT_TRUE(pristine->Error().isEmpty()) << pristine->Error().toStdString();
        ASSERT_FALSE(wholeConfig.isEmpty()) << "an undisturbed run did not write config.xml";
    }

    static CacheRows Full() { return {Rows / 10, Rows, Rows / 10}; }

    // A later, undisturbed run completes what the signalled one left.
    static void ExpectALaterRunFinishes(const SignalledRun& run)
    {
        const auto again = velqtest::RunProgram({u"/silent"_s});
        velqtest::WaitForCopyWorkers(run.Root());
        EXPECT_EQ(again.exitCode, 0);
        EXPECT_EQ(CountCacheRows(run.Cache() + u"DBVelq.DB"_s), Full()) << "rows lost or converted twice";
        EXPECT_FALSE(QFileInfo::exists(run.Cache() + u"DBVELQ.FDB"_s));
        EXPECT_EQ(velqtest::ReadFile(run.AppData() + u"Tallowmere/MerrowSkylarkR" VELQ_VERSION_TAG "/config.xml"_s),
                  wholeConfig);
    }
};

// Where the program is when the signal comes, told by what it has done.
enum class Point {
    CopyingTheCache, // the copy worker opens the previous cache file; the run waits for the copy
    OpeningTheOldCache, // the engine opens the Firebird file
    OpeningTheNewCache, // the SQLite file is opened, the engine's attachment open
    TransactionBegun, // the new cache's working copy is there, and the rows go into it
    OldCacheDeleted, // the conversion is committed and the old file gone
    ReadingTheSettings, // the settings upgrade, the last step, opens the previous config.xml
    WindowWaiting, // the window has found the folders and waits for the user
};

struct SignalCase
{
    const char* name;
    Point point;
    int signal;
    friend void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }
};

class Signalled : public SignalSuite, public testing::WithParamInterface<SignalCase>
{
};

TEST_P(Signalled, EndsInOrderAndALaterRunFinishes)
{
    const auto& c = GetParam();
    SignalledRun run(*pristine);
    ASSERT_TRUE(run.Copied());
    const QString current = run.AppData() + u"Tallowmere/MerrowSkylarkR" VELQ_VERSION_TAG "/"_s;
    const QString previous = run.AppData() + u"Tallowmere/MerrowSkylarkR" VELQ_PREVIOUS_VERSION_TAG "/"_s;

    // A gate holds the program at the first open of a file, which must exist before it starts.
    // The copy keeps files that are already in place, so a file put into the current cache
    // folder is first opened by the conversion.
    QString gated;
    switch (c.point) {
    case Point::CopyingTheCache:
        gated = previous + u"TocCache/DBVELQ.FDB"_s;
        break;
    case Point::OpeningTheOldCache:
        ASSERT_TRUE(velqtest::MakePath(run.Cache()));
        ASSERT_TRUE(QFile::copy(previous + u"TocCache/DBVELQ.FDB"_s, run.Cache() + u"DBVELQ.FDB"_s));
        gated = run.Cache() + u"DBVELQ.FDB"_s;
        break;
    case Point::OpeningTheNewCache:
        ASSERT_TRUE(velqtest::MakePath(run.Cache()));
        ASSERT_TRUE(QFile::copy(QStringLiteral(VELQ_TEMPLATE_DATABASE), run.Cache() + u"DBVelq.DB"_s));
        gated = run.Cache() + u"DBVelq.DB"_s;
        break;
    case Point::ReadingTheSettings:
        gated = previous + u"config.xml"_s;
        break;
    default:
        break;
    }
    std::optional<FileGate> gate;
    if (!gated.isEmpty()) {
        gate.emplace(gated);
        ASSERT_TRUE(gate->Closed()) << gate->Error().toStdString();
    }

    if (c.point == Point::WindowWaiting) {
        run.Start({}, {u"QT_QPA_PLATFORM=offscreen"_s});
    } else {
        run.Start({u"/silent"_s});
    }

    switch (c.point) {
    case Point::TransactionBegun:
        ASSERT_TRUE(PollUntil([&] { return QFileInfo::exists(run.Cache() + u".DBVelq.DB.new"_s) || !run.Running(); }));
        break;
    case Point::OldCacheDeleted:
        // The new file is made only once the old one is there, so the two together say that
        // the old one is gone.
        ASSERT_TRUE(PollUntil([&] {
            return (QFileInfo::exists(run.Cache() + u"DBVelq.DB"_s)
                    && !QFileInfo::exists(run.Cache() + u"DBVELQ.FDB"_s))
                || !run.Running();
        }));
        break;
    case Point::WindowWaiting:
        ASSERT_TRUE(PollUntil([&] { return QFileInfo(current).isDir() || !run.Running(); }));
        break;
    default:
        ASSERT_TRUE(gate->WaitForArrival(120000)) << "the program never opened " << gated.toStdString();
        break;
    }
    run.Send(c.signal);

    if (c.point == Point::CopyingTheCache) {
        // The run ends although the copy it waits for cannot go on.
        EXPECT_TRUE(run.EndsCleanly());
        gate.reset();
        velqtest::WaitForCopyWorkers(run.Root());
    } else {
        gate.reset();
        EXPECT_TRUE(run.EndsCleanly());
    }
    velqtest::WaitForCopyWorkers(run.Root());

    ExpectWhole(run.AppData(), Full(), wholeConfig);
    const QString cache = run.Cache() + u"DBVelq.DB"_s;
    switch (c.point) {
    case Point::CopyingTheCache:
    case Point::OpeningTheOldCache:
    case Point::OpeningTheNewCache:
    case Point::WindowWaiting:
        // Stopped before anything was committed: the later steps did not run.
        EXPECT_FALSE(QFileInfo::exists(cache) && CountCacheRows(cache) != (CacheRows{0, 0, 0}));
        EXPECT_FALSE(QFileInfo::exists(current + u"config.xml"_s));
        break;
    case Point::OldCacheDeleted:
        // The previous version's cache is copied again by the later run, which must know that it
        // was taken in already.
        EXPECT_EQ(CountCacheRows(cache), Full());
        break;
    case Point::ReadingTheSettings:
        // The last step had begun: it ends, whole.
        EXPECT_EQ(velqtest::ReadFile(current + u"config.xml"_s), wholeConfig);
        break;
    case Point::TransactionBegun:
        break;
    }

    ExpectALaterRunFinishes(run);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, Signalled, testing::Values(
    SignalCase{"TermWhileCopyingTheCache",      Point::CopyingTheCache,    SIGTERM},
    SignalCase{"IntWhileCopyingTheCache",       Point::CopyingTheCache,    SIGINT},
    SignalCase{"TermWhileOpeningTheOldCache",   Point::OpeningTheOldCache, SIGTERM},
    SignalCase{"HupWhileOpeningTheOldCache",    Point::OpeningTheOldCache, SIGHUP},
    SignalCase{"IntWhileOpeningTheNewCache",    Point::OpeningTheNewCache, SIGINT},
    SignalCase{"TermWhenTheTransactionBegins",  Point::TransactionBegun,   SIGTERM},
    SignalCase{"IntWhenTheTransactionBegins",   Point::TransactionBegun,   SIGINT},
    SignalCase{"TermAfterTheOldCacheIsDeleted", Point::OldCacheDeleted,    SIGTERM},
    SignalCase{"IntAfterTheOldCacheIsDeleted",  Point::OldCacheDeleted,    SIGINT},
    SignalCase{"HupWhileReadingTheSettings",    Point::ReadingTheSettings, SIGHUP},
    SignalCase{"TermWhileReadingTheSettings",   Point::ReadingTheSettings, SIGTERM},
    SignalCase{"TermWhileTheWindowWaits",       Point::WindowWaiting,      SIGTERM},
    SignalCase{"IntWhileTheWindowWaits",        Point::WindowWaiting,      SIGINT}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// Signals at random moments of the conversion. A moment is a count of the program's read calls
// after its conversion began (its working copy appeared), drawn between none and as many as a
// whole conversion makes: where it falls depends on what the program has done, not on how fast it
// does it. VELQ_SIGNAL_TRIALS sets the number of trials.
qint64 ReadCalls(qint64 pid)
{
    const QByteArray io = velqtest::ReadFile(u"/proc/%1/io"_s.arg(pid));
    const qsizetype at = io.indexOf("syscr: ");
    return at < 0 ? -1 : io.mid(at + 7, io.indexOf('\n', at) - at - 7).toLongLong();
}

TEST_F(SignalSuite, AtRandomMomentsNoRunCrashes)
{
    const int trials
        = qEnvironmentVariableIsSet("VELQ_SIGNAL_TRIALS") ? qEnvironmentVariableIntValue("VELQ_SIGNAL_TRIALS") : 10;
    // How many read calls a whole conversion makes, from the working copy's appearance to the old
    // file's removal.
    qint64 span = 0;
    {
        SignalledRun run(*pristine);
        run.Start({u"/silent"_s});
        qint64 first = -1;
        qint64 last = -1;
        while (run.Running()) {
            const qint64 calls = ReadCalls(run.Pid());
            if (first < 0 && QFileInfo::exists(run.Cache() + u".DBVelq.DB.new"_s)) {
                first = calls;
            }
            if (first >= 0 && calls >= 0) {
                last = calls;
            }
            if (first >= 0 && !QFileInfo::exists(run.Cache() + u"DBVELQ.FDB"_s)) {
                break;
            }
        }
        ASSERT_TRUE(run.EndsCleanly());
        span = std::max<qint64>(last - first, 1);
    }

    const int signals_[] = {SIGTERM, SIGINT, SIGHUP};
    int crashes = 0;
    int rolledBack = 0;
    int committed = 0;
    for (int trial = 1; trial <= trials; ++trial) {
        SCOPED_TRACE(trial);
        // A quarter more than a conversion, so that some signals come after the commit.
        const qint64 moment = QRandomGenerator::global()->bounded(span + span / 4 + 1);
        const int signal = signals_[QRandomGenerator::global()->bounded(3)];
        SignalledRun run(*pristine);
        ASSERT_TRUE(run.Copied());
        run.Start({u"/silent"_s});
        qint64 begun = -1;
        ASSERT_TRUE(PollUntil([&] {
            if (!run.Running()) {
                return true;
            }
            const qint64 calls = ReadCalls(run.Pid());
            if (begun < 0 && QFileInfo::exists(run.Cache() + u".DBVelq.DB.new"_s)) {
                begun = calls;
            }
            return begun >= 0 && calls >= begun + moment;
        }));
        run.Send(signal);
        const testing::AssertionResult clean = run.EndsCleanly();
        crashes += run.Crashed() ? 1 : 0;
        EXPECT_TRUE(clean) << "signal " << signal << " after " << moment << " read calls";
        velqtest::WaitForCopyWorkers(run.Root());
        ExpectWhole(run.AppData(), Full(), wholeConfig);
        (CountCacheRows(run.Cache() + u"DBVelq.DB"_s) == Full() ? committed : rolledBack) += 1;
        if (HasFailure()) {
            break;
        }
    }
    EXPECT_EQ(crashes, 0);
    std::printf(
        "signal trials: %d, crashes: %d, rolled back: %d, committed first: %d, read calls of a conversion: %lld\n",
        trials, crashes, rolledBack, committed, static_cast<long long>(span));
    RecordProperty("Trials", trials);
    RecordProperty("Crashes", crashes);
    RecordProperty("RolledBack", rolledBack);
    RecordProperty("CommittedFirst", committed);
}

// --- Centred as a person sees it ----------------------------------------------------------------

// A virtual X display with a window manager that puts a title bar on every window, for as long
// as the object lives.
class FramedDisplay
{
public:
    FramedDisplay()
    {
        if (!m_display.Error().isEmpty()) {
            m_error = m_display.Error();
            return;
        }
        for (const char* tool : {"openbox", "xprop"}) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) {
                m_error = u"%1 is not installed"_s.arg(QString::fromLatin1(tool));
                return;
            }
        }
        m_manager.setProcessEnvironment(Environment());
        m_manager.start(u"openbox"_s, {});
        const bool managed = PollUntil([&] {
            // A manager that gave up on a display still settling is started again.
            if (m_manager.state() == QProcess::NotRunning) {
                m_manager.start(u"openbox"_s, {});
            }
            QProcess probe;
            probe.setProcessEnvironment(Environment());
            probe.start(u"xprop"_s, {u"-root"_s, u"_NET_SUPPORTING_WM_CHECK"_s});
            probe.waitForFinished();
            return probe.readAllStandardOutput().contains("window id");
        });
        if (!managed) {
            m_error = u"the window manager did not start"_s;
        }
    }
    ~FramedDisplay()
    {
        m_manager.terminate();
        if (!m_manager.waitForFinished(60000)) {
            m_manager.kill();
            m_manager.waitForFinished();
        }
    }

    const QString& Error() const { return m_error; }

    QProcessEnvironment Environment() const { return m_display.Environment(); }

    // The outer frame of the window of that title, title bar included; empty while there is none.
    QRect FrameOf(const QString& title) const
    {
        const QByteArray info = Run(u"xwininfo"_s, {u"-name"_s, title});
        const QByteArray extents = Run(u"xprop"_s, {u"-name"_s, title, u"_NET_FRAME_EXTENTS"_s});
        const auto number = [&info](const char* label) {
            const qsizetype at = info.indexOf(label);
            return at < 0
                ? -1
                : info.mid(at + qstrlen(label), info.indexOf('\n', at) - at - qstrlen(label)).trimmed().toInt();
        };
        const qsizetype equals = extents.indexOf('=');
        if (equals < 0 || number("Absolute upper-left X:") < 0) {
            return {};
        }
        const QList<QByteArray> sides = extents.mid(equals + 1).split(',');
        if (sides.size() != 4) {
            return {};
        }
        const int left = sides[0].trimmed().toInt();
        const int right = sides[1].trimmed().toInt();
        const int top = sides[2].trimmed().toInt();
        const int bottom = sides[3].trimmed().toInt();
        return QRect(number("Absolute upper-left X:") - left, number("Absolute upper-left Y:") - top,
                     number("Width:") + left + right, number("Height:") + top + bottom);
    }

private:
    QByteArray Run(const QString& tool, const QStringList& arguments) const
    {
        QProcess process;
        process.setProcessEnvironment(Environment());
        process.start(tool, arguments);
        process.waitForFinished();
        return process.readAllStandardOutput();
    }

    QString m_error;
    velqtest::VirtualDisplay m_display;
    QProcess m_manager;
};

#if defined(__SANITIZE_ADDRESS__)
constexpr bool AddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool AddressSanitizer = true;
#else
constexpr bool AddressSanitizer = false;
#endif
#else
constexpr bool AddressSanitizer = false;
#endif

TEST(CentredAsSeen, TheWindowsFrameIsInTheMiddleOfTheScreen)
{
    if (AddressSanitizer) {
        // The X keyboard library (libxkbcommon-x11) reads past a buffer of its own while the X
        // platform starts, which the sanitizer's strict string checks stop.
        GTEST_SKIP() << "the X platform does not start under AddressSanitizer";
    }
    FramedDisplay display;
    if (!display.Error().isEmpty()) {
        GTEST_SKIP() << display.Error().toStdString();
    }
    SampleUser user;
    ASSERT_TRUE(user.Error().isEmpty()) << user.Error().toStdString();
    QProcess program;
    program.setProcessEnvironment(display.Environment());
    program.start(QStringLiteral(VELQ_PROGRAM), {});

    // The window manager frames the window after it is shown; the window is then placed again.
    const QPoint screenCentre(512, 384);
    QRect frame;
    const bool centred = PollUntil(
        [&] {
            frame = display.FrameOf(u"Merrow Velq Viewer"_s);
            return frame.height() > 350 && (frame.center() - screenCentre).manhattanLength() <= 2;
        },
        60000);
    EXPECT_TRUE(centred) << "frame at " << frame.x() << "," << frame.y() << " size " << frame.width() << "x"
                         << frame.height();

    // The window waiting for its user ends on a signal as well.
    ::kill(static_cast<pid_t>(program.processId()), SIGTERM);
    ASSERT_TRUE(program.waitForFinished(120000));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
}

} // namespace
