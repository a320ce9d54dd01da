#include "CheckFunc.h"

// The worker and its launch arrive with the folder copy; until then nothing is started.

struct CopyProcess::Impl
{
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
    return false;
}

CopyProcess StartCopyFolderTree(const QString&, const QString&)
{
    return {};
}

bool CopyFolderTree(const QString& Source, const QString& Dest)
{
    return StartCopyFolderTree(Source, Dest).Started();
}

int RunCopyWorker(const QStringList&)
{
    return 1;
}
