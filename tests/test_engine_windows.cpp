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

} // namespace
