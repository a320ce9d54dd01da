// The body of the hidden copy worker, the small program VelqCopyWorker beside the main one.

#include "CopyWorker.h"

#include "platform/HelperProcess.h"
#include "platform/WriteSignals.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

using platform::NativePath;

// Names are handled as the operating system gives them: on Linux a name is bytes, and one that
// is not valid text must pass unchanged.
class TreeCopier
{
public:
    // Copies what Source holds into Dest, and says how it went.
    FolderCopyResult Copy(const NativePath& Source, const NativePath& Dest);

private:
    void CopyFolder(const NativePath& Source, const platform::FileIdentity& SourceIdentity, const NativePath& Dest);
    void CopyEntries(const NativePath& Source, const NativePath& Dest, const platform::FolderNames& Held);
    bool OnDescent(const platform::FileIdentity& Identity) const;

    // The folders now being read and written, from the top down. A folder reached again through
    // a link, or one that is being written, would make the copy grow for ever: it is left out.
    std::vector<platform::FileIdentity> m_descent;
    bool m_sourceUnreadable = false;
    bool m_sourceInUse = false;
    bool m_destinationFailed = false;
};

FolderCopyResult TreeCopier::Copy(const NativePath& Source, const NativePath& Dest)
{
    // A source that is no folder (any more) has nothing to copy, and leaves Dest alone.
    if (platform::TargetKind(Source) != platform::EntryKind::Folder) {
        return FolderCopyResult::Copied;
    }
    platform::FileIdentity sourceIdentity;
    if (!platform::IdentifyFile(Source, sourceIdentity)) {
        return FolderCopyResult::SourceUnreadable;
    }
    if ((platform::TargetKind(Dest) != platform::EntryKind::Folder && !platform::MakeFolders(Dest))
        || !platform::MakeFolderLike(Dest, Source)) {
        return FolderCopyResult::DestinationFailed;
    }
    CopyFolder(Source, sourceIdentity, Dest);
    // A destination that failed, or a source that another program holds, asks for another try; a
    // source that cannot be read does not.
    return m_destinationFailed ? FolderCopyResult::DestinationFailed
        : m_sourceInUse        ? FolderCopyResult::SourceInUse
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
            case platform::CopyOutcome::SourceInUse:
                m_sourceInUse = true;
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

// Whether Argument is the ASCII text Text, whatever the width of the system's characters.
bool Is(const NativePath& Argument, std::string_view Text)
{
    return std::equal(Argument.begin(), Argument.end(), Text.begin(), Text.end(),
                      [](auto a, char t) { return a == static_cast<unsigned char>(t); });
}

// The words of the report, in the order of Results.
constexpr std::string_view ReportWords[] = {"copied", "source-unreadable", "source-in-use", "destination-failed"};
constexpr FolderCopyResult Results[] = {FolderCopyResult::Copied, FolderCopyResult::SourceUnreadable,
                                        FolderCopyResult::SourceInUse, FolderCopyResult::DestinationFailed};

} // namespace

std::string CopyWorkerReport(std::size_t Index, FolderCopyResult Result)
{
    // A folder cut short is never reported: the worker ended before it could say so.
    const auto* found = std::find(std::begin(Results), std::end(Results), Result);
    const std::string_view word
        = found != std::end(Results) ? ReportWords[found - std::begin(Results)] : ReportWords[std::size(Results) - 1];
    return std::to_string(Index) + ' ' + std::string(word) + '\n';
}

std::optional<std::pair<std::size_t, FolderCopyResult>> ParseCopyWorkerReport(std::string_view Line)
{
    const std::size_t blank = Line.find(' ');
    std::size_t index = 0;
    if (blank == std::string_view::npos || blank == 0) {
        return std::nullopt;
    }
    const auto [end, error] = std::from_chars(Line.data(), Line.data() + blank, index);
    if (error != std::errc() || end != Line.data() + blank) {
        return std::nullopt;
    }
    const std::string_view word = Line.substr(blank + 1);
    for (std::size_t i = 0; i < std::size(ReportWords); ++i) {
        if (word == ReportWords[i]) {
            return std::pair{index, Results[i]};
        }
    }
    return std::nullopt;
}

int RunCopyWorker(const std::vector<NativePath>& Arguments)
{
    // The whole list is read before anything is copied: a list that is not pairs copies nothing.
    struct Pair
    {
        NativePath Source;
        NativePath Dest;
        bool Beside = false;
    };
    std::vector<Pair> pairs;
    bool beside = false;
    for (std::size_t i = 0; i < Arguments.size();) {
        if (Is(Arguments[i], CopyWorkerBesideMarkText)) {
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
        pairs.push_back({platform::LongPathForm(Arguments[i]), platform::LongPathForm(Arguments[i + 1]), beside});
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

std::optional<int> RunCopyWorkerIfRequested(const std::vector<NativePath>& ProgramArguments)
{
    if (ProgramArguments.empty() || !Is(ProgramArguments.front(), CopyWorkerSwitchText)) {
        return std::nullopt;
    }
    // A full disk or a file-size limit fails the one file, a parent gone fails the report: neither
    // ends the worker.
    platform::IgnoreWriteSignals();
    return RunCopyWorker(std::vector<NativePath>(ProgramArguments.begin() + 1, ProgramArguments.end()));
}
