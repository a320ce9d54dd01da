/*
 * Decides whether a file may go to the engine, by link or copy and under what name, and sweeps up
 * abandoned working folders. The hand-over rules work only on the values passed in; the sweep
 * alone deletes, through FoundFolder. RefusedHandOver has to be asked separately, as
 * LinkedRatherThanCopied looks at nothing but the name count.
 */
#include "platform/EngineFolderRules.h"
#include "platform/NativeText.h"

#include <algorithm>

namespace platform::enginefolder {

std::optional<EngineHandOver> RefusedHandOver(const FileFacts& Facts)
{
    const auto notOwn = [](EngineForeignFile Foreign) {
        return EngineHandOver{EngineHandOverResult::NotOwnFile, {}, {}, Foreign, {}};
    };
    // A link first: what it leads to is not looked at.
    if (Facts.Link) {
        return notOwn(EngineForeignFile::Link);
    }
    // Tested before Regular: a folder is not a regular file either and would otherwise come back
    // as NotOwnFile.
    if (Facts.Folder) {
        return EngineHandOver{EngineHandOverResult::Missing, {}, {}, {}, {}};
    }
    if (!Facts.Regular) {
        return notOwn(EngineForeignFile::NotRegularFile);
    }
    if (!Facts.OwnedByUs) {
        return notOwn(EngineForeignFile::OtherUsersFile);
    }
    return std::nullopt;
}

bool LinkedRatherThanCopied(const FileFacts& Facts)
{
    return Facts.Names == 1;
}

NativePath EngineName(const NativePath& Path)
{
    const NativePath name = FileNameOf(Path);
    // Space and DEL fail too: "old cache.db" becomes "input", "cache.db" stays.
    const bool plain = std::all_of(name.begin(), name.end(), [](auto c) { return c > 0x20 && c < 0x7F; });
    return plain && !name.empty() && name.size() <= 64 ? name : NativePath(VELQ_NATIVE("input"));
}

void ClearLeftovers(const NativePath& Root)
{
    const NativePath prefix = NativeFromText(FolderPrefix);
    for (const NativePath& name : NamesIn(Root)) {
        if (name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        FoundFolder folder(Root, name);
        // The prefix only picks candidates; ownership and the live check keep other users' and
        // running engines' folders from being emptied.
        if (folder.PlainFolder() && folder.OwnedByUs() && !folder.HeldByLiveRun()) {
            folder.EmptyAndRemove();
        }
    }
}

} // namespace platform::enginefolder
