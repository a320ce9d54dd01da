// Per-user folder layout, product key, version tag, and the search for the previous version.

#include "CheckFunc.h"
#include "MigrationLogic.h"
#include "support/TestPlatform.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

using namespace Qt::StringLiterals;

using velqtest::CurrentTag;
using velqtest::Sandbox;
using velqtest::ScopedEnv;

namespace {

const QString Viewer = ViewerProductKey;
const QString Second = SecondProductKey;

// One row pairs a first command-line argument with the product it should select: true for Viewer,
// false for Second. GoogleTest finds PrintTo through argument-dependent lookup and uses it to name
// the row in its output instead of dumping the raw bytes of the struct.
struct ProductKeyCase
{
    const char* argument1;
    bool viewer;
    friend void PrintTo(const ProductKeyCase& c, std::ostream* os) { *os << '"' << c.argument1 << '"'; }
};

class ProductKey : public testing::TestWithParam<ProductKeyCase>
{
};

// Runs once per row of the table below. The argument goes through fromUtf8 because the table holds
// narrow strings and one of them has non-ASCII letters.
TEST_P(ProductKey, ChosenFromArgumentOne)
{
    const auto& c = GetParam();
    EXPECT_EQ(ProductKeyFor(QString::fromUtf8(c.argument1)), c.viewer ? Viewer : Second) << c.argument1;
}

INSTANTIATE_TEST_SUITE_P(Table, ProductKey,
                         testing::Values(ProductKeyCase{"", false},
                                         ProductKeyCase{"/silent", false},
                                         ProductKeyCase{"/s", false},
                                         ProductKeyCase{"C:\\docs\\manual.velqx", true},
                                         ProductKeyCase{"/home/u/manual.VELQX", true},
                                         ProductKeyCase{"manual.Velqx", true},
                                         ProductKeyCase{".velqx", true},
                                         ProductKeyCase{"velqx", false},
                                         ProductKeyCase{"manual.velqx.bak", false},
                                         ProductKeyCase{"velqx://open?doc=1", true},
                                         ProductKeyCase{"VELQX://OPEN", true},
                                         ProductKeyCase{"velqx://", true},
                                         ProductKeyCase{"velqx:/", false},
                                         ProductKeyCase{"xvelqx://a", false},
                                         ProductKeyCase{"Ünïcode.VELQX", true}));

// The same folder is given without and then with a trailing separator, and both must come back
// with exactly one. Callers can therefore append a folder name directly.
TEST(AppDataPath, AppendsExactlyOneSeparator)
{
    {
        ScopedEnv env("APPDATA", QStringLiteral("/tmp/roaming"));
        EXPECT_EQ(GetAppDataPath(), QStringLiteral("/tmp/roaming") + PathDelim);
    }
    {
        ScopedEnv env("APPDATA", QStringLiteral("/tmp/roaming") + PathDelim);
        EXPECT_EQ(GetAppDataPath(), QStringLiteral("/tmp/roaming") + PathDelim);
    }
}

TEST(AppDataPath, FallsBackToXdgThenHomeWhenUnset)
{
    VELQ_SKIP_ON_WINDOWS("Windows always sets APPDATA and the program takes it alone (AppendsExactlyOneSeparator)");
    // APPDATA has to be unset for the whole test, since a value there would be used before either
    // fallback is reached.
    ScopedEnv appData("APPDATA", std::nullopt);
    {
        ScopedEnv xdg("XDG_CONFIG_HOME", QStringLiteral("/xdg/config"));
        EXPECT_EQ(GetAppDataPath(), QStringLiteral("/xdg/config/"));
    }
    // With XDG_CONFIG_HOME unset as well, HOME is the last source, and ".config/" is added to it:
    // "/home/someone" gives "/home/someone/.config/".
    ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv home("HOME", QStringLiteral("/home/someone"));
    EXPECT_EQ(GetAppDataPath(), QStringLiteral("/home/someone/.config/"));
}

// Each 32-bit field packs two 16-bit numbers, high half first, so the probe carries 6.10 in MS and
// 2.7 in LS. The tag joins the first three numbers without separators and drops the fourth: 6, 10,
// 2, 7 becomes "6102".
TEST(FileVersion, ReadsTheSectionOfAnElfProgram)
{
    FileVersionNumbers numbers;
    ReadFileVersion(QStringLiteral(VELQ_PROBE_WITH_VERSION), numbers);
    EXPECT_EQ(numbers.Signature, 0xFEEF04BDu);
    EXPECT_EQ(numbers.FileVersionMS, (6u << 16) | 10u);
    EXPECT_EQ(numbers.FileVersionLS, (2u << 16) | 7u);
    EXPECT_EQ(VersionTagOf(numbers), QStringLiteral("6102"));
}

TEST(FileVersion, LeavesNumbersAloneWithoutASection)
{
    Sandbox sandbox;
    const QString notElf = sandbox.Root() + u"notes.txt"_s;
    // The literal is split after \x7f because a hex escape takes in every hex digit that follows,
    // and the E of ELF is one. The file thus starts with the real ELF magic bytes, so a check of
    // the magic alone would not be enough to reject it.
    ASSERT_TRUE(velqtest::WriteFile(notElf, "\x7f" "ELF but not really, just text"));
    const QString empty = sandbox.Root() + u"empty"_s;
    ASSERT_TRUE(velqtest::WriteFile(empty, {}));

    for (const QString& path : {QStringLiteral(VELQ_PROBE_WITHOUT_VERSION), notElf, empty, sandbox.Root() + u"missing"_s}) {
        // The fields start with distinct non-zero values, so a reader that cleared or partly
        // filled them on failure would show up in the first or last field.
        FileVersionNumbers numbers{1, 2, 3, 4};
        ReadFileVersion(path, numbers);
        EXPECT_EQ(numbers.Signature, 1u) << path.toStdString();
        EXPECT_EQ(numbers.FileVersionLS, 4u) << path.toStdString();
    }
    // Numbers that were never filled in still give a tag, "000", rather than an empty string.
    EXPECT_EQ(VersionTagOf(FileVersionNumbers{}), QStringLiteral("000"));
}

TEST(FileVersion, TheProgramItselfIsTheCurrentVersion)
{
    FileVersionNumbers numbers;
    ReadFileVersion(QStringLiteral(VELQ_PROGRAM), numbers);
    EXPECT_EQ(VersionTagOf(numbers), CurrentTag);
    // Compares all four numbers, because the tag leaves out the last one and would not reveal a
    // mismatch there.
    EXPECT_EQ(u"%1.%2.%3.%4"_s.arg(numbers.FileVersionMS >> 16)
                  .arg(numbers.FileVersionMS & 0xFFFFu)
                  .arg(numbers.FileVersionLS >> 16)
                  .arg(numbers.FileVersionLS & 0xFFFFu),
              QStringLiteral(VELQ_VERSION));
}

TEST(CurrentVersionPath, CreatesMakerAndVersionFolders)
{
    Sandbox sandbox;
    const QString expected = sandbox.VersionFolder(GetProductKey(), GetVersionTag());
    EXPECT_EQ(GetCurrentVersionPath(), expected);
    EXPECT_TRUE(QFileInfo(expected).isDir());

    // With the maker folder already there, only the version folder is made again.
    QDir(expected).removeRecursively();
    EXPECT_EQ(GetCurrentVersionPath(), expected);
    EXPECT_TRUE(QFileInfo(expected).isDir());
}

// A plain file takes the name of the maker folder, so no version folder can be made beneath it.
// The path is returned all the same, which means that a non-empty result does not prove the folder
// exists.
TEST(CurrentVersionPath, ReturnsThePathWhenAFileIsInTheWay)
{
    Sandbox sandbox;
    ASSERT_TRUE(velqtest::WriteFile(sandbox.AppData() + u"Tallowmere"_s, "not a folder"));
    const QString expected = sandbox.VersionFolder(GetProductKey(), GetVersionTag());
    EXPECT_EQ(GetCurrentVersionPath(), expected);
    EXPECT_FALSE(QFileInfo::exists(expected));
}

// Only the maker and version folders may be created. If the application data folder is missing,
// the call must not build the whole chain, so only the side effect is checked here and the result
// is ignored.
TEST(CurrentVersionPath, AppDataFolderItselfIsNeverCreated)
{
    Sandbox sandbox;
    ScopedEnv env("APPDATA", sandbox.Root() + u"absent"_s);
    GetCurrentVersionPath();
    EXPECT_FALSE(QFileInfo::exists(sandbox.Root() + u"absent"_s));
}

// Each folder entry is a tag, optionally with a kind: "652" a folder, "652:file" a file,
// "652:link" a link to a folder elsewhere, "652:broken" a link to nowhere, "652:viewer" a folder
// of the other product.
struct DiscoveryCase
{
    // Also becomes the last part of the test's name through the lambda at the end of the table, so
    // it must be unique and hold only letters, digits and underscores.
    const char* name;
    std::vector<const char*> entries;
    // The tag the search should return, or an empty string when no candidate qualifies.
    const char* found;
    // Expected value of BookmarksSupported. In the table it is true when the tag found is 600 or
    // higher, and false for 590 to 592 or when nothing is found.
    bool bookmarks;
    friend void PrintTo(const DiscoveryCase& c, std::ostream* os) { *os << c.name; }
};

class Discovery : public testing::TestWithParam<DiscoveryCase>
{
};

// Builds the folder entries of one row on disk, runs the search once, then compares both its
// return value and the variables it sets.
TEST_P(Discovery, FindsTheNewestCandidate)
{
    const auto& c = GetParam();
    Sandbox sandbox;
    const QString key = GetProductKey();
    const QString otherKey = key == Viewer ? Second : Viewer;
    // Made up front because a file or link entry needs its parent folder to exist, and such an
    // entry can be the first in a row.
    ASSERT_TRUE(velqtest::MakePath(sandbox.AppData() + u"Tallowmere"_s));
    for (const char* entry : c.entries) {
        const QStringList parts = QString::fromUtf8(entry).split(u':');
        const QString tag = parts.first();
        const QString kind = parts.size() > 1 ? parts[1] : QString();
        QString path = sandbox.VersionFolder(kind == u"viewer" ? otherKey : key, tag);
        // VersionFolder ends its result with a separator. It is cut off so that the same path can
        // also name a file or a link.
        path.chop(1);
        if (kind.isEmpty() || kind == u"viewer") {
            ASSERT_TRUE(velqtest::MakePath(path));
        } else if (kind == u"file") {
            ASSERT_TRUE(velqtest::WriteFile(path, "x"));
        } else if (kind == u"link") {
            VELQ_SKIP_ON_WINDOWS("QFile::link makes a shortcut (.lnk) on Windows, which no file system call follows; "
                                 "symbolic links there need a privilege the run may lack");
            ASSERT_TRUE(velqtest::MakePath(sandbox.Root() + u"elsewhere"_s));
            ASSERT_TRUE(QFile::link(sandbox.Root() + u"elsewhere"_s, path));
        } else if (kind == u"broken") {
            ASSERT_TRUE(QFile::link(sandbox.Root() + u"nowhere"_s, path));
        }
    }

    // The variables checked below are set by this call, so it has to run after the entries are in
    // place and before any of the checks.
    const QString found = LocateVersionFolders();

    const QString expectedTag = QString::fromUtf8(c.found);
    EXPECT_EQ(found, expectedTag);
    EXPECT_EQ(PreviousVersionFound, !expectedTag.isEmpty());
    EXPECT_EQ(PreviousVersionPath, expectedTag.isEmpty() ? QString() : sandbox.VersionFolder(key, expectedTag));
    EXPECT_EQ(BookmarksSupported, c.bookmarks);
    EXPECT_EQ(CurrentVersionPath, sandbox.VersionFolder(key, GetVersionTag()));
    EXPECT_TRUE(QFileInfo(CurrentVersionPath).isDir());
    // Both paths must end in exactly one separator; the previous path is skipped when nothing was
    // found, as it is then empty.
    for (const QString& path : {PreviousVersionPath, CurrentVersionPath}) {
        if (!path.isEmpty()) {
            EXPECT_TRUE(path.endsWith(PathDelim) && !path.endsWith(QString(2, PathDelim))) << path.toStdString();
        }
    }
}

// Rows put the expected winner after older tags where they can, so taking the first entry would
// fail: "600", "652" gives "652". Tags such as 653 and 642 are ignored although their folders
// exist. A candidate must be a folder, directly or through a link: a file named 652 gives way to
// 651, and a broken link at 650 to 610.
INSTANTIATE_TEST_SUITE_P(
    Table, Discovery,
    testing::Values(DiscoveryCase{"Nothing", {}, "", false},
                    DiscoveryCase{"NewestOfTwo", {"600", "652"}, "652", true},
                    // The build's previous version (version.env) is the newest candidate.
                    DiscoveryCase{"PreviousVersionFirst",
                                  {"641", "651", VELQ_PREVIOUS_VERSION_TAG},
                                  VELQ_PREVIOUS_VERSION_TAG,
                                  true},
                    DiscoveryCase{"SixHundredOverFiveNinetyTwo", {"592", "600"}, "600", true},
                    DiscoveryCase{"OnlyFiveNinetyTwo", {"592"}, "592", false},
                    DiscoveryCase{"OnlyFiveNinetyOne", {"591"}, "591", false},
                    DiscoveryCase{"OnlyFiveNinety", {"590"}, "590", false},
                    DiscoveryCase{"TagsOutsideTheList", {"653", "642", "589"}, "", false},
                    DiscoveryCase{"CurrentTagIsNotPrevious", {VELQ_VERSION_TAG, "000", "621"}, "621", true},
                    DiscoveryCase{"FileNamedLikeACandidate", {"652:file", "651"}, "651", true},
                    DiscoveryCase{"LinkToAFolder", {"650:link", "640"}, "650", true},
                    DiscoveryCase{"BrokenLink", {"650:broken", "610"}, "610", true},
                    DiscoveryCase{"OtherProductOnly", {"652:viewer", "600:viewer"}, "", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs the real program with the same two arguments in both orders. The document selects the
// viewer only when it comes first; after "/s" it has no influence.
TEST(Discovery, ProgramPicksTheProductFromArgumentOneOnly)
{
    for (const bool documentFirst : {true, false}) {
        SCOPED_TRACE(documentFirst ? "document as argument 1" : "document as argument 2");
        // A new sandbox for each round, since the folder left by the first would make the check
        // for the other product fail in the second.
        Sandbox sandbox;
        const QStringList arguments = documentFirst
            ? QStringList{QStringLiteral("/docs/manual.velqx"), QStringLiteral("/s")}
            : QStringList{QStringLiteral("/s"), QStringLiteral("/docs/manual.velqx")};
        const auto run = velqtest::RunProgram(arguments);
        EXPECT_EQ(run.exitCode, 0);
        const QString chosen = documentFirst ? Viewer : Second;
        const QString other = documentFirst ? Second : Viewer;
        EXPECT_TRUE(QFileInfo(sandbox.VersionFolder(chosen, CurrentTag)).isDir());
        EXPECT_FALSE(QFileInfo::exists(sandbox.VersionFolder(other, CurrentTag)));
    }
}

} // namespace
