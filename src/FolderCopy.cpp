#include "CheckFunc.h"

#include "StopRequest.h"
#include "platform/Environment.h"
#include "platform/Processes.h"

#include <optional>
#include <vector>

using namespace Qt::StringLiterals;

struct CopyProcess::Impl
{
    std::optional<platform::ChildProcess> Worker; // none: there was nothing to copy
    std::optional<int> ExitCode;
};

CopyProcess::CopyProcess() = default;
CopyProcess::CopyProcess(CopyProcess&&) noexcept = default;
CopyProcess& CopyProcess::operator=(CopyProcess&&) noexcept = default;
CopyProcess::~CopyProcess() = default;

bool CopyProcess::Started() const
{
    return m_impl != nullptr;
}

bool CopyProcess::WaitForFinished()
{
    if (m_impl == nullptr) {
        return false;
    }
    if (!m_impl->Worker) {
        return true;
    }
    if (!m_impl->ExitCode) {
        m_impl->ExitCode = m_impl->Worker->WaitForExit();
        // A stop ends the wait; the worker goes on by itself.
        ThrowIfStopRequested();
    }
    return *m_impl->ExitCode == CopyWorkerCopiedAll;
}

QString CopyProcess::FailureReason() const
{
    if (m_impl == nullptr) {
        return u"the copying process could not be started"_s;
    }
    if (!m_impl->Worker || !m_impl->ExitCode) {
        return {};
    }
    switch (*m_impl->ExitCode) {
    case CopyWorkerCopiedAll:
        return {};
    case CopyWorkerSomeNotCopied:
        return u"some files or folders could not be read or written"_s;
    case -1:
        return u"the copying process ended before it was done"_s;
    default:
        return u"the copying process failed with exit code %1"_s.arg(*m_impl->ExitCode);
    }
}

CopyProcess StartCopyFolderTree(const QString& Source, const QString& Dest)
{
    CopyProcess copy;
    // Nothing to copy, so nothing to start or wait for.
    if (!DirectoryExists(Source)) {
        copy.m_impl = std::make_unique<CopyProcess::Impl>();
        return copy;
    }
    // The program itself is the worker, handed an argument vector: no command interpreter ever
    // sees the paths, so no path can change what runs.
    platform::ChildProcess worker
        = platform::ChildProcess::Start(platform::ProgramFilePath(), {CopyWorkerSwitch, Source, Dest});
    if (worker.Started()) {
        copy.m_impl = std::make_unique<CopyProcess::Impl>();
        copy.m_impl->Worker.emplace(std::move(worker));
    }
    return copy;
}

bool CopyFolderTree(const QString& Source, const QString& Dest)
{
    return StartCopyFolderTree(Source, Dest).Started();
}

struct CopyJob::Impl
{
    struct Folder
    {
        CopyProcess Copy;
        std::optional<FolderCopyResult> Result;
    };
    std::vector<Folder> Folders;
};

CopyJob::CopyJob() = default;
CopyJob::CopyJob(CopyJob&&) noexcept = default;
CopyJob& CopyJob::operator=(CopyJob&&) noexcept = default;
CopyJob::~CopyJob() = default;

CopyJob CopyJob::Start(std::vector<FolderCopyRequest> Folders)
{
    CopyJob job;
    job.m_impl = std::make_unique<Impl>();
    for (const FolderCopyRequest& folder : Folders) {
        job.m_impl->Folders.push_back({StartCopyFolderTree(folder.Source, folder.Dest), std::nullopt});
    }
    return job;
}

FolderCopyResult CopyJob::WaitFor(std::size_t Index)
{
    Impl::Folder& folder = m_impl->Folders.at(Index);
    if (!folder.Result) {
        if (!folder.Copy.Started()) {
            folder.Result = FolderCopyResult::CutShort;
        } else if (folder.Copy.WaitForFinished()) {
            folder.Result = FolderCopyResult::Copied;
        } else {
            // The worker's status does not tell a source that could not be read from a
            // destination that could not be written; the next start tries again.
            folder.Result = folder.Copy.FailureReason() == u"the copying process ended before it was done"_s
                ? FolderCopyResult::CutShort
                : FolderCopyResult::DestinationFailed;
        }
    }
    return *folder.Result;
}

QString CopyJob::FailureReason(std::size_t Index) const
{
    return m_impl->Folders.at(Index).Copy.FailureReason();
}
