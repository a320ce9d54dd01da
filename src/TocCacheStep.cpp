// The cache conversion as a step of the migration: run by the conversion worker, a process of its
// own, and judged here by what the worker reported and how it ended.

#include "MigrationLogic.h"

#include "CheckFunc.h"
#include "ConversionWorker.h"
#include "StopRequest.h"
#include "platform/EngineFolder.h"
#include "platform/Environment.h"
#include "platform/Files.h"
#include "platform/NativeFiles.h"
#include "platform/Processes.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <optional>
#include <string_view>

using namespace Qt::StringLiterals;

namespace {

constexpr int DefaultSilenceLimitMs = 2 * 60 * 1000;

// How long the worker may report nothing, no row and no result, before it is taken for hung.
// VELQ_CONVERSION_SILENCE_MS sets it lower, for tests that stand for a hang.
int SilenceLimitMs()
{
    bool set = false;
    const int limit = qEnvironmentVariableIntValue("VELQ_CONVERSION_SILENCE_MS", &set);
    return set && limit > 0 ? limit : DefaultSilenceLimitMs;
}

QString CacheFolder()
{
    return CurrentVersionPath + u"TocCache"_s;
}

QString WorkerProgram()
{
    return platform::SiblingProgram(QString::fromLatin1(ConversionWorkerProgram));
}

platform::ChildProcess StartWorker()
{
    QStringList arguments{QString::fromLatin1(ConversionWorkerSwitch), CacheFolder()};
    if (MigrationProgressWanted()) {
        arguments << QString::fromLatin1(ConversionWorkerCountSwitch);
    }
    return platform::ChildProcess::StartTied(WorkerProgram(), arguments);
}

// A worker ended in the middle of its transaction on the existing cache leaves that transaction's
// journal. A worker started for nothing else rolls it back, as any later reader of the cache would,
// so the cache is whole and nothing of the transaction is left behind; the program itself links no
// database library.
void RollBackWhatTheWorkerLeft(const QString& Cache)
{
    if (!QFileInfo::exists(Cache + u"-journal"_s)) {
        return;
    }
    platform::ChildProcess worker = StartWorker();
    if (!worker.Started() || !worker.WriteLine(ConversionWorkerRollBackText)) {
        return;
    }
    // Done even while the run stops, which ends every other wait: it is short, and bounded.
    worker.FinishWithin(SilenceLimitMs());
}

// The worker started ahead of the conversion, while the cache is copied; only the thread that
// runs the steps touches it.
std::optional<platform::ChildProcess>& WorkerAhead()
{
    static std::optional<platform::ChildProcess> worker;
    return worker;
}

} // namespace

void StartTocCacheConversionAhead()
{
    const QString name = u"TocCache"_s + PathDelim + u"DBVELQ.FDB"_s;
    if (!WorkerAhead() && (FileExists(PreviousVersionPath + name) || FileExists(CurrentVersionPath + name))) {
        WorkerAhead() = StartWorker();
    }
}

void DropTocCacheConversionAhead()
{
    // Its input ends, and it with it; it is collected before this returns.
    WorkerAhead().reset();
}

void ConvertTocCacheDatabase()
{
    const QString source = CacheFolder() + PathDelim + u"DBVELQ.FDB"_s;
    // Nothing to convert starts no worker and no engine. Whatever else stands at the name (a
    // link among them) is the worker's to judge; a folder there is no old cache.
    const QFileInfo found(source);
    if ((!found.exists() && !found.isSymLink()) || (found.isDir() && !found.isSymLink())) {
        DropTocCacheConversionAhead();
        return;
    }
    platform::ChildProcess worker = WorkerAhead() ? std::move(*WorkerAhead()) : StartWorker();
    WorkerAhead().reset();
    if (!worker.Started()) {
        throw MigrationError(
            u"the conversion could not be started in a process of its own (%1); reinstall the program"_s
                .arg(QDir::toNativeSeparators(WorkerProgram()))
                .toStdString(),
            StepResult::Incomplete, "worker not-started");
    }
    // A worker that no longer reads has ended, and says how below.
    worker.WriteLine(ConversionWorkerGoText);

    const int limit = SilenceLimitMs();
    std::int64_t total = -1;
    bool done = false;
    std::optional<MigrationError> failure;
    while (!done && !failure) {
        const std::optional<QByteArray> line = worker.ReadLine(limit);
        if (!line) {
            break;
        }
        ConversionReport report
            = ParseConversionReport(std::string_view(line->constData(), static_cast<std::size_t>(line->size())));
        switch (report.What) {
        case ConversionReport::Kind::Total:
            total = report.Count;
            ReportMigrationProgress(0, total);
            break;
        case ConversionReport::Kind::Rows:
            ReportMigrationProgress(report.Count, total);
            break;
        case ConversionReport::Kind::Done:
            done = true;
            break;
        case ConversionReport::Kind::Failed:
            failure = std::move(report.Failure);
            break;
        case ConversionReport::Kind::Started:
        case ConversionReport::Kind::Unknown:
            break;
        }
    }
    // Nothing of the conversion is committed until its end, so a worker ended here loses nothing;
    // only what it was filling goes.
    const auto endWorker = [&worker] {
        worker.Kill();
        worker.WaitForExit();
        const QString cache = CacheFolder() + PathDelim + u"DBVelq.DB"_s;
        platform::RemoveNativeFile(TocCacheWorkingCopyPath(platform::ToNativePath(cache)));
        RollBackWhatTheWorkerLeft(cache);
        platform::ClearEngineLeftovers();
    };
    if (StopRequested()) {
        endWorker();
        ThrowIfStopRequested();
    }
    if (!done && !failure) {
        const bool silent = worker.TimedOut();
        if (!silent) {
            // Its output ended without a result: it has ended, and how is its own.
            worker.WaitForExit();
        }
        endWorker();
        if (silent) {
            throw MigrationError(
                u"the conversion made no progress for %1 seconds and was ended"_s.arg(limit / 1000.0).toStdString(),
                StepResult::Incomplete, "worker silent");
        }
        throw MigrationError(u"the conversion ended unexpectedly (%1)"_s.arg(worker.Ending()).toStdString(),
                             StepResult::Incomplete, "worker ended");
    }
    // The result is in, and the worker ends right after it. One that does not end within the bound
    // is ended: what it held goes with it.
    while (worker.ReadLine(limit)) { }
    if (worker.TimedOut() || StopRequested()) {
        worker.Kill();
    }
    worker.WaitForExit();
    // What the worker could not take away itself, now that it has ended.
    platform::ClearEngineLeftovers();
    if (failure) {
        if (failure->Result() == StepResult::SourceUnusable) {
            // Of no use in the new folder; the previous version's own file stays as it is.
            QFile::remove(source);
        }
        throw *failure;
    }
}

void GiveUpTocCacheConversion()
{
    const QString cacheFolder = CacheFolder() + PathDelim;
    QFile::remove(cacheFolder + u"DBVELQ.FDB"_s);
    platform::RemoveNativeFile(TocCacheWorkingCopyPath(platform::ToNativePath(cacheFolder + u"DBVelq.DB"_s)));
}
