#pragma once

// Shared helpers for tests that run against real folders, files and the real program.

#include <QByteArray>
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

} // namespace velqtest

namespace velqtest {

// Makes the sample user of scripts/make-sample under root: root/AppData holds the data folder
// of version 652 of the second product, root/Profile the profile. Returns an error text, or an
// empty one on success.
QString MakeSample(const QString& root, int sequenceRows = 300);

// Runs SQL text through the Firebird tools (embedded engine, no server); returns an error text,
// or an empty one on success. The tool has ended when this returns.
QString RunIsql(const QString& sql);

// Waits until no copy worker whose arguments mention pathFragment is running any more. Returns
// false when some are still running at the deadline.
bool WaitForCopyWorkers(const QString& pathFragment, int timeoutMs = 60000);

} // namespace velqtest
