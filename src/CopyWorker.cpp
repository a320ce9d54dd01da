// The body of the hidden copy worker: this program started again with CopyWorkerSwitch.

#include "CheckFunc.h"

#include "platform/Platform.h"

#include <QDir>

#include <algorithm>
#include <vector>

namespace {

class TreeCopier
{
public:
    // Copies what Source holds into Dest; false when anything could not be copied.
    bool Copy(const QString& Source, const QString& Dest);

private:
    void CopyFolder(const QString& Source, const platform::FileIdentity& SourceIdentity, const QString& Dest);
    void CopyEntries(const QString& Source, const QString& Dest);
    bool OnDescent(const platform::FileIdentity& Identity) const;

    // The folders now being read and written, from the top down. A folder reached again through
    // a link, or one that is being written, would make the copy grow for ever: it is left out.
    std::vector<platform::FileIdentity> m_descent;
    bool m_allCopied = true;
};

bool MakeFolder(const QString& Path)
{
    return QDir().mkdir(Path) || platform::IsExistingFolder(Path);
}

bool TreeCopier::Copy(const QString& Source, const QString& Dest)
{
    // A missing source leaves Dest alone: there is nothing to copy into it.
    platform::FileIdentity source;
    if (!platform::IsExistingFolder(Source) || !platform::IdentifyFile(Source, source)) {
        return false;
    }
    if (!platform::IsExistingFolder(Dest) && !QDir().mkpath(Dest)) {
        return false;
    }
    CopyFolder(Source, source, Dest);
    return m_allCopied;
}

void TreeCopier::CopyFolder(const QString& Source, const platform::FileIdentity& SourceIdentity, const QString& Dest)
{
    platform::FileIdentity dest;
    if (!platform::IdentifyFile(Dest, dest)) {
        m_allCopied = false;
        return;
    }
    m_descent.push_back(SourceIdentity);
    m_descent.push_back(dest);
    CopyEntries(Source, Dest);
    m_descent.resize(m_descent.size() - 2);
}

bool TreeCopier::OnDescent(const platform::FileIdentity& Identity) const
{
    return std::find(m_descent.begin(), m_descent.end(), Identity) != m_descent.end();
}

void TreeCopier::CopyEntries(const QString& Source, const QString& Dest)
{
    std::vector<platform::FolderEntry> entries;
    if (!platform::ListFolder(Source, entries)) {
        m_allCopied = false;
        return;
    }
    const QString sourcePrefix = IncludeTrailingPathDelimiter(Source);
    const QString destPrefix = IncludeTrailingPathDelimiter(Dest);
    for (const platform::FolderEntry& entry : entries) {
        if (entry.HiddenOrSystem) {
            continue;
        }
        const QString from = sourcePrefix + entry.Name;
        const QString to = destPrefix + entry.Name;

        platform::EntryKind kind = entry.Kind;
        if (kind == platform::EntryKind::Link) {
            // As the folder tests see it: a link whose target cannot be opened is nothing.
            if (DirectoryExists(from)) {
                kind = platform::EntryKind::Folder;
            } else if (FileExists(from)) {
                kind = platform::EntryKind::File;
            }
        }

        if (kind == platform::EntryKind::File) {
            if (platform::CopyNewFile(from, to) == platform::CopyOutcome::Failed) {
                m_allCopied = false;
            }
            continue;
        }
        if (kind != platform::EntryKind::Folder) {
            continue; // pipes, devices and links that lead nowhere hold nothing to copy
        }
        platform::FileIdentity identity;
        if (!platform::IdentifyFile(from, identity)) {
            m_allCopied = false;
            continue;
        }
        if (OnDescent(identity)) {
            continue; // a link back up the tree, or into the copy: its content is being copied already
        }
        if (!MakeFolder(to)) {
            m_allCopied = false;
            continue;
        }
        CopyFolder(from, identity, to);
    }
}

} // namespace

int RunCopyWorker(const QStringList& Arguments)
{
    if (Arguments.size() != 2) {
        return 2;
    }
    return TreeCopier().Copy(Arguments[0], Arguments[1]) ? 0 : 1;
}

std::optional<int> RunCopyWorkerIfRequested(const QStringList& ProgramArguments)
{
    if (ProgramArguments.isEmpty() || ProgramArguments.first() != CopyWorkerSwitch) {
        return std::nullopt;
    }
    return RunCopyWorker(ProgramArguments.mid(1));
}
