#include "platform/FirebirdRuntime.h"

#include <firebird/Interface.h>

#include <atomic>

namespace platform {

namespace {
std::atomic<bool> Loaded{false};
}

QString FirebirdClientLibraryName()
{
    return QStringLiteral("libfbclient.so.2");
}

// The client is linked into the program; the system's own installation provides the engine.
const FirebirdClient& LoadFirebirdClient()
{
    static const FirebirdClient client{Firebird::fb_get_master_interface(), {}};
    Loaded.store(true);
    return client;
}

Firebird::IMaster* LoadedFirebirdMaster()
{
    return Loaded.load() ? LoadFirebirdClient().master : nullptr;
}

} // namespace platform
