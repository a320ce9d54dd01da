#include "MigrationLogic.h"

#include "CheckFunc.h"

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
    return result;
}
