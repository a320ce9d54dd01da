// The settings file upgrade: loading, the regional entries, the indented form, and failures that
// leave the destination alone with one log line.

#include "MigrationLogic.h"
#include "platform/Encodings.h"
#include "support/TestPlatform.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <libxml/encoding.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringEncoder>
#include <QUrl>

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

using namespace Qt::StringLiterals;

using velqtest::Sandbox;

namespace {

// The fixed opening of a failure message. ExpectOneLogLineWith requires it at the very start of
// the message, and EveryProperPrefix looks for it directly after the debug label, so a change to
// the logged wording has to be matched here.
const std::string LogPrefix = "Error updating config file: ";

// Joins the lines with CRLF and puts no break after the last one, which is how the upgraded file
// ends too. Lines({"a", "b"}) gives "a\r\nb". The text is copied, so callers may pass constData()
// of temporaries such as Added("SG"): these live until the full expression ends.
QByteArray Lines(std::initializer_list<const char*> lines)
{
    QByteArray text;
    for (const char* line : lines) {
        // The separator depends on the text gathered so far, not on the position, so an empty
        // first string adds neither text nor a break.
        if (!text.isEmpty()) {
            text += "\r\n";
        }
        text += line;
    }
    return text;
}

// The line of an entry that the upgrade appends, at the depth of the worked example.
QByteArray Added(const char* region)
{
    // The region goes into both the attribute and the path, while the other values are fixed
    // defaults. The six leading spaces are three levels of two. A test whose container sits deeper
    // puts more spaces in front, and one that doesn't care about depth trims them. No line break
    // is included.
    return QByteArray("      <NodeTitleLangFile region=\"") + region
        + "\" LangIndex=\"0\" LangCode=\"en\" Reminder=\"1\">system\\NodeTitle\\" + region
        + "\\en.xml</NodeTitleLangFile>";
}

// Encodes without a byte order mark, so callers that need one put "\xFF\xFE" in front themselves.
// The argument is UTF-8, which lets the tests build expected text with Lines, Added and Written
// first and convert it as a whole at the end.
QByteArray Utf16Le(const QByteArray& utf8)
{
    QStringEncoder encoder(QStringEncoder::Utf16LE);
    return encoder.encode(QString::fromUtf8(utf8));
}

// Shared fixture: a test writes the settings file at Source(), runs Upgrade(), and then looks at
// the three places where an effect can show, namely the file at Dest(), the log at LogFile() and
// the captured standard error. The parameterised suites below derive from it and add just their
// table type. GoogleTest builds a new fixture object for each test, so a test starts with its own
// Sandbox and depends on no files of an earlier one.
class ConfigUpgrade : public testing::Test
{
protected:
    // Both folders must exist beforehand. The upgrade does not create a missing destination
    // folder, as DestinationFolderMissingIsLoggedAndNothingIsCreated checks, so without "new" the
    // successful cases would fail. A fatal failure here makes GoogleTest skip the test body.
    void SetUp() override
    {
        ASSERT_TRUE(velqtest::MakePath(sandbox.Root() + u"old"_s));
        ASSERT_TRUE(velqtest::MakePath(sandbox.Root() + u"new"_s));
    }

    // The three paths are joined without a slash, so they rely on Root() and Profile() ending in a
    // separator.
    QString Source() const { return sandbox.Root() + u"old/config.xml"_s; }
    QString Dest() const { return sandbox.Root() + u"new/config.xml"_s; }
    QString LogFile() const { return sandbox.Profile() + u"Documents/MigrationLog.txt"_s; }

    // Runs the upgrade and returns what reached standard error meanwhile.
    std::string Upgrade(const QString& source, const QString& dest)
    {
        // Capturing works on the process's error stream itself, so text printed by a C library
        // such as libxml2 is caught as well as output from the program's own code. GoogleTest
        // allows one capture at a time: the start and the fetch must stay paired around the call.
        testing::internal::CaptureStderr();
        UpgradeConfigFile(source, dest);
        return testing::internal::GetCapturedStderr();
    }
    std::string Upgrade() { return Upgrade(Source(), Dest()); }

    std::string UpgradeFrom(const QByteArray& source)
    {
        // EXPECT rather than ASSERT, because ASSERT expands to a plain return and cannot be used
        // in a function that returns a value. If the write fails, the upgrade still runs and the
        // test is marked as failed.
        EXPECT_TRUE(velqtest::WriteFile(Source(), source));
        return Upgrade();
    }

    // The messages of the log's lines, without time stamp and label.
    std::vector<std::string> LogMessages() const
    {
        // Reads the whole log and reduces it to bare messages, so that tests can compare text
        // without knowing the time. An empty vector means that nothing was logged.
        QByteArray log = velqtest::ReadFile(LogFile());
        // A leading UTF-8 byte order mark is three bytes long. It is cut off so that it cannot
        // become part of the first message.
        if (log.startsWith("\xEF\xBB\xBF")) {
            log.remove(0, 3);
        }
        std::vector<std::string> messages;
        // Splitting at the line feed leaves a carriage return at the end of each CRLF line and an
        // empty piece after the final break. The empty piece is skipped below and the carriage
        // return is chopped off.
        for (const QByteArray& line : log.split('\n')) {
            if (line.isEmpty()) {
                continue;
            }
            // The label "] Debug: " is nine characters long, hence the 9: from "...] Debug: abc\r"
            // mid() leaves "abc\r" and chopped(1) leaves "abc". A line without the label is kept
            // whole instead of being dropped, so unexpected output still counts and makes the
            // comparisons fail.
            const qsizetype label = line.indexOf("] Debug: ");
            messages.push_back(label < 0 ? line.toStdString() : line.mid(label + 9).chopped(1).toStdString());
        }
        return messages;
    }

    // Checks three things: that there is exactly one message, that it opens with LogPrefix, and
    // that the fragment occurs somewhere in it. Callers give just the part of the wording that
    // matters to their case.
    void ExpectOneLogLineWith(const std::string& fragment) const
    {
        const auto messages = LogMessages();
        // This has to be an ASSERT because the following lines read messages[0], which does not
        // exist when the log is empty. It leaves this helper but not the calling test, which
        // carries on with its next line.
        ASSERT_EQ(messages.size(), 1u) << "log:\n" << velqtest::ReadFile(LogFile()).toStdString();
        // rfind with position 0 can match at the very start and nowhere else, so a result of 0
        // means "starts with".
        EXPECT_EQ(messages[0].rfind(LogPrefix, 0), 0u) << messages[0];
        EXPECT_NE(messages[0].find(fragment), std::string::npos) << messages[0];
    }

    Sandbox sandbox;
};

TEST_F(ConfigUpgrade, WorkedExampleIsWrittenByteForByte)
{
    // The source uses tabs and bare line feeds, ends with a line break, and holds US, GC, UA and
    // SG. The result therefore shows several rules at once: two spaces per level, CRLF, no final
    // break, GC renamed to GCC, and the absent regions WA, WHO, TN and BA appended after the
    // existing entries in that order.
    const QByteArray source = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                              "<config>\n"
                              "\t<general>\n"
                              "\t\t<TocLangSetting>\n"
                              "\t\t\t<NodeTitleLangFile region=\"US\" LangIndex=\"0\" LangCode=\"en\" Reminder=\"1\">"
                              "system\\NodeTitle\\US\\en.xml</NodeTitleLangFile>\n"
                              "\t\t\t<NodeTitleLangFile region=\"GC\" LangIndex=\"2\" LangCode=\"ar\" Reminder=\"0\">"
                              "system\\NodeTitle\\GC\\ar.xml</NodeTitleLangFile>\n"
                              "\t\t\t<NodeTitleLangFile region=\"UA\" LangIndex=\"1\" LangCode=\"uk\" Reminder=\"0\">"
                              "system\\NodeTitle\\UA\\uk.xml</NodeTitleLangFile>\n"
                              "\t\t\t<NodeTitleLangFile region=\"SG\" LangIndex=\"3\" LangCode=\"zh\" Reminder=\"1\">"
                              "system\\NodeTitle\\SG\\zh.xml</NodeTitleLangFile>\n"
                              "\t\t</TocLangSetting>\n"
                              "\t</general>\n"
                              "</config>\n";
    // In the renamed GCC entry the text becomes the path to en.xml, although LangCode stays "ar"
    // and LangIndex stays 2: the rename replaces the region and the text and leaves the other
    // attributes as the user had them.
    const QByteArray expected
        = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
          "<config>\r\n"
          "  <general>\r\n"
          "    <TocLangSetting>\r\n"
          "      <NodeTitleLangFile region=\"US\" LangIndex=\"0\" LangCode=\"en\" Reminder=\"1\">"
          "system\\NodeTitle\\US\\en.xml</NodeTitleLangFile>\r\n"
          "      <NodeTitleLangFile region=\"GCC\" LangIndex=\"2\" LangCode=\"ar\" Reminder=\"0\">"
          "system\\NodeTitle\\GCC\\en.xml</NodeTitleLangFile>\r\n"
          "      <NodeTitleLangFile region=\"UA\" LangIndex=\"1\" LangCode=\"uk\" Reminder=\"0\">"
          "system\\NodeTitle\\UA\\uk.xml</NodeTitleLangFile>\r\n"
          "      <NodeTitleLangFile region=\"SG\" LangIndex=\"3\" LangCode=\"zh\" Reminder=\"1\">"
          "system\\NodeTitle\\SG\\zh.xml</NodeTitleLangFile>\r\n"
          "      <NodeTitleLangFile region=\"WA\" LangIndex=\"0\" LangCode=\"en\" Reminder=\"1\">"
          "system\\NodeTitle\\WA\\en.xml</NodeTitleLangFile>\r\n"
          "      <NodeTitleLangFile region=\"WHO\" LangIndex=\"0\" LangCode=\"en\" Reminder=\"1\">"
          "system\\NodeTitle\\WHO\\en.xml</NodeTitleLangFile>\r\n"
          "      <NodeTitleLangFile region=\"TN\" LangIndex=\"0\" LangCode=\"en\" Reminder=\"1\">"
          "system\\NodeTitle\\TN\\en.xml</NodeTitleLangFile>\r\n"
          "      <NodeTitleLangFile region=\"BA\" LangIndex=\"0\" LangCode=\"en\" Reminder=\"1\">"
          "system\\NodeTitle\\BA\\en.xml</NodeTitleLangFile>\r\n"
          "    </TocLangSetting>\r\n"
          "  </general>\r\n"
          "</config>";

    EXPECT_EQ(UpgradeFrom(source), "");
    const QByteArray written = velqtest::ReadFile(Dest());
    // Compared as std::string so that GoogleTest prints a readable difference when the bytes do
    // not match.
    EXPECT_EQ(written.toStdString(), expected.toStdString());
    EXPECT_EQ(written.count("\r\n"), 14) << "15 lines, none after the last";
    EXPECT_EQ(velqtest::ReadFile(Source()), source) << "the source is never changed";
    // Success is silent: not even an empty log file may appear.
    EXPECT_FALSE(QFile::exists(LogFile()));
}

// --- The edge cases, one row each -------------------------------------------------------------

enum class SourceKind { File, Missing, Folder };

// One row of the edge-case table. The expected file and the log fragment are separate fields
// because a run may give neither: a missing source, or a folder in its place, yields no
// destination and no log line either. The source bytes are used just for SourceKind::File.
struct UpgradeCase
{
    const char* name;
    SourceKind kind;
    QByteArray source;
    std::optional<QByteArray> expected; // none: no destination
    const char* logFragment; // nullptr: nothing logged
};

// GoogleTest finds this overload through the argument's namespace and uses it to print the
// parameter. Without it the struct would be shown as a dump of its raw bytes.
void PrintTo(const UpgradeCase& c, std::ostream* os)
{
    *os << c.name;
}

// WithParamInterface is mixed in because ConfigUpgrade already derives from testing::Test. Using
// TestWithParam here would bring in that base a second time.
class UpgradeEdgeCase : public ConfigUpgrade, public testing::WithParamInterface<UpgradeCase>
{
};

// The encoding that Source declares, when libxml2 here has no converter for it.
std::optional<std::string> UnconvertibleEncoding(const QByteArray& Source)
{
    // Reading the bytes as Latin-1 turns each byte into one character, so the search works
    // whatever the real encoding is. The pattern is tied to the start of the file: a source that
    // begins with a byte order mark, and so also the UTF-16 ones in the table, does not match and
    // counts as convertible. Those cases then run on each platform.
    const QRegularExpressionMatch declared
        = QRegularExpression(uR"re(^<\?xml[^>]*encoding="([^"]+)")re"_s).match(QString::fromLatin1(Source));
    if (!declared.hasMatch()) {
        return std::nullopt;
    }
    const std::string name = declared.captured(1).toStdString();
    // Registration comes before the lookup so that the answer takes in the handlers it adds.
    platform::RegisterXmlEncodings();
    xmlCharEncodingHandlerPtr handler = xmlFindCharEncodingHandler(name.c_str());
    if (handler == nullptr) {
        return name;
    }
    // A handler that was found may hold open converter state, and the caller has to close it. The
    // name is returned just on the path where there is nothing to close.
    xmlCharEncCloseFunc(handler);
    return std::nullopt;
}

TEST_P(UpgradeEdgeCase, WritesOrLogs)
{
    const UpgradeCase& c = GetParam();
    // Skipping is considered only for a row that expects a written file. A row that expects a
    // refusal, such as UnknownEncodingWithoutMarkIsRefused, is meant to run precisely when the
    // encoding has no converter.
    if (const std::optional<std::string> encoding = UnconvertibleEncoding(c.source); encoding && c.expected) {
        VELQ_SKIP_ON_WINDOWS("libxml2 of the Windows build has no iconv, so it refuses " + *encoding);
    }
    if (c.kind == SourceKind::File) {
        ASSERT_TRUE(velqtest::WriteFile(Source(), c.source));
    } else if (c.kind == SourceKind::Folder) {
        // Creates a folder with the name config.xml. SourceKind::Missing has no branch because
        // SetUp leaves the path empty.
        ASSERT_TRUE(velqtest::MakePath(Source()));
    }

    EXPECT_EQ(Upgrade(), "") << "libxml2 must not print on its own";

    if (c.expected) {
        // The whole file is compared, so stray bytes before or after the expected text fail as
        // well.
        EXPECT_EQ(velqtest::ReadFile(Dest()).toStdString(), c.expected->toStdString());
    } else {
        EXPECT_FALSE(QFileInfo::exists(Dest()));
    }
    if (c.logFragment) {
        ExpectOneLogLineWith(c.logFragment);
    } else {
        EXPECT_EQ(LogMessages(), std::vector<std::string>{});
    }
    // A source that was written must still have its bytes afterwards, whether the upgrade
    // succeeded or failed.
    if (c.kind == SourceKind::File) {
        EXPECT_EQ(velqtest::ReadFile(Source()), c.source);
    }
}

// A source whose only container holds the given entries (one line of text).
QByteArray Holding(const char* entries)
{
    return QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config><general><TocLangSetting>") + entries
        + "</TocLangSetting></general></config>";
}

// One entry for each of the six regions that the upgrade adds when absent, so a source with these
// gets nothing appended. Five of them carry just the region attribute: an entry counts as present
// by its region, and its other attributes are not filled in.
const char* const AllSix
    = "<NodeTitleLangFile region=\"UA\" LangIndex=\"0\" LangCode=\"en\" Reminder=\"1\">a</NodeTitleLangFile>"
      "<NodeTitleLangFile region=\"WA\">b</NodeTitleLangFile>"
      "<NodeTitleLangFile region=\"WHO\">c</NodeTitleLangFile>"
      "<NodeTitleLangFile region=\"SG\">d</NodeTitleLangFile>"
      "<NodeTitleLangFile region=\"TN\">e</NodeTitleLangFile>"
      "<NodeTitleLangFile region=\"BA\">f</NodeTitleLangFile>";

// AllSix as it is written out: same order, same attributes and same text, one entry to a line at
// the depth of the container in Holding().
const QByteArray AllSixWritten = Lines({
    "      <NodeTitleLangFile region=\"UA\" LangIndex=\"0\" LangCode=\"en\" Reminder=\"1\">a</NodeTitleLangFile>",
    "      <NodeTitleLangFile region=\"WA\">b</NodeTitleLangFile>",
    "      <NodeTitleLangFile region=\"WHO\">c</NodeTitleLangFile>",
    "      <NodeTitleLangFile region=\"SG\">d</NodeTitleLangFile>",
    "      <NodeTitleLangFile region=\"TN\">e</NodeTitleLangFile>",
    "      <NodeTitleLangFile region=\"BA\">f</NodeTitleLangFile>",
});

// The destination of Holding(): the container's lines between the fixed head and tail.
QByteArray Written(const QByteArray& entryLines, const char* declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>")
{
    // An empty declaration stands for a source that had none. The head line and its break are then
    // left out together, so the text begins with the config element and not with a blank line.
    // entryLines must bring its own indentation and have no break at its end.
    QByteArray text = declaration;
    if (!text.isEmpty()) {
        text += "\r\n";
    }
    return text + "<config>\r\n  <general>\r\n    <TocLangSetting>\r\n" + entryLines
        + "\r\n    </TocLangSetting>\r\n  </general>\r\n</config>";
}

// The six entries in the order in which the upgrade appends them. When some regions are present
// already, the rest keep this order: with UA in the source, the additions are WA, WHO, SG, TN and
// BA.
QByteArray AddedAll()
{
    return Added("UA") + "\r\n" + Added("WA") + "\r\n" + Added("WHO") + "\r\n" + Added("SG") + "\r\n" + Added("TN")
        + "\r\n" + Added("BA");
}

// --- Settings files in the encodings users have ----------------------------------------------

// A settings file declared in an encoding other than UTF-8, with text in it that only that
// encoding spells so. Linux converts through iconv, Windows through the system's code pages; where
// the two agree the upgraded file has the same bytes on both.
struct EncodingCase
{
    // The encoding name is copied into the declaration as it stands and expected back unchanged,
    // so the alias "cp1252" must not turn into "windows-1252" in the output.
    const char* name;
    const char* encoding;
    QByteArray text; // in the encoding
    // Where Windows refuses the file rather than change its text: the log's fragment there.
    const char* refusedOnWindows = nullptr;
};

void PrintTo(const EncodingCase& c, std::ostream* os)
{
    *os << c.name;
}

class EncodedSettings : public ConfigUpgrade, public testing::WithParamInterface<EncodingCase>
{
};

// Writes a UA entry with the row's raw bytes under the row's declaration and expects both to come
// back byte for byte, followed by the five missing entries. The source's own declaration and entry
// are reused to build the expectation, so the test does not decode the text itself.
TEST_P(EncodedSettings, KeepTheirEncodingAndText)
{
    const EncodingCase& c = GetParam();
    const QByteArray declaration = QByteArray("<?xml version=\"1.0\" encoding=\"") + c.encoding + "\"?>";
    const QByteArray entry = "<NodeTitleLangFile region=\"UA\">" + c.text + "</NodeTitleLangFile>";
    ASSERT_TRUE(velqtest::WriteFile(Source(), declaration + "\n<config><general><TocLangSetting>" + entry
                                                  + "</TocLangSetting></general></config>"));

    // A code page that the system lacks (Wine has no ISO-2022-JP) leaves the encoding unknown.
    platform::RegisterXmlEncodings();
    xmlCharEncodingHandlerPtr handler = xmlFindCharEncodingHandler(c.encoding);
    // Remembered as a bool because the handler is closed before the upgrade runs and may not be
    // looked at afterwards.
    const bool known = handler != nullptr;
    if (handler != nullptr) {
        xmlCharEncCloseFunc(handler);
    }

    EXPECT_EQ(Upgrade(), "");

    // An unknown encoding is excused just on Windows. Elsewhere the test goes on to the full
    // comparison and fails there. This check stands before the next one because an encoding
    // without a converter is refused with a different message than text that fails to convert.
    if (!known && velqtest::WindowsRun()) {
        EXPECT_FALSE(QFileInfo::exists(Dest()));
        ExpectOneLogLineWith("Unsupported encoding");
        return;
    }
    // Reached with a working converter whose result would alter the text. The row then names the
    // message that is expected in place of a file.
    if (c.refusedOnWindows != nullptr && velqtest::WindowsRun()) {
        EXPECT_FALSE(QFileInfo::exists(Dest()));
        ExpectOneLogLineWith(c.refusedOnWindows);
        return;
    }
    EXPECT_EQ(velqtest::ReadFile(Dest()).toStdString(),
              Written("      " + entry + "\r\n" + Added("WA") + "\r\n" + Added("WHO") + "\r\n" + Added("SG") + "\r\n"
                          + Added("TN") + "\r\n" + Added("BA"),
                      declaration.constData())
                  .toStdString());
    EXPECT_EQ(LogMessages(), std::vector<std::string>{});
}

// The name field becomes the last part of the test's name, so names must be unique and consist of
// letters and digits. Take care when editing the byte strings: a C++ hex escape swallows each hex
// digit that follows it, so a byte followed by a letter from a to f, or by a digit, needs the
// literal to be split.
INSTANTIATE_TEST_SUITE_P(
    Table, EncodedSettings,
    testing::Values(
        EncodingCase{"Windows1252", "windows-1252", "caf\xE9 \x80 5 \x93na\xEFve\x94 \x9C"},
        EncodingCase{"Windows1250", "windows-1250", "\x8E\xE1\xF8\xED \x9A"},
        EncodingCase{"Windows1251", "windows-1251", "\xCF\xF0\xE8\xE2\xE5\xF2"},
        EncodingCase{"Cp1252Alias", "cp1252", "\xC0 bient\xF4t"},
        EncodingCase{"Koi8R", "KOI8-R", "\xF0\xD2\xC9\xD7\xC5\xD4"},
        EncodingCase{"Koi8U", "KOI8-U", "\xA7\xA4\xA6"},
        EncodingCase{"ShiftJis", "Shift_JIS", "\x93\xFA\x96\x7B\x8C\xEA \xB1\xB2"},
        // Decoded differently (glibc: U+301C, U+2212, U+005C; Windows: U+FF5E, U+FF0D, U+FF3C), the
        // same bytes written back on both.
        EncodingCase{"ShiftJisCharactersMappedApart", "Shift_JIS", "\x81\x60\x81\x7C\x81\x5F"},
        EncodingCase{"EucJp", "EUC-JP", "\xC6\xFC\xCB\xDC\xB8\xEC \x8E\xB1"},
        // JIS X 0212: code page 20932 decodes it to other characters, so Windows refuses the file.
        EncodingCase{"EucJpSupplementary", "EUC-JP", "\x8F\xB0\xA1", "input conversion failed"},
        EncodingCase{"Gb2312", "GB2312", "\xD6\xD0\xCE\xC4"},
        EncodingCase{"Gbk", "GBK", "\x81\x40\xD6\xD0"},
        EncodingCase{"Big5", "Big5", "\xA4\xA4\xA4\xE5"},
        EncodingCase{"EucKr", "EUC-KR", "\xC7\xD1\xB1\xB9\xBE\xEE"},
        EncodingCase{"Iso2022Jp", "ISO-2022-JP", "\x1B$BF|K\\8l\x1B(B x"}),
    [](const testing::TestParamInfo<EncodingCase>& info) { return std::string(info.param.name); });

// High bytes stand in an attribute value as well as in element text, so both paths through reading
// and writing are covered. They do not form valid UTF-8 where they stand, which means the file
// loads just when its declaration is honoured.
const QByteArray Latin1Source = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"
                                "<config><general note=\"caf\xE9\"><TocLangSetting>"
                                "<NodeTitleLangFile region=\"UA\">\xC0 la carte \xFC\xDF</NodeTitleLangFile>"
                                "</TocLangSetting></general></config>";

// Kept in UTF-8 here although it declares UTF-16; the rows that use it pass it through Utf16Le,
// after which the two agree. The four-byte sequence in the text lies outside the 16-bit range and
// becomes a surrogate pair.
const QByteArray Utf16Text
    = "<?xml version=\"1.0\" encoding=\"UTF-16\"?>"
      "<config><general><TocLangSetting>"
      "<NodeTitleLangFile region=\"UA\">\xD0\xA3\xD0\xBA\xD1\x80 \xF0\x9F\x93\x96</NodeTitleLangFile>"
      "</TocLangSetting></general></config>";

// Regions match after trimming but case-sensitively: " UA " counts, "ua" does not, and "  GC " is
// renamed to "GCC" even beside an existing GCC. Entries are looked for in every container, while
// new ones go into the first in document order: with WA and WHO in a second container, the first
// gets just SG, TN and BA. A character the encoding lacks is written as a decimal reference:
// 0x4E2D becomes &#20013;. Blank-only text vanishes, leaving <empty />, and CDATA becomes escaped
// text.
INSTANTIATE_TEST_SUITE_P(
    Table, UpgradeEdgeCase,
    testing::Values(
        UpgradeCase{"NoSource", SourceKind::Missing, {}, std::nullopt, nullptr},
        UpgradeCase{"FolderNamedConfigXml", SourceKind::Folder, {}, std::nullopt, nullptr},
        UpgradeCase{"AllSixPresentStillWritten", SourceKind::File, Holding(AllSix), Written(AllSixWritten), nullptr},
        UpgradeCase{"TwoGcBesideAGcc", SourceKind::File,
                    Holding("<NodeTitleLangFile region=\"GC\" LangIndex=\"5\">old<!-- note --></NodeTitleLangFile>"
                            "<NodeTitleLangFile region=\"GCC\">keep</NodeTitleLangFile>"
                            "<NodeTitleLangFile LangCode=\"ar\" region=\"  GC \"/>"),
                    Written(Lines({"      <NodeTitleLangFile region=\"GCC\" "
                                   "LangIndex=\"5\">system\\NodeTitle\\GCC\\en.xml</NodeTitleLangFile>",
                                   "      <NodeTitleLangFile region=\"GCC\">keep</NodeTitleLangFile>",
                                   "      <NodeTitleLangFile LangCode=\"ar\" "
                                   "region=\"GCC\">system\\NodeTitle\\GCC\\en.xml</NodeTitleLangFile>"})
                            + "\r\n" + AddedAll()),
                    nullptr},
        UpgradeCase{"RegionWithBlanksCounts", SourceKind::File,
                    Holding("<NodeTitleLangFile region=\" UA \">u</NodeTitleLangFile>"),
                    Written("      <NodeTitleLangFile region=\" UA \">u</NodeTitleLangFile>\r\n" + Added("WA") + "\r\n"
                            + Added("WHO") + "\r\n" + Added("SG") + "\r\n" + Added("TN") + "\r\n" + Added("BA")),
                    nullptr},
        UpgradeCase{"LowerCaseRegionDoesNotCount", SourceKind::File,
                    Holding("<NodeTitleLangFile region=\"ua\">u</NodeTitleLangFile>"),
                    Written("      <NodeTitleLangFile region=\"ua\">u</NodeTitleLangFile>\r\n" + AddedAll()), nullptr},
        UpgradeCase{
            "TwoContainersNewEntriesGoToTheFirst", SourceKind::File,
            "<config><general>"
            "<TocLangSetting><NodeTitleLangFile region=\"UA\">u</NodeTitleLangFile><other/></TocLangSetting>"
            "<TocLangSetting><NodeTitleLangFile region=\"WA\">w</NodeTitleLangFile>"
            "<NodeTitleLangFile region=\"WHO\">h</NodeTitleLangFile></TocLangSetting>"
            "</general></config>",
            Lines({"<config>", "  <general>", "    <TocLangSetting>",
                   "      <NodeTitleLangFile region=\"UA\">u</NodeTitleLangFile>", "      <other />",
                   Added("SG").constData(), Added("TN").constData(), Added("BA").constData(), "    </TocLangSetting>",
                   "    <TocLangSetting>", "      <NodeTitleLangFile region=\"WA\">w</NodeTitleLangFile>",
                   "      <NodeTitleLangFile region=\"WHO\">h</NodeTitleLangFile>", "    </TocLangSetting>",
                   "  </general>", "</config>"}),
            nullptr},
        UpgradeCase{"NestedConfigFirstInDocumentOrder", SourceKind::File,
                    "<config><config><general><TocLangSetting n=\"inner\"/></general></config>"
                    "<general><TocLangSetting n=\"outer\"/></general></config>",
                    Lines({"<config>", "  <config>", "    <general>", "      <TocLangSetting n=\"inner\">",
                           ("  " + Added("UA")).constData(), ("  " + Added("WA")).constData(),
                           ("  " + Added("WHO")).constData(), ("  " + Added("SG")).constData(),
                           ("  " + Added("TN")).constData(), ("  " + Added("BA")).constData(),
                           "      </TocLangSetting>", "    </general>", "  </config>", "  <general>",
                           "    <TocLangSetting n=\"outer\" />", "  </general>", "</config>"}),
                    nullptr},
        UpgradeCase{"RootNamedConfigCapitalised", SourceKind::File,
                    "<Config><general><TocLangSetting/></general></Config>", std::nullopt,
                    "has no TocLangSetting element under config/general"},
        UpgradeCase{
            "EntryWithoutRegion", SourceKind::File,
            "<config><general><TocLangSetting>\n" + QByteArray(AllSix)
                + "\n<NodeTitleLangFile Region=\"GC\">x</NodeTitleLangFile></TocLangSetting></general></config>",
            std::nullopt, "entry without a region attribute (line 3)"},
        UpgradeCase{
            "NotWellFormed", SourceKind::File, "<config>\n<general>\n<TocLangSetting></general>\n</config>",
            std::nullopt,
            "is not well-formed XML: Opening and ending tag mismatch: TocLangSetting line 3 and general (line 3"},
        UpgradeCase{"NoDeclarationGivesNone", SourceKind::File,
                    "<config><general><TocLangSetting>" + QByteArray(AllSix) + "</TocLangSetting></general></config>",
                    Written(AllSixWritten, ""), nullptr},
        UpgradeCase{"Utf8ByteOrderMarkIsNotWritten", SourceKind::File, "\xEF\xBB\xBF" + Holding(AllSix),
                    Written(AllSixWritten), nullptr},
        UpgradeCase{"Utf16WrittenLittleEndianWithMark", SourceKind::File, "\xFF\xFE" + Utf16Le(Utf16Text),
                    "\xFF\xFE"
                        + Utf16Le(Written("      <NodeTitleLangFile region=\"UA\">\xD0\xA3\xD0\xBA\xD1\x80 "
                                          "\xF0\x9F\x93\x96</NodeTitleLangFile>\r\n"
                                              + Added("WA") + "\r\n" + Added("WHO") + "\r\n" + Added("SG") + "\r\n"
                                              + Added("TN") + "\r\n" + Added("BA"),
                                          "<?xml version=\"1.0\" encoding=\"UTF-16\"?>")),
                    nullptr},
        // The mark decodes it; the encoding it declares has no converter, so it is written in
        // UTF-8, as its declaration then says.
        UpgradeCase{"Utf16MarkUnknownEncodingWrittenInUtf8", SourceKind::File,
                    "\xFF\xFE" + Utf16Le(QByteArray(Utf16Text).replace("UTF-16", "x-unknown-enc")),
                    Written("      <NodeTitleLangFile region=\"UA\">\xD0\xA3\xD0\xBA\xD1\x80 "
                            "\xF0\x9F\x93\x96</NodeTitleLangFile>\r\n"
                            + Added("WA") + "\r\n" + Added("WHO") + "\r\n" + Added("SG") + "\r\n" + Added("TN") + "\r\n"
                            + Added("BA")),
                    nullptr},
        UpgradeCase{"Utf8MarkUnknownEncodingWrittenInUtf8", SourceKind::File,
                    "\xEF\xBB\xBF" + QByteArray(Holding(AllSix)).replace("UTF-8", "x-unknown-enc"),
                    Written(AllSixWritten), nullptr},
        // Nothing tells how to decode it.
        UpgradeCase{"UnknownEncodingWithoutMarkIsRefused", SourceKind::File,
                    QByteArray(Holding(AllSix)).replace("UTF-8", "x-unknown-enc"), std::nullopt,
                    "Unsupported encoding x-unknown-enc"},
        UpgradeCase{
            "Latin1RoundTrip", SourceKind::File, Latin1Source,
            Lines({"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", "<config>", "  <general note=\"caf\xE9\">",
                   "    <TocLangSetting>",
                   "      <NodeTitleLangFile region=\"UA\">\xC0 la carte \xFC\xDF</NodeTitleLangFile>",
                   Added("WA").constData(), Added("WHO").constData(), Added("SG").constData(), Added("TN").constData(),
                   Added("BA").constData(), "    </TocLangSetting>", "  </general>", "</config>"}),
            nullptr},
        // UTF-7 would write "<" as "+ADw-": no reader could find the declaration again.
        UpgradeCase{"Utf7IsWrittenAsUtf8", SourceKind::File,
                    QByteArray(Holding("<NodeTitleLangFile region=\"UA\">a+AOk-</NodeTitleLangFile>"))
                        .replace("UTF-8", "UTF-7"),
                    Written("      <NodeTitleLangFile region=\"UA\">a\xC3\xA9</NodeTitleLangFile>\r\n"
                            + Added("WA") + "\r\n" + Added("WHO") + "\r\n" + Added("SG") + "\r\n" + Added("TN")
                            + "\r\n" + Added("BA")),
                    nullptr},
        UpgradeCase{
            "Latin1UnrepresentableAsCharacterReference", SourceKind::File,
            Holding("<NodeTitleLangFile region=\"UA\" n=\"&#x4E2D;\">\xC3\xA9 &#x4E2D;</NodeTitleLangFile>")
                .replace("UTF-8", "ISO-8859-1"),
            Written("      <NodeTitleLangFile region=\"UA\" n=\"&#20013;\">\xC3\xA9 &#20013;</NodeTitleLangFile>\r\n"
                        + Added("WA") + "\r\n" + Added("WHO") + "\r\n" + Added("SG") + "\r\n" + Added("TN") + "\r\n"
                        + Added("BA"),
                    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"),
            nullptr},
        UpgradeCase{"UndecodableBytes", SourceKind::File,
                    "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\n<config><general><TocLangSetting>"
                    "\x82\xA0\xFF\xFF</TocLangSetting></general></config>",
                    std::nullopt, "input conversion failed due to input error, bytes 0xFF 0xFF"},
        UpgradeCase{"TextTrimmedAndLayoutDropped", SourceKind::File,
                    "<config>\r\n  <general>\r\n\t<name>\t  first\r\n second \n </name>\r\n<empty>  \t\r\n</empty>"
                    "<TocLangSetting>"
                        + QByteArray(AllSix) + "</TocLangSetting>   </general>\r\n</config>",
                    Lines({"<config>", "  <general>", "    <name>first", " second</name>", "    <empty />",
                           "    <TocLangSetting>",
                           "      <NodeTitleLangFile region=\"UA\" LangIndex=\"0\" LangCode=\"en\" "
                           "Reminder=\"1\">a</NodeTitleLangFile>",
                           "      <NodeTitleLangFile region=\"WA\">b</NodeTitleLangFile>",
                           "      <NodeTitleLangFile region=\"WHO\">c</NodeTitleLangFile>",
                           "      <NodeTitleLangFile region=\"SG\">d</NodeTitleLangFile>",
                           "      <NodeTitleLangFile region=\"TN\">e</NodeTitleLangFile>",
                           "      <NodeTitleLangFile region=\"BA\">f</NodeTitleLangFile>", "    </TocLangSetting>",
                           "  </general>", "</config>"}),
                    nullptr},
        UpgradeCase{"MarkupAndEscapesCarriedOver", SourceKind::File,
                    "<?xml version='1.0'  standalone=\"yes\" ?>\n<!-- first\nsecond -->\n<?viewer  layout=\"wide\" ?>"
                    "<config><general v=\"&quot;a&amp;b&apos; &lt;c&gt;&#10;\" w='x\"y'>"
                    "<text>1 &lt; 2 &amp;&amp; 3 &gt; 2 &quot;q&quot; 'a'<![CDATA[ <raw> ]]></text>"
                    "<mixed>a<b/>c<!--n--><?p?></mixed>"
                    "<TocLangSetting>"
                        + QByteArray(AllSix) + "</TocLangSetting></general></config>",
                    Lines({"<?xml version='1.0'  standalone=\"yes\" ?>",
                           "<!-- first",
                           "second -->",
                           "<?viewer layout=\"wide\" ?>",
                           "<config>",
                           "  <general v=\"&quot;a&amp;b&apos; &lt;c&gt;&#10;\" w=\"x&quot;y\">",
                           "    <text>1 &lt; 2 &amp;&amp; 3 &gt; 2 &quot;q&quot; &apos;a&apos; &lt;raw&gt;</text>",
                           "    <mixed>",
                           "      a",
                           "      <b />",
                           "      c",
                           "      <!--n-->",
                           "      <?p?>",
                           "    </mixed>",
                           "    <TocLangSetting>",
                           "      <NodeTitleLangFile region=\"UA\" LangIndex=\"0\" LangCode=\"en\" "
                           "Reminder=\"1\">a</NodeTitleLangFile>",
                           "      <NodeTitleLangFile region=\"WA\">b</NodeTitleLangFile>",
                           "      <NodeTitleLangFile region=\"WHO\">c</NodeTitleLangFile>",
                           "      <NodeTitleLangFile region=\"SG\">d</NodeTitleLangFile>",
                           "      <NodeTitleLangFile region=\"TN\">e</NodeTitleLangFile>",
                           "      <NodeTitleLangFile region=\"BA\">f</NodeTitleLangFile>",
                           "    </TocLangSetting>",
                           "  </general>",
                           "</config>"}),
                    nullptr}),
    [](const testing::TestParamInfo<UpgradeCase>& info) { return std::string(info.param.name); });

// --- Failures that concern the destination ----------------------------------------------------

TEST_F(ConfigUpgrade, DestinationFolderMissingIsLoggedAndNothingIsCreated)
{
    // The folder is absent on purpose. The check below looks at the folder and not just at the
    // file, because creating the path would be a side effect too.
    const QString dest = sandbox.Root() + u"absent/config.xml"_s;
    ASSERT_TRUE(velqtest::WriteFile(Source(), Holding(AllSix)));
    EXPECT_EQ(Upgrade(Source(), dest), "");
    EXPECT_FALSE(QFileInfo::exists(sandbox.Root() + u"absent"_s));
    // The log gives paths with the platform's separators, so the expected path is converted in the
    // same way.
    ExpectOneLogLineWith("cannot write the new settings file \"" + QDir::toNativeSeparators(dest).toStdString() + "\"");
}

TEST_F(ConfigUpgrade, DestinationThatIsAFolderStaysAFolder)
{
    ASSERT_TRUE(velqtest::MakePath(Dest()));
    // The source is valid and complete, so the folder in the destination's place is the sole
    // reason for the failure.
    ASSERT_TRUE(velqtest::WriteFile(Source(), Holding(AllSix)));
    EXPECT_EQ(Upgrade(), "");
    EXPECT_TRUE(QFileInfo(Dest()).isDir());
    ExpectOneLogLineWith("cannot write the new settings file");
    // The Hidden flag makes the listing include hidden names, so a leftover temporary file would
    // show up even if it were hidden. The folder named config.xml must be the one entry.
    EXPECT_EQ(QDir(sandbox.Root() + u"new"_s).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList{u"config.xml"_s})
        << "no temporary file is left behind";
}

TEST_F(ConfigUpgrade, FailureLeavesAnExistingDestinationUntouched)
{
    // Text that the upgrade could not have produced, so equality afterwards shows that the old
    // file was left alone and not rewritten.
    const QByteArray before = "previous contents, not XML";
    ASSERT_TRUE(velqtest::WriteFile(Dest(), before));
    // None of the three elements is closed, so parsing fails before there is anything to write.
    ASSERT_TRUE(velqtest::WriteFile(Source(), "<config><general><TocLangSetting>"));
    EXPECT_EQ(Upgrade(), "");
    EXPECT_EQ(velqtest::ReadFile(Dest()), before);
    ExpectOneLogLineWith("is not well-formed XML");
}

TEST_F(ConfigUpgrade, ExistingDestinationIsReplacedWhole)
{
    // Far longer than the new contents. Writing over the old file without cutting it to length
    // would leave a tail of x characters, which the comparison would catch.
    ASSERT_TRUE(velqtest::WriteFile(Dest(), QByteArray(100000, 'x')));
    ASSERT_TRUE(velqtest::WriteFile(Source(), Holding(AllSix)));
    EXPECT_EQ(Upgrade(), "");
    EXPECT_EQ(velqtest::ReadFile(Dest()).toStdString(), Written(AllSixWritten).toStdString());
}

TEST_F(ConfigUpgrade, RelativeSourceIsTakenFromTheCurrentFolder)
{
    // The current folder belongs to the whole process, so it is saved here and put back after the
    // run. The captured errors are kept in a variable and checked after that, so those
    // expectations run with the old folder in place again.
    const QString saved = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(sandbox.Root() + u"old"_s));
    ASSERT_TRUE(velqtest::WriteFile(Source(), Holding(AllSix)));
    const std::string errors = Upgrade(u"config.xml"_s, Dest());
    QDir::setCurrent(saved);
    EXPECT_EQ(errors, "");
    EXPECT_EQ(velqtest::ReadFile(Dest()).toStdString(), Written(AllSixWritten).toStdString());
}

TEST_F(ConfigUpgrade, LogNamesTheSourceWhateverItsPath)
{
    // The name holds a blank, a non-ASCII letter, "#" and "%20". In a URL, "#" would start a
    // fragment and "%20" would decode to a blank, so treating the path as a URL would lead to a
    // different file or a changed name in the log.
    const QString folder = sandbox.Root() + u"old settings ü #1%20"_s;
    ASSERT_TRUE(velqtest::MakePath(folder));
    ASSERT_TRUE(velqtest::WriteFile(folder + u"/config.xml"_s, "<Config/>"));
    EXPECT_EQ(Upgrade(folder + u"/config.xml"_s, Dest()), "");
    // UA is the first region in the order of addition, so it is the one named when no container is
    // found. The root element here is <Config/>, which does not match config.
    ExpectOneLogLineWith("the settings file \"" + QDir::toNativeSeparators(folder + u"/config.xml"_s).toStdString()
                         + "\" has no TocLangSetting element under config/general, so the missing entry for region UA "
                           "cannot be added");
}

// --- A source cut short anywhere --------------------------------------------------------------

struct CutSource
{
    // The printing function is defined inside the struct as a friend. GoogleTest finds it through
    // the argument's type, just like the free PrintTo functions above.
    const char* name;
    QByteArray bytes;
    friend void PrintTo(const CutSource& c, std::ostream* os) { *os << c.name; }
};

class EveryProperPrefix : public ConfigUpgrade, public testing::WithParamInterface<CutSource>
{
};

TEST_P(EveryProperPrefix, GivesNoDestinationAndOneLogLine)
{
    // The sources must end exactly with the closing tag of the root. A line break after it would
    // make the longest prefix a complete document, and the loop would then fail at that cut.
    const QByteArray& whole = GetParam().bytes;
    // The whole source is valid: only a cut makes it fail.
    EXPECT_EQ(UpgradeFrom(whole), "");
    ASSERT_TRUE(QFile::exists(Dest()));
    // The successful run's file is removed so that a file found inside the loop can come just from
    // a cut source. The log must not exist yet, so that the lines counted below all stem from the
    // cuts.
    ASSERT_TRUE(QFile::remove(Dest()));
    ASSERT_FALSE(QFile::exists(LogFile()));

    // Starts at 0, the empty file, and stops one byte short of the whole. For the UTF-16 source
    // the odd lengths also cut a code unit in half. The checks are ASSERTs, so the first bad cut
    // ends the test instead of repeating its failure for each length.
    for (qsizetype length = 0; length < whole.size(); ++length) {
        // The log grows with each cut, so its size is noted first and just the bytes added after
        // that are examined. Before the first cut there is no log and QFileInfo gives 0.
        const qint64 logSize = QFileInfo(LogFile()).size();
        ASSERT_EQ(UpgradeFrom(whole.left(length)), "") << "cut at " << length;
        ASSERT_FALSE(QFileInfo::exists(Dest())) << "cut at " << length;
        QFile log(LogFile());
        // Opened without QIODevice::Text, so the CRLF that is counted below is not translated on
        // Windows.
        ASSERT_TRUE(log.open(QIODevice::ReadOnly));
        ASSERT_TRUE(log.seek(logSize));
        const QByteArray added = log.readAll();
        ASSERT_EQ(added.count("\r\n"), 1) << "cut at " << length << ": " << added.toStdString();
        // Searched for and not compared from the start, because a time stamp stands in front of
        // the label.
        ASSERT_NE(added.indexOf("] Debug: " + QByteArray::fromStdString(LogPrefix)), -1) << added.toStdString();
    }
}

// Holds a byte order mark, a declaration, a comment, attributes, a character reference, an entity
// reference and a CDATA section, so that the cuts fall inside many kinds of markup. Nothing
// follows the closing config tag, which EveryProperPrefix depends on.
const QByteArray WorkedSource
    = "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
      "<!-- settings -->\r\n"
      "<config a=\"1\">\r\n  <general>\r\n    <TocLangSetting>\r\n"
      "      <NodeTitleLangFile region=\"GC\" LangIndex=\"2\">system\\NodeTitle\\GC\\ar.xml"
      "</NodeTitleLangFile>\r\n"
      "      <NodeTitleLangFile region=\"UA\">&#x423;&amp;<![CDATA[x]]></NodeTitleLangFile>\r\n"
      "    </TocLangSetting>\r\n  </general>\r\n</config>";

// For UTF-16 the three bytes of the UTF-8 mark are dropped, the declared name is changed to match,
// and the UTF-16 mark is put in front of the converted text.
INSTANTIATE_TEST_SUITE_P(
    Sources, EveryProperPrefix,
    testing::Values(CutSource{"Utf8", WorkedSource},
                    CutSource{"Utf16", "\xFF\xFE" + Utf16Le(WorkedSource.mid(3).replace("UTF-8", "UTF-16"))}),
    [](const testing::TestParamInfo<CutSource>& info) { return std::string(info.param.name); });

// --- Outside input ----------------------------------------------------------------------------

const char* const SecretText = "TOP-SECRET-CONTENT";

struct HostileCase
{
    const char* name;
    // %SECRET% and %DTD%: URLs of local files that hold the secret text.
    const char* source;
    // nullptr: the file is written, without the secret; else no destination and this log line.
    const char* logFragment;
    friend void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }
};

class HostileSource : public ConfigUpgrade, public testing::WithParamInterface<HostileCase>
{
};

// A local file named from inside the source never contributes its content.
TEST_P(HostileSource, LoadsNothingFromOutsideTheFile)
{
    const QString secret = sandbox.Root() + u"secret.txt"_s;
    const QString dtd = sandbox.Root() + u"secret.dtd"_s;
    ASSERT_TRUE(velqtest::WriteFile(secret, SecretText));
    // The DTD file declares an entity named leak whose value is the secret. If the upgrade read
    // this file, &leak; in the source would expand and the secret would turn up in the output.
    ASSERT_TRUE(velqtest::WriteFile(dtd, QByteArray("<!ENTITY leak \"") + SecretText + "\">"));
    // Just the two placeholders are replaced. The "% ext" and "%ext;" in the table are XML syntax
    // for a parameter entity and stay as they are.
    const QString source = QString::fromUtf8(GetParam().source)
                               .replace(u"%SECRET%"_s, QUrl::fromLocalFile(secret).toString())
                               .replace(u"%DTD%"_s, QUrl::fromLocalFile(dtd).toString());

    EXPECT_EQ(UpgradeFrom(source.toUtf8()), "");
    const QByteArray written = velqtest::ReadFile(Dest());
    EXPECT_EQ(written.indexOf(SecretText), -1) << written.toStdString();
    // The log is searched as well, since an error message could quote text that the parser had
    // read.
    EXPECT_EQ(velqtest::ReadFile(LogFile()).indexOf(SecretText), -1);
    if (GetParam().logFragment == nullptr) {
        // A missing or empty file would also be free of the secret, so the added UA entry is
        // required as proof that the upgrade really ran to its end. Rows that expect a written
        // file must therefore leave UA out of their source.
        EXPECT_NE(written.indexOf(Added("UA").trimmed()), -1) << written.toStdString();
        EXPECT_EQ(LogMessages(), std::vector<std::string>{});
    } else {
        EXPECT_FALSE(QFileInfo::exists(Dest()));
        ExpectOneLogLineWith(GetParam().logFragment);
    }
}

// The first two rows are still written although the entity's content was not loaded: a reference
// that remains unresolved because of an unread external entity or DTD does not stop the upgrade.
INSTANTIATE_TEST_SUITE_P(
    Table, HostileSource,
    testing::Values(
        HostileCase{"ExternalEntity",
                    "<?xml version=\"1.0\"?>\n<!DOCTYPE config [\n<!ENTITY ext SYSTEM \"%SECRET%\">\n]>\n"
                    "<config><general><TocLangSetting><NodeTitleLangFile region=\"WA\">&ext;</NodeTitleLangFile>"
                    "</TocLangSetting></general></config>",
                    nullptr},
        HostileCase{"ExternalDtd",
                    "<?xml version=\"1.0\"?>\n<!DOCTYPE config SYSTEM \"%DTD%\">\n"
                    "<config><general><TocLangSetting><NodeTitleLangFile region=\"WA\">&leak;</NodeTitleLangFile>"
                    "</TocLangSetting></general></config>",
                    nullptr},
        HostileCase{"ExternalParameterEntity",
                    "<?xml version=\"1.0\"?>\n<!DOCTYPE config [\n<!ENTITY % ext SYSTEM \"%DTD%\">\n%ext;\n]>\n"
                    "<config><general><TocLangSetting><NodeTitleLangFile region=\"WA\">&leak;</NodeTitleLangFile>"
                    "</TocLangSetting></general></config>",
                    // Unread, the parameter entity declares nothing: the reference is undeclared.
                    "Entity 'leak' not defined (line 6"}),
    [](const testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

TEST_F(ConfigUpgrade, EntityExpansionIsBounded)
{
    // Ten levels are built on l0, with ten references to the level below in each. l1 stands for 10
    // copies of "lol", l2 for 100, and l10 for 10^10 copies, which is 3 * 10^10 characters from a
    // source of a few hundred bytes. The upgrade must give up with a log line instead of expanding
    // it.
    QByteArray source = "<?xml version=\"1.0\"?>\n<!DOCTYPE config [\n<!ENTITY l0 \"lol\">\n";
    for (int level = 1; level <= 10; ++level) {
        source += "<!ENTITY l" + QByteArray::number(level) + " \"";
        for (int i = 0; i < 10; ++i) {
            source += "&l" + QByteArray::number(level - 1) + ';';
        }
        source += "\">\n";
    }
    source += "]>\n<config><general><TocLangSetting><NodeTitleLangFile region=\"UA\">&l10;</NodeTitleLangFile>"
              "</TocLangSetting></general></config>";

    EXPECT_EQ(UpgradeFrom(source), "");
    EXPECT_FALSE(QFileInfo::exists(Dest()));
    ExpectOneLogLineWith("entity");
}

TEST_F(ConfigUpgrade, VeryDeepNestingFailsWithoutExhaustingTheStack)
{
    // The tags are balanced and the container is there, so the document is well formed and depth
    // is the one reason to refuse it. The fragment "depth" below makes sure that it fails for that
    // reason.
    const int depth = 200000;
    QByteArray source = "<config><general><TocLangSetting/>";
    source += QByteArray("<a>").repeated(depth) + QByteArray("</a>").repeated(depth);
    source += "</general></config>";

    EXPECT_EQ(UpgradeFrom(source), "");
    EXPECT_FALSE(QFileInfo::exists(Dest()));
    ExpectOneLogLineWith("depth");
}

TEST_F(ConfigUpgrade, DeepNestingWithinTheLimitIsWrittenIndented)
{
    // With config and general above them, the innermost element sits 252 levels deep, which still
    // has to be accepted.
    const int depth = 250;
    QByteArray source = "<config><general><TocLangSetting>" + QByteArray(AllSix) + "</TocLangSetting>";
    source += QByteArray("<a>").repeated(depth) + "deep" + QByteArray("</a>").repeated(depth);
    source += "</general></config>";

    EXPECT_EQ(UpgradeFrom(source), "");
    const QList<QByteArray> lines = velqtest::ReadFile(Dest()).split('\n');
    // Two opening lines, eight for the container with its six entries, an opening and a closing
    // line for each of the 249 outer elements, one line for the innermost, and two closing lines:
    // 2 + 8 + 498 + 1 + 2 = 511. The source has no declaration, so there is no line for it.
    ASSERT_EQ(lines.size(), 2 + 8 + 2 * (depth - 1) + 1 + 2);
    // The first <a> is indented by 4 spaces and each further one by 2 more, so number 250 has 2 *
    // 251 = 502. The carriage return remains because the text was split at the line feed.
    const QByteArray deepest = QByteArray(2 * (depth + 1), ' ') + "<a>deep</a>\r";
    // The first <a> has index 10, after the two opening lines and the eight of the container, so
    // the innermost is at 10 + 249 = 259.
    EXPECT_EQ(lines[2 + 8 + depth - 1].toStdString(), deepest.toStdString());
    // No carriage return here: the last line has no break after it.
    EXPECT_EQ(lines.last().toStdString(), "</config>");
}

} // namespace
