#include "MigrationLogic.h"

#include "CheckFunc.h"
#include "platform/Accounts.h"
#include "platform/Environment.h"
#include "platform/Files.h"
#include "platform/TreeCopy.h"

#include <QDir>
#include <QFileInfo>

#include <array>
#include <optional>
#include <vector>

using namespace Qt::StringLiterals;

QString PreviousVersionPath;
QString CurrentVersionPath;
bool PreviousVersionFound = false;
bool BookmarksSupported = false;

namespace {

// Newest first; the current version's own tag is not among them.
const std::array<QString, 14> CandidateTags = {
    u"652"_s, u"651"_s, u"650"_s, u"641"_s, u"640"_s, u"630"_s, u"622"_s,
    u"621"_s, u"620"_s, u"610"_s, u"600"_s, u"592"_s, u"591"_s, u"590"_s,
};

// Versions after 5.9.2 keep bookmarks.
const QString LastTagWithoutBookmarks = u"592"_s;

// The folder items, under the same names in every version's folder.
const std::array<QString, 3> FolderItems = {u"TocCache"_s, u"applist"_s, u"bookmarks"_s};

std::optional<platform::FileIdentity> IdentityOf(const QString& Path)
{
    platform::FileIdentity identity;
    if (!platform::IdentifyFile(platform::ToNativePath(Path), identity)) {
        return std::nullopt;
    }
    return identity;
}

// Which of Folders the folder at Path is, or lies inside, compared by what the system identifies
// folders by, so that a link or a bind mount of either side is seen through; -1 for none. A Path
// that does not exist yet is taken where it would be made: in the nearest folder above it.
qsizetype FolderHolding(const QString& Path, const QStringList& Folders)
{
    std::vector<std::optional<platform::FileIdentity>> identities;
    for (const QString& folder : Folders) {
        identities.push_back(IdentityOf(folder));
    }
    QString at = QDir::cleanPath(QDir::fromNativeSeparators(Path));
    while (!at.isEmpty() && !QFileInfo::exists(at)) {
        const QString parent = QFileInfo(at).path();
        at = parent == at ? QString() : parent;
    }
    // Links are resolved first: the folders above a link's target are the ones it lies inside.
    for (at = QFileInfo(at).canonicalFilePath(); !at.isEmpty();) {
        if (const std::optional<platform::FileIdentity> identity = IdentityOf(at)) {
            for (std::size_t i = 0; i < identities.size(); ++i) {
                if (identities[i] == identity) {
                    return static_cast<qsizetype>(i);
                }
            }
        }
        const QString parent = QFileInfo(at).path();
        at = parent == at ? QString() : parent;
    }
    return -1;
}

// When this run is elevated and a folder that it would write in belongs to another account: which
// folder and whose. That account may have planted a link there that leads anywhere, and what an
// elevated run made through it would be the run's, with contents the account chose.
QString FolderOfAnotherAccount(const QString& CurrentFolder)
{
    const QString makerFolder = GetAppDataPath() + MakerFolderName;
    for (const QString& folder : {GetAppDataPath(), makerFolder, CurrentFolder}) {
        if (const QString owner = platform::OtherAccountOwning(folder); !owner.isEmpty()) {
            return u"%1 belongs to %2"_s.arg(QDir::toNativeSeparators(folder), owner);
        }
    }
    return {};
}

} // namespace

QString LocateVersionFolders()
{
    QString result;
    PreviousVersionFound = false;
    for (const QString& tag : CandidateTags) {
        const QString candidate = GetAppDataPath() + MakerFolderName + PathDelim + GetProductKey() + tag + PathDelim;
        if (!DirectoryExists(candidate)) {
            continue;
        }
        // Ordinal comparison of the texts, as the tags have always been compared.
        BookmarksSupported = QString::compare(tag, LastTagWithoutBookmarks, Qt::CaseSensitive) > 0;
        PreviousVersionPath = candidate;
        PreviousVersionFound = true;
        result = tag;
        break;
    }
    const QString currentFolder
        = GetAppDataPath() + MakerFolderName + PathDelim + GetProductKey() + GetVersionTag() + PathDelim;
    const auto migrateNothing = [&result] {
        PreviousVersionPath.clear();
        PreviousVersionFound = false;
        BookmarksSupported = false;
        result.clear();
    };
    // Another account's folders are left as they are: not even the current version's folder is
    // made there. The log says so when there was something to migrate.
    if (const QString foreign = FolderOfAnotherAccount(currentFolder); !foreign.isEmpty()) {
        if (PreviousVersionFound && !FileExists(currentFolder + u"config.xml"_s)) {
            WriteMigrationLog(u"Nothing was migrated: the program runs with elevated rights and %1; start it as that "
                              "account, without elevation"_s.arg(foreign));
        }
        CurrentVersionPath = currentFolder;
        migrateNothing();
        return result;
    }
    CurrentVersionPath = GetCurrentVersionPath();
    if (const QString problem = platform::AppDataFolderProblem(); !problem.isEmpty()) {
        // Otherwise nothing would tell why nothing was migrated.
        WriteMigrationLog(u"No earlier version's settings can be found: "_s + problem);
    }
    // A current folder that is the previous one, or lies inside it (through a link or a bind
    // mount), holds the previous version's data already: migrating it onto itself would only
    // change that version's files and delete its old cache.
    if (PreviousVersionFound && FolderHolding(CurrentVersionPath, {PreviousVersionPath}) >= 0) {
        migrateNothing();
    }
    return result;
}

bool ItemLeadsIntoPreviousVersion(const QString& Item)
{
    if (!PreviousVersionFound) {
        return false;
    }
    QStringList folders{PreviousVersionPath};
    for (const QString& item : FolderItems) {
        folders << PreviousVersionPath + item;
    }
    const qsizetype held = FolderHolding(CurrentVersionPath + Item, folders);
    if (held < 0) {
        return false;
    }
    WriteMigrationLog(u"%1 was not migrated: %2 leads into the previous version's folder %3, whose files stay as "
                      "they are"_s.arg(Item, QDir::toNativeSeparators(CurrentVersionPath + Item),
                                       QDir::toNativeSeparators(folders[held])));
    return true;
}
