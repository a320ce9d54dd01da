// The record of the starts on which an item failed the same way, so that a fault that never
// goes away cannot hold the settings file back for ever.

#include "MigrationLogic.h"

#include "platform/Files.h"

#include <QFile>

#include <map>

using namespace Qt::StringLiterals;

namespace {

// One line per incomplete item: the number of starts in a row, the item and the failure's
// message, separated by tabs.
using FailureCounts = std::map<QString, std::pair<int, QString>>;

FailureCounts ReadRecord()
{
    FailureCounts counts;
    const platform::FileContents contents = platform::ReadRegularFile(FailureRecordPath(), 1 << 20);
    if (contents.Outcome != platform::ReadOutcome::Read) {
        return counts;
    }
    for (const QString& line : QString::fromUtf8(contents.Bytes).split(u'\n', Qt::SkipEmptyParts)) {
        const QStringList fields = line.split(u'\t');
        bool number = false;
        const int starts = fields.value(0).toInt(&number);
        if (fields.size() == 3 && number && starts > 0) {
            counts[fields[1]] = {starts, fields[2]};
        }
    }
    return counts;
}

QString OneLine(QString Text)
{
    for (QChar& c : Text) {
        if (c == u'\r' || c == u'\n' || c == u'\t') {
            c = u' ';
        }
    }
    return Text;
}

} // namespace

QString FailureRecordPath()
{
    return CurrentVersionPath + u".velq-failures"_s;
}

bool RecordFailures(std::vector<MigrationFailure>& Failures)
{
    const FailureCounts before = ReadRecord();
    QByteArray record;
    bool heldBack = false;
    for (MigrationFailure& failure : Failures) {
        if (failure.Kind != FailureKind::Incomplete) {
            continue;
        }
        const QString message = OneLine(failure.Message);
        const auto previous = before.find(failure.Item);
        const int starts = previous != before.end() && previous->second.second == message ? previous->second.first + 1 : 1;
        failure.GivenUp = starts >= MigrationGiveUpStarts;
        heldBack = heldBack || !failure.GivenUp;
        record += QString(QString::number(starts) + u'\t' + OneLine(failure.Item) + u'\t' + message + u'\n').toUtf8();
    }
    if (record.isEmpty()) {
        QFile::remove(FailureRecordPath());
    } else {
        // A record that cannot be written only means the count starts again.
        platform::ReplaceFileContents(FailureRecordPath(), record);
    }
    return heldBack;
}
