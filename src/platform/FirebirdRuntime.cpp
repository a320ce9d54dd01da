/*
 * Loads the Firebird client once; the flag, set only after loading, lets LoadedFirebirdMaster
 * answer without starting a load.
 */
#include "platform/FirebirdRuntime.h"

#include <atomic>

namespace platform {

namespace {
std::atomic<bool> Loaded{false};
}

const FirebirdClient& LoadFirebirdClient()
{
    static const FirebirdClient client = LoadFirebirdClientLibrary();
    Loaded.store(true);
    return client;
}

Firebird::IMaster* LoadedFirebirdMaster()
{
    return Loaded.load() ? LoadFirebirdClient().master : nullptr;
}

} // namespace platform
