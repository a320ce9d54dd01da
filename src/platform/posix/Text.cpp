#include "platform/Text.h"

namespace platform {

QString DecodeLegacyText(QByteArrayView Bytes)
{
    // Windows-1252 differs from Latin-1 only in 0x80-0x9F; its five unassigned bytes there map
    // to the C1 controls of the same value, as Windows itself decodes them.
    static constexpr char16_t HighControls[32] = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
    };
    QString text(Bytes.size(), Qt::Uninitialized);
    QChar* out = text.data();
    for (const char byte : Bytes) {
        const auto code = static_cast<unsigned char>(byte);
        *out++ = QChar(code >= 0x80 && code < 0xA0 ? HighControls[code - 0x80] : char16_t{code});
    }
    return text;
}

} // namespace platform
