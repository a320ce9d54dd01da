#include "platform/FirebirdRuntime.h"

namespace platform {

// The program links a loader in its place, which looks for the library beside the program and
// in the system folder only when the cache conversion first needs it.
QString FirebirdClientLibraryName()
{
    return QStringLiteral("fbclient.dll");
}

} // namespace platform
