#include "platform/Locale.h"

#include <QStringDecoder>

#include <clocale>
#include <cstring>
#include <langinfo.h>
#include <locale.h>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>

namespace platform {

namespace {

struct LocaleFreer
{
    void operator()(locale_t locale) const { ::freelocale(locale); }
};
using UniqueLocale = std::unique_ptr<std::remove_pointer_t<locale_t>, LocaleFreer>;

// The literal text that follows the first hour conversion of a strftime time format, or nothing
// when the format shows no hour. %r stands for the 12-hour format, which AmPmFormat gives.
std::optional<std::string_view> TextAfterHour(std::string_view format, std::string_view amPmFormat)
{
    std::size_t i = 0;
    while (i < format.size()) {
        if (format[i++] != '%') {
            continue;
        }
        // Flags, a field width and the E or O modifier may stand between % and the conversion.
        while (i < format.size() && std::string_view("_-0^#").find(format[i]) != std::string_view::npos) {
            ++i;
        }
        while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
            ++i;
        }
        if (i < format.size() && (format[i] == 'E' || format[i] == 'O')) {
            ++i;
        }
        if (i >= format.size()) {
            break;
        }
        switch (format[i++]) {
        case 'H':
        case 'I':
        case 'k':
        case 'l': {
            const std::size_t end = format.find('%', i);
            return format.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
        }
        case 'T':
        case 'R':
            return std::string_view(":");
        case 'r':
            if (!amPmFormat.empty()) {
                return TextAfterHour(amPmFormat, {});
            }
            break;
        default:
            break;
        }
    }
    return std::nullopt;
}

} // namespace

QString LocaleTimeSeparator()
{
    const QString colon = QStringLiteral(":");
    // A locale object of its own: the process's locale stays as it is.
    const UniqueLocale locale(::newlocale(LC_TIME_MASK, "", static_cast<locale_t>(nullptr)));
    if (!locale) {
        return colon;
    }
    const char* format = ::nl_langinfo_l(T_FMT, locale.get());
    const char* amPmFormat = ::nl_langinfo_l(T_FMT_AMPM, locale.get());
    const std::optional<std::string_view> text = TextAfterHour(format ? format : "", amPmFormat ? amPmFormat : "");
    if (!text || text->empty()) {
        return colon;
    }
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString separator = decoder(QByteArrayView(text->data(), static_cast<qsizetype>(text->size())));
    if (decoder.hasError()) {
        return colon;
    }
    // Formats such as "%H時%M分" name units rather than separate the fields: no separator there.
    for (const QChar c : separator) {
        if (c.isLetterOrNumber()) {
            return colon;
        }
    }
    return separator;
}

} // namespace platform
