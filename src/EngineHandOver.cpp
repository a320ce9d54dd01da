/*
 * Turns the outcome of the hand-over into control flow for the migration: a return value when the
 * old cache was handed over or is absent, an exception for the rest. ClassOfHandOver supplies the
 * class that each exception carries, while the switch picks the wording and a fixed cause text.
 * Only the branch for a foreign file touches the disk, and it does so before it throws.
 */
#include "EngineHandOver.h"

#include "FailureClasses.h"
#include "MigrationError.h"

#include "platform/NativeFiles.h"
#include "platform/NativeText.h"

namespace {

std::string ForeignFileText(platform::EngineForeignFile Foreign)
{
    // There is no default label, so a compiler that warns of unhandled enumerators points here
    // when one is added.
    switch (Foreign) {
    case platform::EngineForeignFile::Link:
        return "a symbolic link";
    case platform::EngineForeignFile::OtherUsersFile:
        return "a file of another user";
    case platform::EngineForeignFile::NotRegularFile:
        break;
    }
    return "something other than a regular file";
}

} // namespace

bool OldCacheHandedOver(const platform::EngineHandOver& HandOver, const platform::NativePath& SourcePath)
{
    using Result = platform::EngineHandOverResult;
    // The path is turned into text once, for messages only; the removal below uses the native
    // path.
    const std::string shown = platform::PathText(SourcePath);
    // What failed and why, the same on every start whatever the working folder is named.
    const StepResult result = ClassOfHandOver(HandOver.Result);
    switch (HandOver.Result) {
    case Result::HandedOver:
        return true;
    case Result::Missing:
        return false;
    case Result::NotOwnFile:
        // Something put in the old cache's place, not a damaged cache.
        platform::RemoveNativeFile(SourcePath);
        throw MigrationError(ForeignFileText(HandOver.Foreign)
                                 + " stands there, not the old cache; its name was removed, and the next start copies "
                                   "the old cache again",
                             result, "hand-over not-own-file");
    case Result::InUse:
        throw MigrationError("The old cache " + shown + " could not be read this time: another program has it open ("
                                 + HandOver.Reason + ")",
                             result, "hand-over in-use");
    case Result::NoPrivateFolder:
        throw MigrationError("no private working folder for the database engine can be made (" + HandOver.Reason + ")",
                             result, "hand-over no-folder");
    case Result::Failed:
        break;
    }
    // A working folder in the result means the copy into it failed, so the message names both
    // places; with an empty one only the source can be named.
    if (!HandOver.WorkingFolder.empty()) {
        throw MigrationError("The old cache " + shown + " cannot be copied into the database engine's working folder "
                                 + platform::PathText(HandOver.WorkingFolder) + ": " + HandOver.Reason,
                             result, "hand-over copy");
    }
    throw MigrationError("The old cache " + shown + " could not be read this time: " + HandOver.Reason, result,
                         "hand-over failed");
}
