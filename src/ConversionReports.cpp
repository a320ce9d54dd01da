/*
 * Turns the conversion worker's results into lines of text and reads such lines back into a
 * ConversionReport, so the writing and reading functions must agree on every word and separator.
 * Counts travel as plain decimals. A failure travels as three tab-separated fields, with cause and
 * message percent-encoded on writing and decoded only after the line has been split at its tabs.
 * The functions share no state and may be called in any order.
 */
#include "ConversionWorker.h"

#include "platform/NativeText.h"

#include <charconv>
#include <cstddef>

namespace {

// Every byte but letters, digits, '-', '.', '_' and '~' as %XX: a field of a report holds no tab
// nor line break of its own, whatever the message says.
std::string PercentEncoded(std::string_view Text)
{
    constexpr char Digits[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(Text.size());
    for (const char c : Text) {
        // Unsigned, so that a byte above 0x7F cannot give a negative index into Digits: 0xC3
        // becomes "%C3", from indices 12 and 3.
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') || byte == '-'
            || byte == '.' || byte == '_' || byte == '~') {
            encoded += c;
        } else {
            encoded += '%';
            encoded += Digits[byte >> 4];
            encoded += Digits[byte & 0xF];
        }
    }
    return encoded;
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Undoes PercentEncoded. A '%' without two hex digits after it is kept as it stands, so malformed
// input never fails: "50%" stays "50%", while "%09" becomes a tab.
std::string PercentDecoded(std::string_view Text)
{
    std::string decoded;
    decoded.reserve(Text.size());
    for (std::size_t i = 0; i < Text.size(); ++i) {
        if (Text[i] == '%' && i + 2 < Text.size() && HexValue(Text[i + 1]) >= 0 && HexValue(Text[i + 2]) >= 0) {
            decoded += static_cast<char>(HexValue(Text[i + 1]) * 16 + HexValue(Text[i + 2]));
            i += 2;
        } else {
            decoded += Text[i];
        }
    }
    return decoded;
}

} // namespace

// Only the folder of Target matters, not its file name. Without a folder the bare name is
// returned, relative to the current folder.
platform::NativePath TocCacheWorkingCopyPath(const platform::NativePath& Target)
{
    const platform::NativePath folder = platform::FolderOf(Target);
    const platform::NativePath name = VELQ_NATIVE(".DBVelq.DB.new");
    return folder.empty() ? name : platform::JoinNativePath(folder, name);
}

// Line must come without its line end, since "done\n" would not match. Whatever does not fit a
// form completely stays Unknown.
ConversionReport ParseConversionReport(std::string_view Line)
{
    ConversionReport report;
    const auto count = [&](std::string_view Word, ConversionReport::Kind What) {
        const std::string_view digits = Line.substr(Word.size());
        std::int64_t value = -1;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // The number must fill the rest of the line: "rows 12x", "rows -1", "rows " and a value
        // too large for 64 bits all leave the report Unknown.
        if (error == std::errc() && end == digits.data() + digits.size() && value >= 0) {
            report.What = What;
            report.Count = value;
        }
    };
    if (Line == "started") {
        report.What = ConversionReport::Kind::Started;
    } else if (Line == "done") {
        report.What = ConversionReport::Kind::Done;
    } else if (Line.starts_with("total ")) {
        count("total ", ConversionReport::Kind::Total);
    } else if (Line.starts_with("rows ")) {
        count("rows ", ConversionReport::Kind::Rows);
    } else if (Line.starts_with("failed ")) {
        const std::string_view fields = Line.substr(7);
        const std::size_t first = fields.find('\t');
        // Without a first tab the search stops here, as npos + 1 would wrap to 0 and start over.
        const std::size_t second = first == std::string_view::npos ? first : fields.find('\t', first + 1);
        if (second != std::string_view::npos && fields.find('\t', second + 1) == std::string_view::npos) {
            const StepResult result = StepResultFromWord(fields.substr(0, first));
            report.What = ConversionReport::Kind::Failed;
            // A worker that reports done as a failure is not believed.
            report.Failure.emplace(PercentDecoded(fields.substr(second + 1)),
                                   result == StepResult::Done ? StepResult::Incomplete : result,
                                   PercentDecoded(fields.substr(first + 1, second - first - 1)));
        }
    }
    return report;
}

std::string ConversionCountReport(ConversionReport::Kind What, std::int64_t Count)
{
    // Every kind but Total is written as "rows ".
    return (What == ConversionReport::Kind::Total ? "total " : "rows ") + std::to_string(Count) + '\n';
}

std::string ConversionDoneReport()
{
    return "done\n";
}

std::string ConversionFailureReport(const MigrationError& Failure)
{
    // The message passes whole, its line breaks included: the caller decides where to fold them.
    return "failed " + std::string(StepResultWord(Failure.Result())) + '\t' + PercentEncoded(Failure.Cause()) + '\t'
        + PercentEncoded(Failure.Message()) + '\n';
}
