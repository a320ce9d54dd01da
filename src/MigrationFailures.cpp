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

// One line per incomplete item: the number of starts in a row, the item and the failure's
// message, separated by tabs.
using FailureCounts = std::map<QString, std::pair<int, QString>>;

// The mark of a conversion under way, under a name that no item has.
const QString ConversionUnderWay = u"TocCache conversion"_s;
const QString ConversionEndedTheRun = u"the program ended during the conversion"_s;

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

QString OneLine(QString Text)
{
    for (QChar& c : Text) {
        if (c == u'\r' || c == u'\n' || c == u'\t') {
            c = u' ';
        }
    }
    return Text;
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
        record += QString(QString::number(count.first) + u'\t' + OneLine(item) + u'\t' + OneLine(count.second) + u'\n')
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

int MarkConversionUnderWay()
{
    FailureCounts counts = ReadRecord();
    const auto mark = counts.find(ConversionUnderWay);
    const int ended = mark != counts.end() ? mark->second.first : 0;
    counts[ConversionUnderWay] = {std::min(ended + 1, MigrationGiveUpStarts), ConversionEndedTheRun};
    WriteRecord(counts);
    return ended;
}

void ClearConversionUnderWay()
{
    FailureCounts counts = ReadRecord();
    if (counts.erase(ConversionUnderWay) > 0) {
        WriteRecord(counts);
    }
}

bool RecordFailures(std::vector<MigrationFailure>& Failures)
{
    const FailureCounts before = ReadRecord();
    FailureCounts after;
    if (const auto mark = before.find(ConversionUnderWay); mark != before.end()) {
        // Starts that ended during a conversion this run did not try: they still count.
        after.insert(*mark);
    }
    bool heldBack = false;
    for (MigrationFailure& failure : Failures) {
        if (failure.Kind != FailureKind::Incomplete || failure.GivenUp) {
            continue;
        }
        const QString message = OneLine(failure.Message);
        const auto previous = before.find(failure.Item);
        const int starts = previous != before.end() && previous->second.second == message
            ? std::min(previous->second.first + 1, MigrationGiveUpStarts)
            : 1;
        failure.GivenUp = starts >= MigrationGiveUpStarts;
        heldBack = heldBack || !failure.GivenUp;
        after[failure.Item] = {starts, message};
    }
    if (heldBack && !WriteRecord(after)) {
        // Without a count nothing would ever end a failure that repeats: the settings would wait
        // for good. Such a failure is given up at once.
        for (MigrationFailure& failure : Failures) {
            if (failure.Kind == FailureKind::Incomplete && !failure.GivenUp) {
                failure.GivenUp = true;
                failure.CountNotKept = true;
            }
        }
        return false;
    }
    if (!heldBack) {
        WriteRecord(after);
    }
    return heldBack;
}
