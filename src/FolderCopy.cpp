#include "CheckFunc.h"

#include "StopRequest.h"
#include "platform/Environment.h"
#include "platform/Processes.h"

#include <optional>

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
