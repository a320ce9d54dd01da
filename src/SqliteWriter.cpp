#include "SqliteWriter.h"

#include "StopRequest.h"

#include <sqlite3.h>

using namespace Qt::StringLiterals;

namespace {

MigrationError EngineError(sqlite3* database)
{
    if (sqlite3_errcode(database) == SQLITE_INTERRUPT && StopRequested()) {
        return MigrationError(StoppedMessage());
    }
    return MigrationError(QString::fromUtf8(sqlite3_errmsg(database)));
}

// A stop request ends the statement that runs, so the transaction is rolled back as after any
// failure. The engine asks every so many steps of its program; a row's insert takes dozens.
constexpr int StepsBetweenStopChecks = 100;

int StopCheck(void*)
{
    return StopRequested() ? 1 : 0;
}

// SQLite binds a null pointer as NULL; an empty value must stay an empty value.
const char* NonNull(QByteArrayView Bytes)
{
    return Bytes.data() != nullptr ? Bytes.data() : "";
}

} // namespace

void SqliteConnection::Closer::operator()(sqlite3* database) const
{
    sqlite3_close_v2(database);
}

SqliteConnection::SqliteConnection(const QString& DatabasePath)
{
    sqlite3* database = nullptr;
    const int result = sqlite3_open_v2(DatabasePath.toUtf8().constData(), &database,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    m_database.reset(database);
    if (result != SQLITE_OK) {
        // The engine's text does not say which file it could not open.
        const QString message = database != nullptr ? QString::fromUtf8(sqlite3_errmsg(database))
                                                    : QString::fromUtf8(sqlite3_errstr(result));
        throw MigrationError(u"%1: %2"_s.arg(message, DatabasePath));
    }
    sqlite3_progress_handler(database, StepsBetweenStopChecks, StopCheck, nullptr);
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
        throw EngineError(m_database.get());
    }
}

void SqliteConnection::Begin()
{
    Execute("BEGIN IMMEDIATE");
}

void SqliteConnection::Commit()
{
    // The commit itself is too short for the engine to ask.
    ThrowIfStopRequested();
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
{
    sqlite3_stmt* statement = nullptr;
    const int result = sqlite3_prepare_v3(m_database, Sql.data(), static_cast<int>(Sql.size()),
                                          SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
    m_statement.reset(statement);
    Check(result);
}

SqliteStatement::~SqliteStatement() = default;

void SqliteStatement::Check(int Result) const
{
    if (Result != SQLITE_OK) {
        throw EngineError(m_database);
    }
}

int SqliteStatement::ParameterIndex(const char* Name) const
{
    const int index = sqlite3_bind_parameter_index(m_statement.get(), Name);
    if (index == 0) {
        throw MigrationError(u"Parameter %1 not found"_s.arg(QString::fromUtf8(Name)));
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

void SqliteStatement::BindStaticText(int Index, QByteArrayView Utf8)
{
    Check(sqlite3_bind_text64(m_statement.get(), Index, NonNull(Utf8), static_cast<sqlite3_uint64>(Utf8.size()),
                              SQLITE_STATIC, SQLITE_UTF8));
}

void SqliteStatement::BindStaticBlob(int Index, QByteArrayView Bytes)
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
        throw EngineError(m_database);
    }
    return false;
}

void SqliteStatement::Reset()
{
    Check(sqlite3_reset(m_statement.get()));
}
