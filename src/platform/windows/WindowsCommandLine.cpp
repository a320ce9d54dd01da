#include "platform/windows/WindowsCommandLine.h"

namespace platform {

QString QuoteWindowsArgument(const QString& Argument)
{
    constexpr QStringView needsQuotes = u" \t\n\v\"";
    bool plain = !Argument.isEmpty();
    for (const QChar c : Argument) {
        plain = plain && !needsQuotes.contains(c);
    }
    if (plain) {
        return Argument;
    }

    // Inside quotes, backslashes are literal unless they come before a quote: there they are
    // doubled, and a quote of the argument itself gets one more to escape it.
    QString quoted = QStringLiteral("\"");
    qsizetype backslashes = 0;
    for (const QChar c : Argument) {
        if (c == u'\\') {
            ++backslashes;
            continue;
        }
        if (c == u'"') {
            quoted += QString(backslashes * 2 + 1, u'\\');
        } else {
            quoted += QString(backslashes, u'\\');
        }
        backslashes = 0;
        quoted += c;
    }
    quoted += QString(backslashes * 2, u'\\');
    quoted += u'"';
    return quoted;
}

QString WindowsCommandLine(const QString& Program, const QStringList& Arguments)
{
    // The program name is split by other rules (no backslash escapes) and cannot hold a quote,
    // so plain quotes around it are always right.
    QString line = u'"' + Program + u'"';
    for (const QString& argument : Arguments) {
        line += u' ';
        line += QuoteWindowsArgument(argument);
    }
    return line;
}

} // namespace platform
