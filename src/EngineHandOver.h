#pragma once

// What handing the old cache to the database engine came to, in the migration's words.

#include "platform/EngineFolder.h"

// True when the old cache at SourcePath was handed to the engine, false when there is none. Any
// other result raises the failure that the failure policy acts on (MigrationError), with a message
// a person can act on. A file put in the old cache's place loses its name first, never what it
// names, so that the next start copies the old cache again.
bool OldCacheHandedOver(const platform::EngineHandOver& HandOver, const platform::NativePath& SourcePath);
