// How the program ends: with exit code 0 whatever its arguments, and never by a signal that a
// failed write or a lost display would send. Each run is the real program.

#include "CheckFunc.h"
#include "support/TestPlatform.h"
#include "support/TestSupport.h"
#include "support/VirtualDisplay.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#ifndef _WIN32
#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

using namespace Qt::StringLiterals;
using velqtest::CurrentTag;
using velqtest::PreviousTag;
using velqtest::SampleUser;
using velqtest::Sandbox;
using velqtest::TreeOf;

namespace {

// --- No argument reaches anything but the two run modes -----------------------------------------

struct ArgumentsCase
{
    const char* name;
    QStringList arguments; // SOURCE and DEST stand for two folders of the sandbox
    QStringList environment; // NAME=VALUE
    bool posixOnly; // names an X display, which only POSIX takes
    friend void PrintTo(const ArgumentsCase& c, std::ostream* os) { *os << c.name; }
};

class AnyArguments : public testing::TestWithParam<ArgumentsCase>
{
};

// The window library cannot start in these surroundings, so the window mode ends by itself: the
// only effect left to see is the current version's folder, made empty by the discovery.
TEST_P(AnyArguments, EndWithZeroAndMigrateOrCopyNothing)
{
    const auto& c = GetParam();
    if (c.posixOnly) {
        VELQ_SKIP_ON_WINDOWS("the Windows platform takes no X display: the window would show and wait");
    }
    Sandbox box;
    const QString previous = box.VersionFolder(SecondProductKey, PreviousTag);
    const QString current = box.VersionFolder(SecondProductKey, CurrentTag);
    const QString source = box.Root() + u"source"_s;
    const QString dest = box.Root() + u"dest"_s;
    ASSERT_TRUE(velqtest::MakePath(previous + u"applist"_s));
    ASSERT_TRUE(velqtest::WriteFile(previous + u"applist/recent.lst"_s, "recent\n"));
    ASSERT_TRUE(velqtest::WriteFile(previous + u"config.xml"_s, "<config/>"));
    ASSERT_TRUE(velqtest::MakePath(source));
    ASSERT_TRUE(velqtest::WriteFile(source + u"/file.txt"_s, "to be left where it is\n"));
    QStringList arguments;
    for (const QString& argument : c.arguments) {
        arguments << (argument == u"SOURCE" ? source : argument == u"DEST" ? dest : argument);
    }
    QStringList environment{u"DISPLAY="_s, u"WAYLAND_DISPLAY="_s, u"QT_QPA_PLATFORM="_s};
    environment += c.environment;

    const velqtest::ProgramRun run = velqtest::RunProgram(arguments, environment);
    velqtest::WaitForCopyWorkers(box.Root());

    // A dialog that waits for somebody, or a window, would hold the run until the deadline (-1).
    EXPECT_EQ(run.exitCode, 0) << run.standardError.toStdString();
    EXPECT_FALSE(QFileInfo::exists(dest)) << "a folder was copied";
    EXPECT_EQ(TreeOf(source), QStringList{u"file.txt"_s});
    EXPECT_EQ(TreeOf(current), QStringList()) << "something was migrated";
    EXPECT_EQ(TreeOf(previous), QStringList({u"applist/"_s, u"applist/recent.lst"_s, u"config.xml"_s}));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, AnyArguments, testing::Values(
    ArgumentsCase{"CopySwitch",                    {u"--copy-tree"_s, u"SOURCE"_s, u"DEST"_s},
                  {u"QT_QPA_PLATFORM=nosuchplatform"_s},                                           false},
    ArgumentsCase{"CopySwitchWithBesideMark",      {u"--copy-tree"_s, u"--beside"_s, u"SOURCE"_s, u"DEST"_s},
                  {u"QT_QPA_PLATFORM=nosuchplatform"_s},                                           false},
    ArgumentsCase{"CopySwitchWithoutFolders",      {u"--copy-tree"_s},
                  {u"QT_QPA_PLATFORM=nosuchplatform"_s},                                           false},
    ArgumentsCase{"ProbeSwitchUnknownPlatform",    {u"--probe-window-system"_s},
                  {u"QT_QPA_PLATFORM=nosuchplatform"_s},                                           false},
    ArgumentsCase{"ProbeSwitchThenCopySwitch",     {u"--probe-window-system"_s, u"--copy-tree"_s, u"SOURCE"_s, u"DEST"_s},
                  {u"QT_QPA_PLATFORM=nosuchplatform"_s},                                           false},
    // Set by hand, the probe's variable makes a probe that fails and says nothing.
    ArgumentsCase{"ProbeVariableUnknownPlatform",  {u"--copy-tree"_s, u"SOURCE"_s, u"DEST"_s},
                  {u"QT_QPA_PLATFORM=nosuchplatform"_s, u"VELQ_WINDOW_PROBE=1234"_s},             false},
    ArgumentsCase{"UnknownPlatformNoArguments",    {},
                  {u"QT_QPA_PLATFORM=nosuchplatform"_s},                                           false},
    ArgumentsCase{"ProbeSwitchUnreachableDisplay", {u"--probe-window-system"_s},
                  {u"DISPLAY=:93"_s},                                                              true},
    ArgumentsCase{"CopySwitchUnreachableDisplay",  {u"--copy-tree"_s, u"SOURCE"_s, u"DEST"_s},
                  {u"DISPLAY=:93"_s},                                                              true},
    ArgumentsCase{"ProbeVariableUnreachableDisplay", {},
                  {u"DISPLAY=:93"_s, u"VELQ_WINDOW_PROBE=1234"_s},                                true}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

#ifndef _WIN32

// --- Writes that fail are failures, never the end of the process --------------------------------

QString LogFileOf(const Sandbox& box)
{
    return box.Profile() + u"Documents/MigrationLog.txt"_s;
}

int CountLogLines(const QString& logFile)
{
    return static_cast<int>(velqtest::ReadFile(logFile).count("\r\n"));
}

// The real program as a user's session would start it: the signals of a failed write at their
// defaults (whatever this test program does with them), a file-size limit when Limit is set, and
// the error output a pipe whose reader is gone when ClosedErrorOutput.
struct Surroundings
{
    std::optional<rlim_t> limit;
    bool closedErrorOutput = false;
    // Standard input, output and error all closed, as some launchers start a program.
    bool closedStandardStreams = false;
};

struct EndedRun
{
    bool finished = false;
    QProcess::ExitStatus status = QProcess::CrashExit;
    int exitCode = -1;
};

EndedRun RunSilentlyIn(const Surroundings& s, const QString& Program = QStringLiteral(VELQ_PROGRAM))
{
    QProcess program;
    program.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
    program.setStandardOutputFile(QProcess::nullDevice());
    program.setChildProcessModifier([s] {
        // Between fork and exec: calls that are safe there only.
        ::signal(SIGPIPE, SIG_DFL);
        ::signal(SIGXFSZ, SIG_DFL);
        if (s.limit) {
            rlimit limit{};
            ::getrlimit(RLIMIT_FSIZE, &limit);
            limit.rlim_cur = *s.limit;
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (s.closedErrorOutput) {
            int ends[2];
            if (::pipe(ends) == 0) {
                ::close(ends[0]);
                ::dup2(ends[1], STDERR_FILENO);
                ::close(ends[1]);
            }
        }
        if (s.closedStandardStreams) {
            ::close(STDIN_FILENO);
            ::close(STDOUT_FILENO);
            ::close(STDERR_FILENO);
        }
    });
    program.start(Program, {u"/silent"_s});
    EndedRun ended;
    ended.finished = program.waitForFinished(120000);
    ended.status = program.exitStatus();
    ended.exitCode = program.exitCode();
    return ended;
}

// A template cache database of Size bytes at least: the shipped one with a table of padding.
QByteArray LargeTemplate(const QString& Folder, qint64 Size)
{
    const QString path = Folder + u"/large.DB"_s;
    if (!QFile::copy(QStringLiteral(VELQ_TEMPLATE_DATABASE), path)) {
        return {};
    }
    sqlite3* db = nullptr;
    const QByteArray sql = "CREATE TABLE Padding(Bytes BLOB); INSERT INTO Padding VALUES(zeroblob("
        + QByteArray::number(Size) + "));";
    const bool padded = sqlite3_open(QFile::encodeName(path).constData(), &db) == SQLITE_OK
        && sqlite3_exec(db, sql.constData(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return padded ? velqtest::ReadFile(path) : QByteArray();
}

// Under a file-size limit below what the new cache grows to, the cache is an item that could not
// be written: logged, the settings held back, and given up at the third start like any other.
// (The limit leaves room for the old cache's copy and the database engine's lock table, 1 MiB,
// which the engine maps without checking that it could make it that large.)
TEST(FileSizeLimit, TheCacheWriteFailsAndTheFailurePolicyTakesIt)
{
    VELQ_SKIP_WITHOUT_FIREBIRD();
    SampleUser user;
    ASSERT_TRUE(user.Error().isEmpty()) << user.Error().toStdString();
    const QByteArray largeTemplate = LargeTemplate(user.Box().Root(), 6 << 20);
    ASSERT_FALSE(largeTemplate.isEmpty());
    const QString program = velqtest::InstallProgramCopy(user.Box().Root() + u"program"_s, largeTemplate);
    ASSERT_FALSE(program.isEmpty());
    const QString logFile = LogFileOf(user.Box());
    const Surroundings limited{rlim_t{4 << 20}, false};

    for (int start = 1; start <= 3; ++start) {
        SCOPED_TRACE(start);
        const EndedRun run = RunSilentlyIn(limited, program);
        velqtest::WaitForCopyWorkers(user.Box().Root());

        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.status, QProcess::NormalExit) << "ended by a signal";
        EXPECT_EQ(run.exitCode, 0);
        const QString log = QString::fromUtf8(velqtest::ReadFile(logFile));
        EXPECT_EQ(CountLogLines(logFile), start) << log.toStdString();
        const QString last = log.trimmed().split(u"\r\n"_s).last();
        EXPECT_TRUE(last.contains(u"TocCache"_s)) << log.toStdString();
        EXPECT_EQ(last.contains(u"given up"_s), start == 3) << last.toStdString();
        EXPECT_EQ(QFileInfo(user.Current() + u"config.xml"_s).isFile(), start == 3) << log.toStdString();
        EXPECT_TRUE(QFileInfo(user.Current() + u"applist/recent.lst"_s).isFile());
    }
}

// With its error output a pipe that nobody reads, a run whose log cannot be written either sends
// its log line there in vain and still completes.
TEST(ClosedErrorOutput, WithTheLogUnwritableTheRunStillCompletes)
{
    VELQ_SKIP_WITHOUT_FIREBIRD();
    SampleUser user;
    ASSERT_TRUE(user.Error().isEmpty()) << user.Error().toStdString();
    // A damaged old cache makes a log line; the settings are written all the same.
    ASSERT_TRUE(velqtest::WriteFile(user.Previous() + u"TocCache/DBVELQ.FDB"_s, QByteArray(8192, 'x')));
    // A file where the log's folder should be.
    ASSERT_TRUE(QDir(user.Box().Profile() + u"Documents"_s).removeRecursively());
    ASSERT_TRUE(velqtest::WriteFile(user.Box().Profile() + u"Documents"_s, "not a folder"));

    const EndedRun run = RunSilentlyIn({std::nullopt, true});
    velqtest::WaitForCopyWorkers(user.Box().Root());

    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.status, QProcess::NormalExit) << "ended by a signal";
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(QFileInfo(user.Current() + u"config.xml"_s).isFile()) << "the settings were not written";
    EXPECT_TRUE(QFileInfo(user.Current() + u"applist/recent.lst"_s).isFile());
}

// Started with no standard streams at all, the program's first files and pipes would take their
// numbers: the pipe of a copy worker's reports would then stand where the worker's error output
// goes, and every copy would seem cut short.
TEST(ClosedStandardStreams, TheUserMigratesInFullWithNoLogLine)
{
    VELQ_SKIP_WITHOUT_FIREBIRD();
    SampleUser user;
    ASSERT_TRUE(user.Error().isEmpty()) << user.Error().toStdString();
    const QStringList previousBefore = TreeOf(user.Previous());

    const EndedRun run = RunSilentlyIn({std::nullopt, false, true});
    velqtest::WaitForCopyWorkers(user.Box().Root());

    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.status, QProcess::NormalExit) << "ended by a signal";
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(velqtest::ReadFile(LogFileOf(user.Box())).toStdString(), "");
    const QString current = user.Current();
    EXPECT_EQ(velqtest::CountCacheRows(current + u"TocCache/DBVelq.DB"_s), (velqtest::CacheRows{30, 300, 30}));
    EXPECT_FALSE(QFileInfo::exists(current + u"TocCache/DBVELQ.FDB"_s));
    EXPECT_EQ(TreeOf(current + u"applist"_s),
              QStringList({u"empty/"_s, u"pinned/"_s, u"pinned/pinned.lst"_s, u"recent.lst"_s}));
    EXPECT_EQ(TreeOf(current + u"bookmarks"_s), QStringList({u"katalog.bmk"_s, u"manual.bmk"_s}));
    EXPECT_TRUE(velqtest::ReadFile(current + u"config.xml"_s).contains(R"(region="GCC")"));
    EXPECT_EQ(TreeOf(user.Previous()), previousBefore);
}

// --- The display goes away under the window -----------------------------------------------------

TEST(DisplayGone, UnderTheWindowTheProgramEndsWithZero)
{
    velqtest::VirtualDisplay display;
    if (!display.Error().isEmpty()) {
        GTEST_SKIP() << display.Error().toStdString();
    }
    Sandbox box;
    const QString previous = box.VersionFolder(SecondProductKey, PreviousTag);
    ASSERT_TRUE(velqtest::MakePath(previous + u"applist"_s));
    ASSERT_TRUE(velqtest::WriteFile(previous + u"config.xml"_s, "<config/>"));
    QProcess program;
    program.setProcessEnvironment(display.Environment());
    program.start(QStringLiteral(VELQ_PROGRAM), {});
    ASSERT_TRUE(program.waitForStarted());

    QDeadlineTimer deadline(120000);
    while (!display.Shows(u"Merrow Velq Viewer"_s)) {
        ASSERT_FALSE(deadline.hasExpired()) << "the window never showed";
        ASSERT_FALSE(program.waitForFinished(20))
            << "the program ended before its window showed: " << program.readAllStandardError().toStdString();
    }
    display.TakeAway();

    ASSERT_TRUE(program.waitForFinished(120000)) << "the program did not end by itself";
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();
    EXPECT_EQ(TreeOf(box.VersionFolder(SecondProductKey, CurrentTag)), QStringList()) << "something was migrated";
}

// --- A display that never answers ----------------------------------------------------------------

// An X display of the test's own that takes every connection and never answers: a listening socket
// at a free display number, under the abstract name where the X client library looks first and
// at the file where it looks next.
class SilentDisplay
{
public:
    SilentDisplay()
    {
        ::mkdir("/tmp/.X11-unix", 01777);
        for (int number = 170; number < 470 && m_number < 0; ++number) {
            const QByteArray path = "/tmp/.X11-unix/X" + QByteArray::number(number);
            if (QFileInfo::exists(QString::fromLatin1(path)) || QFileInfo::exists(u"/tmp/.X%1-lock"_s.arg(number))) {
                continue;
            }
            const int abstract = Listen(QByteArray(1, '\0') + path);
            if (abstract < 0) {
                continue;
            }
            m_sockets.push_back(abstract);
            m_number = number;
            if (const int file = Listen(path); file >= 0) {
                m_sockets.push_back(file);
                m_file = QString::fromLatin1(path);
            }
        }
        if (m_number < 0) {
            m_error = u"no free X display number"_s;
        }
    }
    SilentDisplay(const SilentDisplay&) = delete;
    SilentDisplay& operator=(const SilentDisplay&) = delete;
    ~SilentDisplay()
    {
        for (const int fd : m_sockets) {
            ::close(fd);
        }
        if (!m_file.isEmpty()) {
            QFile::remove(m_file);
        }
    }

    const QString& Error() const { return m_error; }
    QString Name() const { return u":"_s + QString::number(m_number); }

    // Takes the next connection, which it keeps open and never writes to, and gives the process id
    // of the client; 0 when none came within TimeoutMs.
    pid_t TakeClient(int TimeoutMs)
    {
        std::vector<pollfd> listening;
        for (const int fd : m_sockets) {
            listening.push_back({fd, POLLIN, 0});
        }
        int ready = 0;
        do {
            ready = ::poll(listening.data(), listening.size(), TimeoutMs);
        } while (ready < 0 && errno == EINTR);
        for (const pollfd& socket : listening) {
            if (ready <= 0 || (socket.revents & POLLIN) == 0) {
                continue;
            }
            const int client = ::accept4(socket.fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                continue;
            }
            m_sockets.push_back(client);
            ucred credentials{};
            socklen_t size = sizeof credentials;
            if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0) {
                return credentials.pid;
            }
        }
        return 0;
    }

private:
    static int Listen(const QByteArray& Address)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::copy(Address.begin(), Address.end(), address.sun_path);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + Address.size());
        if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), size) != 0 || ::listen(fd, 8) != 0) {
            if (fd >= 0) {
                ::close(fd);
            }
            return -1;
        }
        return fd;
    }

    int m_number = -1;
    std::vector<int> m_sockets;
    QString m_file;
    QString m_error;
};

class DisplayNeverAnswers : public testing::TestWithParam<bool>
{
};

// The window library would wait for such a display for ever. The program tries it in a probe of
// its own, which it ends when no answer comes in time or when the program is asked to stop: the
// run then ends like one without a display, with exit code 0, and no probe is left behind.
TEST_P(DisplayNeverAnswers, TheProbeIsEndedAndTheRunEndsWithZero)
{
    const bool stopped = GetParam();
    SilentDisplay display;
    if (!display.Error().isEmpty()) {
        GTEST_SKIP() << display.Error().toStdString();
    }
    Sandbox box;
    const QString previous = box.VersionFolder(SecondProductKey, PreviousTag);
    ASSERT_TRUE(velqtest::MakePath(previous + u"applist"_s));
    ASSERT_TRUE(velqtest::WriteFile(previous + u"config.xml"_s, "<config/>"));
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(u"WAYLAND_DISPLAY"_s);
    environment.insert(u"DISPLAY"_s, display.Name());
    environment.insert(u"QT_QPA_PLATFORM"_s, u"xcb"_s);
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(VELQ_PROGRAM), {});
    ASSERT_TRUE(program.waitForStarted());

    const pid_t probe = display.TakeClient(120000);
    ASSERT_NE(probe, 0) << "nothing connected to the display";
    ASSERT_NE(probe, static_cast<pid_t>(program.processId())) << "the program itself tried the display";
    if (stopped) {
        ::kill(static_cast<pid_t>(program.processId()), SIGTERM);
    }

    ASSERT_TRUE(program.waitForFinished(120000)) << "the program did not end by itself";
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();
    EXPECT_TRUE(::kill(probe, 0) != 0 && errno == ESRCH) << "the probe " << probe << " was left behind";
    EXPECT_TRUE(QFileInfo(box.VersionFolder(SecondProductKey, CurrentTag)).isDir()) << "discovery did not run";
    EXPECT_EQ(TreeOf(box.VersionFolder(SecondProductKey, CurrentTag)), QStringList()) << "something was migrated";
}

INSTANTIATE_TEST_SUITE_P(Table, DisplayNeverAnswers, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "StoppedMeanwhile" : "NoAnswerInTime"; });

#endif

} // namespace
