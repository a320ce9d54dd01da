#pragma once

// The tables that turn what an outside party reports (the database engine's status codes, SQLite's
// result codes, a copy's result, the engine's hand-over, an exception of any type) into what a
// migration step came to. Every such decision is made here and nowhere else.

#include "CopyWorker.h"
#include "MigrationError.h"
#include "platform/EngineFolder.h"

#include "platform/TreeCopy.h"

#include <cstdint>
#include <exception>
#include <string>

// SQLite's primary result code Code of a failed call. Preparing: the call prepared a statement,
// where a plain error means that the file lacks a table or column.
StepResult ClassOfSqliteCode(int Code, bool Preparing);

// The database engine's status vector: what it says of the attempt. Runtime is set when the
// engine's own runtime (a plugin, a character set, ICU) is missing or broken, not the file.
struct EngineFailureClass
{
    StepResult Result = StepResult::Incomplete;
    long Code = 0; // the first engine code of the vector, which names the failure across starts
    bool Runtime = false;
};
// DatabaseFileName: the name under which the engine opened the old cache, for I/O errors, which
// count as the file's own only when reading that very file failed.
EngineFailureClass ClassOfEngineStatus(const std::intptr_t* Vector, const platform::NativePath& DatabaseFileName);

// What became of a folder's copy.
StepResult ClassOfCopy(FolderCopyResult Result);

// What handing the old cache to the engine came to, when it was not handed over.
StepResult ClassOfHandOver(platform::EngineHandOverResult Result);

// Any exception that left a step, as the failure it is: a MigrationError as it stands, running
// out of memory and anything else unforeseen as an incomplete step (the next start may well have
// the memory), with Step naming where it happened.
MigrationError AsMigrationError(const std::exception_ptr& Error, const std::string& Step);
