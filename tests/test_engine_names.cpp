// Whatever the user's name and however deep the data folder, the engine is handed paths that it
// can open. On Windows it opens files through the ANSI code page, which cannot spell every name,
// and through calls limited to MAX_PATH; on POSIX it takes paths of about 512 bytes.

#include "support/FirebirdFixture.h"
#include "support/TestPlatform.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

using namespace Qt::StringLiterals;
using velqtest::CacheRows;
using velqtest::CountCacheRows;
using velqtest::SampleUser;

namespace {

const CacheRows SampleRows{30, 300, 30};

struct NameCase
{
    const char* name;
    const char* user; // UTF-8
    int dataFolderLength; // at least this many characters to the current version's folder
    friend void PrintTo(const NameCase& Case, std::ostream* os) { *os << Case.name; }
};

const NameCase NameCases[] = {
    {"Chinese", "张伟", 0},
    {"Cyrillic", "Иван", 0},
    {"LatinAndEmoji", "Zoë😀", 0},
    {"LongDataFolder", "Jürgen", 310},
};

// The engine's files that could be left outside the user's own folders: its working folders and
// the folder that every user would share.
QStringList EngineFilesOutside(const QString& Temp)
{
    QStringList found;
    QStringList roots{Temp};
    if (velqtest::WindowsRun()) {
        roots << qEnvironmentVariable("ProgramData") << qEnvironmentVariable("SystemDrive") + u"/"_s;
    }
    for (const QString& root : roots) {
        for (const QString& name : QDir(root).entryList({u"velq-engine-*"_s}, QDir::AllEntries | QDir::Hidden)) {
            found << root + u'/' + name;
        }
    }
    if (velqtest::WindowsRun()) {
        for (const QString& name : velqtest::TreeOf(qEnvironmentVariable("ProgramData") + u"/firebird/"_s)) {
            found << u"firebird/"_s + name;
        }
    }
    return found;
}

class EngineNames : public testing::TestWithParam<NameCase>
{
};

// A profile as Windows lays it out, with the temporary folders under it: the folder the engine
// kept its lock files in before. No lock folder is named to the program, as on a user's system.
TEST_P(EngineNames, EveryRowArrivesAndNothingOfTheEngineStays)
{
    VELQ_SKIP_WITHOUT_FIREBIRD();
    SampleUser user;
    ASSERT_TRUE(user.Error().isEmpty()) << user.Error().toStdString();
    const QString profile = user.Box().Root() + u"Users/"_s + QString::fromUtf8(GetParam().user) + u'/';
    const QString temp = profile + u"AppData/Local/Temp"_s;
    QString roaming = profile + u"AppData/Roaming"_s;
    const QString below = user.Current().mid(user.Box().AppData().size());
    while (roaming.size() + 1 + below.size() < GetParam().dataFolderLength) {
        roaming += u'/' + QString(40, u'r');
    }
    ASSERT_TRUE(velqtest::MakePath(temp) && velqtest::MakePath(QFileInfo(roaming).path()));
    // Made under a short name and moved: the tool that makes the sample takes the same paths.
    ASSERT_TRUE(QDir().rename(user.Box().AppData(), roaming));
    const QString current = roaming + u'/' + below;
    const QStringList before = EngineFilesOutside(temp);

    const QString nativeTemp = QDir::toNativeSeparators(temp);
    const velqtest::ProgramRun run = velqtest::RunProgram(
        {u"/silent"_s},
        {u"APPDATA="_s + QDir::toNativeSeparators(roaming + u'/'),
         u"USERPROFILE="_s + QDir::toNativeSeparators(profile), u"TEMP="_s + nativeTemp, u"TMP="_s + nativeTemp,
         u"TMPDIR="_s + temp, u"XDG_RUNTIME_DIR="_s, u"FIREBIRD_LOCK="_s});
    velqtest::WaitForCopyWorkers(user.Box().Root());

    EXPECT_EQ(run.exitCode, 0);
    // Counted in a copy: SQLite in the test cannot open every path the program can.
    const QString counted = user.Box().Root() + u"counted.db"_s;
    ASSERT_TRUE(QFile::copy(current + u"TocCache/DBVelq.DB"_s, counted)) << "no cache at " << current.toStdString();
    EXPECT_EQ(CountCacheRows(counted), SampleRows);
    EXPECT_FALSE(QFileInfo::exists(current + u"TocCache/DBVELQ.FDB"_s));
    EXPECT_TRUE(QFileInfo::exists(current + u"config.xml"_s));
    EXPECT_FALSE(velqtest::ReadFile(profile + u"Documents/MigrationLog.txt"_s).contains("TocCache"))
        << velqtest::ReadFile(profile + u"Documents/MigrationLog.txt"_s).toStdString();
    // Leftovers of other programs that were killed may go; nothing may come.
    for (const QString& found : EngineFilesOutside(temp)) {
        EXPECT_TRUE(before.contains(found)) << "left behind: " << found.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Profiles, EngineNames, testing::ValuesIn(NameCases),
                         [](const testing::TestParamInfo<NameCase>& info) { return info.param.name; });

} // namespace
