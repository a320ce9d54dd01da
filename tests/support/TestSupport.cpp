#include "support/TestSupport.h"

#include "CheckFunc.h"
#include "MigrationLogic.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>

using namespace Qt::StringLiterals;

namespace velqtest {

ScopedEnv::ScopedEnv(const char* name, const std::optional<QString>& value)
    : m_name(name)
{
    if (qEnvironmentVariableIsSet(name)) {
        m_saved = qgetenv(name);
    }
    if (value) {
        qputenv(name, value->toLocal8Bit());
    } else {
        qunsetenv(name);
    }
}

ScopedEnv::~ScopedEnv()
{
    if (m_saved) {
        qputenv(m_name.constData(), *m_saved);
    } else {
        qunsetenv(m_name.constData());
    }
}

Sandbox::Sandbox()
{
    MakePath(AppData());
    MakePath(Profile() + u"Documents"_s);
    m_appData.emplace("APPDATA", AppData());
    m_profile.emplace("USERPROFILE", Profile());
    ResetDiscoveryValues();
}

Sandbox::~Sandbox()
{
    ResetDiscoveryValues();
}

QString Sandbox::Root() const
{
    return IncludeTrailingPathDelimiter(m_dir.path());
}

QString Sandbox::AppData() const
{
    return Root() + u"AppData"_s + PathDelim;
}

QString Sandbox::Profile() const
{
    return Root() + u"Profile"_s + PathDelim;
}

QString Sandbox::VersionFolder(const QString& productKey, const QString& tag) const
{
    return AppData() + MakerFolderName + PathDelim + productKey + tag + PathDelim;
}

void ResetDiscoveryValues()
{
    PreviousVersionPath.clear();
    CurrentVersionPath.clear();
    PreviousVersionFound = false;
    BookmarksSupported = false;
}

bool WriteFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

QByteArray ReadFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool MakePath(const QString& path)
{
    return QDir().mkpath(path);
}

ProgramRun RunProgram(const QStringList& arguments, const QStringList& extraEnvironment, const QString& workingFolder,
                      int timeoutMs)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const QString& assignment : extraEnvironment) {
        const qsizetype eq = assignment.indexOf(u'=');
        environment.insert(assignment.left(eq), assignment.mid(eq + 1));
    }
    process.setProcessEnvironment(environment);
    if (!workingFolder.isEmpty()) {
        process.setWorkingDirectory(workingFolder);
    }
    process.start(QStringLiteral(VELQ_PROGRAM), arguments);
    ProgramRun run;
    if (!process.waitForStarted(timeoutMs) || !process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    run.standardOutput = process.readAllStandardOutput();
    run.standardError = process.readAllStandardError();
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return run;
}

} // namespace velqtest
