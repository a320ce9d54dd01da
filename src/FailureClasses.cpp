#include "FailureClasses.h"

#include <firebird/Interface.h>
#include <iberror.h>
#include <sqlite3.h>

#include "platform/NativeText.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <new>
#include <string_view>

namespace {

constexpr const char* ResultWords[] = {"done", "incomplete", "input-unusable", "source-unusable", "stopped"};

// The engine's codes that say a part of its own runtime (the engine plugin, ICU, a library it
// loads) is missing or broken: the package is to blame, and a repaired package converts the
// cache that was kept.
constexpr ISC_STATUS RuntimeCodes[] = {
    isc_pman_cannot_load_plugin,
    isc_pman_module_notfound,
    isc_pman_entrypoint_notfound,
    isc_pman_module_bad,
    isc_pman_plugin_notfound,
    isc_no_providers,
    isc_unavailable,
    isc_charset_not_installed,
};

// The engine's codes that speak of the database file itself. Everything else the engine reports
// (its lock files, memory, other files, the file in use, a time-out) is about the surroundings.
constexpr ISC_STATUS FileOwnCodes[] = {
    isc_bad_db_format, // not a database
    isc_wrong_ods, // an on-disk structure of another engine version
    isc_badodsver,
    isc_db_corrupt, // damaged pages
    isc_bad_checksum, // a page whose checksum is wrong
    isc_page_type_err, // a page of the wrong type
    isc_badpagtyp, // the same, with the page's number
    isc_decrypt_error, // a page that looks encrypted, as damage makes it look
    isc_dsql_relation_err, // a table of the cache missing
    isc_dsql_field_err, // a column missing
};

template <std::size_t N> bool OneOf(ISC_STATUS Code, const ISC_STATUS (&Codes)[N])
{
    return std::find(std::begin(Codes), std::end(Codes), Code) != std::end(Codes);
}

// An I/O error counts as the file's own only when reading the file itself failed (cut short, an
// unreadable page); opening or locking it, or any other file, may succeed on the next start.
bool FileReadFailed(const ISC_STATUS* Item, const platform::NativePath& DatabaseFileName)
{
    if (Item[2] != isc_arg_string || Item[4] != isc_arg_string) {
        return false;
    }
    const std::string_view operation(reinterpret_cast<const char*>(Item[3]));
    // The engine is handed plain ASCII names only, so the name compares as ASCII.
    const platform::NativePath file
        = platform::FileNameOf(platform::NativeFromText(reinterpret_cast<const char*>(Item[5])));
    const auto lower = [](auto c) { return c < 0x80 ? std::tolower(static_cast<unsigned char>(c)) : int(c); };
    // "read" on POSIX, "ReadFile" on Windows.
    return (operation == "read" || operation == "ReadFile")
        && std::equal(file.begin(), file.end(), DatabaseFileName.begin(), DatabaseFileName.end(),
                      [&lower](auto a, auto b) { return lower(a) == lower(b); });
}

} // namespace

const char* StepResultWord(StepResult Result)
{
    return ResultWords[static_cast<int>(Result)];
}

StepResult StepResultFromWord(std::string_view Word)
{
    for (int i = 0; i < static_cast<int>(std::size(ResultWords)); ++i) {
        if (Word == ResultWords[i]) {
            return static_cast<StepResult>(i);
        }
    }
    return StepResult::Incomplete;
}

StepResult ClassOfSqliteCode(int Code, bool Preparing)
{
    switch (Code & 0xFF) {
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
        // The existing new cache is damaged: trying again gives the same.
        return StepResult::InputUnusable;
    case SQLITE_ERROR:
        // A statement that cannot be prepared: the file lacks a table or column the cache needs.
        return Preparing ? StepResult::InputUnusable : StepResult::Incomplete;
    case SQLITE_INTERRUPT:
        return StepResult::Stopped;
    default:
        // Busy, locked, full, read-only, an I/O error: the surroundings, which may pass.
        return StepResult::Incomplete;
    }
}

EngineFailureClass ClassOfEngineStatus(const std::intptr_t* Vector, const platform::NativePath& DatabaseFileName)
{
    EngineFailureClass found;
    for (const ISC_STATUS* item = Vector; item != nullptr && item[0] != isc_arg_end;) {
        if (item[0] == isc_arg_gds) {
            if (found.Code == 0) {
                found.Code = static_cast<long>(item[1]);
            }
            if (OneOf(item[1], RuntimeCodes)) {
                found.Runtime = true;
                found.Result = StepResult::Incomplete;
                return found;
            }
            if (OneOf(item[1], FileOwnCodes) || (item[1] == isc_io_error && FileReadFailed(item, DatabaseFileName))) {
                found.Result = StepResult::SourceUnusable;
            }
        }
        item += item[0] == isc_arg_cstring ? 3 : 2;
    }
    return found;
}

StepResult ClassOfCopy(FolderCopyResult Result)
{
    switch (Result) {
    case FolderCopyResult::Copied:
        return StepResult::Done;
    case FolderCopyResult::SourceUnreadable:
        // What could not be read will not be readable on the next start either.
        return StepResult::InputUnusable;
    case FolderCopyResult::SourceInUse:
    case FolderCopyResult::DestinationFailed:
    case FolderCopyResult::CutShort:
        // What another program held, what could not be written, or what was cut short may well
        // pass by the next start.
        return StepResult::Incomplete;
    }
    return StepResult::Incomplete;
}

StepResult ClassOfHandOver(platform::EngineHandOverResult Result)
{
    switch (Result) {
    case platform::EngineHandOverResult::HandedOver:
    case platform::EngineHandOverResult::Missing:
        return StepResult::Done;
    case platform::EngineHandOverResult::NotOwnFile:
        // Something else stands in the old cache's place; its name goes, and the next start copies
        // the old cache again.
        return StepResult::Incomplete;
    case platform::EngineHandOverResult::InUse:
    case platform::EngineHandOverResult::NoPrivateFolder:
    case platform::EngineHandOverResult::Failed:
        return StepResult::Incomplete;
    }
    return StepResult::Incomplete;
}

MigrationError AsMigrationError(const std::exception_ptr& Error, const std::string& Step)
{
    try {
        std::rethrow_exception(Error);
    } catch (const MigrationError& error) {
        return error;
    } catch (const std::bad_alloc&) {
        return MigrationError(Step + " ran out of memory", StepResult::Incomplete, "memory");
    } catch (const std::exception& error) {
        return MigrationError(Step + " failed: " + error.what(), StepResult::Incomplete, "unforeseen");
    } catch (...) {
        return MigrationError(Step + " failed unexpectedly", StepResult::Incomplete, "unforeseen");
    }
}
