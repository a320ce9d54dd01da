/*
 * Gives the user's time separator, or a colon.
 */
#include "platform/Locale.h"

#include <windows.h>

namespace platform {

QString LocaleTimeSeparator()
{
    wchar_t separator[8] = {};
    // The count includes the closing null: 0 means failure, 1 an empty separator.
    if (::GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, LOCALE_STIME, separator, 8) <= 1) {
        return QStringLiteral(":");
    }
    return QString::fromWCharArray(separator);
}

} // namespace platform
