#include "CheckFunc.h"

#include "StopRequest.h"
#include "platform/Processes.h"

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

// The worker is started by its full path in this program's own folder, with an argument vector:
// no search path picks the program and no command interpreter ever sees the paths.
platform::ChildProcess StartWorker(const QStringList& Pairs)
{
    QStringList arguments{CopyWorkerSwitch};
    arguments += Pairs;
    return platform::ChildProcess::StartReading(platform::SiblingProgram(CopyWorkerProgram), arguments);
}

} // namespace

// --- The copies of a run: one worker, one report line per folder -------------------------------

struct CopyJob::Impl
{
    struct Folder
    {
        std::optional<std::size_t> Pair; // its place in the worker's list; none: nothing to copy
        std::optional<FolderCopyResult> Result;
    };
    std::vector<Folder> Folders;
    std::vector<std::size_t> FolderOfPair;
    platform::ChildProcess Worker;
    bool Started = false;

    // Reads the worker's reports until Folder has its result, or the worker has said all it will.
    void ReadUntilKnown(Folder& Wanted)
    {
        while (!Wanted.Result) {
            const std::optional<QByteArray> line = Worker.ReadLine();
            // A stop ends the wait; the worker goes on by itself.
            ThrowIfStopRequested();
            if (!line) {
                break;
            }
            const auto report
                = ParseCopyWorkerReport(std::string_view(line->constData(), static_cast<std::size_t>(line->size())));
            if (report && report->first < FolderOfPair.size()) {
                Folders[FolderOfPair[report->first]].Result = report->second;
            }
        }
        // The worker ended (killed, or by itself) before it reported these folders.
        if (!Wanted.Result) {
            for (Folder& folder : Folders) {
                if (!folder.Result) {
                    folder.Result = FolderCopyResult::CutShort;
                }
            }
        }
    }
};

CopyJob::CopyJob() = default;
CopyJob::CopyJob(CopyJob&&) noexcept = default;
CopyJob& CopyJob::operator=(CopyJob&&) noexcept = default;
CopyJob::~CopyJob() = default;

CopyJob CopyJob::Start(std::vector<FolderCopyRequest> Folders)
{
    CopyJob job;
    job.m_impl = std::make_unique<Impl>();
    Impl& d = *job.m_impl;
    d.Folders.resize(Folders.size());
    QStringList pairs;
    bool marked = false;
    // What is waited for goes first, and what is copied beside the run's work after the mark.
    for (const bool beside : {false, true}) {
        for (std::size_t i = 0; i < Folders.size(); ++i) {
            const FolderCopyRequest& request = Folders[i];
            if (request.Beside != beside) {
                continue;
            }
            if (!DirectoryExists(request.Source)) {
                d.Folders[i].Result = FolderCopyResult::Copied;
                continue;
            }
            if (beside && !std::exchange(marked, true)) {
                pairs << CopyWorkerBesideMark;
            }
            d.Folders[i].Pair = d.FolderOfPair.size();
            d.FolderOfPair.push_back(i);
            pairs << request.Source << request.Dest;
        }
    }
    if (!d.FolderOfPair.empty()) {
        d.Worker = StartWorker(pairs);
        d.Started = d.Worker.Started();
    }
    return job;
}

FolderCopyResult CopyJob::WaitFor(std::size_t Index)
{
    Impl::Folder& folder = m_impl->Folders.at(Index);
    if (!folder.Result) {
        if (!m_impl->Started) {
            folder.Result = FolderCopyResult::CutShort;
        } else {
            m_impl->ReadUntilKnown(folder);
        }
    }
    return *folder.Result;
}

QString CopyJob::FailureReason(std::size_t Index) const
{
    const Impl::Folder& folder = m_impl->Folders.at(Index);
    if (!folder.Result) {
        return {};
    }
    switch (*folder.Result) {
    case FolderCopyResult::Copied:
        return {};
    case FolderCopyResult::SourceUnreadable:
        return u"some files or folders could not be read"_s;
    case FolderCopyResult::SourceInUse:
        return u"some files are in use by another program that lets nobody read them (is the previous version still "
               "running?)"_s;
    case FolderCopyResult::DestinationFailed:
        return u"some files or folders could not be written (is the disk full?)"_s;
    case FolderCopyResult::CutShort:
        return m_impl->Started ? u"the copying process ended before it was done"_s
                               : u"the copying process could not be started"_s;
    }
    return {};
}

bool CopyFolderTree(const QString& Source, const QString& Dest)
{
    CopyJob copy = CopyJob::Start({{QString(), Source, Dest}});
    return copy.WaitFor(0) == FolderCopyResult::Copied;
}
