#include "platform/Environment.h"

#include "platform/NativeText.h"

#include <QDir>
#include <QFile>

namespace platform {

QString ProgramFilePath()
{
    const NativePath program = ProgramFile();
    return QFile::decodeName(QByteArray(program.data(), static_cast<qsizetype>(program.size())));
}

QStringList CommandLineArguments()
{
    QFile file(QStringLiteral("/proc/self/cmdline"));
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    const QByteArray all = file.readAll();
    QStringList arguments;
    qsizetype start = 0;
    while (start < all.size()) {
        qsizetype end = all.indexOf('\0', start);
        if (end < 0) {
            end = all.size();
        }
        arguments << QString::fromLocal8Bit(all.mid(start, end - start));
        start = end + 1;
    }
    if (!arguments.isEmpty()) {
        arguments.removeFirst();
    }
    return arguments;
}

bool WindowSystemAvailable()
{
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
        || !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
}

QString AppDataFolder()
{
    // Linux has no roaming profile: the variable when it names a folder, else the XDG
    // configuration folder. An empty value names none; taken as it is, it would put the maker's
    // folder at the root of the file system.
    if (!qEnvironmentVariableIsEmpty("APPDATA")) {
        return qEnvironmentVariable("APPDATA");
    }
    const QString xdg = qEnvironmentVariable("XDG_CONFIG_HOME");
    return xdg.isEmpty() ? qEnvironmentVariable("HOME") + QStringLiteral("/.config") : xdg;
}

QString AppDataFolderProblem()
{
    const char* name = !qEnvironmentVariableIsEmpty("APPDATA") ? "APPDATA"
        : !qEnvironmentVariableIsEmpty("XDG_CONFIG_HOME")      ? "XDG_CONFIG_HOME"
                                                               : "HOME";
    const QByteArray bytes = qgetenv(name);
    if (QFile::encodeName(QFile::decodeName(bytes)) == bytes) {
        return {};
    }
    return QStringLiteral("the value of %1 (%2) is not valid in the locale's encoding, so the folder it names "
                          "cannot be reached")
        .arg(QString::fromLatin1(name), QString::fromLatin1(bytes.toPercentEncoding("/")));
}

QString UserProfileFolder()
{
    // The profile folder of a Linux user is the home folder; an empty value names none.
    if (!qEnvironmentVariableIsEmpty("USERPROFILE")) {
        return qEnvironmentVariable("USERPROFILE");
    }
    return qEnvironmentVariable("HOME");
}

} // namespace platform
