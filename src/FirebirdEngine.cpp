/*
 * Starts and stops the database engine around one scope object, with a process-wide flag linking
 * the two ends. FirebirdMaster sets the flag once the client is loaded, and the destructor shuts
 * the engine down only if it finds it set.
 */
#include "FirebirdEngine.h"

#include "MigrationError.h"
#include "platform/EngineFolder.h"
#include "platform/FirebirdRuntime.h"

#include <firebird/Interface.h>

#include <atomic>

using namespace Firebird;

namespace {

std::atomic<bool> EngineUsed{false};

} // namespace

FirebirdEngine::FirebirdEngine()
{
    platform::PrepareEngineFolder();
}

FirebirdEngine::~FirebirdEngine()
{
    // Once the engine has let go of its lock files, and also when it never started.
    struct RemoveFolder
    {
        // Declared first, so it is destroyed last: the folder goes after the shutdown below and on
        // both early returns too.
        ~RemoveFolder() { platform::RemoveEngineFolder(); }
    } const removeFolder;
    if (!EngineUsed.exchange(false)) {
        return;
    }
    IMaster* master = platform::LoadedFirebirdMaster();
    if (master == nullptr) {
        return;
    }
    IProvider* dispatcher = master->getDispatcher();
    CheckStatusWrapper status(master->getStatus());
    dispatcher->shutdown(&status, 0, fb_shutrsn_app_stopped);
    status.dispose();
    dispatcher->release();
}

IMaster* FirebirdMaster()
{
    const platform::FirebirdClient& client = platform::LoadFirebirdClient();
    if (client.master == nullptr) {
        throw MigrationError(client.problem, StepResult::Incomplete, "engine client");
    }
    EngineUsed.store(true);
    return client.master;
}
