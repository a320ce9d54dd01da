#include "CheckFunc.h"

#include "StopRequest.h"
#include "platform/Platform.h"

struct CopyProcess::Impl
{
    platform::ChildProcess Worker;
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
    const bool copied = m_impl != nullptr && m_impl->Worker.WaitForExit() == 0;
    // A stop ends the wait; the worker goes on by itself.
    ThrowIfStopRequested();
    return copied;
}

CopyProcess StartCopyFolderTree(const QString& Source, const QString& Dest)
{
    // The program itself is the worker, handed an argument vector: no command interpreter ever
    // sees the paths, so no path can change what runs.
    platform::ChildProcess worker
        = platform::ChildProcess::Start(platform::ProgramFilePath(), {CopyWorkerSwitch, Source, Dest});
    CopyProcess copy;
    if (worker.Started()) {
        copy.m_impl = std::make_unique<CopyProcess::Impl>(CopyProcess::Impl{std::move(worker)});
    }
    return copy;
}

bool CopyFolderTree(const QString& Source, const QString& Dest)
{
    return StartCopyFolderTree(Source, Dest).Started();
}
