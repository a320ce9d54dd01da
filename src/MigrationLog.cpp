#include "MigrationLogic.h"

#include "CheckFunc.h"
#include "platform/Accounts.h"
#include "platform/Diagnostics.h"
#include "platform/Environment.h"
#include "platform/Files.h"
#include "platform/Locale.h"

#include <QDateTime>
#include <QDir>

#include <exception>

using namespace Qt::StringLiterals;

namespace {

const QByteArray Utf8ByteOrderMark = QByteArrayLiteral("\xEF\xBB\xBF");

std::function<QDateTime()> LogClock;

QString TwoDigits(int value)
{
    return QString::number(value).rightJustified(2, u'0');
}

// "yyyy-mm-dd hh:nn:ss" with the locale's time separator in place of the colons. Built from the
// numbers: a separator must never be read as part of a format pattern.
QString TimeStamp(const QDateTime& now, const QString& separator)
{
    const QDate date = now.date();
    const QTime time = now.time();
    return QString::number(date.year()).rightJustified(4, u'0') + u'-' + TwoDigits(date.month()) + u'-'
        + TwoDigits(date.day()) + u' ' + TwoDigits(time.hour()) + separator + TwoDigits(time.minute()) + separator
        + TwoDigits(time.second());
}

// Appends Line to the file at Path, after a byte-order mark when the file is new or empty.
// Returns the description of the failure, or an empty text. Never waits: a pipe or a device in
// the log's place is a failure like any other.
QString AppendLine(const QString& Path, const QString& Line)
{
    const QString failure = platform::AppendToRegularFile(Path, Utf8ByteOrderMark, Line.toUtf8());
    if (!failure.isEmpty()) {
        return u"cannot append to %1: %2"_s.arg(QDir::toNativeSeparators(Path), failure);
    }
    return {};
}

} // namespace

void SetMigrationLogClock(std::function<QDateTime()> Clock)
{
    LogClock = std::move(Clock);
}

void WriteMigrationLog(const QString& Message)
{
    QString failure;
    try {
        const QString documents = platform::UserProfileFolder() + PathDelim + u"Documents"_s;
        const QString path = documents + PathDelim + u"MigrationLog.txt"_s;
        if (const QString owner = platform::OtherAccountOwning(documents); !owner.isEmpty()) {
            failure = u"%1 belongs to %2, and an elevated run writes nothing there"_s.arg(
                QDir::toNativeSeparators(documents), owner);
        } else {
            const QDateTime now = LogClock ? LogClock() : QDateTime::currentDateTime();
            const QString stamp = TimeStamp(now, platform::LocaleTimeSeparator());
            // One entry is one line: the engine's messages hold line breaks of their own.
            failure = AppendLine(path, u'[' + stamp + u"] Debug: "_s + FoldLineBreaks(Message) + u"\r\n"_s);
        }
    } catch (const std::exception& error) {
        failure = QString::fromLocal8Bit(error.what());
    } catch (...) {
        failure = u"unexpected error"_s;
    }
    if (failure.isEmpty()) {
        return;
    }
    try {
        platform::DebugOutput(u"日志错误: "_s + failure + u" | 原消息: "_s + Message);
    } catch (...) {
        // Nowhere left to report to; the caller must not see it.
    }
}

QString FoldLineBreaks(QString Text)
{
    // A CR LF pair becomes one blank, as does each other break, and a tab.
    Text.replace(u"\r\n"_s, u" "_s);
    for (QChar& c : Text) {
        switch (c.unicode()) {
        case u'\t':
        case u'\n':
        case u'\v':
        case u'\f':
        case u'\r':
        case 0x85:
        case 0x2028:
        case 0x2029:
            c = u' ';
            break;
        default:
            break;
        }
    }
    return Text;
}
