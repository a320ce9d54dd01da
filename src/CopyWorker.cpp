// The body of the hidden copy worker: this program started again with CopyWorkerSwitch.

#include "CheckFunc.h"

#include "platform/TreeCopy.h"

#include <QDir>

#include <algorithm>
#include <vector>

namespace {

using platform::NativePath;

// Names are handled as the operating system gives them: on Linux a name is bytes, and one that
// is not valid text must pass unchanged.
class TreeCopier
{
public:
    // Copies what Source holds into Dest; false when anything could not be copied.
    bool Copy(const QString& Source, const QString& Dest);

private:
    void CopyFolder(const NativePath& Source, const platform::FileIdentity& SourceIdentity, const NativePath& Dest);
    void CopyEntries(const NativePath& Source, const NativePath& Dest);
    bool OnDescent(const platform::FileIdentity& Identity) const;

    // The folders now being read and written, from the top down. A folder reached again through
    // a link, or one that is being written, would make the copy grow for ever: it is left out.
    std::vector<platform::FileIdentity> m_descent;
    bool m_allCopied = true;
};

bool TreeCopier::Copy(const QString& Source, const QString& Dest)
{
    // A missing source leaves Dest alone: there is nothing to copy into it.
    const NativePath source = platform::ToNativePath(Source);
    const NativePath dest = platform::ToNativePath(Dest);
    platform::FileIdentity sourceIdentity;
    if (platform::TargetKind(source) != platform::EntryKind::Folder
        || !platform::IdentifyFile(source, sourceIdentity)) {
        return false;
    }
    if (platform::TargetKind(dest) != platform::EntryKind::Folder && !QDir().mkpath(Dest)) {
        return false;
    }
    if (!platform::MakeFolderLike(dest, source)) {
        return false;
    }
    CopyFolder(source, sourceIdentity, dest);
    return m_allCopied;
}

void TreeCopier::CopyFolder(const NativePath& Source, const platform::FileIdentity& SourceIdentity,
                            const NativePath& Dest)
{
    platform::FileIdentity dest;
    if (!platform::IdentifyFile(Dest, dest)) {
        m_allCopied = false;
        return;
    }
    // What a copy cut short left here goes before anything new is written.
    platform::RemoveCopyLeftovers(Dest);
    m_descent.push_back(SourceIdentity);
    m_descent.push_back(dest);
    CopyEntries(Source, Dest);
    m_descent.resize(m_descent.size() - 2);
}

bool TreeCopier::OnDescent(const platform::FileIdentity& Identity) const
{
    return std::find(m_descent.begin(), m_descent.end(), Identity) != m_descent.end();
}

void TreeCopier::CopyEntries(const NativePath& Source, const NativePath& Dest)
{
    std::vector<platform::FolderEntry> entries;
    if (!platform::ListFolder(Source, entries)) {
        m_allCopied = false;
        return;
    }
    for (const platform::FolderEntry& entry : entries) {
        if (entry.HiddenOrSystem) {
            continue;
        }
        const NativePath from = platform::JoinNativePath(Source, entry.Name);
        const NativePath to = platform::JoinNativePath(Dest, entry.Name);

        // As the folder tests see it: a link whose target cannot be opened is nothing.
        const platform::EntryKind kind
            = entry.Kind == platform::EntryKind::Link ? platform::TargetKind(from) : entry.Kind;

        if (kind == platform::EntryKind::File) {
            if (platform::CopyFileInto(from, to) == platform::CopyOutcome::Failed) {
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
        if (!platform::MakeFolderLike(to, from)) {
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
        return CopyWorkerBadArguments;
    }
    return TreeCopier().Copy(Arguments[0], Arguments[1]) ? CopyWorkerCopiedAll : CopyWorkerSomeNotCopied;
}

std::optional<int> RunCopyWorkerIfRequested(const QStringList& ProgramArguments)
{
    if (ProgramArguments.isEmpty() || ProgramArguments.first() != CopyWorkerSwitch) {
        return std::nullopt;
    }
    return RunCopyWorker(ProgramArguments.mid(1));
}
