#pragma once

// The database engine's failures as the errors that the migration acts on, in words that name
// the old cache as the person knows it.

#include "MigrationError.h"
#include "platform/TreeCopy.h"

#include <string>

namespace Firebird {
class IStatus;
}

// Raises the engine's failure Status, classed by FailureClasses. The engine names the old cache
// by the path it was handed, EnginePath; a person knows it as ShownPath (PathText).
[[noreturn]] void ThrowEngineFailure(const std::string& ShownPath, const platform::NativePath& EnginePath,
                                     Firebird::IStatus* Status);

// What keeps the old cache ShownPath from being read that the engine did not say itself (a field
// of a type that cannot be read, a column missing): the cache's own, on every try.
MigrationError OldCacheError(const std::string& ShownPath, const std::string& Cause, const std::string& Code);
