#include "platform/FirebirdRuntime.h"

#include "platform/Environment.h"
#include "platform/HelperProcess.h"
#include "windows/Support.h"

#include <firebird/Interface.h>

#include <algorithm>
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

// Room in MAX_PATH for the longest name the engine opens inside its root (plugins\engine12.dll).
constexpr qsizetype RoomInside = 40;

// Whether the engine can open every file of its own below Root. It opens them through the narrow
// calls, which spell no name outside the ANSI code page (plain ASCII is in every one) and take no
// path past MAX_PATH.
bool EngineCanSpell(const QString& Root)
{
    return !Root.isEmpty() && Root.size() + RoomInside < MAX_PATH
        && std::all_of(Root.begin(), Root.end(), [](QChar c) { return c.unicode() >= 0x20 && c.unicode() < 0x7F; });
}

// The short (8.3) form of the existing folder Path, where its volume keeps one; else "".
QString ShortForm(const QString& Path)
{
    const std::wstring path = LongPathForm(Wide(Path));
    std::wstring buffer(::GetShortPathNameW(path.c_str(), nullptr, 0), L'\0');
    const DWORD size = buffer.empty() ? 0 : ::GetShortPathNameW(path.c_str(), buffer.data(), DWORD(buffer.size()));
    if (size == 0 || size >= buffer.size()) {
        return {};
    }
    buffer.resize(size);
    const QString shortForm = QString::fromStdWString(buffer);
    if (shortForm.startsWith(u"\\\\?\\UNC\\"_s)) {
        return u"\\\\"_s + shortForm.mid(8);
    }
    return shortForm.startsWith(u"\\\\?\\"_s) ? shortForm.mid(4) : shortForm;
}

// The runtime's folder in a form the engine can open: as it is; else its short form, which costs
// nothing where the volume keeps one (as system volumes do by default); else a private copy in
// the engine's working folder. Empty, with Reason, when there is none.
QString EngineRoot(const QString& Root, QString& Reason)
{
    if (EngineCanSpell(Root)) {
        return Root;
    }
    if (const QString shortForm = ShortForm(Root); EngineCanSpell(shortForm)) {
        return shortForm;
    }
    const QString copy = CopyIntoEngineFolder(Root, u"firebird"_s, Reason);
    if (!copy.isEmpty() && !EngineCanSpell(copy)) {
        Reason = u"the working folder %1 is no such path either"_s.arg(copy);
        return {};
    }
    return copy;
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
    const QStringList required{FirebirdClientLibraryName(),
                               u"plugins\\engine12.dll"_s,
                               u"icuuc72.dll"_s,
                               u"icuin72.dll"_s,
                               u"icudt72.dll"_s,
                               u"icudt72l.dat"_s};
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
    QString reason;
    const QString engineRoot = EngineRoot(root, reason);
    if (engineRoot.isEmpty()) {
        return {nullptr,
                u"The database engine cannot open its own files in %1: the path of the program's folder has names "
                "outside the system's code page or is too long, the drive keeps no short form of it, and no copy "
                "of them could be made (%2). Install the program in a folder with a shorter path of plain "
                "letters."_s.arg(root, reason)};
    }
    const std::wstring rootWide = Wide(engineRoot);
    SetVariable(L"FIREBIRD", &rootWide);
    SetVariable(L"FIREBIRD_MSG", nullptr);

    // By full path, its own dependencies searched for in its own folder first: never a client
    // found on PATH, in the current folder or in the system folder.
    const QString loaded = engineRoot + u"\\"_s + FirebirdClientLibraryName();
    HMODULE module = ::LoadLibraryExW(Wide(loaded).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module == nullptr) {
        return {nullptr,
                u"The Firebird client library %1 could not be loaded: %2"_s.arg(
                    library, SystemMessage(::GetLastError()).trimmed())};
    }
    using Entry = Firebird::IMaster*(ISC_EXPORT*)();
    const auto entry
        = reinterpret_cast<Entry>(reinterpret_cast<void (*)()>(::GetProcAddress(module, "fb_get_master_interface")));
    Firebird::IMaster* master = entry != nullptr ? entry() : nullptr;
    if (master == nullptr) {
        return {nullptr, u"The Firebird client library %1 is damaged: it has no master interface."_s.arg(library)};
    }
    return {master, {}};
}

QString FirebirdClientLibraryName()
{
    return QStringLiteral("fbclient.dll");
}

} // namespace platform
