#include "MigrationLogic.h"

#include "CheckFunc.h"
#include "platform/Environment.h"

#include <QFileInfo>

#include <array>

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
    CurrentVersionPath = GetCurrentVersionPath();
    if (const QString problem = platform::AppDataFolderProblem(); !problem.isEmpty()) {
        // Otherwise nothing would tell why nothing was migrated.
        WriteMigrationLog(u"No earlier version's settings can be found: "_s + problem);
    }
    // A current folder that is a link to the previous one (or the other way round) holds the
    // previous version's data already: migrating it onto itself would only delete its old cache.
    if (PreviousVersionFound) {
        const QString previous = QFileInfo(PreviousVersionPath).canonicalFilePath();
        if (!previous.isEmpty() && previous == QFileInfo(CurrentVersionPath).canonicalFilePath()) {
            PreviousVersionPath.clear();
            PreviousVersionFound = false;
            BookmarksSupported = false;
            result.clear();
        }
    }
    return result;
}
