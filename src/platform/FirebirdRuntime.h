#pragma once

// Where the Firebird client library comes from.

#include <QString>

namespace platform {

// The file name of the Firebird client library, as a person looking for it would see it.
QString FirebirdClientLibraryName();

} // namespace platform
