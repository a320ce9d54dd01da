#pragma once

// Shared helpers for tests that run against real folders, files and the real program.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <optional>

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
