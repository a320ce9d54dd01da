#include "platform/EngineFolderRules.h"

#include <QFileInfo>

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

QString EngineName(const QString& Path)
{
    const QString name = QFileInfo(Path).fileName();
    const bool plain
        = std::all_of(name.begin(), name.end(), [](QChar c) { return c.unicode() > 0x20 && c.unicode() < 0x7F; });
    return plain && !name.isEmpty() && name.size() <= 64 ? name : QStringLiteral("input");
}

void ClearLeftovers(const QString& Root)
{
    for (const QString& name : NamesIn(Root)) {
        if (!name.startsWith(QLatin1String(FolderPrefix))) {
            continue;
        }
        FoundFolder folder(Root, name);
        if (folder.PlainFolder() && folder.OwnedByUs() && !folder.HeldByLiveRun()) {
            folder.EmptyAndRemove();
        }
    }
}

} // namespace platform::enginefolder
