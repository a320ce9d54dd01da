// The body of the hidden copy worker, the small program VelqCopyWorker beside the main one.

#include "CheckFunc.h"

#include "platform/Processes.h"
#include "platform/TreeCopy.h"

#include <QDir>

#include <algorithm>
#include <optional>
#include <vector>

namespace {

using platform::NativePath;

// Names are handled as the operating system gives them: on Linux a name is bytes, and one that
// is not valid text must pass unchanged.
class TreeCopier
{
public:
    // Copies what Source holds into Dest, and says how it went.
    FolderCopyResult Copy(const QString& Source, const QString& Dest);

private:
    void CopyFolder(const NativePath& Source, const platform::FileIdentity& SourceIdentity, const NativePath& Dest);
    void CopyEntries(const NativePath& Source, const NativePath& Dest, const platform::FolderNames& Held);
    bool OnDescent(const platform::FileIdentity& Identity) const;

    // The folders now being read and written, from the top down. A folder reached again through
    // a link, or one that is being written, would make the copy grow for ever: it is left out.
    std::vector<platform::FileIdentity> m_descent;
    bool m_sourceUnreadable = false;
    bool m_destinationFailed = false;
};

FolderCopyResult TreeCopier::Copy(const QString& Source, const QString& Dest)
{
    // A source that is no folder (any more) has nothing to copy, and leaves Dest alone.
    const NativePath source = platform::ToNativePath(Source);
    const NativePath dest = platform::ToNativePath(Dest);
    if (platform::TargetKind(source) != platform::EntryKind::Folder) {
        return FolderCopyResult::Copied;
    }
    platform::FileIdentity sourceIdentity;
    if (!platform::IdentifyFile(source, sourceIdentity)) {
        return FolderCopyResult::SourceUnreadable;
    }
    if ((platform::TargetKind(dest) != platform::EntryKind::Folder && !QDir().mkpath(Dest))
        || !platform::MakeFolderLike(dest, source)) {
        return FolderCopyResult::DestinationFailed;
    }
    CopyFolder(source, sourceIdentity, dest);
    // A destination that failed asks for another try; a source that cannot be read does not.
    return m_destinationFailed ? FolderCopyResult::DestinationFailed
        : m_sourceUnreadable   ? FolderCopyResult::SourceUnreadable
                               : FolderCopyResult::Copied;
}

void TreeCopier::CopyFolder(const NativePath& Source, const platform::FileIdentity& SourceIdentity,
                            const NativePath& Dest)
{
    platform::FileIdentity dest;
    if (!platform::IdentifyFile(Dest, dest)) {
        m_destinationFailed = true;
        return;
    }
    // What a copy cut short left here goes before anything new is written; a file whose name the
    // folder did not hold then is copied without looking for it there first.
    const platform::FolderNames held = platform::RemoveCopyLeftovers(Dest);
    m_descent.push_back(SourceIdentity);
    m_descent.push_back(dest);
    CopyEntries(Source, Dest, held);
    m_descent.resize(m_descent.size() - 2);
}

bool TreeCopier::OnDescent(const platform::FileIdentity& Identity) const
{
    return std::find(m_descent.begin(), m_descent.end(), Identity) != m_descent.end();
}

void TreeCopier::CopyEntries(const NativePath& Source, const NativePath& Dest, const platform::FolderNames& Held)
{
    std::vector<platform::FolderEntry> entries;
    if (!platform::ListFolder(Source, entries)) {
        m_sourceUnreadable = true;
        return;
    }
    // Opened at the first file, and closed before the copy goes down into a folder: a deep tree
    // holds no more than these two open at a time.
    std::optional<platform::OpenFolder> sourceFolder;
    std::optional<platform::OpenFolder> destFolder;
    for (const platform::FolderEntry& entry : entries) {
        if (entry.HiddenOrSystem) {
            continue;
        }
        // As the folder tests see it: a link whose target cannot be opened is nothing.
        const platform::EntryKind kind = entry.Kind == platform::EntryKind::Link
            ? platform::TargetKind(platform::JoinNativePath(Source, entry.Name))
            : entry.Kind;

        if (kind == platform::EntryKind::File) {
            if (!sourceFolder) {
                sourceFolder.emplace(Source);
                destFolder.emplace(Dest);
            }
            if (!sourceFolder->Opened() || !destFolder->Opened()) {
                (sourceFolder->Opened() ? m_destinationFailed : m_sourceUnreadable) = true;
                continue;
            }
            switch (platform::CopyFileInto(*sourceFolder, *destFolder, entry.Name, Held.MayHold(entry.Name))) {
            case platform::CopyOutcome::SourceUnreadable:
                m_sourceUnreadable = true;
                break;
            case platform::CopyOutcome::DestinationFailed:
                m_destinationFailed = true;
                break;
            case platform::CopyOutcome::Copied:
            case platform::CopyOutcome::Kept:
                break;
            }
            continue;
        }
        if (kind != platform::EntryKind::Folder) {
            continue; // pipes, devices and links that lead nowhere hold nothing to copy
        }
        const NativePath from = platform::JoinNativePath(Source, entry.Name);
        const NativePath to = platform::JoinNativePath(Dest, entry.Name);
        platform::FileIdentity identity;
        if (!platform::IdentifyFile(from, identity)) {
            m_sourceUnreadable = true;
            continue;
        }
        if (OnDescent(identity)) {
            continue; // a link back up the tree, or into the copy: its content is being copied already
        }
        if (!platform::MakeFolderLike(to, from)) {
            m_destinationFailed = true;
            continue;
        }
        sourceFolder.reset();
        destFolder.reset();
        CopyFolder(from, identity, to);
    }
}

} // namespace

QByteArray CopyWorkerReport(std::size_t Index, FolderCopyResult Result)
{
    const char* word = Result == FolderCopyResult::Copied ? "copied"
        : Result == FolderCopyResult::SourceUnreadable    ? "source-unreadable"
                                                          : "destination-failed";
    return QByteArray::number(static_cast<qulonglong>(Index)) + ' ' + word + '\n';
}

std::optional<std::pair<std::size_t, FolderCopyResult>> ParseCopyWorkerReport(const QByteArray& Line)
{
    const qsizetype blank = Line.indexOf(' ');
    bool number = false;
    const qulonglong index = Line.left(blank).toULongLong(&number);
    if (blank < 0 || !number) {
        return std::nullopt;
    }
    const QByteArray word = Line.mid(blank + 1);
    if (word == "copied") {
        return std::pair{static_cast<std::size_t>(index), FolderCopyResult::Copied};
    }
    if (word == "source-unreadable") {
        return std::pair{static_cast<std::size_t>(index), FolderCopyResult::SourceUnreadable};
    }
    if (word == "destination-failed") {
        return std::pair{static_cast<std::size_t>(index), FolderCopyResult::DestinationFailed};
    }
    return std::nullopt;
}

int RunCopyWorker(const QStringList& Arguments)
{
    // The whole list is read before anything is copied: a list that is not pairs copies nothing.
    struct Pair
    {
        QString Source;
        QString Dest;
        bool Beside = false;
    };
    std::vector<Pair> pairs;
    bool beside = false;
    for (qsizetype i = 0; i < Arguments.size();) {
        if (Arguments[i] == CopyWorkerBesideMark) {
            if (beside) {
                return CopyWorkerBadArguments;
            }
            beside = true;
            ++i;
            continue;
        }
        if (i + 1 >= Arguments.size()) {
            return CopyWorkerBadArguments;
        }
        pairs.push_back({Arguments[i], Arguments[i + 1], beside});
        i += 2;
    }
    if (pairs.empty() || (beside && !pairs.back().Beside)) {
        return CopyWorkerBadArguments;
    }

    bool allCopied = true;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (pairs[i].Beside && (i == 0 || !pairs[i - 1].Beside)) {
            platform::GiveWayToOtherWork();
        }
        const FolderCopyResult result = TreeCopier().Copy(pairs[i].Source, pairs[i].Dest);
        allCopied = allCopied && result == FolderCopyResult::Copied;
        // A parent that no longer reads changes nothing: the copies go on.
        platform::WriteToParent(CopyWorkerReport(i, result));
    }
    return allCopied ? CopyWorkerCopiedAll : CopyWorkerSomeNotCopied;
}

std::optional<int> RunCopyWorkerIfRequested(const QStringList& ProgramArguments)
{
    if (ProgramArguments.isEmpty() || ProgramArguments.first() != CopyWorkerSwitch) {
        return std::nullopt;
    }
    return RunCopyWorker(ProgramArguments.mid(1));
}
