#pragma once

// A small writer of an existing SQLite database file: transactions and prepared statements with
// named parameters. Every failure raises MigrationError naming the file and carrying the engine's
// own message: InputUnusable when the file is no usable database (damaged, not a database, a link
// at its name, a table or column missing), Incomplete when it could not be written (no room, no
// right, busy).

#include "MigrationError.h"
#include "platform/TreeCopy.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

class SqliteConnection
{
public:
    // Where a transaction keeps the pages it changes until it ends. OnDisk: in a journal beside
    // the file, so that a crash part-way leaves the file as it was. InMemory: for a file that
    // nothing else uses until it is complete (one made for this work and put in place only after
    // its commit); a crash part-way damages it, so it must then be thrown away. Either way a
    // commit is on the disk when it returns.
    enum class Journal { OnDisk, InMemory };

    // Opens the existing file DatabasePath; never creates one, nor follows a link at its name.
    // One thread at a time uses the connection, so the engine's own locks are left out. Another
    // program that holds the file briefly is waited for, up to BusyTimeoutMs.
    explicit SqliteConnection(const platform::NativePath& DatabasePath, Journal Keeping = Journal::OnDisk);
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;
    // Rolls back a transaction that is still open, then closes the file.
    ~SqliteConnection();

    // Takes the write lock at once, so that a busy file fails here rather than half-way.
    void Begin();
    void Commit();
    void Rollback();

    static constexpr int BusyTimeoutMs = 10000;

private:
    friend class SqliteStatement;
    void Execute(const char* Sql);

    std::string m_path; // as the caller named it, for messages
    struct Closer
    {
        void operator()(sqlite3* database) const;
    };
    std::unique_ptr<sqlite3, Closer> m_database;
};

class SqliteStatement
{
public:
    SqliteStatement(SqliteConnection& Connection, std::string_view Sql);
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;
    ~SqliteStatement();

    // The position of the parameter written Name in the text, colon included (":PID"); raises
    // when the text has no such parameter.
    int ParameterIndex(const char* Name) const;

    void BindNull(int Index);
    void BindInteger(int Index, std::int64_t Value);
    void BindReal(int Index, double Value);
    // Text and blobs are bound without a copy: the bytes must stay unchanged until the statement
    // has been stepped and reset, or bound again.
    void BindStaticText(int Index, std::string_view Utf8);
    void BindStaticBlob(int Index, std::string_view Bytes);

    // Runs the statement once; true while it delivers a row.
    bool Step();
    // Makes the statement ready to run again; the bound values stay.
    void Reset();

private:
    void Check(int Result) const;

    struct Finalizer
    {
        void operator()(sqlite3_stmt* statement) const;
    };
    sqlite3* m_database;
    const std::string& m_path;
    std::unique_ptr<sqlite3_stmt, Finalizer> m_statement;
};
