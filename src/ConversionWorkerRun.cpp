// The body of the conversion worker: the program started again with the conversion switch.

#include "ConversionWorker.h"

#include "FailureClasses.h"
#include "FirebirdEngine.h"
#include "TocCacheConversion.h"
#include "platform/HelperProcess.h"
#include "platform/WriteSignals.h"

#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

using namespace Qt::StringLiterals;

namespace {

// A report that finds nobody reading: the program that started the worker has ended, and the
// worker ends with it at once, leaving the engine's work uncommitted and the kept files as they
// were. Nothing of the process is taken apart on the way: the engine may hold locks.
void Report(const QByteArray& Line)
{
    if (!platform::WriteToParent(std::string_view(Line.constData(), static_cast<std::size_t>(Line.size())))) {
        std::_Exit(3);
    }
}

} // namespace

int RunConversionWorker(const QStringList& Arguments)
{
    const bool count = Arguments.size() == 3 && Arguments[2] == ConversionWorkerCountSwitch;
    if (Arguments.size() < 2 || Arguments.size() > 3 || Arguments[0] != ConversionWorkerSwitch
        || (Arguments.size() == 3 && !count) || Arguments[1].isEmpty()) {
        return 2;
    }
    // A full disk or a file-size limit fails the one file, a parent gone fails the report: neither
    // ends the worker by a signal.
    platform::IgnoreWriteSignals();
    if (!platform::EndWithParent()) {
        return 3;
    }
    // Before any thread of the engine starts: it sets the engine's environment.
    const FirebirdEngine engine;
    // The client loads while the run still copies the cache; the conversion waits for its word.
    // A client that cannot be loaded fails the conversion, once it is asked for.
    std::exception_ptr clientFailure;
    try {
        FirebirdMaster();
    } catch (...) {
        clientFailure = std::current_exception();
    }
    if (platform::ReadLineFromParent() != std::optional<std::string>(ConversionWorkerGoText)) {
        return 0;
    }

    bool reported = false;
    const auto fail = [&reported](const std::exception_ptr& Error) {
        if (!std::exchange(reported, true)) {
            Report(ConversionFailureReport(AsMigrationError(Error, u"The conversion of the cache"_s)));
        }
    };
    ConversionProgress progress;
    progress.Rows = [](std::int64_t Rows) { Report(ConversionCountReport(ConversionReport::Kind::Rows, Rows)); };
    if (count) {
        progress.Total = [](std::int64_t Rows) {
            if (Rows >= 0) {
                Report(ConversionCountReport(ConversionReport::Kind::Total, Rows));
            }
        };
    }
    progress.Failed = fail;
    try {
        if (clientFailure) {
            std::rethrow_exception(clientFailure);
        }
        ConvertTocCacheFolder(Arguments[1], progress);
    } catch (...) {
        fail(std::current_exception());
        return 1;
    }
    Report(ConversionDoneReport());
    return 0;
}

std::optional<int> RunConversionWorkerIfRequested(const QStringList& Arguments)
{
    if (Arguments.isEmpty() || Arguments.front() != ConversionWorkerSwitch) {
        return std::nullopt;
    }
    return RunConversionWorker(Arguments);
}
