#pragma once

// Firebird database files for tests, demos and benchmarks, made from SQL text by isql-fb through
// the embedded engine (no server).

#include <QProcess>
#include <QString>

namespace velqtest {

// Points Firebird's lock folder (FIREBIRD_LOCK) at a temporary folder that lasts as long as the
// process (in the Windows run: one folder beside the test programs, shared by the whole run),
// unless the variable is set already. Child processes inherit it, so the tool, the
// code under test and any other process of the run share one lock folder that no other run or
// user touches. Call it before anything opens a Firebird file.
void UsePrivateFirebirdLockFolder();

// The Firebird SQL tool: Debian's isql-fb, or in the Windows run the isql.exe of the runtime
// beside the tests. "" when there is none.
QString IsqlProgram();

// Makes a new Firebird database at Path (character set UTF8) and runs SqlText in it, then
// commits. Returns only after isql-fb has ended, so the file is free for the next opener. On
// failure returns false and puts the tool's output into Diagnostics.
bool MakeFirebirdDatabase(const QString& Path, const QString& SqlText, QString* Diagnostics = nullptr);

// The three cache tables of the old Firebird cache, as tests/fixtures/toc_cache_source.sql
// writes them: APPLICATION (ID, APPLICATION_PATH, LAST_MODIFIED), "SEQUENCE" (ID and the seven
// columns) and SEQUENCE_CURRENT (the seven columns). IDs are filled by the database.
QString TocCacheSourceSchema();

// SQL that adds generated rows to the three cache tables: Applications rows to APPLICATION,
// Sequences to "SEQUENCE" (PID cycles through 1..Applications) and Currents to SEQUENCE_CURRENT.
// Paths are 60 to 100 characters long, every fifth one with non-ASCII letters; about one value
// in thirteen of the date-time columns is null.
QString GeneratedTocCacheRows(int Applications, int Sequences, int Currents);

// Another process that keeps a Firebird database open, as a running viewer would. The embedded
// engine then refuses the file to every other process until Release() or the end of the object.
class FirebirdHolder
{
public:
    explicit FirebirdHolder(const QString& Path);
    FirebirdHolder(const FirebirdHolder&) = delete;
    FirebirdHolder& operator=(const FirebirdHolder&) = delete;
    ~FirebirdHolder();

    // Whether the database is open in the other process; its output when not.
    bool Holding() const { return m_holding; }
    QString Output() const { return m_output; }
    void Release();

private:
    QProcess m_process;
    QString m_output;
    bool m_holding = false;
};

} // namespace velqtest
