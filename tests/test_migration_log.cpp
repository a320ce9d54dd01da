// The migration log: one time-stamped line per call in UTF-8, a byte-order mark only on a new or
// empty file, and failures that go to the debugger output instead of the caller.

#include "MigrationLogic.h"
#include "platform/Locale.h"
#include "support/TestPlatform.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <clocale>
#include <optional>
#include <string>

using namespace Qt::StringLiterals;

using velqtest::Sandbox;
using velqtest::ScopedEnv;

namespace {

// These three bytes are U+FEFF in UTF-8. The tests that cut the log with mid(3) count on this
// length.
const QByteArray Bom = "\xEF\xBB\xBF";

// The profile folder's value is taken whole, trailing separator and all.
QString LogFileOf(const Sandbox& sandbox)
{
    // Profile() already ends in a separator, as the other paths built from it here show, so this
    // path holds two in a row. The failure tests compare the reported path with this spelling, so
    // tidying it here would break them.
    return sandbox.Profile() + u"/Documents/MigrationLog.txt"_s;
}

// Checks that Line is one entry for Message, stamped between Before and After (whole seconds),
// with Separator between hours, minutes and seconds.
void ExpectEntry(const QByteArray& line, const QString& message, const QDateTime& before, const QDateTime& after,
                 const QString& separator = u":"_s)
{
    // Without the escape, the "." of a Finnish stamp would match any character, and a stamp with
    // colons would pass as well.
    const QString sep = QRegularExpression::escape(separator);
    // arg() works on the first literal only and fills both %1 places with the separator. The
    // message is joined on afterwards, so a message that itself holds %1 is left as it is. The
    // anchors make a second entry behind the first one a mismatch.
    const QRegularExpression pattern(u"^\\[(\\d{4}-\\d{2}-\\d{2}) (\\d{2})%1(\\d{2})%1(\\d{2})\\] Debug: "_s.arg(sep)
                                     + QRegularExpression::escape(message) + u"\r\n$"_s);
    const QRegularExpressionMatch match = pattern.match(QString::fromUtf8(line));
    // A failed ASSERT leaves only this helper, not the test that called it, so checks after the
    // call still run.
    ASSERT_TRUE(match.hasMatch()) << line.toStdString();
    const QDateTime stamp(QDate::fromString(match.captured(1), u"yyyy-MM-dd"_s),
                          QTime(match.captured(2).toInt(), match.captured(3).toInt(), match.captured(4).toInt()));
    // The pattern takes any digits, so a month of 13 gets this far and is caught here as an
    // invalid date.
    ASSERT_TRUE(stamp.isValid()) << line.toStdString();
    // The stamp has no milliseconds, so it can lie before the call: a call between 10:00:00.650
    // and 10:00:00.700 is stamped 10:00:00. Cutting the lower bound to 10:00:00.000 allows for
    // that. The upper bound needs no change, since dropping a fraction only moves the stamp back.
    const QDateTime from = before.addMSecs(-before.time().msec());
    EXPECT_LE(from, stamp) << line.toStdString();
    EXPECT_LE(stamp, after) << line.toStdString();
}

// --- What an existing file gets ---------------------------------------------------------------

struct ExistingLog
{
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    std::optional<QByteArray> before; // none: no file yet
    QByteArray expectedHead; // what stands before the new line afterwards
    friend void PrintTo(const ExistingLog& c, std::ostream* os) { *os << c.name; }
};

class LogFileState : public testing::TestWithParam<ExistingLog>
{
};

// The file must be the expected head followed by exactly one entry. In the row without a line end
// the head is 11 bytes and the entry starts at byte 11, so no line break is put in between.
TEST_P(LogFileState, AppendsOneLineAndAMarkOnlyWhenEmpty)
{
    Sandbox sandbox;
    const ExistingLog& c = GetParam();
    // This asks whether there is a value, not whether it is empty: the EmptyFile row does write a
    // file, of zero bytes, while NewFile leaves the path unused.
    if (c.before) {
        ASSERT_TRUE(velqtest::WriteFile(LogFileOf(sandbox), *c.before));
    }
    const QDateTime before = QDateTime::currentDateTime();
    WriteMigrationLog(u"Error updating config file: something"_s);
    const QDateTime after = QDateTime::currentDateTime();

    const QByteArray log = velqtest::ReadFile(LogFileOf(sandbox));
    // The cut below is by length alone and means something only once the head is known to match.
    ASSERT_TRUE(log.startsWith(c.expectedHead)) << log.toStdString();
    ExpectEntry(log.mid(c.expectedHead.size()), u"Error updating config file: something"_s, before, after);
}

// The rows with old data also rule out a mark in the middle of the file: the entry's pattern wants
// "[" directly after the head.
INSTANTIATE_TEST_SUITE_P(Table, LogFileState,
                         testing::Values(ExistingLog{"NewFile", std::nullopt, Bom},
                                         ExistingLog{"EmptyFile", QByteArray(), Bom},
                                         ExistingLog{"DataWithoutMark", "[2020-01-01 10:00:00] Debug: old\r\n",
                                                     "[2020-01-01 10:00:00] Debug: old\r\n"},
                                         ExistingLog{"DataWithMark", Bom + "[2020-01-01 10:00:00] Debug: old\r\n",
                                                     Bom + "[2020-01-01 10:00:00] Debug: old\r\n"},
                                         ExistingLog{"DataWithoutLineEnd", "no line end", "no line end"}),
                         [](const testing::TestParamInfo<ExistingLog>& info) { return std::string(info.param.name); });

// --- The message passes unchanged -------------------------------------------------------------

struct MessageCase
{
    const char* name;
    QString message;
    // Differs from the message only where line breaks are folded.
    QString written; // what the line holds
    friend void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }
};

class LogMessage : public testing::TestWithParam<MessageCase>
{
};

// Each row starts from a fresh sandbox, so the mark is expected every time and the single entry
// begins right after it.
TEST_P(LogMessage, IsOneLineInUtf8)
{
    Sandbox sandbox;
    const QDateTime before = QDateTime::currentDateTime();
    WriteMigrationLog(GetParam().message);
    const QDateTime after = QDateTime::currentDateTime();

    const QByteArray log = velqtest::ReadFile(LogFileOf(sandbox));
    ASSERT_TRUE(log.startsWith(Bom));
    ExpectEntry(log.mid(3), GetParam().written, before, after);
}

// A "\r\n" pair folds into one space, not two, and U+2028 counts as a line break too. The empty
// message still gives a full entry, which ends in "Debug: " and the line end.
INSTANTIATE_TEST_SUITE_P(
    Table, LogMessage,
    testing::Values(MessageCase{"LineBreaksFolded", u"first\nsecond\r\nthird\rfourth\u2028fifth"_s,
                                u"first second third fourth fifth"_s},
                    MessageCase{"Empty", QString(), QString()},
                    MessageCase{"FormatCharactersLiteral", u"100%s %1 %d {}"_s, u"100%s %1 %d {}"_s},
                    MessageCase{"NonAscii", u"Ошибка: ü 中文 \U0001F4D6"_s, u"Ошибка: ü 中文 \U0001F4D6"_s}),
    [](const testing::TestParamInfo<MessageCase>& info) { return std::string(info.param.name); });

TEST(MigrationLog, ConsecutiveCallsAppendLinesInOrder)
{
    Sandbox sandbox;
    const QDateTime before = QDateTime::currentDateTime();
    WriteMigrationLog(u"one"_s);
    WriteMigrationLog(u"two"_s);
    const QDateTime after = QDateTime::currentDateTime();

    const QByteArray log = velqtest::ReadFile(LogFileOf(sandbox));
    ASSERT_TRUE(log.startsWith(Bom));
    // The second call finds a file that is no longer empty and must not add another mark.
    ASSERT_EQ(log.count(Bom), 1);
    // The 2 steps over the line end, so that the first slice keeps it as the pattern demands. With
    // "one" the line end is found at 3 + 32 = 35, firstEnd is 37, and the slice is 34 bytes long.
    const qsizetype firstEnd = log.indexOf("\r\n") + 2;
    ExpectEntry(log.mid(3, firstEnd - 3), u"one"_s, before, after);
    ExpectEntry(log.mid(firstEnd), u"two"_s, before, after);
}

TEST(MigrationLog, ProfileFallsBackToHomeWhenUnset)
{
    VELQ_SKIP_ON_WINDOWS("Windows always sets USERPROFILE, and the program has no HOME fallback there");
    Sandbox sandbox;
    const QString home = sandbox.Root() + u"home"_s;
    // The folder has to exist beforehand, because writing the log does not create it.
    ASSERT_TRUE(velqtest::MakePath(home + u"/Documents"_s));
    // Both variables are set after the sandbox is made and so are released before it is destroyed.
    ScopedEnv profile("USERPROFILE", std::nullopt);
    ScopedEnv homeVariable("HOME", home);

    WriteMigrationLog(u"to home"_s);
    EXPECT_TRUE(velqtest::ReadFile(home + u"/Documents/MigrationLog.txt"_s).endsWith("] Debug: to home\r\n"));
}

// --- Failures go to the debugger output -------------------------------------------------------

std::string DebuggerText(const QString& description, const QString& message)
{
    // The message appears here as the caller gave it, line breaks included, unlike in the file.
    return (u"日志错误: "_s + description + u" | 原消息: "_s + message + u'\n').toStdString();
}

TEST(MigrationLog, MissingDocumentsFolderGoesToTheDebuggerOutput)
{
    VELQ_SKIP_ON_WINDOWS("the debugger output is OutputDebugStringW on Windows; it reaches a DBWIN_BUFFER listener "
                         "(Wine delivers it too), but this test reads the POSIX debugger output and no listener "
                         "is written yet");
    Sandbox sandbox;
    ASSERT_TRUE(QDir(sandbox.Profile() + u"Documents"_s).removeRecursively());

    // Capturing starts after the setup, so the exact comparison below sees only what the call
    // itself printed.
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(WriteMigrationLog(u"Error updating config file: x"_s));
    const std::string text = testing::internal::GetCapturedStderr();

    EXPECT_EQ(text,
              DebuggerText(
                  u"cannot append to %1: No such file or directory"_s.arg(QDir::toNativeSeparators(LogFileOf(sandbox))),
                  u"Error updating config file: x"_s));
    EXPECT_FALSE(QFileInfo::exists(sandbox.Profile() + u"Documents"_s)) << "no folder is created";
}

TEST(MigrationLog, FullDiskGoesToTheDebuggerOutput)
{
    Sandbox sandbox;
    // Large enough that the limit leaves room for the captured standard error.
    const QByteArray before
        = "\xEF\xBB\xBF" + QByteArray("[2026-01-01 00:00:00] Debug: earlier\r\n").repeated(2000);
    // The size is 3 + 2000 × 38 = 76,003 bytes. The captured standard error goes to a file as well
    // and falls under the same limit, so a small log would leave it no room.
    ASSERT_TRUE(velqtest::WriteFile(LogFileOf(sandbox), before));

    // No room beyond what the file holds: a file-size limit on the process, whose signal is
    // turned into a plain write error.
    std::string text;
    {
        // The limit equals the file's size, so even one more byte fails. The inner block lifts it
        // again before the checks, whose own output could otherwise run into it.
        const velqtest::FileSizeLimit limit(static_cast<std::uint64_t>(before.size()));
        // Skipping has to come before the capture starts, or the capture would be left open for
        // the next test.
        if (!limit.Active()) {
            GTEST_SKIP() << limit.Error().toStdString();
        }
        testing::internal::CaptureStderr();
        EXPECT_NO_THROW(WriteMigrationLog(u"line\nbreak"_s));
        text = testing::internal::GetCapturedStderr();
    }

    EXPECT_EQ(text,
              DebuggerText(u"cannot append to %1: File too large"_s.arg(QDir::toNativeSeparators(LogFileOf(sandbox))),
                           u"line\nbreak"_s));
    // A failed append must leave no part of a line behind.
    EXPECT_EQ(velqtest::ReadFile(LogFileOf(sandbox)), before);
}

// A log with a second name elsewhere is not written through: the line goes to the debugger output
// and the other name's file stays as it was.
TEST(MigrationLog, HardLinkedLogIsNotWrittenThrough)
{
    Sandbox sandbox;
    const QString outside = sandbox.Root() + u"outside.txt"_s;
    ASSERT_TRUE(velqtest::WriteFile(outside, "someone else's file\n"));
    // The log's path becomes a second name of the outside file, so an append through it would
    // change that file's content.
    ASSERT_TRUE(velqtest::MakeHardLink(outside, LogFileOf(sandbox)));

    testing::internal::CaptureStderr();
    WriteMigrationLog(u"Error updating config file: x"_s);
    const std::string text = testing::internal::GetCapturedStderr();

    // Checked before the early return, so that it holds on Windows too.
    EXPECT_EQ(velqtest::ReadFile(outside), "someone else's file\n");
    if (velqtest::WindowsRun()) {
        return; // the debugger output is OutputDebugStringW there, which no test reads yet
    }
    EXPECT_EQ(text,
              DebuggerText(u"cannot append to %1: the file has more than one name (a hard link)"_s.arg(
                               QDir::toNativeSeparators(LogFileOf(sandbox))),
                           u"Error updating config file: x"_s));
}

// --- The locale's time separator --------------------------------------------------------------

// Locales compiled from the system's locale sources into a folder of the test's own, which
// LOCPATH then points at; the process's own locale is never switched.
// --- The time stamp ------------------------------------------------------------------------------

struct StampCase
{
    const char* name;
    QDateTime now;
    const char* stamp;
    friend void PrintTo(const StampCase& c, std::ostream* os) { *os << c.name; }
};

class LogStamp : public testing::TestWithParam<StampCase>
{
protected:
    // The clock is shared by the whole process. Resetting it in the destructor also covers a test
    // that failed, and the other tests need real time because they compare stamps with the current
    // time.
    ~LogStamp() override { SetMigrationLogClock({}); }
};

// Every field two digits (the year four), the hour on the 24-hour clock, no fraction of a second.
TEST_P(LogStamp, IsTheTimeOfTheCall)
{
    const StampCase& c = GetParam();
    Sandbox sandbox;
    // The C locale fixes the separator to ":", whatever the machine's settings, as the expected
    // stamps need.
    ScopedEnv all("LC_ALL", u"C"_s);
    // The time is copied into the function, which stays installed until the fixture is destroyed.
    SetMigrationLogClock([now = c.now] { return now; });

    WriteMigrationLog(u"abc"_s);

    // Compares the whole file, so nothing may surround the entry. In the LastSecond row, rounding
    // 23:59:59.999 instead of cutting it would move the stamp into the next year.
    EXPECT_EQ(velqtest::ReadFile(LogFileOf(sandbox)).toStdString(),
              (Bom + "[" + c.stamp + "] Debug: abc\r\n").toStdString());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, LogStamp, testing::Values(
    StampCase{"Evening",         QDateTime(QDate(2026, 5, 1), QTime(21, 5, 7)),          "2026-05-01 21:05:07"},
    StampCase{"Morning",         QDateTime(QDate(2026, 5, 1), QTime(9, 5, 7)),           "2026-05-01 09:05:07"},
    StampCase{"Midnight",        QDateTime(QDate(2026, 12, 31), QTime(0, 0, 0)),         "2026-12-31 00:00:00"},
    StampCase{"Noon",            QDateTime(QDate(2027, 1, 9), QTime(12, 0, 59)),         "2027-01-09 12:00:59"},
    StampCase{"LastSecond",      QDateTime(QDate(2026, 12, 31), QTime(23, 59, 59, 999)), "2026-12-31 23:59:59"},
    StampCase{"EarlyYear",       QDateTime(QDate(987, 3, 4), QTime(5, 6, 7)),            "0987-03-04 05:06:07"}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

class LocaleTime : public testing::Test
{
protected:
    // Compiles Name (e.g. "fi_FI") in UTF-8; returns its locale name, or nothing when the system
    // cannot compile locales.
    std::optional<QString> Compile(const QString& name)
    {
        const QString locale = name + u".UTF-8"_s;
        QProcess localedef;
        // The output is given as a path, so localedef writes a folder there instead of adding to
        // the system's archive. The folder bears the locale's name because that is what is looked
        // up under LOCPATH.
        localedef.start(u"localedef"_s, {u"-i"_s, name, u"-f"_s, u"UTF-8"_s, m_locales.filePath(locale)});
        // The exit code is not consulted, since localedef can report warnings through it and still
        // write a usable locale. What counts is that it finished within two minutes and LC_TIME is
        // there.
        if (!localedef.waitForFinished(120000) || !QFileInfo::exists(m_locales.filePath(locale + u"/LC_TIME"_s))) {
            return std::nullopt;
        }
        return locale;
    }

    QString LocalePath() const { return m_locales.path(); }

private:
    // Removed together with the fixture, so the compiled locale lasts for the whole test body.
    QTemporaryDir m_locales;
};

struct SeparatorCase
{
    const char* locale; // a locale source, or "C"
    const char* separator;
    friend void PrintTo(const SeparatorCase& c, std::ostream* os) { *os << c.locale; }
};

// LocaleTime is already a testing::Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class LocaleSeparator : public LocaleTime, public testing::WithParamInterface<SeparatorCase>
{
};

TEST_P(LocaleSeparator, FollowsTheHour)
{
    const SeparatorCase& c = GetParam();
    // The C locale is built in and needs no compiling, so this row also runs where localedef is
    // missing.
    std::optional<QString> locale = u"C"_s;
    if (c.locale != "C"_L1) {
        VELQ_SKIP_ON_WINDOWS(
            "compiled POSIX locales are a glibc feature; Windows takes LOCALE_STIME from the user's regional settings");
        locale = Compile(QString::fromLatin1(c.locale));
        if (!locale) {
            GTEST_SKIP() << "localedef could not compile " << c.locale;
        }
    }
    ScopedEnv path("LOCPATH", LocalePath());
    ScopedEnv all("LC_ALL", *locale);
    // A null argument only queries. The result is copied because a later setlocale call may
    // overwrite the returned text.
    const std::string processLocale = std::setlocale(LC_ALL, nullptr);

    EXPECT_EQ(platform::LocaleTimeSeparator().toStdString(), c.separator);
    EXPECT_EQ(std::setlocale(LC_ALL, nullptr), processLocale) << "the process's locale is left alone";
}

// The separator is the one behind the hour: for nb_NO the dot after %H, not the one after "kl".
// Formats that give none there, as in en_US and ja_JP, are expected to yield ":".
INSTANTIATE_TEST_SUITE_P(Table, LocaleSeparator,
                         testing::Values(SeparatorCase{"C", ":"}, // %H:%M:%S
                                         SeparatorCase{"fi_FI", "."}, // %H.%M.%S
                                         SeparatorCase{"nb_NO", "."}, // kl. %H.%M %z
                                         SeparatorCase{"en_US", ":"}, // %r, the 12-hour form
                                         SeparatorCase{"ja_JP", ":"}), // %H時%M分%S秒: units, no separator
                         [](const testing::TestParamInfo<SeparatorCase>& info) {
                             // The locale doubles as the test's name, which could not hold the "."
                             // and "-" of ".UTF-8"; Compile adds that part.
                             return std::string(info.param.locale);
                         });

TEST_F(LocaleTime, StampUsesTheLocaleSeparatorAndKeepsTheDashes)
{
    VELQ_SKIP_ON_WINDOWS(
        "compiled POSIX locales are a glibc feature; Windows takes LOCALE_STIME from the user's regional settings");
    const std::optional<QString> finnish = Compile(u"fi_FI"_s);
    if (!finnish) {
        GTEST_SKIP() << "localedef could not compile fi_FI";
    }
    Sandbox sandbox;
    ScopedEnv path("LOCPATH", LocalePath());
    ScopedEnv all("LC_ALL", *finnish);

    const QDateTime before = QDateTime::currentDateTime();
    WriteMigrationLog(u"abc"_s);
    const QDateTime after = QDateTime::currentDateTime();

    const QByteArray log = velqtest::ReadFile(LogFileOf(sandbox));
    ASSERT_TRUE(log.startsWith(Bom));
    // The separator passed in applies to the time only. The pattern keeps its fixed dashes for the
    // date, so a stamp such as 2026.05.01 would fail.
    ExpectEntry(log.mid(3), u"abc"_s, before, after, u"."_s);
}

} // namespace
