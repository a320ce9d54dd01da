#include "platform/FirebirdRuntime.h"

#include "platform/Environment.h"
#include "windows/Support.h"

#include <firebird/Interface.h>

#include <cstdlib>

using namespace Qt::StringLiterals;

namespace platform {

namespace {

// The runtime's folder beside the program, in the system's spelling, without a separator at
// the end.
QString RuntimeFolder()
{
    QString program = ProgramFilePath();
    program.replace(u'/', u'\\');
    const qsizetype slash = program.lastIndexOf(u'\\');
    return (slash < 0 ? QString() : program.left(slash + 1)) + u"firebird"_s;
}

// Sets a variable for this process: in the system's block, which the engine reads, and in the C
// library's copy, in case a part of the runtime reads that one. Null removes it.
void SetVariable(const wchar_t* name, const std::wstring* value)
{
    ::SetEnvironmentVariableW(name, value != nullptr ? value->c_str() : nullptr);
    _wputenv_s(name, value != nullptr ? value->c_str() : L"");
}

} // namespace

FirebirdClient LoadFirebirdClientLibrary()
{
    const QString root = RuntimeFolder();
    const QString library = root + u"\\"_s + FirebirdClientLibraryName();
    // What the engine needs of its runtime to open a file at all: the client, the engine plugin,
    // and ICU (the engine attaches no database without it). icudt72.dll is small, but icuuc72.dll
    // imports it: without it the engine spends many seconds looking for another ICU and then
    // blames the database.
    const QStringList required{FirebirdClientLibraryName(), u"plugins\\engine12.dll"_s, u"icuuc72.dll"_s,
                               u"icuin72.dll"_s, u"icudt72.dll"_s, u"icudt72l.dat"_s};
    QStringList missing;
    for (const QString& part : required) {
        if (!Exists(root + u'\\' + part, false)) {
            missing << part;
        }
    }
    if (!missing.isEmpty()) {
        return {nullptr,
                u"The Firebird runtime is missing or incomplete: %1 not found in %2 (the program uses only the "
                "runtime in the firebird folder beside it)."_s.arg(missing.join(u", "_s), root)};
    }

    // The engine takes its root (plugins, character sets, ICU, messages) from FIREBIRD before its
    // first use; set, it is never looked up in the registry, so an installed Firebird is not used.
    const std::wstring rootWide = Wide(root);
    SetVariable(L"FIREBIRD", &rootWide);
    SetVariable(L"FIREBIRD_MSG", nullptr);

    // By full path, its own dependencies searched for in its own folder first: never a client
    // found on PATH, in the current folder or in the system folder.
    HMODULE module = ::LoadLibraryExW(Wide(library).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module == nullptr) {
        return {nullptr, u"The Firebird client library %1 could not be loaded: %2"_s.arg(
                             library, SystemMessage(::GetLastError()).trimmed())};
    }
    using Entry = Firebird::IMaster*(ISC_EXPORT*)();
    const auto entry
        = reinterpret_cast<Entry>(reinterpret_cast<void (*)()>(::GetProcAddress(module, "fb_get_master_interface")));
    Firebird::IMaster* master = entry != nullptr ? entry() : nullptr;
    if (master == nullptr) {
        return {nullptr,
                u"The Firebird client library %1 is damaged: it has no master interface."_s.arg(library)};
    }
    return {master, {}};
}

QString FirebirdClientLibraryName()
{
    return QStringLiteral("fbclient.dll");
}

} // namespace platform
