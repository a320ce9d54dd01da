#include "platform/Encodings.h"

#include <libxml/encoding.h>

#include <mutex>
#include <string>

#include <windows.h>

// libxml2 of the Windows build has no iconv. The encodings that settings files are found in are
// converted here through the system's code pages instead. A conversion that would change bytes is
// refused rather than done: input must come back as the same bytes when converted back (EUC-JP's
// JIS X 0212 rows, for one, decode to wrong characters in code page 20932), and a character that
// the output encoding cannot hold becomes a character reference, never a look-alike.

namespace platform {

namespace {

// How a code page's bytes form characters, so that a chunk is cut only between characters.
enum class Shape {
    SingleByte, // one byte a character
    DoubleByte, // a lead byte (as the system says) and one more
    EucJp, // 0x8E and 0xA1-0xFE lead two bytes, 0x8F three
    Gb18030, // a lead byte and one more, or four when the second is a digit
    Utf7, // stateful: a base64 run from "+" to the first byte outside it
    Iso2022, // stateful: escape sequences switch the character set
};

// The byte length of the character that starts at Text[0], as far as its first bytes tell.
int CharacterLength(UINT codePage, Shape shape, const unsigned char* text, int available)
{
    const unsigned char lead = text[0];
    switch (shape) {
    case Shape::SingleByte:
    case Shape::Utf7:
    case Shape::Iso2022:
        return 1;
    case Shape::DoubleByte:
        return ::IsDBCSLeadByteEx(codePage, lead) ? 2 : 1;
    case Shape::EucJp:
        return lead == 0x8F ? 3 : (lead == 0x8E || lead >= 0xA1) && lead != 0xFF ? 2 : 1;
    case Shape::Gb18030:
        if (lead < 0x81 || lead == 0xFF) {
            return 1;
        }
        return available >= 2 && text[1] >= 0x30 && text[1] <= 0x39 ? 4 : 2;
    }
    return 1;
}

bool Stateful(Shape shape)
{
    return shape == Shape::Utf7 || shape == Shape::Iso2022;
}

// The flags that a code page allows: the stateful ones and GB18030 take none.
DWORD DecodeFlags(UINT codePage, Shape shape)
{
    return Stateful(shape) || codePage == 54936 ? 0 : MB_ERR_INVALID_CHARS;
}

DWORD EncodeFlags(UINT codePage, Shape shape)
{
    return Stateful(shape) || codePage == 54936 ? 0 : WC_NO_BEST_FIT_CHARS;
}

// Text's bytes in the code page decoded, when they decode and convert back to the same bytes.
bool Decode(UINT codePage, Shape shape, const unsigned char* text, int length, std::wstring& wide)
{
    wide.clear();
    if (length == 0) {
        return true;
    }
    const char* bytes = reinterpret_cast<const char*>(text);
    const int count = ::MultiByteToWideChar(codePage, DecodeFlags(codePage, shape), bytes, length, nullptr, 0);
    if (count <= 0) {
        return false;
    }
    wide.resize(static_cast<std::size_t>(count));
    if (::MultiByteToWideChar(codePage, DecodeFlags(codePage, shape), bytes, length, wide.data(), count) != count) {
        return false;
    }
    // A stateful encoding has more than one spelling of the same text (UTF-7 may write "?" as
    // itself or in base64), so its bytes cannot be compared; what it decodes to is taken.
    if (Stateful(shape)) {
        return true;
    }
    BOOL lossy = FALSE;
    BOOL* lossyFlag = EncodeFlags(codePage, shape) != 0 ? &lossy : nullptr;
    const int back = ::WideCharToMultiByte(codePage, EncodeFlags(codePage, shape), wide.data(), count, nullptr, 0,
                                           nullptr, lossyFlag);
    if (back != length || lossy) {
        return false;
    }
    std::string again(static_cast<std::size_t>(back), '\0');
    ::WideCharToMultiByte(codePage, EncodeFlags(codePage, shape), wide.data(), count, again.data(), back, nullptr,
                          lossyFlag);
    return !lossy && again.compare(0, again.size(), bytes, static_cast<std::size_t>(length)) == 0;
}

// Appends Wide as UTF-8 to Out; false when it does not fit in Room.
bool PutUtf8(const std::wstring& wide, unsigned char* out, int room, int& written)
{
    if (wide.empty()) {
        written = 0;
        return true;
    }
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                           nullptr, nullptr);
    if (size <= 0 || size > room) {
        return false;
    }
    written = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                    reinterpret_cast<char*>(out), size, nullptr, nullptr);
    return written == size;
}

// Where a stateful chunk may be cut: after the last point at which the encoding is back in its
// plain ASCII state, so the next chunk starts in the state that a conversion starts in.
int StatefulCut(Shape shape, const unsigned char* in, int length)
{
    if (shape == Shape::Utf7) {
        // A base64 run starts at "+" and ends at the first byte outside the base64 alphabet.
        int cut = length;
        for (int i = length - 1; i >= 0; --i) {
            const unsigned char c = in[i];
            const bool base64 = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/';
            if (c == '+') {
                cut = i;
                break;
            }
            if (!base64) {
                break;
            }
        }
        return cut;
    }
    // ISO-2022-JP: the chunk ends in ASCII when its last escape sequence is ESC ( B or ESC ( J.
    for (int i = length - 1; i >= 0; --i) {
        if (in[i] == 0x1B) {
            const bool toAscii = i + 2 < length && in[i + 1] == '(' && (in[i + 2] == 'B' || in[i + 2] == 'J');
            return toAscii ? length : i;
        }
    }
    return length;
}

// Bytes in the code page to UTF-8, as libxml2 calls an input converter: 0 with what was consumed
// and written, or -2 at the first character that does not decode to itself.
int ToUtf8(UINT codePage, Shape shape, unsigned char* out, int* outlen, const unsigned char* in, int* inlen)
{
    const int room = *outlen;
    const int length = *inlen;
    *outlen = 0;
    *inlen = 0;
    if (in == nullptr) {
        return 0;
    }
    // Whole characters only, and at most what surely fits (a byte gives at most three of UTF-8).
    int end = 0;
    if (Stateful(shape)) {
        end = StatefulCut(shape, in, length);
        while (end > 0 && end * 4 > room) {
            end = StatefulCut(shape, in, end - 1);
        }
    } else {
        while (end < length) {
            const int size = CharacterLength(codePage, shape, in + end, length - end);
            if (end + size > length || (end + size) * 3 > room) {
                break;
            }
            end += size;
        }
    }
    std::wstring wide;
    int written = 0;
    if (Decode(codePage, shape, in, end, wide) && PutUtf8(wide, out, room, written)) {
        *inlen = end;
        *outlen = written;
        return 0;
    }
    if (Stateful(shape)) {
        return -2;
    }
    // Find the first character that fails; what is before it is converted.
    int good = 0;
    while (good < end) {
        const int size = CharacterLength(codePage, shape, in + good, end - good);
        if (!Decode(codePage, shape, in + good, size, wide)) {
            break;
        }
        good += size;
    }
    if (Decode(codePage, shape, in, good, wide) && PutUtf8(wide, out, room, written)) {
        *inlen = good;
        *outlen = written;
    }
    return -2;
}

// The byte length of the UTF-8 sequence that Lead starts.
int Utf8Length(unsigned char lead)
{
    return lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
}

// UTF-8 to the code page, as libxml2 calls an output converter: 0 with what was consumed and
// written, or -2 at the first character that the code page cannot hold (libxml2 then writes a
// character reference in its place).
int FromUtf8(UINT codePage, Shape shape, unsigned char* out, int* outlen, const unsigned char* in, int* inlen)
{
    const int room = *outlen;
    const int length = *inlen;
    *outlen = 0;
    *inlen = 0;
    if (in == nullptr) {
        return 0;
    }
    // Converts in[from, to) and appends it; false when a character cannot be held or it does not fit.
    const auto put = [&](int from, int to, int& written) {
        written = 0;
        if (from == to) {
            return true;
        }
        const char* text = reinterpret_cast<const char*>(in + from);
        const int count = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, to - from, nullptr, 0);
        if (count <= 0) {
            return false;
        }
        std::wstring wide(static_cast<std::size_t>(count), L'\0');
        ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, to - from, wide.data(), count);
        BOOL lossy = FALSE;
        BOOL* lossyFlag = EncodeFlags(codePage, shape) != 0 ? &lossy : nullptr;
        const int size = ::WideCharToMultiByte(codePage, EncodeFlags(codePage, shape), wide.data(), count, nullptr, 0,
                                               nullptr, lossyFlag);
        if (size <= 0 || lossy || size > room - *outlen) {
            return false;
        }
        written = ::WideCharToMultiByte(codePage, EncodeFlags(codePage, shape), wide.data(), count,
                                        reinterpret_cast<char*>(out + *outlen), size, nullptr, lossyFlag);
        if (written != size || lossy) {
            return false;
        }
        // Without the system's report of a lossy conversion, the decoded result must give the
        // characters back.
        if (lossyFlag == nullptr) {
            std::wstring back;
            const int again = ::MultiByteToWideChar(codePage, 0, reinterpret_cast<const char*>(out + *outlen), size,
                                                    nullptr, 0);
            back.resize(static_cast<std::size_t>(again > 0 ? again : 0));
            ::MultiByteToWideChar(codePage, 0, reinterpret_cast<const char*>(out + *outlen), size, back.data(), again);
            if (back != wide) {
                return false;
            }
        }
        return true;
    };
    // Whole characters only, in pieces that surely fit (a character gives at most four bytes of
    // a code page; a stateful one may add an escape sequence).
    int end = 0;
    while (end < length && end + Utf8Length(in[end]) <= length) {
        end += Utf8Length(in[end]);
    }
    int written = 0;
    if (end * 4 + 8 <= room && put(0, end, written)) {
        *inlen = end;
        *outlen = written;
        return 0;
    }
    // Character by character up to the first that cannot be held or that no longer fits.
    int done = 0;
    while (done < end) {
        const int size = Utf8Length(in[done]);
        if (!put(done, done + size, written)) {
            *inlen = done;
            // Not held, as opposed to no room: the character alone fits when written wider.
            return written == 0 && room - *outlen >= 8 ? -2 : 0;
        }
        *outlen += written;
        done += size;
    }
    *inlen = done;
    return 0;
}

// One pair of libxml2 converters per code page: libxml2 hands a converter no context.
template <UINT CodePage, Shape TheShape> int InputOf(unsigned char* out, int* outlen, const unsigned char* in, int* inlen)
{
    return ToUtf8(CodePage, TheShape, out, outlen, in, inlen);
}

template <UINT CodePage, Shape TheShape>
int OutputOf(unsigned char* out, int* outlen, const unsigned char* in, int* inlen)
{
    return FromUtf8(CodePage, TheShape, out, outlen, in, inlen);
}

struct Encoding
{
    const char* name;
    std::initializer_list<const char*> aliases;
    UINT codePage;
    xmlCharEncodingInputFunc input;
    xmlCharEncodingOutputFunc output;
};

#define VELQ_ENCODING(NAME, ALIASES, CP, SHAPE)                                                                        \
    Encoding                                                                                                           \
    {                                                                                                                  \
        NAME, ALIASES, CP, &InputOf<CP, Shape::SHAPE>, &OutputOf<CP, Shape::SHAPE>                                     \
    }
#define VELQ_NAMES(...)                                                                                                \
    {                                                                                                                  \
        __VA_ARGS__                                                                                                    \
    }

void Register()
{
    // libxml2 keeps at most 50 handlers, 22 of them its own: one handler per code page, and the
    // other names a settings file may use for it as aliases.
    const Encoding encodings[] = {
        VELQ_ENCODING("windows-1250", VELQ_NAMES("cp1250", "x-cp1250"), 1250, SingleByte),
        VELQ_ENCODING("windows-1251", VELQ_NAMES("cp1251", "x-cp1251"), 1251, SingleByte),
        VELQ_ENCODING("windows-1252", VELQ_NAMES("cp1252", "x-cp1252"), 1252, SingleByte),
        VELQ_ENCODING("windows-1253", VELQ_NAMES("cp1253"), 1253, SingleByte),
        VELQ_ENCODING("windows-1254", VELQ_NAMES("cp1254"), 1254, SingleByte),
        VELQ_ENCODING("windows-1255", VELQ_NAMES("cp1255"), 1255, SingleByte),
        VELQ_ENCODING("windows-1256", VELQ_NAMES("cp1256"), 1256, SingleByte),
        VELQ_ENCODING("windows-1257", VELQ_NAMES("cp1257"), 1257, SingleByte),
        VELQ_ENCODING("windows-1258", VELQ_NAMES("cp1258"), 1258, SingleByte),
        VELQ_ENCODING("windows-874", VELQ_NAMES("cp874", "TIS-620"), 874, SingleByte),
        VELQ_ENCODING("IBM866", VELQ_NAMES("cp866"), 866, SingleByte),
        VELQ_ENCODING("KOI8-R", VELQ_NAMES(), 20866, SingleByte),
        VELQ_ENCODING("KOI8-U", VELQ_NAMES(), 21866, SingleByte),
        VELQ_ENCODING("Shift_JIS", VELQ_NAMES("SHIFT-JIS", "SJIS", "MS_Kanji", "csShiftJIS", "windows-31j", "cp932"),
                      932, DoubleByte),
        VELQ_ENCODING("EUC-JP", VELQ_NAMES("EUCJP", "csEUCPkdFmtJapanese"), 20932, EucJp),
        VELQ_ENCODING("GBK", VELQ_NAMES("GB2312", "EUC-CN", "CP936", "csGB2312", "X-GBK"), 936, DoubleByte),
        VELQ_ENCODING("GB18030", VELQ_NAMES(), 54936, Gb18030),
        VELQ_ENCODING("Big5", VELQ_NAMES("csBig5", "CP950"), 950, DoubleByte),
        VELQ_ENCODING("EUC-KR", VELQ_NAMES("csEUCKR", "CP949", "ks_c_5601-1987"), 949, DoubleByte),
        VELQ_ENCODING("UTF-7", VELQ_NAMES("UNICODE-1-1-UTF-7", "csUnicode11UTF7"), 65000, Utf7),
        VELQ_ENCODING("ISO-2022-JP", VELQ_NAMES("csISO2022JP"), 50220, Iso2022),
    };
    for (const Encoding& encoding : encodings) {
        CPINFO info;
        if (!::GetCPInfo(encoding.codePage, &info)) {
            continue; // a code page this system lacks stays refused
        }
        xmlCharEncodingHandlerPtr handler
            = xmlNewCharEncodingHandler(encoding.name, encoding.input, encoding.output);
        if (handler == nullptr) {
            continue;
        }
        for (const char* alias : encoding.aliases) {
            xmlAddEncodingAlias(encoding.name, alias);
        }
    }
}

} // namespace

void RegisterXmlEncodings()
{
    static std::once_flag once;
    std::call_once(once, [] {
        xmlInitParser();
        Register();
    });
}

} // namespace platform
