#include "FirebirdErrors.h"

#include "FailureClasses.h"
#include "FirebirdEngine.h"

#include <firebird/Interface.h>

#include <QDir>
#include <QFileInfo>

using namespace Qt::StringLiterals;
using namespace Firebird;

namespace {

QString EngineMessage(IStatus* Status)
{
    char buffer[4096] = {};
    FirebirdMaster()->getUtilInterface()->formatStatus(buffer, sizeof buffer - 1, Status);
    return QString::fromLocal8Bit(buffer).trimmed();
}

// Named with the file's path (%1) and Cause (%2); or, when Cause names the file already (the
// engine's messages mostly do, on Windows in capitals), Unnamed with Cause alone (%1).
QString NamingTheFile(const QString& Named, const QString& Unnamed, const QString& DatabasePath, const QString& Cause)
{
    const QString path = QDir::toNativeSeparators(DatabasePath);
    return Cause.contains(path, Qt::CaseInsensitive) ? Unnamed.arg(Cause) : Named.arg(path, Cause);
}

} // namespace

MigrationError OldCacheError(const QString& DatabasePath, const QString& Cause, const QString& Code)
{
    return MigrationError(NamingTheFile(u"The old cache %1 cannot be read: %2"_s, u"%1"_s, DatabasePath, Cause),
                          StepResult::SourceUnusable, Code);
}

void ThrowEngineFailure(const QString& DatabasePath, const QString& EnginePath, IStatus* Status)
{
    QString message = EngineMessage(Status);
    if (EnginePath != DatabasePath) {
        message.replace(QDir::toNativeSeparators(EnginePath), QDir::toNativeSeparators(DatabasePath),
                        Qt::CaseInsensitive);
    }
    const EngineFailureClass found = ClassOfEngineStatus(Status->getErrors(), QFileInfo(EnginePath).fileName());
    const QString cause = u"engine %1"_s.arg(found.Code);
    if (found.Runtime) {
        throw MigrationError(u"The Firebird runtime cannot open databases: "_s + message, found.Result, cause);
    }
    if (found.Result == StepResult::SourceUnusable) {
        throw OldCacheError(DatabasePath, message, cause);
    }
    // Said so, as the next start may well succeed.
    throw MigrationError(NamingTheFile(u"The old cache %1 could not be read this time: %2"_s,
                                       u"The old cache could not be read this time: %1"_s, DatabasePath, message),
                         found.Result, cause);
}
