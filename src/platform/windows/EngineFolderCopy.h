#pragma once

// What the Firebird runtime needs of the engine's working folder on Windows (EngineFolder.cpp).

#include "platform/TreeCopy.h"

#include <string>

namespace platform {

// Puts a private copy of the folder tree From into the database engine's working folder (made
// now, when missing) under Name, for files of the engine's own whose path it cannot open: hard
// links where the volume allows, else copies. Returns the copy's path, or "" and Reason (UTF-8).
NativePath CopyIntoEngineFolder(const NativePath& From, const NativePath& Name, std::string& Reason);

} // namespace platform
