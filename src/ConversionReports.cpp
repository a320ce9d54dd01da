#include "ConversionWorker.h"

#include "CheckFunc.h"

#include <QFileInfo>

using namespace Qt::StringLiterals;

QString TocCacheWorkingCopyPath(const QString& Target)
{
    return QFileInfo(Target).path() + PathDelim + u".DBVelq.DB.new"_s;
}

ConversionReport ParseConversionReport(QByteArrayView Line)
{
    ConversionReport report;
    const auto count = [&](QByteArrayView Word, ConversionReport::Kind What) {
        bool number = false;
        const std::int64_t value = Line.sliced(Word.size()).toByteArray().toLongLong(&number);
        if (number && value >= 0) {
            report.What = What;
            report.Count = value;
        }
    };
    if (Line == "started") {
        report.What = ConversionReport::Kind::Started;
    } else if (Line == "done") {
        report.What = ConversionReport::Kind::Done;
    } else if (Line.startsWith("total ")) {
        count("total ", ConversionReport::Kind::Total);
    } else if (Line.startsWith("rows ")) {
        count("rows ", ConversionReport::Kind::Rows);
    } else if (Line.startsWith("failed ")) {
        const QList<QByteArray> fields = Line.sliced(7).toByteArray().split('\t');
        if (fields.size() == 3) {
            const StepResult result = StepResultFromWord(QString::fromLatin1(fields[0]));
            report.What = ConversionReport::Kind::Failed;
            // A worker that reports done as a failure is not believed.
            report.Failure.emplace(QString::fromUtf8(QByteArray::fromPercentEncoding(fields[2])),
                                   result == StepResult::Done ? StepResult::Incomplete : result,
                                   QString::fromUtf8(QByteArray::fromPercentEncoding(fields[1])));
        }
    }
    return report;
}

QByteArray ConversionCountReport(ConversionReport::Kind What, std::int64_t Count)
{
    return (What == ConversionReport::Kind::Total ? "total " : "rows ") + QByteArray::number(Count) + '\n';
}

QByteArray ConversionDoneReport()
{
    return "done\n";
}

QByteArray ConversionFailureReport(const MigrationError& Failure)
{
    // The message passes whole, its line breaks included: the caller decides where to fold them.
    return "failed " + QByteArray(StepResultWord(Failure.Result())) + '\t'
        + Failure.Cause().toUtf8().toPercentEncoding(" ") + '\t' + Failure.Message().toUtf8().toPercentEncoding(" ")
        + '\n';
}
