#include "platform/FirebirdRuntime.h"

#include <firebird/Interface.h>

#include <dlfcn.h>

namespace platform {

// The system's own installation provides the client and its engine. The client is loaded when
// the conversion first needs it, not with the program: a run without an old cache never loads it.
FirebirdClient LoadFirebirdClientLibrary()
{
    const std::string name = FirebirdClientLibraryName();
    // Global: the engine plugin that the client loads takes the client's own symbols.
    void* library = ::dlopen(name.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (library == nullptr) {
        const char* why = ::dlerror();
        return {nullptr,
                "The Firebird client library " + name + " cannot be loaded (" + std::string(why ? why : "not found")
                    + "); install the system's Firebird 3 client and embedded server."};
    }
    using MasterFunction = Firebird::IMaster* (*)();
    const auto master = reinterpret_cast<MasterFunction>(::dlsym(library, "fb_get_master_interface"));
    if (master == nullptr) {
        return {nullptr,
                "The Firebird client library " + name
                    + " is not one this program can use: it has no fb_get_master_interface."};
    }
    return {master(), {}};
}

std::string FirebirdClientLibraryName()
{
    return "libfbclient.so.2";
}

} // namespace platform
