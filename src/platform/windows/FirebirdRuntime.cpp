#include "platform/FirebirdRuntime.h"

#include "platform/HelperProcess.h"
#include "platform/NativeText.h"
#include "windows/EngineFolderCopy.h"
#include "windows/SystemCalls.h"

#include <firebird/Interface.h>

#include <algorithm>
#include <string>
#include <vector>

namespace platform {

namespace {

// The runtime's folder beside the program, in the system's spelling, without a separator at
// the end.
std::wstring RuntimeFolder()
{
    std::wstring program = ProgramFile();
    std::replace(program.begin(), program.end(), L'/', L'\\');
    const std::size_t slash = program.rfind(L'\\');
    return (slash == std::wstring::npos ? std::wstring() : program.substr(0, slash + 1)) + L"firebird";
}

// Room in MAX_PATH for the longest name the engine opens inside its root (plugins\engine12.dll).
constexpr std::size_t RoomInside = 40;

// Whether the engine can open every file of its own below Root. It opens them through the narrow
// calls, which spell no name outside the ANSI code page (plain ASCII is in every one) and take no
// path past MAX_PATH.
bool EngineCanSpell(const std::wstring& Root)
{
    return !Root.empty() && Root.size() + RoomInside < MAX_PATH && PlainAscii(Root);
}

// The short (8.3) form of the existing folder Path, where its volume keeps one; else "".
std::wstring ShortForm(const std::wstring& Path)
{
    const std::wstring path = LongPathForm(Path);
    std::wstring buffer(::GetShortPathNameW(path.c_str(), nullptr, 0), L'\0');
    const DWORD size = buffer.empty() ? 0 : ::GetShortPathNameW(path.c_str(), buffer.data(), DWORD(buffer.size()));
    if (size == 0 || size >= buffer.size()) {
        return {};
    }
    buffer.resize(size);
    if (buffer.starts_with(L"\\\\?\\UNC\\")) {
        return L"\\\\" + buffer.substr(8);
    }
    return buffer.starts_with(L"\\\\?\\") ? buffer.substr(4) : buffer;
}

// The runtime's folder in a form the engine can open: as it is; else its short form, which costs
// nothing where the volume keeps one (as system volumes do by default); else a private copy in
// the engine's working folder. Empty, with Reason, when there is none.
std::wstring EngineRoot(const std::wstring& Root, std::string& Reason)
{
    if (EngineCanSpell(Root)) {
        return Root;
    }
    if (const std::wstring shortForm = ShortForm(Root); EngineCanSpell(shortForm)) {
        return shortForm;
    }
    const std::wstring copy = CopyIntoEngineFolder(Root, L"firebird", Reason);
    if (!copy.empty() && !EngineCanSpell(copy)) {
        Reason = "the working folder " + PathText(copy) + " is no such path either";
        return {};
    }
    return copy;
}

} // namespace

FirebirdClient LoadFirebirdClientLibrary()
{
    const std::wstring root = RuntimeFolder();
    const std::wstring clientName = NativeFromText(FirebirdClientLibraryName());
    const std::wstring library = root + L'\\' + clientName;
    // What the engine needs of its runtime to open a file at all: the client, the engine plugin,
    // and ICU (the engine attaches no database without it). icudt72.dll is small, but icuuc72.dll
    // imports it: without it the engine spends many seconds looking for another ICU and then
    // blames the database.
    const std::vector<std::wstring> required{clientName,     L"plugins\\engine12.dll", L"icuuc72.dll",
                                             L"icuin72.dll", L"icudt72.dll",           L"icudt72l.dat"};
    std::string missing;
    for (const std::wstring& part : required) {
        if (!Exists(root + L'\\' + part, false)) {
            missing += (missing.empty() ? "" : ", ") + PathText(part);
        }
    }
    if (!missing.empty()) {
        return {nullptr,
                "The Firebird runtime is missing or incomplete: " + missing + " not found in " + PathText(root)
                    + " (the program uses only the runtime in the firebird folder beside it)."};
    }

    // The engine takes its root (plugins, character sets, ICU, messages) from FIREBIRD before its
    // first use; set, it is never looked up in the registry, so an installed Firebird is not used.
    std::string reason;
    const std::wstring engineRoot = EngineRoot(root, reason);
    if (engineRoot.empty()) {
        return {nullptr,
                "The database engine cannot open its own files in " + PathText(root)
                    + ": the path of the program's folder has names outside the system's code page or is too long, "
                      "the drive keeps no short form of it, and no copy of them could be made ("
                    + reason + "). Install the program in a folder with a shorter path of plain letters."};
    }
    SetProcessVariable(L"FIREBIRD", &engineRoot);
    SetProcessVariable(L"FIREBIRD_MSG", nullptr);

    // By full path, its own dependencies searched for in its own folder first: never a client
    // found on PATH, in the current folder or in the system folder.
    const std::wstring loaded = engineRoot + L'\\' + clientName;
    HMODULE module = ::LoadLibraryExW(loaded.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module == nullptr) {
        return {nullptr,
                "The Firebird client library " + PathText(library)
                    + " could not be loaded: " + SystemErrorText(::GetLastError())};
    }
    using Entry = Firebird::IMaster*(ISC_EXPORT*)();
    const auto entry
        = reinterpret_cast<Entry>(reinterpret_cast<void (*)()>(::GetProcAddress(module, "fb_get_master_interface")));
    Firebird::IMaster* master = entry != nullptr ? entry() : nullptr;
    if (master == nullptr) {
        return {nullptr,
                "The Firebird client library " + PathText(library) + " is damaged: it has no master interface."};
    }
    return {master, {}};
}

std::string FirebirdClientLibraryName()
{
    return "fbclient.dll";
}

} // namespace platform
