/*
 * Passes the bytes on with their length, so they need no terminating zero.
 */
#include "platform/Text.h"

#include "platform/NativeText.h"

namespace platform {

QString DecodeLegacyText(QByteArrayView Bytes)
{
    return QString::fromStdString(
        LegacyTextAsUtf8(std::string_view(Bytes.data(), static_cast<std::size_t>(Bytes.size()))));
}

} // namespace platform
