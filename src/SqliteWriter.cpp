#include "SqliteWriter.h"

#include "FailureClasses.h"
#include "platform/NativeFiles.h"
#include "platform/NativeText.h"

#include <sqlite3.h>

namespace {

// What went wrong, in the words of the person who reads the log, with the engine's own text.
// Preparing fails when the file lacks a table or column the conversion needs: the file is the
// wrong one, and trying again gives the same.
MigrationError EngineError(sqlite3* database, const std::string& file, bool Preparing = false)
{
    const int code = sqlite3_errcode(database);
    const StepResult result = ClassOfSqliteCode(code, Preparing);
    const std::string cause = "sqlite " + std::to_string(code);
    const std::string said = sqlite3_errmsg(database);
    const std::string named = "The cache database " + file;
    switch (code) {
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
        return MigrationError(named + " is damaged or no database: " + said, result, cause);
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return MigrationError(named + " is held by another program (is the viewer open?): " + said, result, cause);
    case SQLITE_FULL:
        return MigrationError(named + " could not be written, the disk is full: " + said, result, cause);
    default:
        break;
    }
    if (result == StepResult::InputUnusable) {
        return MigrationError(named + " lacks what the cache needs: " + said, result, cause);
    }
    return MigrationError(named + " could not be written: " + said, result, cause);
}

// Another program holding the file (a reader in the viewer) is waited for in short steps. (A stop
// request of the run ends the worker that writes, and the wait with it.)
int WaitWhileBusy(void*, int Tries)
{
    constexpr int StepMs = 10;
    if (Tries >= SqliteConnection::BusyTimeoutMs / StepMs) {
        return 0;
    }
    sqlite3_sleep(StepMs);
    return 1;
}

// SQLite binds a null pointer as NULL; an empty value must stay an empty value.
const char* NonNull(std::string_view Bytes)
{
    return Bytes.data() != nullptr ? Bytes.data() : "";
}

} // namespace

void SqliteConnection::Closer::operator()(sqlite3* database) const
{
    sqlite3_close_v2(database);
}

SqliteConnection::SqliteConnection(const platform::NativePath& DatabasePath, Journal Keeping)
    : m_path(platform::PathText(DatabasePath))
{
    const std::string isLink = "The cache database " + m_path + " is a link; the cache is not written through it";
    // A link at the file's own name is not written through: it may lead anywhere. Folder links
    // along the way are the user's own and are followed, so the engine, which refuses a link
    // anywhere in the path, is given the folder already resolved.
    if (platform::IsNativeLink(DatabasePath)) {
        throw MigrationError(isLink, StepResult::InputUnusable, "sqlite link");
    }
    const platform::NativePath folder = platform::ResolvedFolder(platform::FolderOf(DatabasePath));
    const std::string path = platform::PathText(
        folder.empty() ? DatabasePath : platform::JoinNativePath(folder, platform::FileNameOf(DatabasePath)));
    // The engine's count of the memory it holds takes a lock around every allocation; nothing
    // here reads it. It can be turned off only before the engine's first use in the process, and
    // is left as it is when that has passed.
    static const bool memoryUncounted = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
    (void)memoryUncounted;
    sqlite3* database = nullptr;
    const int result = sqlite3_open_v2(path.c_str(), &database,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
    m_database.reset(database);
    if (result != SQLITE_OK) {
        const int code = database != nullptr ? sqlite3_extended_errcode(database) : result;
        if (code == SQLITE_CANTOPEN_SYMLINK) {
            throw MigrationError(isLink, StepResult::InputUnusable, "sqlite link");
        }
        const std::string cause = database != nullptr ? sqlite3_errmsg(database) : sqlite3_errstr(result);
        throw MigrationError("The cache database " + m_path + " could not be opened: " + cause,
                             ClassOfSqliteCode(code, false), "sqlite open " + std::to_string(code));
    }
    sqlite3_busy_handler(database, WaitWhileBusy, nullptr);
    if (Keeping == Journal::InMemory) {
        Execute("PRAGMA journal_mode=MEMORY");
    }
}

SqliteConnection::~SqliteConnection()
{
    if (m_database && sqlite3_get_autocommit(m_database.get()) == 0) {
        sqlite3_exec(m_database.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

void SqliteConnection::Execute(const char* Sql)
{
    if (sqlite3_exec(m_database.get(), Sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        throw EngineError(m_database.get(), m_path);
    }
}

void SqliteConnection::Begin()
{
    Execute("BEGIN IMMEDIATE");
}

void SqliteConnection::Commit()
{
    Execute("COMMIT");
}

void SqliteConnection::Rollback()
{
    Execute("ROLLBACK");
}

void SqliteStatement::Finalizer::operator()(sqlite3_stmt* statement) const
{
    sqlite3_finalize(statement);
}

SqliteStatement::SqliteStatement(SqliteConnection& Connection, std::string_view Sql)
    : m_database(Connection.m_database.get())
    , m_path(Connection.m_path)
{
    sqlite3_stmt* statement = nullptr;
    const int result = sqlite3_prepare_v3(m_database, Sql.data(), static_cast<int>(Sql.size()),
                                          SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
    m_statement.reset(statement);
    if (result != SQLITE_OK) {
        throw EngineError(m_database, m_path, true);
    }
}

SqliteStatement::~SqliteStatement() = default;

void SqliteStatement::Check(int Result) const
{
    if (Result != SQLITE_OK) {
        throw EngineError(m_database, m_path);
    }
}

int SqliteStatement::ParameterIndex(const char* Name) const
{
    const int index = sqlite3_bind_parameter_index(m_statement.get(), Name);
    if (index == 0) {
        throw MigrationError("The cache database " + m_path + ": the insert has no parameter " + Name,
                             StepResult::InputUnusable, "sqlite parameter");
    }
    return index;
}

void SqliteStatement::BindNull(int Index)
{
    Check(sqlite3_bind_null(m_statement.get(), Index));
}

void SqliteStatement::BindInteger(int Index, std::int64_t Value)
{
    Check(sqlite3_bind_int64(m_statement.get(), Index, Value));
}

void SqliteStatement::BindReal(int Index, double Value)
{
    Check(sqlite3_bind_double(m_statement.get(), Index, Value));
}

void SqliteStatement::BindStaticText(int Index, std::string_view Utf8)
{
    Check(sqlite3_bind_text64(m_statement.get(), Index, NonNull(Utf8), static_cast<sqlite3_uint64>(Utf8.size()),
                              SQLITE_STATIC, SQLITE_UTF8));
}

void SqliteStatement::BindStaticBlob(int Index, std::string_view Bytes)
{
    Check(sqlite3_bind_blob64(m_statement.get(), Index, NonNull(Bytes), static_cast<sqlite3_uint64>(Bytes.size()),
                              SQLITE_STATIC));
}

bool SqliteStatement::Step()
{
    const int result = sqlite3_step(m_statement.get());
    if (result == SQLITE_ROW) {
        return true;
    }
    if (result != SQLITE_DONE) {
        throw EngineError(m_database, m_path);
    }
    return false;
}

void SqliteStatement::Reset()
{
    Check(sqlite3_reset(m_statement.get()));
}
