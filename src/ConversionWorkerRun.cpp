// The body of the conversion worker, the small program VelqConvWorker beside the main one.

#include "ConversionWorker.h"

#include "FailureClasses.h"
#include "FirebirdEngine.h"
#include "TocCacheConversion.h"
#include "platform/HelperProcess.h"
#include "platform/NativeText.h"
#include "platform/WriteSignals.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace {

// A report that finds nobody reading: the program that started the worker has ended, and the
// worker ends with it at once, leaving the engine's work uncommitted and the kept files as they
// were. Nothing of the process is taken apart on the way: the engine may hold locks.
void Report(const std::string& Line)
{
    if (!platform::WriteToParent(Line)) {
        std::_Exit(3);
    }
}

// The rows so far, a few times a second at most: often enough for a bar of how far the work is and
// for the program to see that it moves, without waking the program for every hand-over of rows.
// The first and the last count always go out.
class RowReports
{
public:
    void Take(std::int64_t Rows)
    {
        m_rows = Rows;
        const auto now = std::chrono::steady_clock::now();
        if (!m_reported || now - m_last >= Interval) {
            Send(now);
        }
    }

    void Finish()
    {
        if (m_reported && m_rows != *m_reported) {
            Send(std::chrono::steady_clock::now());
        }
    }

private:
    static constexpr std::chrono::milliseconds Interval{100};

    void Send(std::chrono::steady_clock::time_point Now)
    {
        m_last = Now;
        m_reported = m_rows;
        Report(ConversionCountReport(ConversionReport::Kind::Rows, m_rows));
    }

    std::chrono::steady_clock::time_point m_last;
    std::optional<std::int64_t> m_reported;
    std::int64_t m_rows = 0;
};

} // namespace

int RunConversionWorker(const std::vector<platform::NativePath>& Arguments)
{
    const bool count = Arguments.size() == 3 && Arguments[2] == platform::NativeFromText(ConversionWorkerCountSwitch);
    if (Arguments.size() < 2 || Arguments.size() > 3 || Arguments[0] != platform::NativeFromText(ConversionWorkerSwitch)
        || (Arguments.size() == 3 && !count) || Arguments[1].empty()) {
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
    const std::optional<std::string> word = platform::ReadLineFromParent();
    if (word == std::optional<std::string>(ConversionWorkerRollBackText)) {
        int status = 0;
        try {
            RollBackTocCacheLeftovers(Arguments[1]);
            Report(ConversionDoneReport());
        } catch (...) {
            Report(ConversionFailureReport(AsMigrationError(std::current_exception(), "The cache's rollback")));
            status = 1;
        }
        platform::EndAtOnce(status);
    }
    if (word != std::optional<std::string>(ConversionWorkerGoText)) {
        return 0;
    }

    bool reported = false;
    const auto fail = [&reported](const std::exception_ptr& Error) {
        if (!std::exchange(reported, true)) {
            Report(ConversionFailureReport(AsMigrationError(Error, "The conversion of the cache")));
        }
    };
    RowReports rows;
    ConversionProgress progress;
    progress.Rows = [&rows](std::int64_t Rows) { rows.Take(Rows); };
    if (count) {
        progress.Total = [](std::int64_t Rows) {
            if (Rows >= 0) {
                Report(ConversionCountReport(ConversionReport::Kind::Total, Rows));
            }
        };
    }
    progress.Failed = fail;
    int status = 0;
    try {
        if (clientFailure) {
            std::rethrow_exception(clientFailure);
        }
        ConvertTocCacheFolder(Arguments[1], progress);
        rows.Finish();
        Report(ConversionDoneReport());
    } catch (...) {
        fail(std::current_exception());
        status = 1;
    }
    // The result is out, and the engine holds nothing worth putting in order: the new cache is
    // committed or as it was, the old file closed. Its orderly shutdown would keep the program
    // waiting longer than a small cache's rows take; what it leaves in the working folder goes
    // with the program's clearing once the worker has ended, as after a kill.
    platform::EndAtOnce(status);
}
