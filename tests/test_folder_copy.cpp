// The folder tree copy: what the worker copies, and how a copy is started, waited for and left.

#include "CheckFunc.h"
#include "platform/HelperProcess.h"
#include "platform/Processes.h"
#include "platform/Environment.h"
#include "platform/Files.h"
#include "platform/TreeCopy.h"
#include "platform/windows/WindowsCommandLine.h"
#include "support/FileGate.h"
#include "support/TestPlatform.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

// A tree as a list of entries: "folder/" is a folder, "path=text" a file holding text,
// "path@target" a link to target. Parent folders are implied.
using TreeSpec = std::vector<const char*>;

constexpr int WaitLimitMs = 120000;

void BuildTree(const QString& root, const TreeSpec& spec)
{
    ASSERT_TRUE(velqtest::MakePath(root)) << root.toStdString();
    for (const char* item : spec) {
        const QString entry = QString::fromUtf8(item);
        const qsizetype eq = entry.indexOf(u'=');
        const qsizetype at = entry.indexOf(u'@');
        const QString name = eq >= 0 ? entry.left(eq) : at >= 0 ? entry.left(at) : entry;
        const QString path = root + u'/' + velqtest::NativeFileName(name);
        ASSERT_TRUE(velqtest::MakePath(eq >= 0 || at >= 0 ? QFileInfo(path).path() : path)) << item;
        if (eq >= 0) {
            ASSERT_TRUE(velqtest::WriteFile(path, entry.mid(eq + 1).toUtf8())) << item;
        } else if (at >= 0) {
            VELQ_SKIP_ON_WINDOWS("QFile::link makes a shortcut (.lnk) on Windows, which no file system call follows; "
                                 "symbolic links there need a privilege the run may lack");
            ASSERT_TRUE(QFile::link(entry.mid(at + 1), path)) << item;
        }
    }
}

// Every entry under root, sorted: "folder/", "file=text" (large files by digest), "link@target";
// a file that its owner cannot write is marked.
std::vector<std::string> Snapshot(const QString& root)
{
    std::vector<std::string> entries;
    const QDir base(root);
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        QString line = base.relativeFilePath(path);
        if (info.isSymLink()) {
            line += u'@' + info.symLinkTarget();
        } else if (info.isDir()) {
            line += u'/';
        } else {
            const QByteArray content = velqtest::ReadFile(path);
            line += u'='
                + (content.size() <= 64 ? QString::fromUtf8(content)
                                        : u"sha1:"_s
                           + QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex()));
            if (!info.permission(QFile::WriteOwner)) {
                line += u" [read-only]"_s;
            }
        }
        entries.push_back(line.toStdString());
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

// The snapshot that a tree of files and folders (no links) gives.
std::vector<std::string> Expected(const TreeSpec& spec)
{
    std::vector<std::string> entries;
    for (const char* item : spec) {
        const QString entry = velqtest::NativeFileName(QString::fromUtf8(item));
        const QString name = entry.left(entry.indexOf(u'=') >= 0 ? entry.indexOf(u'=') : entry.size());
        for (qsizetype slash = name.indexOf(u'/'); slash >= 0; slash = name.indexOf(u'/', slash + 1)) {
            entries.push_back(name.left(slash + 1).toStdString());
        }
        if (!entry.endsWith(u'/')) {
            entries.push_back(entry.toStdString());
        }
    }
    std::sort(entries.begin(), entries.end());
    entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
    return entries;
}

// For results that nothing can be waited on for: looks again until done() or the limit.
bool EventuallyTrue(const std::function<bool()>& done)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.hasExpired(WaitLimitMs)) {
            return false;
        }
        QThread::msleep(20);
    }
    return true;
}

// Runs CopyHelper.StartOneCopyAndEnd in a second run of a test program; its exit code.
int RunCopyHelper(const QString& program, const QString& source, const QString& dest, bool unrunnable = false)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"VELQ_HELPER_SOURCE"_s, source);
    environment.insert(u"VELQ_HELPER_DEST"_s, dest);
    if (unrunnable) {
        environment.insert(u"VELQ_HELPER_UNRUNNABLE"_s, u"1"_s);
    }
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, {u"--gtest_filter=CopyHelper.StartOneCopyAndEnd"_s});
    if (!process.waitForFinished(WaitLimitMs) || process.exitStatus() != QProcess::NormalExit) {
        process.kill();
        process.waitForFinished();
        return -1;
    }
    return process.exitCode();
}

class FolderCopy : public testing::Test
{
protected:
    QString Path(const QString& name) const { return m_dir.path() + u'/' + name; }

    QTemporaryDir m_dir;
};

struct TreeCase
{
    const char* name;
    const char* sourceName;
    const char* destName;
    std::optional<TreeSpec> source; // none: there is no source folder
    TreeSpec readOnly; // source files marked read-only
    std::optional<TreeSpec> destBefore;
    std::optional<TreeSpec> destAfter; // none: there is no destination folder afterwards
    bool allCopied;
    friend void PrintTo(const TreeCase& c, std::ostream* os) { *os << c.name; }
};

class TreeShapes : public FolderCopy, public testing::WithParamInterface<TreeCase>
{
};

TEST_P(TreeShapes, CopiedByTheWorker)
{
    const TreeCase& c = GetParam();
    const QString source = Path(velqtest::NativeFileName(QString::fromUtf8(c.sourceName)));
    const QString dest = Path(velqtest::NativeFileName(QString::fromUtf8(c.destName)));
    if (c.source) {
        ASSERT_NO_FATAL_FAILURE(BuildTree(source, *c.source));
        if (IsSkipped()) {
            return;
        }
    }
    for (const char* file : c.readOnly) {
        ASSERT_TRUE(QFile::setPermissions(source + u'/' + QString::fromUtf8(file),
                                          QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
    }
    if (c.destBefore) {
        ASSERT_NO_FATAL_FAILURE(BuildTree(dest, *c.destBefore));
    }

    EXPECT_EQ(CopyFolderTree(source, dest), c.allCopied);
    if (c.destAfter) {
        EXPECT_EQ(Snapshot(dest), Expected(*c.destAfter));
    } else {
        EXPECT_FALSE(QFileInfo::exists(dest));
    }
}

// The names of the last rows are what a command interpreter would act on; here they are only names.
const char* const OddSource
    = "from here 'single' \"double\" ; & | $(touch injected) `id` %PATH% <in >out\nÜnïcødé Данные";
const char* const OddDest = "to there; echo & %USERPROFILE% $(id) ^\"q\" 'q' !x!\nnäïve 数据";

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, TreeShapes, testing::Values(
    TreeCase{"NestedFolders",             "source", "dest",
             TreeSpec{"top.txt=top", "a/mid.txt=mid", "a/b/c/d/deep.txt=deep"}, {},
             std::nullopt,
             TreeSpec{"top.txt=top", "a/mid.txt=mid", "a/b/c/d/deep.txt=deep"}, true},
    TreeCase{"EmptyFoldersAtEveryDepth",  "source", "dest",
             TreeSpec{"empty/", "a/empty/", "a/b/c/empty/", "a/b/file.txt=f"}, {},
             std::nullopt,
             TreeSpec{"empty/", "a/empty/", "a/b/c/empty/", "a/b/file.txt=f"}, true},
    TreeCase{"EmptySource",               "source", "dest",
             TreeSpec{}, {},
             std::nullopt,
             TreeSpec{}, true},
    TreeCase{"DotFilesAndFoldersLeftOut", "source", "dest",
             TreeSpec{".dotfile=h", ".dotfolder/inner.txt=h", ".empty-dot/", "a/.nested=h", "a/kept.txt=k", "seen.txt=s"}, {},
             std::nullopt,
             TreeSpec{"a/kept.txt=k", "seen.txt=s"}, true},
    TreeCase{"ReadOnlyCopiedWritable",    "source", "dest",
             TreeSpec{"ro.txt=r", "sub/ro.txt=deeper"}, TreeSpec{"ro.txt", "sub/ro.txt"},
             std::nullopt,
             TreeSpec{"ro.txt=r", "sub/ro.txt=deeper"}, true},
    TreeCase{"ExistingDestEmpty",         "source", "dest",
             TreeSpec{"f.txt=f", "sub/"}, {},
             TreeSpec{},
             TreeSpec{"f.txt=f", "sub/"}, true},
    TreeCase{"ExistingFilesAreKept",      "source", "dest",
             TreeSpec{"same.txt=theirs", "new.txt=new", "sub/same.txt=theirs too"}, {},
             TreeSpec{"same.txt=mine", "own.txt=own", "sub/same.txt=mine too"},
             TreeSpec{"same.txt=mine", "own.txt=own", "sub/same.txt=mine too", "new.txt=new"}, true},
    TreeCase{"DestAndParentsMissing",     "source", "not/yet/there",
             TreeSpec{"f.txt=f"}, {},
             std::nullopt,
             TreeSpec{"f.txt=f"}, true},
    // No worker is started: the copy of nothing succeeds at once and makes nothing.
    TreeCase{"SourceMissing",             "absent", "dest",
             std::nullopt, {},
             std::nullopt,
             std::nullopt, true},
    TreeCase{"FailureDoesNotStopTheRest", "source", "dest",
             TreeSpec{"a.txt=a", "clash/inner.txt=i", "z/last.txt=z"}, {},
             TreeSpec{"clash=a file"},
             TreeSpec{"a.txt=a", "clash=a file", "z/last.txt=z"}, false},
    // The folder stays, the file cannot arrive: the copy is not complete; the rest arrives.
    TreeCase{"FolderAtAFilesName",        "source", "dest",
             TreeSpec{"a.txt=a", "f.txt=f", "z.txt=z"}, {},
             TreeSpec{"f.txt/inner.txt=mine"},
             TreeSpec{"a.txt=a", "f.txt/inner.txt=mine", "z.txt=z"}, false},
    TreeCase{"LinksFollowedLoopsEnd",     "source", "dest",
             TreeSpec{"real/f.txt=r", "alias@real", "file-link@real/f.txt", "broken@nowhere", "real/up@..", "self@."}, {},
             std::nullopt,
             TreeSpec{"real/f.txt=r", "alias/f.txt=r", "file-link=r"}, true},
    TreeCase{"LinkIntoTheDestination",    "source", "dest",
             TreeSpec{"f.txt=f", "to-dest@../dest", "sub/to-dest@../../dest"}, {},
             TreeSpec{},
             TreeSpec{"f.txt=f", "sub/"}, true},
    TreeCase{"PathsWithShellCharacters",  OddSource, OddDest,
             TreeSpec{"blank name.txt=1", "semi;colon & amp.txt=2", "$(touch x) `id` %PATH%.txt=3",
                      "'single' \"double\".txt=4", "new\nline/inner.txt=5", "Ünïcødé/Данные.txt=6"}, {},
             std::nullopt,
             TreeSpec{"blank name.txt=1", "semi;colon & amp.txt=2", "$(touch x) `id` %PATH%.txt=3",
                      "'single' \"double\".txt=4", "new\nline/inner.txt=5", "Ünïcødé/Данные.txt=6"}, true},
    TreeCase{"DestWithShellCharacters",   "source", OddSource,
             TreeSpec{"f.txt=f"}, {},
             TreeSpec{"mine.txt=m"},
             TreeSpec{"f.txt=f", "mine.txt=m"}, true}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST_F(FolderCopy, ReturnsBeforeALargeCopyEndsAndWaitingSeesItComplete)
{
    const QString source = Path(u"source"_s);
    const QString dest = Path(u"dest"_s);
    ASSERT_TRUE(velqtest::MakePath(source + u"/gate"_s));
    QByteArray large(48 * 1024 * 1024, Qt::Uninitialized);
    char* bytes = large.data();
    for (qsizetype i = 0; i < large.size(); ++i) {
        bytes[i] = static_cast<char>((i * 7919) >> 8);
    }
    ASSERT_TRUE(velqtest::WriteFile(source + u"/large.bin"_s, large));
    for (int i = 0; i < 400; ++i) {
        const QString folder = source + u"/many/"_s + QString::number(i % 20) + u'/';
        ASSERT_TRUE(velqtest::MakePath(folder));
        ASSERT_TRUE(velqtest::WriteFile(folder + QString::number(i) + u".txt"_s, QByteArray::number(i)));
    }
    ASSERT_TRUE(velqtest::WriteFile(source + u"/gate/gate.txt"_s, "gate"));
    const std::vector<std::string> whole = Snapshot(source);

    // The worker cannot finish before the test opens the gate.
    velqtest::FileGate gate(source + u"/gate/gate.txt"_s);
    if (!gate.Closed()) {
        GTEST_SKIP() << "cannot hold the worker: " << gate.Error().toStdString();
    }
    CopyJob copy = CopyJob::Start({{u"large"_s, source, dest}});
    ASSERT_TRUE(gate.WaitForArrival(WaitLimitMs)) << "the worker never reached the gate";
    EXPECT_FALSE(QFileInfo::exists(dest + u"/gate/gate.txt"_s));
    gate.Open();

    EXPECT_EQ(copy.WaitFor(0), FolderCopyResult::Copied) << copy.FailureReason(0).toStdString();
    EXPECT_EQ(Snapshot(dest), whole);
}

TEST_F(FolderCopy, DroppingTheCopyNeitherWaitsForNorEndsTheWorker)
{
    const QString source = Path(u"source"_s);
    const QString dest = Path(u"dest"_s);
    const TreeSpec tree{"gate.txt=gate", "a/after.txt=after"};
    ASSERT_NO_FATAL_FAILURE(BuildTree(source, tree));
    velqtest::FileGate gate(source + u"/gate.txt"_s);
    if (!gate.Closed()) {
        GTEST_SKIP() << "cannot hold the worker: " << gate.Error().toStdString();
    }
    {
        CopyJob copy = CopyJob::Start({{u"held"_s, source, dest}});
        ASSERT_TRUE(gate.WaitForArrival(WaitLimitMs));
    }
    // Had the drop waited, the worker would have got past the gate by now.
    EXPECT_FALSE(QFileInfo::exists(dest + u"/gate.txt"_s));
    gate.Open();
    EXPECT_TRUE(EventuallyTrue([&] { return Snapshot(dest) == Expected(tree); }));
}

// Not a test of its own: the body of a second run of this program, started by the tests below,
// so that the program that starts a copy can end on its own, or start it from a folder of the
// test's making. The copy is left to the worker beside it, unless that is told it cannot run:
// then the copy must end at once, as not started.
TEST(CopyHelper, StartOneCopyAndEnd)
{
    const QString source = qEnvironmentVariable("VELQ_HELPER_SOURCE");
    if (source.isEmpty()) {
        GTEST_SKIP() << "runs only when another test starts it";
    }
    CopyJob copy = CopyJob::Start({{u"helper"_s, source, qEnvironmentVariable("VELQ_HELPER_DEST")}});
    if (qEnvironmentVariableIsSet("VELQ_HELPER_UNRUNNABLE")) {
        EXPECT_EQ(copy.WaitFor(0), FolderCopyResult::CutShort);
        EXPECT_EQ(copy.FailureReason(0), u"the copying process could not be started"_s);
    }
}

TEST_F(FolderCopy, WorkerOutlivesTheProgramThatStartedIt)
{
    const QString source = Path(u"source"_s);
    const QString dest = Path(u"dest"_s);
    const TreeSpec tree{"gate.txt=gate", "a/after.txt=after"};
    ASSERT_NO_FATAL_FAILURE(BuildTree(source, tree));
    velqtest::FileGate gate(source + u"/gate.txt"_s);
    if (!gate.Closed()) {
        GTEST_SKIP() << "cannot hold the worker: " << gate.Error().toStdString();
    }

    EXPECT_EQ(RunCopyHelper(platform::ProgramFilePath(), source, dest), 0);
    ASSERT_TRUE(gate.WaitForArrival(WaitLimitMs));
    EXPECT_FALSE(QFileInfo::exists(dest + u"/gate.txt"_s));
    gate.Open();

    EXPECT_TRUE(EventuallyTrue([&] { return Snapshot(dest) == Expected(tree); }));
}

TEST_F(FolderCopy, ProgramThatCannotRunStartsNoCopy)
{
    VELQ_SKIP_ON_WINDOWS("Windows has no execute permission that a program's owner can take away");
    // Copies of this program and of the real worker beside each other, in a folder beside the
    // original (where programs may run); the worker there would run, but for its permission.
    QTemporaryDir programFolder(QFileInfo(platform::ProgramFilePath()).absolutePath() + u"/unrunnable-XXXXXX"_s);
    ASSERT_TRUE(programFolder.isValid());
    const QString program = programFolder.filePath(u"copy of the test program"_s);
    const QString worker = programFolder.filePath(CopyWorkerProgram);
    ASSERT_TRUE(QFile::copy(platform::ProgramFilePath(), program));
    ASSERT_TRUE(QFile::copy(platform::SiblingProgram(CopyWorkerProgram), worker));
    ASSERT_TRUE(QFile::setPermissions(worker, QFile::ReadOwner | QFile::WriteOwner));
    const QString source = Path(u"source"_s);
    const QString dest = Path(u"dest"_s);
    ASSERT_NO_FATAL_FAILURE(BuildTree(source, {"f.txt=f"}));

    EXPECT_EQ(RunCopyHelper(program, source, dest, true), 0) << "the worker started";
    EXPECT_FALSE(QFileInfo::exists(dest));
}

// The worker program copies the pairs in order and reports each on its own line: a source that
// is no folder has nothing to copy, a destination that cannot be made is the destination's fault.
TEST_F(FolderCopy, WorkerProgramReportsEachFolder)
{
    const QString source = Path(u"source"_s);
    ASSERT_NO_FATAL_FAILURE(BuildTree(source, {"f.txt=f"}));
    ASSERT_NO_FATAL_FAILURE(BuildTree(Path(u"blocked"_s), {"file=x"}));
    const QString worker = platform::SiblingProgram(CopyWorkerProgram);

    QProcess run;
    run.start(worker, {CopyWorkerSwitch, source, Path(u"dest"_s), Path(u"absent"_s), Path(u"dest2"_s), source,
                       Path(u"blocked/file/dest"_s)});
    ASSERT_TRUE(run.waitForFinished(60000));
    EXPECT_EQ(run.exitCode(), CopyWorkerSomeNotCopied);
    EXPECT_EQ(run.readAllStandardOutput(), "0 copied\n1 copied\n2 destination-failed\n");
    EXPECT_TRUE(run.readAllStandardError().isEmpty());
    EXPECT_EQ(Snapshot(Path(u"dest"_s)), Expected({"f.txt=f"}));
    EXPECT_FALSE(QFileInfo::exists(Path(u"dest2"_s)));

    QProcess unpaired;
    unpaired.start(worker, {CopyWorkerSwitch, source});
    ASSERT_TRUE(unpaired.waitForFinished(60000));
    EXPECT_EQ(unpaired.exitCode(), CopyWorkerBadArguments);
    EXPECT_TRUE(unpaired.readAllStandardOutput().isEmpty());
}

// A file that another program holds without letting anyone read it is reported apart from one that
// cannot be read at all: it is readable once let go. The rest of the folder is copied.
TEST_F(FolderCopy, WorkerProgramReportsASourceFileInUse)
{
    VELQ_SKIP_ON_POSIX("a file that nobody else may read while it is open is Windows' sharing");
    const QString source = Path(u"source"_s);
    ASSERT_NO_FATAL_FAILURE(BuildTree(source, {"held.txt=h", "sub/free.txt=f"}));
    const std::shared_ptr<void> held = velqtest::HoldFileUnshared(source + u"/held.txt"_s);
    ASSERT_TRUE(held != nullptr);

    QProcess run;
    run.start(platform::SiblingProgram(CopyWorkerProgram), {CopyWorkerSwitch, source, Path(u"dest"_s)});
    ASSERT_TRUE(run.waitForFinished(60000));
    EXPECT_EQ(run.exitCode(), CopyWorkerSomeNotCopied);
    EXPECT_EQ(run.readAllStandardOutput(), "0 source-in-use\n");
    EXPECT_EQ(Snapshot(Path(u"dest"_s)), Expected({"sub/free.txt=f"}));
}

// The niceness of a running process, from the system's own record of it.
std::optional<int> NicenessOf(qint64 pid)
{
    const QByteArray stat = velqtest::ReadFile(u"/proc/%1/stat"_s.arg(pid));
    // After the name in parentheses: state is field 3, niceness field 19.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    bool number = false;
    const int niceness = fields.size() > 16 ? fields[16].toInt(&number) : 0;
    return number ? std::optional(niceness) : std::nullopt;
}

// What the run waits for is copied at the usual priority; the folders after the mark, copied
// while the run works on, give way to that work. Each is reported under its place in the list.
TEST_F(FolderCopy, WorkerGivesWayOnlyForTheFoldersBesideTheRunsWork)
{
    VELQ_SKIP_ON_WINDOWS("a process's priority is read from /proc");
    ASSERT_NO_FATAL_FAILURE(BuildTree(Path(u"waited"_s), {"a.txt=a"}));
    ASSERT_NO_FATAL_FAILURE(BuildTree(Path(u"beside"_s), {"b.txt=b"}));
    const std::optional<int> own = NicenessOf(QCoreApplication::applicationPid());
    ASSERT_TRUE(own);
    for (const bool holdBeside : {false, true}) {
        SCOPED_TRACE(holdBeside ? "held in the folder beside" : "held in the folder waited for");
        const QString into = Path(holdBeside ? u"into-beside"_s : u"into-waited"_s);
        QProcess run;
        {
            velqtest::FileGate gate(Path(holdBeside ? u"beside/b.txt"_s : u"waited/a.txt"_s));
            if (!gate.Closed()) {
                GTEST_SKIP() << "cannot hold the copy: " << gate.Error().toStdString();
            }
            run.start(platform::SiblingProgram(CopyWorkerProgram),
                      {CopyWorkerSwitch, Path(u"waited"_s), into + u"/waited"_s, CopyWorkerBesideMark,
                       Path(u"beside"_s), into + u"/beside"_s});
            ASSERT_TRUE(gate.WaitForArrival(60000)) << "the worker never opened the held file";
            const std::optional<int> niceness = NicenessOf(run.processId());
            ASSERT_TRUE(niceness);
            if (holdBeside) {
                EXPECT_GT(*niceness, *own);
            } else {
                EXPECT_EQ(*niceness, *own);
            }
        }
        ASSERT_TRUE(run.waitForFinished(60000));
        EXPECT_EQ(run.exitCode(), CopyWorkerCopiedAll);
        EXPECT_EQ(run.readAllStandardOutput(), "0 copied\n1 copied\n");
        EXPECT_EQ(Snapshot(into + u"/beside"_s), Expected({"b.txt=b"}));
    }

    // One mark at most, before a pair: any other list copies nothing.
    for (const QStringList& list :
         {QStringList{CopyWorkerBesideMark}, QStringList{Path(u"waited"_s), CopyWorkerBesideMark, Path(u"x"_s)},
          QStringList{CopyWorkerBesideMark, Path(u"waited"_s), Path(u"y"_s), CopyWorkerBesideMark, Path(u"beside"_s),
                      Path(u"x"_s)},
          QStringList{Path(u"waited"_s), Path(u"y"_s), CopyWorkerBesideMark}}) {
        QProcess bad;
        bad.start(platform::SiblingProgram(CopyWorkerProgram), QStringList{CopyWorkerSwitch} + list);
        ASSERT_TRUE(bad.waitForFinished(60000));
        EXPECT_EQ(bad.exitCode(), CopyWorkerBadArguments) << list.join(u' ').toStdString();
        EXPECT_FALSE(QFileInfo::exists(Path(u"x"_s)) || QFileInfo::exists(Path(u"y"_s)));
    }
}

// The worker's start is on the path of every run that converts a cache: it links no Qt, whose
// start alone takes several times as long as the worker's own.
TEST_F(FolderCopy, WorkerLoadsNoQt)
{
    VELQ_SKIP_ON_WINDOWS("what a process has loaded is read from /proc");
    ASSERT_NO_FATAL_FAILURE(BuildTree(Path(u"source"_s), {"a.txt=a"}));
    QProcess run;
    {
        velqtest::FileGate gate(Path(u"source/a.txt"_s));
        if (!gate.Closed()) {
            GTEST_SKIP() << "cannot hold the copy: " << gate.Error().toStdString();
        }
        run.start(platform::SiblingProgram(CopyWorkerProgram), {CopyWorkerSwitch, Path(u"source"_s), Path(u"dest"_s)});
        ASSERT_TRUE(gate.WaitForArrival(60000)) << "the worker never opened the held file";
        const QByteArray maps = velqtest::ReadFile(u"/proc/%1/maps"_s.arg(run.processId()));
        EXPECT_TRUE(maps.contains("libc.so")) << "the worker's mappings were not read";
        EXPECT_FALSE(maps.contains("libQt6")) << maps.toStdString();
    }
    ASSERT_TRUE(run.waitForFinished(60000));
    EXPECT_EQ(run.exitCode(), CopyWorkerCopiedAll);
}

// --- Paths past 260 characters --------------------------------------------------------------------

struct LongPathCase
{
    const char* name;
    const char* given;
    const char* taken; // what the worker hands the system
    friend void PrintTo(const LongPathCase& c, std::ostream* os) { *os << c.name; }
};

class LongPathForms : public testing::TestWithParam<LongPathCase>
{
};

// Without the system's long-path setting, Windows opens a path past MAX_PATH only in the form
// with the \\?\ prefix, which it passes on unparsed: the worker resolves the path and adds it.
TEST_P(LongPathForms, TheWorkerHandsTheSystemAFormItTakesAtAnyLength)
{
    VELQ_SKIP_ON_POSIX("only Windows limits a path's length by its form");
    const LongPathCase& c = GetParam();
    EXPECT_EQ(platform::LongPathForm(platform::ToNativePath(QString::fromUtf8(c.given))),
              platform::ToNativePath(QString::fromUtf8(c.taken)));
}

INSTANTIATE_TEST_SUITE_P(Table, LongPathForms, testing::Values(
    LongPathCase{"Folder",          R"(C:\Users\Zoë\AppData\Roaming\)", R"(\\?\C:\Users\Zoë\AppData\Roaming\)"},
    LongPathCase{"File",            R"(c:\a\b.txt)",                     R"(\\?\c:\a\b.txt)"},
    LongPathCase{"DotsResolved",    R"(C:\a\.\b\..\c\\d)",               R"(\\?\C:\a\c\d)"},
    LongPathCase{"NothingAboveRoot", R"(C:\..\a)",                       R"(\\?\C:\a)"},
    LongPathCase{"DriveRoot",       R"(D:\)",                            R"(\\?\D:\)"},
    LongPathCase{"Share",           R"(\\server\share\folder\)",         R"(\\?\UNC\server\share\folder\)"},
    LongPathCase{"ShareKeepsName",  R"(\\server\share\..\x)",            R"(\\?\UNC\server\share\x)"},
    LongPathCase{"AlreadyLong",     R"(\\?\C:\a\..\b)",                  R"(\\?\C:\a\..\b)"},
    LongPathCase{"Device",          R"(\\.\pipe\x)",                     R"(\\.\pipe\x)"},
    LongPathCase{"Relative",        R"(a\b)",                            R"(a\b)"},
    LongPathCase{"DriveRelative",   R"(C:a\b)",                          R"(C:a\b)"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- A copy cut short, a copy tried again -------------------------------------------------------

// Every name below root that a copy may leave behind only while it runs.
QStringList Temporaries(const QString& root)
{
    QStringList found;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (QFileInfo(path).fileName().startsWith(u'.')) {
            found << path;
        }
    }
    return found;
}

TEST_F(FolderCopy, WorkerEndedInTheMiddleOfAFileLeavesNoPartFileAndTheNextCopyCompletesIt)
{
    const QString source = Path(u"source"_s);
    const QString dest = Path(u"dest"_s);
    QByteArray large(4 * 1024 * 1024, Qt::Uninitialized);
    for (qsizetype i = 0; i < large.size(); ++i) {
        large[i] = static_cast<char>((i * 131) >> 7);
    }
    ASSERT_TRUE(velqtest::MakePath(source));
    ASSERT_TRUE(velqtest::WriteFile(source + u"/large.bin"_s, large));
    ASSERT_TRUE(velqtest::WriteFile(source + u"/small.txt"_s, "small"));

    {
        // The file's write fails at the limit, in the middle of the file (the worker ignores
        // the signal that would end it there; a worker killed mid-file is the power-cut tests').
        velqtest::FileSizeLimit limit(1024 * 1024, true);
        if (!limit.Active()) {
            GTEST_SKIP() << limit.Error().toStdString();
        }
        CopyJob copy = CopyJob::Start({{u"large"_s, source, dest}});
        EXPECT_EQ(copy.WaitFor(0), FolderCopyResult::DestinationFailed) << "the worker got past the limit";
        EXPECT_FALSE(copy.FailureReason(0).isEmpty());
    }
    EXPECT_FALSE(QFileInfo::exists(dest + u"/large.bin"_s))
        << "part of a file stands under its name: " << QFileInfo(dest + u"/large.bin"_s).size() << " bytes";

    CopyJob again = CopyJob::Start({{u"large"_s, source, dest}});
    EXPECT_EQ(again.WaitFor(0), FolderCopyResult::Copied) << again.FailureReason(0).toStdString();
    EXPECT_EQ(velqtest::ReadFile(dest + u"/large.bin"_s), large);
    EXPECT_EQ(velqtest::ReadFile(dest + u"/small.txt"_s), "small");
    EXPECT_EQ(Temporaries(dest), QStringList()) << "what the cut-short copy left was not removed";
}

void SetModificationTime(const QString& path, const QDateTime& time)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.setFileTime(time, QFileDevice::FileModificationTime));
}

struct RetryCase
{
    const char* name;
    int sourceAgeSeconds; // how much older than the destination's file the source is
    const char* result;
    friend void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }
};

class CopyTriedAgain : public FolderCopy, public testing::WithParamInterface<RetryCase>
{
};

TEST_P(CopyTriedAgain, ReplacesAFileOnlyWhenItsSourceIsNewer)
{
    const RetryCase& c = GetParam();
    const QString source = Path(u"source"_s);
    const QString dest = Path(u"dest"_s);
    ASSERT_NO_FATAL_FAILURE(BuildTree(source, {"f.txt=from the source"}));
    ASSERT_NO_FATAL_FAILURE(BuildTree(dest, {"f.txt=in the destination"}));
    const QDateTime destTime = QDateTime::currentDateTimeUtc().addDays(-1);
    ASSERT_NO_FATAL_FAILURE(SetModificationTime(dest + u"/f.txt"_s, destTime));
    ASSERT_NO_FATAL_FAILURE(SetModificationTime(source + u"/f.txt"_s, destTime.addSecs(-c.sourceAgeSeconds)));

    EXPECT_TRUE(CopyFolderTree(source, dest));
    EXPECT_EQ(velqtest::ReadFile(dest + u"/f.txt"_s), c.result);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, CopyTriedAgain, testing::Values(
    RetryCase{"SourceMendedSince",      -60, "from the source"},
    RetryCase{"SourceOlder",             60, "in the destination"},
    RetryCase{"SameTime",                 0, "in the destination"}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// A file whose name the destination folder did not hold when it was listed is copied without
// looking for it first; what appeared under that name since must still be kept, or replaced only
// when older, as if it had been looked for, and nothing of the copy may stay behind.
struct AppearedCase
{
    const char* name;
    // What appears after the listing: nothing, "file", "folder", "link to a file" or "link to a folder".
    const char* appeared;
    int sourceAgeSeconds; // how much older than what appeared the source is
    platform::CopyOutcome outcome;
    const char* result; // the file's content afterwards; none for a folder that stays (or a link to one)
    friend void PrintTo(const AppearedCase& c, std::ostream* os) { *os << c.name; }
};

class NameAppearedAfterTheListing : public FolderCopy, public testing::WithParamInterface<AppearedCase>
{
};

TEST_P(NameAppearedAfterTheListing, IsKeptOrReplacedAsIfLookedFor)
{
    const AppearedCase& c = GetParam();
    const QString source = Path(u"source"_s);
    const QString dest = Path(u"dest"_s);
    ASSERT_NO_FATAL_FAILURE(BuildTree(source, {"f.txt=from the source"}));
    ASSERT_TRUE(velqtest::MakePath(dest));
    const platform::NativePath name = platform::ToNativePath(u"f.txt"_s);
    const platform::FolderNames held = platform::RemoveCopyLeftovers(platform::ToNativePath(dest));
    ASSERT_TRUE(held.Listed);
    ASSERT_FALSE(held.MayHold(name));

    const QDateTime appearedTime = QDateTime::currentDateTimeUtc().addDays(-1);
    if (c.appeared == std::string("file")) {
        ASSERT_TRUE(velqtest::WriteFile(dest + u"/f.txt"_s, "in the destination"));
        ASSERT_NO_FATAL_FAILURE(SetModificationTime(dest + u"/f.txt"_s, appearedTime));
    } else if (c.appeared == std::string("folder")) {
        ASSERT_TRUE(velqtest::MakePath(dest + u"/f.txt"_s));
    } else if (c.appeared == std::string("link to a file") || c.appeared == std::string("link to a folder")) {
        VELQ_SKIP_ON_WINDOWS("QFile::link makes a shortcut (.lnk) on Windows, which no file system call follows");
        const QString target = Path(c.appeared == std::string("link to a file") ? u"linked.txt"_s : u"linked"_s);
        ASSERT_TRUE(c.appeared == std::string("link to a file") ? velqtest::WriteFile(target, "the link's file")
                                                                : velqtest::MakePath(target));
        ASSERT_TRUE(QFile::link(target, dest + u"/f.txt"_s));
    }
    const QDateTime sourceTime = appearedTime.addSecs(-c.sourceAgeSeconds);
    ASSERT_NO_FATAL_FAILURE(SetModificationTime(source + u"/f.txt"_s, sourceTime));

    const platform::OpenFolder from(platform::ToNativePath(source));
    const platform::OpenFolder into(platform::ToNativePath(dest));
    ASSERT_TRUE(from.Opened() && into.Opened());
    EXPECT_EQ(platform::CopyFileInto(from, into, name, held.MayHold(name)), c.outcome);

    if (c.result != nullptr) {
        EXPECT_EQ(velqtest::ReadFile(dest + u"/f.txt"_s), c.result);
        if (c.outcome == platform::CopyOutcome::Copied) {
            EXPECT_EQ(QFileInfo(dest + u"/f.txt"_s).lastModified().toUTC(), sourceTime);
        }
    } else {
        EXPECT_TRUE(QFileInfo(dest + u"/f.txt"_s).isDir());
    }
    EXPECT_EQ(Temporaries(dest), QStringList());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, NameAppearedAfterTheListing, testing::Values(
    AppearedCase{"NothingAppeared",   "",        0,  platform::CopyOutcome::Copied, "from the source"},
    AppearedCase{"NewerFileAppeared", "file",   60,  platform::CopyOutcome::Kept,   "in the destination"},
    AppearedCase{"OlderFileAppeared", "file",  -60,  platform::CopyOutcome::Copied, "from the source"},
    // What is no file stays, and the file cannot arrive; a link to a file is never written through.
    AppearedCase{"FolderAppeared",    "folder",  0,  platform::CopyOutcome::DestinationFailed, nullptr},
    AppearedCase{"LinkToAFolder",     "link to a folder", 0, platform::CopyOutcome::DestinationFailed, nullptr},
    AppearedCase{"LinkToAFile",       "link to a file",  -60, platform::CopyOutcome::Kept, "the link's file"}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST_F(FolderCopy, CopiesKeepTheModificationTimeAndThePermissionBits)
{
    VELQ_SKIP_ON_WINDOWS("permission bits are POSIX; Windows clears the read-only attribute (ReadOnlyCopiedWritable)");
    const QString source = Path(u"source"_s);
    const QString dest = Path(u"dest"_s);
    ASSERT_NO_FATAL_FAILURE(
        BuildTree(source, {"private.txt=p", "shared.txt=s", "run.sh=r", "private/inner.txt=i", "group/inner.txt=g"}));
    struct Mode
    {
        const char* name;
        unsigned mode;
    };
    const Mode modes[]
        = {{"private.txt", 0600},     {"shared.txt", 0644}, {"run.sh", 0750}, {"private/inner.txt", 0600},
           {"group/inner.txt", 0640}, {"private", 0700},    {"group", 0750},  {"", 0700}};
    const QDateTime old = QDateTime(QDate(2019, 4, 5), QTime(6, 7, 8, 9), Qt::UTC);
    for (const Mode& m : modes) {
        const QString path = source + u'/' + QString::fromUtf8(m.name);
        if (QFileInfo(path).isFile()) {
            ASSERT_NO_FATAL_FAILURE(SetModificationTime(path, old));
        }
        ASSERT_TRUE(velqtest::SetPermissionBits(path, m.mode)) << m.name;
    }
    // The usual mask, under which the copies can be made with their bits at once, and one that
    // would take bits away from every shared file.
    for (const unsigned mask : {0022u, 0077u}) {
        const QString into = dest + QString::number(mask, 8);
        const unsigned savedMask = velqtest::SetCreationMask(mask);
        const bool copied = CopyFolderTree(source, into);
        velqtest::SetCreationMask(savedMask);
        EXPECT_TRUE(copied);

        for (const Mode& m : modes) {
            const QString path = into + u'/' + QString::fromUtf8(m.name);
            const std::optional<unsigned> bits = velqtest::PermissionBits(path);
            ASSERT_TRUE(bits) << m.name << " under mask " << std::oct << mask;
            EXPECT_EQ(*bits, m.mode) << m.name << " under mask " << std::oct << mask;
            if (QFileInfo(path).isFile()) {
                EXPECT_EQ(QFileInfo(path).lastModified().toUTC(), old) << m.name;
            }
        }
    }
}

TEST_F(FolderCopy, NamesPassByteForByte)
{
    VELQ_SKIP_ON_WINDOWS("Windows names are UTF-16 text, never bytes in no encoding; the hostile-name rows pass there");
    // A Latin-1 name, a Shift-JIS one, and a folder whose name is no text in any encoding.
    const QByteArray source = QFile::encodeName(Path(u"source"_s));
    const QByteArray dest = QFile::encodeName(Path(u"dest"_s));
    // Qt cannot spell these names to remove them; the system's own tool can.
    const auto cleanUp = qScopeGuard([&] {
        QProcess::execute(u"rm"_s, {u"-rf"_s, Path(u"source"_s), Path(u"dest"_s)});
    });
    const QList<QByteArray> files = {"caf\xe9.bmk", "\x83\x65\x83\x58\x83\x67.bmk", "\xff\xfe folder/inner \xe9.txt"};
    ASSERT_TRUE(velqtest::MakeFolderNamed(source));
    ASSERT_TRUE(velqtest::MakeFolderNamed(source + "/\xff\xfe folder"));
    for (const QByteArray& name : files) {
        ASSERT_TRUE(velqtest::WriteFileNamed(source + '/' + name, name)) << name.toHex().toStdString();
    }

    EXPECT_TRUE(CopyFolderTree(QFile::decodeName(source), QFile::decodeName(dest)));

    for (const QByteArray& name : files) {
        const std::optional<QByteArray> content = velqtest::ReadFileNamed(dest + '/' + name);
        EXPECT_TRUE(content) << "missing: " << name.toHex().toStdString();
        if (content) {
            EXPECT_EQ(*content, name);
        }
    }
}

struct QuoteCase
{
    const char* name;
    const char* argument;
    const char* quoted; // the form it takes on the command line: quotes only where they are needed
    friend void PrintTo(const QuoteCase& c, std::ostream* os) { *os << c.name; }
};

class WindowsQuoting : public testing::TestWithParam<QuoteCase>
{
};

// The command line that starts the worker, split back as the system splits it (CommandLineToArgvW
// on Windows, its documented rule elsewhere), gives the program and every argument as they were.
TEST_P(WindowsQuoting, SplitsBackIntoTheArgument)
{
    const QuoteCase& c = GetParam();
    const QString argument = QString::fromUtf8(c.argument);
    for (const QString& program : {u"C:\\Program Files\\Velq\\VelqCopyWorker.exe"_s, u"C:\\Velq\\worker.exe"_s}) {
        const QStringList arguments{CopyWorkerSwitch, argument, u"after"_s, argument};
        EXPECT_EQ(velqtest::SplitWindowsCommandLine(platform::WindowsCommandLine(program, arguments)),
                  QStringList{program} + arguments);
    }
    EXPECT_EQ(platform::QuoteWindowsArgument(argument).toStdString(), std::string(c.quoted));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, WindowsQuoting, testing::Values(
    QuoteCase{"Plain",                   R"(plain)",                     R"(plain)"},
    QuoteCase{"Empty",                   "",                             R"("")"},
    QuoteCase{"Blank",                   R"(two words)",                 R"("two words")"},
    QuoteCase{"BlanksAtTheEnds",         R"( padded )",                  R"(" padded ")"},
    QuoteCase{"Tab",                     "tab\there",                    "\"tab\there\""},
    QuoteCase{"Newline",                 "line\nbreak",                  "\"line\nbreak\""},
    QuoteCase{"BackslashesAlone",        R"(C:\NoBlanks\dir\)",          R"(C:\NoBlanks\dir\)"},
    QuoteCase{"UncPath",                 R"(\\server\share)",            R"(\\server\share)"},
    QuoteCase{"TrailingBackslash",       R"(C:\Program Files\Velq\)",    R"("C:\Program Files\Velq\\")"},
    QuoteCase{"TrailingBackslashes",     R"(a b\\\)",                    R"("a b\\\\\\")"},
    QuoteCase{"Quotes",                  R"(say "hi")",                  R"("say \"hi\"")"},
    QuoteCase{"QuoteAlone",              R"(")",                         R"("\"")"},
    QuoteCase{"QuotesInARow",            R"(a"""b)",                     R"("a\"\"\"b")"},
    QuoteCase{"QuotedAlready",           R"("quoted")",                  R"("\"quoted\"")"},
    QuoteCase{"BackslashBeforeQuote",    R"(back\"quote)",               R"("back\\\"quote")"},
    QuoteCase{"BackslashesBeforeQuote",  R"(two\\"q)",                   R"("two\\\\\"q")"},
    QuoteCase{"InterpreterCharacters",   R"(a&b|c<d>e^f%PATH%!x!$(y))",  R"(a&b|c<d>e^f%PATH%!x!$(y))"},
    QuoteCase{"InterpreterWithBlanks",   R"(%PATH% & $(x) ; | <>)",      R"("%PATH% & $(x) ; | <>")"},
    QuoteCase{"NonAscii",                "Ünïcødé Данные",               "\"Ünïcødé Данные\""}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// The documented rule that splits the lines above on other systems is the one Windows applies,
// also on lines that the quoting never makes.
TEST(WindowsQuoting, TheDocumentedRuleIsTheSystemsOwn)
{
    VELQ_SKIP_ON_POSIX("only Windows has its own splitter to compare with");
    for (const char* line :
         {R"(prog a b)", R"("C:\Program Files\x.exe" "a b" c)", R"(p "a\"b" c\\"d e")", R"(p a\\\"b)",
          R"(p a\\\\"b c")", R"(p a""b)", R"(p "a""b")", R"(p """)", R"(p """a""" b)", R"(p "a"""b" c)", R"(p "" "")",
          R"(p  	 x  )", R"(p "tab	in" 'single')", R"(p \\server\share\ "\\server\sh are\\")"}) {
        const QString text = QString::fromUtf8(line);
        EXPECT_EQ(velqtest::SplitAsWindowsDocuments(text), velqtest::SplitWindowsCommandLine(text)) << line;
    }
}

TEST(WindowsQuoting, CommandLineQuotesTheProgramAlways)
{
    const QString line = platform::WindowsCommandLine(u"C:\\Program Files\\Velq\\VelqCopyWorker.exe"_s,
                                                      {CopyWorkerSwitch, u"C:\\old data\\"_s, u"D:\\new"_s});
    EXPECT_EQ(line, uR"("C:\Program Files\Velq\VelqCopyWorker.exe" --copy-tree "C:\old data\\" D:\new)"_s);
}

} // namespace
