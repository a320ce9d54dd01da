#pragma once

// The database engine's private working folder. The engine opens files through the system's
// narrow calls and takes paths of limited length: a name that the ANSI code page cannot spell,
// or a long data folder, never reaches the file. So the engine is only handed paths inside a
// folder with a short path of plain ASCII characters that only this user can enter, made fresh
// under a random name when a conversion runs; it holds the engine's lock files and the old cache
// under a short name.

#include "platform/TreeCopy.h"

#include <string>

namespace platform {

// Clears the working folders that killed runs of this user left, and names this run's folder to
// the engine (FIREBIRD_LOCK) without making it. On Windows a lock folder that the environment
// names with a plain ASCII path is kept: engines that run at the same time in one session must
// share one. Call once at the start, before any other thread runs: it changes the environment,
// and a later change then only replaces the value in place.
void PrepareEngineFolder();

// Clears the working folders that ended runs of this user left, as PrepareEngineFolder does, and
// nothing else: for the program whose conversion worker has ended (on Windows a worker's private
// copy of the runtime stays mapped until it ends, so it cannot take its own folder away).
void ClearEngineLeftovers();

// What handing the old cache to the engine came to.
enum class EngineHandOverResult {
    HandedOver, // EnginePath names the cache inside the working folder
    Missing, // nothing at the name (a folder there counts as nothing)
    NotOwnFile, // a link, a file of another user, or anything but a regular file
    InUse, // another program holds the file and may write to it, or lets nobody read it
    NoPrivateFolder, // no working folder could be made
    Failed, // the file could not be read or put into the working folder
};

// What stands at the name instead of a regular file of this user's own, for NotOwnFile.
enum class EngineForeignFile {
    Link,
    NotRegularFile,
    OtherUsersFile,
};

// What the hand-over came to, in the system's terms; the caller says what it means.
struct EngineHandOver
{
    EngineHandOverResult Result = EngineHandOverResult::Failed;
    NativePath EnginePath;
    // The system's words for what failed (UTF-8): why no folder could be made (NoPrivateFolder),
    // the error (InUse, Failed). Empty otherwise.
    std::string Reason;
    EngineForeignFile Foreign = EngineForeignFile::NotRegularFile; // for NotOwnFile
    NativePath WorkingFolder; // for Failed, when the file could not be put into the working folder
};

// Opens the file at Path without following a link and hands it to the engine: a hard link in the
// working folder (made now, when missing), or a copy where no link can be made or the file has
// other names, so that the engine never writes through to another name. The file must be a
// regular file of this user's own.
EngineHandOver HandFileToEngine(const NativePath& Path);

// Whether Path, or the names that a database library makes beside it, is longer than the
// database libraries open (SQLite's 512 bytes on POSIX, MAX_PATH characters on Windows).
bool TooLongForDatabaseFiles(const NativePath& Path);

// Removes the engine's name of a handed-over file once the engine has let go of it.
void WithdrawFileFromEngine(const NativePath& EnginePath);

// Removes the working folder and everything in it, never following a link. Call once the engine
// has shut down and released its lock files.
void RemoveEngineFolder();

} // namespace platform
