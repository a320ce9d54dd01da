#include "EngineHandOver.h"

#include "FailureClasses.h"
#include "MigrationError.h"

#include <QDir>
#include <QFile>

using namespace Qt::StringLiterals;

namespace {

QString ForeignFileText(platform::EngineForeignFile Foreign)
{
    switch (Foreign) {
    case platform::EngineForeignFile::Link:
        return u"a symbolic link"_s;
    case platform::EngineForeignFile::OtherUsersFile:
        return u"a file of another user"_s;
    case platform::EngineForeignFile::NotRegularFile:
        break;
    }
    return u"something other than a regular file"_s;
}

} // namespace

bool OldCacheHandedOver(const platform::EngineHandOver& HandOver, const QString& SourcePath)
{
    using Result = platform::EngineHandOverResult;
    const QString shown = QDir::toNativeSeparators(SourcePath);
    // What failed and why, the same on every start whatever the working folder is named.
    const StepResult result = ClassOfHandOver(HandOver.Result);
    switch (HandOver.Result) {
    case Result::HandedOver:
        return true;
    case Result::Missing:
        return false;
    case Result::NotOwnFile:
        // Something put in the old cache's place, not a damaged cache.
        QFile::remove(SourcePath);
        throw MigrationError(
            u"%1 stands there, not the old cache; its name was removed, and the next start copies the old cache again"_s
                .arg(ForeignFileText(HandOver.Foreign)),
            result, u"hand-over not-own-file"_s);
    case Result::InUse:
        throw MigrationError(u"The old cache %1 could not be read this time: another program has it open (%2)"_s.arg(
                                 shown, HandOver.Reason),
                             result, u"hand-over in-use"_s);
    case Result::NoPrivateFolder:
        throw MigrationError(
            u"no private working folder for the database engine can be made (%1)"_s.arg(HandOver.Reason), result,
            u"hand-over no-folder"_s);
    case Result::Failed:
        break;
    }
    if (!HandOver.WorkingFolder.isEmpty()) {
        throw MigrationError(
            u"The old cache %1 cannot be copied into the database engine's working folder %2: %3"_s.arg(
                shown, QDir::toNativeSeparators(HandOver.WorkingFolder), HandOver.Reason),
            result, u"hand-over copy"_s);
    }
    throw MigrationError(u"The old cache %1 could not be read this time: %2"_s.arg(shown, HandOver.Reason), result,
                         u"hand-over failed"_s);
}
