#pragma once

// Where the Firebird client library and its engine come from.

#include <string>

namespace Firebird {
class IMaster;
}

namespace platform {

// The file name of the Firebird client library, as a person looking for it would see it (UTF-8).
std::string FirebirdClientLibraryName();

// The Firebird client of this program, loaded at the first call (later calls give the same):
// its master interface, or null and a message naming what is missing and where it was looked for.
struct FirebirdClient
{
    Firebird::IMaster* master = nullptr;
    std::string problem; // UTF-8
};
const FirebirdClient& LoadFirebirdClient();

// The client, when an earlier LoadFirebirdClient() loaded it; else null. Loads nothing.
Firebird::IMaster* LoadedFirebirdMaster();

// Each system's own way of finding and loading the client, which LoadFirebirdClient calls once.
FirebirdClient LoadFirebirdClientLibrary();

} // namespace platform
