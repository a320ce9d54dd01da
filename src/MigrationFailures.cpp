// The record of the starts on which an item failed the same way, so that a fault that never
// goes away cannot hold the settings file back for ever.

#include "MigrationLogic.h"

#include "platform/Files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <map>

using namespace Qt::StringLiterals;

namespace {

// One line per incomplete item: the number of starts in a row, the item and what failed, as
// StepResultWord and the cause, separated by tabs. Never a message: one that names a random
// folder would make every start's failure another.
using FailureCounts = std::map<QString, std::pair<int, QString>>;

QString CauseOf(const MigrationFailure& Failure)
{
    return FoldLineBreaks(QString::fromLatin1(StepResultWord(Failure.Result)) + u' ' + Failure.Cause);
}

FailureCounts ReadRecord()
{
    FailureCounts counts;
    // A record that cannot be read only means the count starts again.
    const platform::FileContents contents = platform::ReadRegularFile(FailureRecordPath(), 1 << 20);
    if (contents.Outcome != platform::ReadOutcome::Read) {
        return counts;
    }
    for (const QString& line : QString::fromUtf8(contents.Bytes).split(u'\n', Qt::SkipEmptyParts)) {
        const QStringList fields = line.split(u'\t');
        bool number = false;
        const int starts = fields.value(0).toInt(&number);
        if (fields.size() == 3 && number && starts > 0) {
            // Never more than the give-up needs, so that counting on cannot overflow.
            counts[fields[1]] = {std::min(starts, MigrationGiveUpStarts), fields[2]};
        }
    }
    return counts;
}

// Takes away what stands at the record's name and is no file (a folder, a pipe), when that loses
// nothing: an empty folder, or anything that is not a folder. A full folder stays.
void ClearTheRecordsPlace()
{
    const QString path = FailureRecordPath();
    const QFileInfo place(path);
    if (place.isSymLink() || !place.exists() || place.isFile()) {
        return;
    }
    if (place.isDir()) {
        QDir().rmdir(path);
    } else {
        QFile::remove(path);
    }
}

// Returns false when the record could not be kept.
bool WriteRecord(const FailureCounts& Counts)
{
    QByteArray record;
    for (const auto& [item, count] : Counts) {
        record += QString(QString::number(count.first) + u'\t' + FoldLineBreaks(item) + u'\t' + count.second + u'\n')
                      .toUtf8();
    }
    ClearTheRecordsPlace();
    if (record.isEmpty()) {
        QFile::remove(FailureRecordPath());
        return true;
    }
    return platform::ReplaceFileContents(FailureRecordPath(), record).isEmpty();
}

} // namespace

QString FailureRecordPath()
{
    return CurrentVersionPath + u".velq-failures"_s;
}

bool RecordFailures(std::vector<MigrationFailure>& Failures)
{
    const FailureCounts before = ReadRecord();
    FailureCounts after;
    bool heldBack = false;
    for (MigrationFailure& failure : Failures) {
        if (failure.Result != StepResult::Incomplete || failure.GivenUp != GiveUp::No) {
            continue;
        }
        const QString cause = CauseOf(failure);
        const auto previous = before.find(failure.Item);
        const int starts = previous != before.end() && previous->second.second == cause
            ? std::min(previous->second.first + 1, MigrationGiveUpStarts)
            : 1;
        if (starts >= MigrationGiveUpStarts) {
            failure.GivenUp = GiveUp::Repeated;
        }
        heldBack = heldBack || failure.GivenUp == GiveUp::No;
        after[failure.Item] = {starts, cause};
    }
    if (heldBack && !WriteRecord(after)) {
        // Without a count nothing would ever end a failure that repeats: the settings would wait
        // for good. Such a failure is given up at once.
        for (MigrationFailure& failure : Failures) {
            if (failure.Result == StepResult::Incomplete && failure.GivenUp == GiveUp::No) {
                failure.GivenUp = GiveUp::CountNotKept;
            }
        }
        return false;
    }
    if (!heldBack) {
        WriteRecord(after);
    }
    return heldBack;
}
