// End-to-end runs of the real program on a sample user: the run modes of the command line and
// the silent migration.

#include "CheckFunc.h"
#include "support/FileGate.h"
#include "support/TestPlatform.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>

#include <map>

using namespace Qt::StringLiterals;
using velqtest::CacheRows;
using velqtest::CountCacheRows;
using velqtest::CurrentTag;
using velqtest::PreviousTag;
using velqtest::SampleUser;
using velqtest::Sandbox;
using velqtest::TreeOf;

namespace {

void ExpectFullyMigrated(const SampleUser& user, const QString& key = SecondProductKey)
{
    const QString cur = user.Current(key);
    EXPECT_EQ(CountCacheRows(cur + u"TocCache/DBVelq.DB"_s), (CacheRows{30, 300, 30}));
    EXPECT_FALSE(QFileInfo::exists(cur + u"TocCache/DBVELQ.FDB"_s));
    EXPECT_EQ(TreeOf(cur + u"applist"_s),
              QStringList({u"empty/"_s, u"pinned/"_s, u"pinned/pinned.lst"_s, u"recent.lst"_s}));
    EXPECT_EQ(TreeOf(cur + u"bookmarks"_s), QStringList({u"katalog.bmk"_s, u"manual.bmk"_s}));
    const QByteArray config = velqtest::ReadFile(cur + u"config.xml"_s);
    EXPECT_TRUE(config.contains(R"(region="GCC")")) << config.toStdString();
    EXPECT_TRUE(config.contains(R"(region="WHO")")) << config.toStdString();
}

struct CommandLineCase
{
    const char* name;
    QStringList arguments;
    bool silent;
    bool viewer;
    // The arguments as a person types them, when the system is to split them (arguments unused).
    const char* typed = nullptr;
    friend void PrintTo(const CommandLineCase& c, std::ostream* os) { *os << c.name; }
};

class CommandLine : public testing::TestWithParam<CommandLineCase>
{
};

// A window platform that does not exist: the window mode ends at once as when no window can be
// shown, with nothing migrated, so that it cannot be mistaken for a silent run, which migrates
// everything without looking at the window library. That the window itself waits for the person
// is the window's own tests' (test_migration_window).
const QString NoWindowPlatform = u"QT_QPA_PLATFORM=nosuchplatform"_s;

TEST_P(CommandLine, PicksTheModeAndTheProduct)
{
    const auto& c = GetParam();
    VELQ_SKIP_WITHOUT_FIREBIRD();
    SampleUser user;
    ASSERT_TRUE(user.Error().isEmpty()) << user.Error().toStdString();
    const QString key = c.viewer ? ViewerProductKey : SecondProductKey;
    if (c.viewer) {
        ASSERT_TRUE(user.MovePrevious(key, PreviousTag));
    }

    const int exitCode = c.typed != nullptr ? velqtest::RunProgramTyped(QString::fromUtf8(c.typed), {NoWindowPlatform})
                                            : velqtest::RunProgram(c.arguments, {NoWindowPlatform}).exitCode;
    velqtest::WaitForCopyWorkers(user.Box().Root());

    EXPECT_EQ(exitCode, 0);
    if (c.silent) {
        ExpectFullyMigrated(user, key);
        return;
    }
    EXPECT_TRUE(QFileInfo(user.Current(key)).isDir()) << "discovery did not run";
    EXPECT_EQ(TreeOf(user.Current(key)), QStringList()) << "a window mode migrated by itself";

    // With config.xml already in place the window ends by itself, with exit code 0.
    ASSERT_TRUE(velqtest::WriteFile(user.Current(key) + u"config.xml"_s, "<config/>"));
    const auto run = user.Run(c.arguments);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(TreeOf(user.Current(key)), QStringList({u"config.xml"_s}));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, CommandLine,
    testing::Values(
        CommandLineCase{"None",                {},                                                    false, false},
        CommandLineCase{"Silent",              {u"/silent"_s},                                        true,  false},
        CommandLineCase{"S",                   {u"/s"_s},                                             true,  false},
        CommandLineCase{"ViewerDocumentThenS", {u"/docs/Manual.VELQX"_s, u"/s"_s},                    true,  true},
        CommandLineCase{"UpperCaseSAlone",     {u"/S"_s},                                             false, false},
        CommandLineCase{"OtherSpellings",      {u"/SILENT"_s, u"-s"_s, u"--silent"_s, u"/silent:1"_s}, false, false},
        CommandLineCase{"BothSwitches",        {u"/s"_s, u"/silent"_s},                               true,  false},
        // Typed in double quotes, the switch reaches the program without them.
        CommandLineCase{"QuotesRemoved",       {},                                                    true,  false, R"("/silent")"},
        CommandLineCase{"QuotesRemovedViewer", {},                                                    true,  true,
                        R"("/docs/My Manual.velqx" "/s")"},
        // A quote that reaches the program is part of the argument.
        CommandLineCase{"QuotesKept",          {u"\"/silent\""_s},                                    false, false}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST(WindowMode, WithoutADesktopSessionEndsCleanlyAndMigratesNothing)
{
    VELQ_SKIP_ON_WINDOWS("a Windows user's program always runs in a desktop session; emptying DISPLAY or "
                         "WAYLAND_DISPLAY takes nothing away there, so the window shows and waits");
    VELQ_SKIP_WITHOUT_FIREBIRD();
    SampleUser user;
    ASSERT_TRUE(user.Error().isEmpty()) << user.Error().toStdString();

    const auto run = velqtest::RunProgram({}, {u"DISPLAY="_s, u"WAYLAND_DISPLAY="_s, u"QT_QPA_PLATFORM="_s});

    EXPECT_EQ(run.exitCode, 0) << run.standardError.toStdString();
    EXPECT_TRUE(QFileInfo(user.Current()).isDir());
    EXPECT_EQ(TreeOf(user.Current()), QStringList());
}

TEST(SilentMigration, ConfigAlreadyPresentMigratesNothing)
{
    VELQ_SKIP_WITHOUT_FIREBIRD();
    SampleUser user;
    ASSERT_TRUE(user.Error().isEmpty()) << user.Error().toStdString();
    ASSERT_TRUE(velqtest::MakePath(user.Current()));
    ASSERT_TRUE(velqtest::WriteFile(user.Current() + u"config.xml"_s, "<config/>"));

    const auto run = user.Run({u"/silent"_s});

    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(TreeOf(user.Current()), QStringList({u"config.xml"_s}));
    EXPECT_EQ(velqtest::ReadFile(user.Current() + u"config.xml"_s), "<config/>");
}

TEST(SilentMigration, NoPreviousVersionOnlyCreatesTheCurrentFolder)
{
    VELQ_SKIP_WITHOUT_FIREBIRD();
    SampleUser user;
    ASSERT_TRUE(user.Error().isEmpty()) << user.Error().toStdString();
    ASSERT_TRUE(user.MovePrevious(SecondProductKey, u"653"_s));
    // Items lying in the working folder must not be taken for the previous version's.
    const QString work = user.Box().Root() + u"work"_s;
    ASSERT_TRUE(velqtest::MakePath(work + u"/applist"_s));
    ASSERT_TRUE(velqtest::WriteFile(work + u"/config.xml"_s, "<config><general><TocLangSetting/></general></config>"));

    const auto run = velqtest::RunProgram({u"/s"_s}, {}, work);
    velqtest::WaitForCopyWorkers(user.Box().Root());

    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(QFileInfo(user.Current()).isDir());
    EXPECT_EQ(TreeOf(user.Current()), QStringList());
    EXPECT_EQ(QDir(user.Maker()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList({u"MerrowSkylarkR653"_s, u"MerrowSkylarkR"_s + CurrentTag}));
    EXPECT_EQ(TreeOf(work), QStringList({u"applist/"_s, u"config.xml"_s}));
}

TEST(SilentMigration, FullRunFromThePreviousVersion)
{
    VELQ_SKIP_WITHOUT_FIREBIRD();
    SampleUser user;
    ASSERT_TRUE(user.Error().isEmpty()) << user.Error().toStdString();
    const QStringList previousBefore = TreeOf(user.Previous());

    const auto run = user.Run({u"/silent"_s});

    EXPECT_EQ(run.exitCode, 0) << run.standardError.toStdString();
    ExpectFullyMigrated(user);
    EXPECT_EQ(TreeOf(user.Previous()), previousBefore) << "the previous version's folder was changed";
    EXPECT_FALSE(QFileInfo::exists(user.Box().Profile() + u"Documents/MigrationLog.txt"_s));
}

// The silent run shows nothing, so it must not even load the window library: on a small cache,
// loading it and what it needs cost more than the run's own work.
// The silent run loads neither the window library nor the database engine, which only the
// conversion worker loads.
TEST(SilentMigration, LoadsNoWindowLibraryNorEngine)
{
    VELQ_SKIP_ON_WINDOWS("the window library is linked into the program there, statically");
    VELQ_SKIP_WITHOUT_FIREBIRD();
    SampleUser user;
    ASSERT_TRUE(user.Error().isEmpty()) << user.Error().toStdString();

    QByteArray mapped;
    bool converted = false;
    {
        // The settings step comes after the conversion: by then the run has loaded all it uses.
        velqtest::FileGate gate(user.Previous() + u"config.xml"_s);
        if (!gate.Closed()) {
            GTEST_SKIP() << "cannot hold the run: " << gate.Error().toStdString();
        }
        QProcess program;
        program.start(QStringLiteral(VELQ_PROGRAM), {u"/silent"_s});
        ASSERT_TRUE(gate.WaitForArrival(120000)) << "the run never reached its settings step";
        QFile maps(u"/proc/%1/maps"_s.arg(program.processId()));
        ASSERT_TRUE(maps.open(QIODevice::ReadOnly));
        mapped = maps.readAll();
        converted = QFileInfo(user.Current() + u"TocCache/DBVelq.DB"_s).isFile()
            && !QFileInfo::exists(user.Current() + u"TocCache/DBVELQ.FDB"_s);
        gate.Open();
        ASSERT_TRUE(program.waitForFinished(120000));
        EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();
    }

    EXPECT_TRUE(converted) << "the run was looked at before its conversion";
    for (const char* library : {"libQt6Gui", "libQt6Widgets", "VelqMigrateWindow", "libfbclient", "libEngine12"}) {
        EXPECT_FALSE(mapped.contains(library)) << library << " was loaded";
    }
    ExpectFullyMigrated(user);
}

// Without an old cache nothing needs the Firebird engine: the version tag, the copy workers and the
// settings upgrade run end to end on every system.
TEST(SilentMigration, RunWithoutACacheMigratesEverythingElse)
{
    Sandbox sandbox;
    const QString previous = sandbox.VersionFolder(SecondProductKey, PreviousTag);
    const QString current = sandbox.VersionFolder(SecondProductKey, CurrentTag);
    ASSERT_TRUE(velqtest::MakePath(previous + u"applist/pinned"_s));
    ASSERT_TRUE(velqtest::MakePath(previous + u"bookmarks"_s));
    ASSERT_TRUE(
        velqtest::WriteFile(previous + u"config.xml"_s,
                            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config><general><TocLangSetting>"
                            "<NodeTitleLangFile region=\"US\" LangIndex=\"0\" LangCode=\"en\" Reminder=\"1\">"
                            "system\\NodeTitle\\US\\en.xml</NodeTitleLangFile></TocLangSetting></general></config>"));
    ASSERT_TRUE(velqtest::WriteFile(previous + u"applist/recent.lst"_s, "recent"));
    ASSERT_TRUE(velqtest::WriteFile(previous + u"applist/pinned/pinned.lst"_s, "pinned"));
    ASSERT_TRUE(velqtest::WriteFile(previous + u"bookmarks/manual.bmk"_s, "manual"));
    const QStringList previousBefore = TreeOf(previous);

    const auto run = velqtest::RunProgram({u"/silent"_s});
    velqtest::WaitForCopyWorkers(sandbox.Root());

    EXPECT_EQ(run.exitCode, 0) << run.standardError.toStdString();
    EXPECT_EQ(TreeOf(current),
              QStringList({u"applist/"_s, u"applist/pinned/"_s, u"applist/pinned/pinned.lst"_s, u"applist/recent.lst"_s,
                           u"bookmarks/"_s, u"bookmarks/manual.bmk"_s, u"config.xml"_s}));
    EXPECT_EQ(velqtest::ReadFile(current + u"applist/pinned/pinned.lst"_s), "pinned");
    const QByteArray config = velqtest::ReadFile(current + u"config.xml"_s);
    EXPECT_TRUE(config.contains(R"(region="US")")) << config.toStdString();
    EXPECT_EQ(TreeOf(previous), previousBefore) << "the previous version's folder was changed";
    EXPECT_FALSE(QFileInfo::exists(sandbox.Profile() + u"Documents/MigrationLog.txt"_s));
}

TEST(SilentMigration, Version592KeepsNoBookmarks)
{
    VELQ_SKIP_WITHOUT_FIREBIRD();
    SampleUser user;
    ASSERT_TRUE(user.Error().isEmpty()) << user.Error().toStdString();
    ASSERT_TRUE(user.MovePrevious(SecondProductKey, u"592"_s));

    const auto run = user.Run({u"/s"_s});

    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(QFileInfo(user.Current() + u"applist/recent.lst"_s).isFile());
    EXPECT_TRUE(QFileInfo(user.Current() + u"config.xml"_s).isFile());
    EXPECT_FALSE(QFileInfo::exists(user.Current() + u"bookmarks"_s));
}

// A run ended while it wrote the settings or the count leaves its hidden temporary in the new
// version's folder: the next start removes it, and only what has that name and is a file.
TEST(SilentMigration, RemovesTheTemporariesOfARunThatWasEnded)
{
    SampleUser user;
    ASSERT_TRUE(user.Error().isEmpty()) << user.Error().toStdString();
    ASSERT_TRUE(velqtest::MakePath(user.Current()));
    // Named as each system's temporaries are: by mkostemp, or by process and tick count.
    const QString leftover
        = user.Current() + (velqtest::WindowsRun() ? u".velq-save-4242-1234567"_s : u".velq-save-a1B2c3"_s);
    ASSERT_TRUE(velqtest::WriteFile(leftover, "<config>half</con"));
    ASSERT_TRUE(velqtest::WriteFile(user.Current() + u".velq-save-notours"_s, "kept"));
    ASSERT_TRUE(velqtest::MakePath(user.Current() + u".velq-save-Folder"_s));
    const QString outside = user.Box().Root() + u"outside.txt"_s;
    ASSERT_TRUE(velqtest::WriteFile(outside, "outside"));
    // Windows makes a shortcut of it, which is no link.
    const bool linked = !velqtest::WindowsRun() && QFile::link(outside, user.Current() + u".velq-save-Link01"_s);

    EXPECT_EQ(user.Run({u"/silent"_s}).exitCode, 0);

    EXPECT_FALSE(QFileInfo::exists(leftover));
    EXPECT_TRUE(QFileInfo::exists(user.Current() + u".velq-save-notours"_s));
    EXPECT_TRUE(QFileInfo(user.Current() + u".velq-save-Folder"_s).isDir());
    if (linked) {
        EXPECT_TRUE(QFileInfo(user.Current() + u".velq-save-Link01"_s).isSymLink());
    }
    EXPECT_EQ(velqtest::ReadFile(outside), "outside");
    EXPECT_TRUE(QFileInfo(user.Current() + u"config.xml"_s).isFile());
}

// A current version's folder that is a link to the previous one holds that version's data already:
// there is nothing to migrate, and the previous version's old cache is never deleted.
TEST(SilentMigration, CurrentFolderThatIsThePreviousOneMigratesNothing)
{
    VELQ_SKIP_ON_WINDOWS("QFile::link makes a shortcut there, not a folder link");
    SampleUser user;
    ASSERT_TRUE(user.Error().isEmpty()) << user.Error().toStdString();
    ASSERT_TRUE(QFile::remove(user.Previous() + u"config.xml"_s));
    QDir(user.Current()).removeRecursively();
    ASSERT_TRUE(QFile::link(QDir(user.Previous()).absolutePath(), QDir(user.Current()).absolutePath()));
    const QStringList before = TreeOf(user.Previous());
    const QByteArray cache = velqtest::ReadFile(user.Previous() + u"TocCache/DBVELQ.FDB"_s);

    EXPECT_EQ(user.Run({u"/silent"_s}).exitCode, 0);

    EXPECT_EQ(TreeOf(user.Previous()), before);
    EXPECT_EQ(velqtest::ReadFile(user.Previous() + u"TocCache/DBVELQ.FDB"_s), cache);
}

// The lines of the log under the profile folder Profile.
QList<QByteArray> LogLinesOf(const QString& Profile)
{
    QList<QByteArray> lines = velqtest::ReadFile(Profile + u"Documents/MigrationLog.txt"_s).split('\n');
    lines.removeIf([](const QByteArray& line) { return line.trimmed().isEmpty(); });
    return lines;
}

// The previous version's folder Previous, with a settings file and nothing else.
bool MakePreviousWithSettings(const QString& Previous)
{
    return velqtest::MakePath(Previous)
        && velqtest::WriteFile(Previous + u"config.xml"_s, "<config><general><TocLangSetting/></general></config>");
}

// A previous version without a list of applications or bookmarks still gives the new version
// both folders, empty, as the viewer expects them.
TEST(SilentMigration, PreviousWithoutListsGetsThemEmpty)
{
    Sandbox sandbox;
    const QString previous = sandbox.VersionFolder(SecondProductKey, PreviousTag);
    const QString current = sandbox.VersionFolder(SecondProductKey, CurrentTag);
    ASSERT_TRUE(MakePreviousWithSettings(previous));

    const auto run = velqtest::RunProgram({u"/silent"_s});
    velqtest::WaitForCopyWorkers(sandbox.Root());

    EXPECT_EQ(run.exitCode, 0) << run.standardError.toStdString();
    EXPECT_EQ(TreeOf(current), QStringList({u"applist/"_s, u"bookmarks/"_s, u"config.xml"_s}));
    EXPECT_FALSE(QFileInfo::exists(sandbox.Profile() + u"Documents/MigrationLog.txt"_s));
}

// A folder where a copied file must go keeps the file from arriving: the item is incomplete, the
// log says so, and the settings wait for the next start.
TEST(SilentMigration, FolderAtAFilesPlaceHoldsTheSettingsBack)
{
    Sandbox sandbox;
    const QString previous = sandbox.VersionFolder(SecondProductKey, PreviousTag);
    const QString current = sandbox.VersionFolder(SecondProductKey, CurrentTag);
    ASSERT_TRUE(MakePreviousWithSettings(previous));
    ASSERT_TRUE(velqtest::MakePath(previous + u"applist"_s));
    ASSERT_TRUE(velqtest::MakePath(previous + u"bookmarks"_s));
    ASSERT_TRUE(velqtest::WriteFile(previous + u"applist/recent.lst"_s, "recent"));
    ASSERT_TRUE(velqtest::WriteFile(previous + u"bookmarks/manual.bmk"_s, "manual"));
    ASSERT_TRUE(velqtest::MakePath(current + u"bookmarks/manual.bmk/inside"_s));

    const auto run = velqtest::RunProgram({u"/silent"_s});
    velqtest::WaitForCopyWorkers(sandbox.Root());

    EXPECT_EQ(run.exitCode, 0) << run.standardError.toStdString();
    EXPECT_EQ(velqtest::ReadFile(current + u"applist/recent.lst"_s), "recent");
    EXPECT_TRUE(QFileInfo(current + u"bookmarks/manual.bmk/inside"_s).isDir());
    EXPECT_FALSE(QFileInfo::exists(current + u"config.xml"_s)) << "the settings were written";
    const QList<QByteArray> lines = LogLinesOf(sandbox.Profile());
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.front().contains("Error copying bookmarks")) << lines.front().toStdString();
}

// Every file below Root with its content: what "byte for byte" compares.
std::map<QString, QByteArray> ContentsOf(const QString& Root)
{
    std::map<QString, QByteArray> contents;
    QDirIterator it(Root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        contents[QDir(Root).relativeFilePath(path)] = QFileInfo(path).isFile() ? velqtest::ReadFile(path) : "/";
    }
    return contents;
}

struct LinkedItemCase
{
    const char* name;
    const char* item; // the new version's item folder that is a link
    const char* target; // where it leads, in the previous version's folder ("" for the folder itself)
    friend void PrintTo(const LinkedItemCase& c, std::ostream* os) { *os << c.name; }
};

class LinkedItem : public testing::TestWithParam<LinkedItemCase>
{
};

// An item folder of the new version that leads into the previous version's folder is left out:
// the previous version's files stay byte for byte (its old cache is neither converted nor
// removed), the log says so once, and the other items migrate.
TEST_P(LinkedItem, LeavesThePreviousVersionByteForByte)
{
    const LinkedItemCase& c = GetParam();
    VELQ_SKIP_ON_WINDOWS("QFile::link makes a shortcut there, not a folder link");
    VELQ_SKIP_WITHOUT_FIREBIRD();
    SampleUser user;
    ASSERT_TRUE(user.Error().isEmpty()) << user.Error().toStdString();
    ASSERT_TRUE(velqtest::MakePath(user.Current()));
    const QString item = QString::fromUtf8(c.item);
    ASSERT_TRUE(QFile::link(user.Previous() + QString::fromUtf8(c.target), user.Current() + item));
    const std::map<QString, QByteArray> before = ContentsOf(user.Previous());

    const auto run = user.Run({u"/silent"_s});

    EXPECT_EQ(run.exitCode, 0) << run.standardError.toStdString();
    EXPECT_TRUE(ContentsOf(user.Previous()) == before) << "the previous version's files were changed";
    const QList<QByteArray> lines = LogLinesOf(user.Box().Profile());
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.front().contains(c.item + QByteArray(" was not migrated"))) << lines.front().toStdString();
    const QString current = user.Current();
    EXPECT_TRUE(QFileInfo(current + u"config.xml"_s).isFile());
    if (item != u"TocCache") {
        EXPECT_EQ(CountCacheRows(current + u"TocCache/DBVelq.DB"_s), (CacheRows{30, 300, 30}));
    }
    if (item != u"applist") {
        EXPECT_EQ(velqtest::ReadFile(current + u"applist/recent.lst"_s),
                  velqtest::ReadFile(user.Previous() + u"applist/recent.lst"_s));
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, LinkedItem, testing::Values(
    LinkedItemCase{"TocCacheToItsOwn",         "TocCache",  "TocCache"},
    LinkedItemCase{"ApplistToItsOwn",          "applist",   "applist"},
    LinkedItemCase{"BookmarksToItsOwn",        "bookmarks", "bookmarks"},
    LinkedItemCase{"TocCacheToTheFolder",      "TocCache",  ""},
    LinkedItemCase{"BookmarksToAnotherItem",   "bookmarks", "applist"},
    LinkedItemCase{"ApplistInsideAnItem",      "applist",   "applist/pinned"}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

} // namespace
