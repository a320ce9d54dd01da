#pragma once

// Shared helpers for tests that run against real folders, files and the real program.

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <optional>
#include <ostream>

// Readable values in test failure messages.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QStringList& list, std::ostream* os)
{
    *os << '{' << list.join(u", ").toStdString() << '}';
}

namespace velqtest {

// The tags of the program's own version and of the previous version, whose folder the sample user
// holds; the build gives both from version.env.
inline const QString CurrentTag = QStringLiteral(VELQ_VERSION_TAG);
inline const QString PreviousTag = QStringLiteral(VELQ_PREVIOUS_VERSION_TAG);

// Sets an environment variable for the lifetime of the object, then restores it.
class ScopedEnv
{
public:
    ScopedEnv(const char* name, const std::optional<QString>& value);
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv();

private:
    QByteArray m_name;
    std::optional<QByteArray> m_saved;
};

// A temporary user: APPDATA and USERPROFILE point into a fresh folder while it lives, and the
// four process-wide discovery values are reset.
class Sandbox
{
public:
    Sandbox();
    ~Sandbox();

    // The root of the sandbox, ending with a separator.
    QString Root() const;
    // $APPDATA with its separator.
    QString AppData() const;
    // $USERPROFILE with its separator.
    QString Profile() const;
    // The per-version data folder of a product key and tag, ending with a separator.
    QString VersionFolder(const QString& productKey, const QString& tag) const;

private:
    QTemporaryDir m_dir;
    std::optional<ScopedEnv> m_appData;
    std::optional<ScopedEnv> m_profile;
};

// Resets PreviousVersionPath, CurrentVersionPath, PreviousVersionFound and BookmarksSupported.
void ResetDiscoveryValues();

bool WriteFile(const QString& path, const QByteArray& content);
QByteArray ReadFile(const QString& path);
bool MakePath(const QString& path);

// The test's own environment with Additions ("NAME=value") set.
QProcessEnvironment EnvironmentWith(const QStringList& Additions);

// Waits for Process, started, to end within TimeoutMs: its exit code, or -1 when it ended by a
// crash or not in time (it is then killed).
int ExitCodeOf(QProcess& Process, int TimeoutMs);

// Runs the real program with the given arguments and environment additions; returns its exit
// code, or -1 when it did not start or end within the time limit.
struct ProgramRun
{
    int exitCode = -1;
    QByteArray standardOutput;
    QByteArray standardError;
};
ProgramRun RunProgram(const QStringList& arguments, const QStringList& extraEnvironment = {},
                      const QString& workingFolder = {}, int timeoutMs = 120000);
// The same with another program file, such as one made by InstallProgramCopy.
ProgramRun RunProgramAt(const QString& program, const QStringList& arguments, const QStringList& extraEnvironment = {});

// Splits a Windows command line into the program and its arguments by the rule that Windows
// documents for CommandLineToArgvW: the program runs to the next quote when it begins with one,
// else to the first blank; then blanks outside quotes separate arguments, 2n backslashes before
// a quote give n and the quote opens or closes a quoted part, 2n+1 give n and a literal quote,
// backslashes before anything else stay, and a third quote in a row gives a literal quote.
QStringList SplitAsWindowsDocuments(const QString& CommandLine);

// Installs a copy of the program in folder, with Template as its template cache database (none
// when empty); returns the copy's path, or an empty text when it could not be made.
QString InstallProgramCopy(const QString& folder, const QByteArray& templateBytes);

} // namespace velqtest

namespace velqtest {

// Makes the sample user of scripts/make-sample under root: root/AppData holds the data folder
// of the previous version of the second product, root/Profile the profile. Returns an error text, or an
// empty one on success.
QString MakeSample(const QString& root, int sequenceRows = 300);

// Runs SQL text through the Firebird tools (embedded engine, no server); returns an error text,
// or an empty one on success. The tool has ended when this returns.
QString RunIsql(const QString& sql);

// Waits until no copy worker whose arguments mention pathFragment is running any more. Returns
// false when some are still running at the deadline.
bool WaitForCopyWorkers(const QString& pathFragment, int timeoutMs = 60000);

} // namespace velqtest

namespace velqtest {

// A sandbox holding the sample user of scripts/make-sample: the previous version of the
// second product with config.xml, applist, bookmarks and a real Firebird cache.
class SampleUser
{
public:
    explicit SampleUser(int sequenceRows = 300);

    // Why the sample could not be made; empty when it was.
    const QString& Error() const { return m_error; }
    const Sandbox& Box() const { return m_sandbox; }
    QString Previous() const;
    // The current version's folder of a product key, the second product's by default.
    QString Current(const QString& productKey = {}) const;
    QString Maker() const;

    // Moves the previous version's folder to another product key or tag.
    bool MovePrevious(const QString& productKey, const QString& tag) const;

    // Runs the real program and waits for the copy workers it started.
    ProgramRun Run(const QStringList& arguments) const;

    // Copies the previous version's TocCache into the current version's folder, as a run's own copy
    // leaves it, so that a test can hold the conversion at the copied old cache before the run.
    bool CopyTocCacheAhead() const;

private:
    Sandbox m_sandbox;
    QString m_error;
};

// Row counts of the three cache tables of an SQLite cache; -1 where a count cannot be read.
struct CacheRows
{
    qint64 application = -1;
    qint64 sequence = -1;
    qint64 current = -1;
    bool operator==(const CacheRows&) const = default;
    friend void PrintTo(const CacheRows& rows, std::ostream* os)
    {
        *os << '{' << rows.application << ", " << rows.sequence << ", " << rows.current << '}';
    }
};
CacheRows CountCacheRows(const QString& database);

// Every path below root, relative to it, sorted, folders marked with a trailing "/".
QStringList TreeOf(const QString& root);

} // namespace velqtest
