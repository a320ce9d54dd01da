#include "TocCacheTables.h"

#include <cstdint>
#include <string>
#include <string_view>

const std::array<TocCacheTable, 3> TocCacheTables = {{
    {
        "SELECT COUNT(*) FROM APPLICATION",
        "SELECT APPLICATION_PATH, LAST_MODIFIED FROM APPLICATION",
        "INSERT INTO APPLICATION (APPLICATION_PATH, LAST_MODIFIED) VALUES (:APPLICATION_PATH, :LAST_MODIFIED)",
        {"APPLICATION_PATH", "LAST_MODIFIED"},
    },
    {
        "SELECT COUNT(*) FROM \"SEQUENCE\"",
        "SELECT ID, PID, SEQUENCE_NUMBER,INDEX_LAST_MODIFIED,REGION_LAST_MODIFIED,LAST_MODIFIED,INDEX_FILE_PATH,"
        "REGION_FILE_PATH FROM \"SEQUENCE\"",
        "INSERT INTO \"SEQUENCE\" (PID, SEQUENCE_NUMBER, INDEX_LAST_MODIFIED, REGION_LAST_MODIFIED, LAST_MODIFIED, "
        "INDEX_FILE_PATH, REGION_FILE_PATH) VALUES (:PID, :SEQUENCE_NUMBER, :INDEX_LAST_MODIFIED, "
        ":REGION_LAST_MODIFIED, :LAST_MODIFIED, :INDEX_FILE_PATH, :REGION_FILE_PATH)",
        {"PID", "SEQUENCE_NUMBER", "INDEX_LAST_MODIFIED", "REGION_LAST_MODIFIED", "LAST_MODIFIED", "INDEX_FILE_PATH",
         "REGION_FILE_PATH"},
    },
    {
        "SELECT COUNT(*) FROM SEQUENCE_CURRENT",
        "SELECT PID, SEQUENCE_NUMBER,INDEX_LAST_MODIFIED,REGION_LAST_MODIFIED,LAST_MODIFIED,INDEX_FILE_PATH,"
        "REGION_FILE_PATH FROM SEQUENCE_CURRENT",
        "INSERT INTO SEQUENCE_CURRENT ( PID, SEQUENCE_NUMBER, INDEX_LAST_MODIFIED, REGION_LAST_MODIFIED, "
        "LAST_MODIFIED, INDEX_FILE_PATH, REGION_FILE_PATH) VALUES ( :PID, :SEQUENCE_NUMBER, :INDEX_LAST_MODIFIED, "
        ":REGION_LAST_MODIFIED, :LAST_MODIFIED, :INDEX_FILE_PATH, :REGION_FILE_PATH)",
        {"PID", "SEQUENCE_NUMBER", "INDEX_LAST_MODIFIED", "REGION_LAST_MODIFIED", "LAST_MODIFIED", "INDEX_FILE_PATH",
         "REGION_FILE_PATH"},
    },
}};

namespace {

// Date-times become the text that SQLite's date functions read, "YYYY-MM-DD HH:MM:SS.SSS" (a date
// or a time alone gives its own half), built from the stored fields themselves: no time zone is
// involved, so every stored value keeps its digits. The engine keeps ten-thousandths of a
// second; the text keeps the first three decimals, cut rather than rounded so that no value
// moves into the next second or day.
constexpr char TwoDigitTable[] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
                                 "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
                                 "8081828384858687888990919293949596979899";

char* PutTwoDigits(char* out, unsigned number)
{
    const char* digits = &TwoDigitTable[2 * (number % 100)];
    out[0] = digits[0];
    out[1] = digits[1];
    return out + 2;
}

std::string_view DateTimeText(const FirebirdValue& Value, TocCacheValueText& Text)
{
    using Kind = FirebirdValue::Kind;
    char* out = Text.chars.data();
    if (Value.kind != Kind::Time) {
        // Values of a column mostly fall on the day of the value before: that day's text stays.
        if (!Text.holdsDay || Text.day != Value.date) {
            unsigned year = 0, month = 0, day = 0;
            DecodeFirebirdDate(Value.date, year, month, day);
            out = PutTwoDigits(out, year / 100 % 100);
            out = PutTwoDigits(out, year);
            *out++ = '-';
            out = PutTwoDigits(out, month);
            *out++ = '-';
            PutTwoDigits(out, day);
            Text.holdsDay = true;
            Text.day = Value.date;
        }
        out = Text.chars.data() + 10;
    } else {
        Text.holdsDay = false;
    }
    if (Value.kind == Kind::Timestamp) {
        *out++ = ' ';
    }
    if (Value.kind != Kind::Date) {
        unsigned hour = 0, minute = 0, second = 0, fraction = 0;
        DecodeFirebirdTime(Value.time, hour, minute, second, fraction);
        out = PutTwoDigits(out, hour);
        *out++ = ':';
        out = PutTwoDigits(out, minute);
        *out++ = ':';
        out = PutTwoDigits(out, second);
        *out++ = '.';
        const unsigned milliseconds = fraction / 10;
        *out++ = static_cast<char>('0' + milliseconds / 100 % 10);
        out = PutTwoDigits(out, milliseconds);
    }
    return std::string_view(Text.chars.data(), static_cast<std::size_t>(out - Text.chars.data()));
}

// An exact numeric keeps every digit as text; a column that declares a numeric type turns it
// into a number itself.
std::string_view DecimalText(std::int64_t Unscaled, int Scale, TocCacheValueText& Text)
{
    // The engine allows at most 18 digits after the point.
    if (Scale < 0 || Scale > 40) {
        throw MigrationError("An exact numeric with " + std::to_string(Scale)
                                 + " digits after the point cannot be converted",
                             StepResult::SourceUnusable, "scale");
    }
    const bool negative = Unscaled < 0;
    std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(Unscaled) : Unscaled;
    // Written backwards from the end: the digits after the point, the point, then the rest.
    Text.holdsDay = false;
    char* const end = Text.chars.data() + Text.chars.size();
    char* out = end;
    for (int i = 0; i < Scale; ++i) {
        *--out = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    }
    *--out = '.';
    do {
        *--out = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (negative) {
        *--out = '-';
    }
    return std::string_view(out, static_cast<std::size_t>(end - out));
}

} // namespace

void BindTocCacheValue(SqliteStatement& Insert, int Index, const FirebirdValue& Value, TocCacheValueText& Text)
{
    using Kind = FirebirdValue::Kind;
    switch (Value.kind) {
    case Kind::Null:
        Insert.BindNull(Index);
        break;
    case Kind::Integer:
        Insert.BindInteger(Index, Value.integer);
        break;
    case Kind::Decimal:
        Insert.BindStaticText(Index, DecimalText(Value.integer, Value.scale, Text));
        break;
    case Kind::Float:
        Insert.BindReal(Index, Value.real);
        break;
    case Kind::Text:
        Insert.BindStaticText(Index, Value.bytes);
        break;
    case Kind::Binary:
        Insert.BindStaticBlob(Index, Value.bytes);
        break;
    case Kind::Date:
    case Kind::Time:
    case Kind::Timestamp:
        Insert.BindStaticText(Index, DateTimeText(Value, Text));
        break;
    }
}
