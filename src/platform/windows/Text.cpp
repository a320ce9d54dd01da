/*
 * Decodes bytes in the system's ANSI code page, measuring the text first and then converting it
 * into a buffer of that length.
 */
#include "platform/Text.h"

#include <string>

#include <windows.h>

namespace platform {

QString DecodeLegacyText(QByteArrayView Bytes)
{
    if (Bytes.isEmpty()) {
        return {};
    }
    const int size = static_cast<int>(Bytes.size());
    const int length = ::MultiByteToWideChar(CP_ACP, 0, Bytes.data(), size, nullptr, 0);
    // Bytes that cannot be converted still give text: Latin-1 has a character for each byte.
    if (length <= 0) {
        return QString::fromLatin1(Bytes);
    }
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_ACP, 0, Bytes.data(), size, wide.data(), length);
    return QString::fromStdWString(wide);
}

} // namespace platform
