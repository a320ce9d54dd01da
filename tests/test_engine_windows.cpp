// The engine's working folder and runtime on Windows, as the people who receive the package meet
// them: a run killed during the conversion and the start after it. Windows' own behaviour: the
// tests skip elsewhere (the POSIX working folder has tests/test_engine_folder.cpp).

#include "support/FirebirdFixture.h"
#include "support/TestPlatform.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <memory>

using namespace Qt::StringLiterals;
using velqtest::CacheRows;
using velqtest::CountCacheRows;
using velqtest::SampleUser;

namespace {

const CacheRows SampleRows{30, 300, 30};

QString ProgramData()
{
    return QDir::fromNativeSeparators(qEnvironmentVariable("ProgramData")) + u'/';
}

// The working folders in the program data folder, by name.
QStringList EngineFolders()
{
    return QDir(ProgramData()).entryList({u"velq-engine-*"_s}, QDir::AllEntries | QDir::Hidden | QDir::System);
}

QString LogOf(const SampleUser& user)
{
    return QString::fromUtf8(velqtest::ReadFile(user.Box().Profile() + u"Documents/MigrationLog.txt"_s));
}

// --- Leftovers ----------------------------------------------------------------------------------

// A run killed while the engine starts leaves its working folder in the program data folder, with
// the old cache in it; the next start clears it (and a leftover with folders and read-only files
// of its own), converts every row, and leaves no folder of its own behind. A live run's folder
// stays. (Links and another user's folders cannot be made under Wine: it makes no symbolic link
// and keeps no owner but the user; the clearing opens every name without following a link.)
TEST(EngineLeftoversOnWindows, AKilledRunsFolderIsClearedByTheNextStart)
{
    VELQ_SKIP_ON_POSIX("the working folder in the program data folder and its clearing are Windows' own");
    VELQ_SKIP_WITHOUT_FIREBIRD();
    SampleUser user;
    ASSERT_TRUE(user.Error().isEmpty()) << user.Error().toStdString();
    const QStringList before = EngineFolders();

    const QString killed
        = velqtest::KillProgramWhenItLoads(QStringLiteral(VELQ_PROGRAM), {u"/silent"_s}, u"engine12.dll"_s);
    ASSERT_TRUE(killed.isEmpty()) << killed.toStdString();
    velqtest::KillCopyWorkers(user.Box().Root());
    QStringList left = EngineFolders();
    for (const QString& name : before) {
        left.removeAll(name);
    }
    ASSERT_EQ(left.size(), 1) << "the killed run left no folder to clear: " << left.join(u' ').toStdString();
    const QString leftover = ProgramData() + left.front();
    EXPECT_TRUE(QFileInfo::exists(leftover + u"/DBVELQ.FDB"_s))
        << "killed before the old cache was handed to the engine: "
        << velqtest::TreeOf(leftover).join(u' ').toStdString();

    // One more leftover, with a folder and a read-only file inside, and a live run's folder.
    const QString planted = ProgramData() + u"velq-engine-planted"_s;
    ASSERT_TRUE(velqtest::MakePath(planted + u"/inner/deeper"_s));
    ASSERT_TRUE(velqtest::WriteFile(planted + u"/inner/fb_lock_read_only"_s, "x"));
    ASSERT_TRUE(QFile::setPermissions(planted + u"/inner/fb_lock_read_only"_s, QFile::ReadOwner));
    const QString live = ProgramData() + u"velq-engine-live"_s;
    ASSERT_TRUE(velqtest::MakePath(live));
    ASSERT_TRUE(velqtest::WriteFile(live + u"/fb_init"_s, "x"));
    {
        const std::shared_ptr<void> held = velqtest::HoldFolderAsLiveRun(live);
        ASSERT_TRUE(held != nullptr);

        const velqtest::ProgramRun next = velqtest::RunProgram({u"/silent"_s});
        velqtest::WaitForCopyWorkers(user.Box().Root());
        EXPECT_EQ(next.exitCode, 0);
        EXPECT_EQ(CountCacheRows(user.Current() + u"TocCache/DBVelq.DB"_s), SampleRows);
        EXPECT_TRUE(QFileInfo::exists(user.Current() + u"config.xml"_s)) << LogOf(user).toStdString();
        EXPECT_FALSE(QFileInfo::exists(leftover))
            << "the killed run's folder stayed: " << velqtest::TreeOf(leftover).join(u' ').toStdString();
        EXPECT_FALSE(QFileInfo::exists(planted)) << velqtest::TreeOf(planted).join(u' ').toStdString();
        EXPECT_TRUE(QFileInfo::exists(live + u"/fb_init"_s)) << "a live run's folder was cleared";
    }
    QStringList after = EngineFolders();
    for (const QString& name : before) {
        after.removeAll(name);
    }
    EXPECT_EQ(after, QStringList{u"velq-engine-live"_s});
    QDir(live).removeRecursively();
}

// --- The program's own folder -----------------------------------------------------------------

// The engine opens its own files (its root, plugins, messages, ICU data) through the narrow calls:
// wherever the program is unpacked, it must still reach them. A program folder under a profile
// that the ANSI code page cannot spell, one of 240 characters (so that the engine plugin's path
// passes MAX_PATH) in long names, which have a short form, and one in one-letter names, which have
// none shorter.
struct ProgramFolderCase
{
    const char* name;
    const char* start; // below the sandbox, UTF-8
    const char* filler; // added, with a separator, until the folder's path has 240 characters
    friend void PrintTo(const ProgramFolderCase& Case, std::ostream* os) { *os << Case.name; }
};

const ProgramFolderCase ProgramFolderCases[] = {
    {"UnderAProfileOutsideTheCodePage", "Users/张伟/AppData/Local/Programs/Velq", nullptr},
    {"TwoHundredFortyCharactersInLongNames", "programs", "Velq document viewer data migration"},
    {"TwoHundredFortyCharactersInOneLetterNames", "p", "v"},
};

class ProgramFolder : public testing::TestWithParam<ProgramFolderCase>
{
};

TEST_P(ProgramFolder, TheEngineFindsItsOwnFilesAndEveryRowArrives)
{
    VELQ_SKIP_ON_POSIX("the engine's narrow calls and its runtime beside the program are Windows' own");
    VELQ_SKIP_WITHOUT_FIREBIRD();
    SampleUser user;
    ASSERT_TRUE(user.Error().isEmpty()) << user.Error().toStdString();
    QString folder = user.Box().Root() + QString::fromUtf8(GetParam().start);
    if (GetParam().filler != nullptr) {
        const QString filler = QString::fromUtf8(GetParam().filler);
        while (folder.size() + 1 + filler.size() < 240) {
            folder += u'/' + filler;
        }
        folder += u'/' + QString(240 - folder.size() - 1, u'x');
        ASSERT_EQ(QDir::toNativeSeparators(folder).size(), 240);
    }
    const QString program
        = velqtest::InstallProgramCopy(folder, velqtest::ReadFile(QStringLiteral(VELQ_TEMPLATE_DATABASE)));
    ASSERT_FALSE(program.isEmpty()) << "cannot install the program in " << folder.toStdString();
    const QStringList before = EngineFolders();

    const velqtest::ProgramRun run = velqtest::RunProgramAt(program, {u"/silent"_s});
    velqtest::WaitForCopyWorkers(user.Box().Root());

    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(LogOf(user), QString()) << "a failure was logged";
    EXPECT_EQ(CountCacheRows(user.Current() + u"TocCache/DBVelq.DB"_s), SampleRows);
    EXPECT_TRUE(QFileInfo::exists(user.Current() + u"config.xml"_s));
    EXPECT_FALSE(QFileInfo::exists(user.Current() + u"TocCache/DBVELQ.FDB"_s));
    // A private copy of the runtime (where the path has no shorter form) stays mapped until the run
    // ends, so its folder may outlive the run, holding that copy alone; the next start clears it.
    QStringList after = EngineFolders();
    for (const QString& name : before) {
        after.removeAll(name);
    }
    for (const QString& name : after) {
        for (const QString& left : velqtest::TreeOf(ProgramData() + name)) {
            EXPECT_TRUE(left.startsWith(u"firebird/"_s))
                << "left in " << name.toStdString() << ": " << left.toStdString();
        }
    }
    EXPECT_EQ(velqtest::RunProgramAt(program, {u"/silent"_s}).exitCode, 0);
    after = EngineFolders();
    for (const QString& name : before) {
        after.removeAll(name);
    }
    EXPECT_EQ(after, QStringList()) << "the next start left a working folder";
}

INSTANTIATE_TEST_SUITE_P(Installed, ProgramFolder, testing::ValuesIn(ProgramFolderCases),
                         [](const testing::TestParamInfo<ProgramFolderCase>& info) { return info.param.name; });

} // namespace
