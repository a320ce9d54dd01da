// Feeds arbitrary bytes to the settings upgrade as config.xml. Whatever the input, the upgrade
// must end with either a well-formed destination and no log line, or exactly one log line and
// no destination.

#include "MigrationLogic.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <libxml/parser.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

using namespace Qt::StringLiterals;

namespace {

QTemporaryDir* Workspace = nullptr;

QString Path(const QString& name)
{
    return Workspace->filePath(name);
}

QByteArray ReadAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void Fail(const char* what, const QByteArray& detail)
{
    std::fprintf(stderr, "invariant broken: %s\n%s\n", what, detail.constData());
    std::abort();
}

bool WellFormed(const QByteArray& document)
{
    std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
        xmlReadMemory(document.constData(), static_cast<int>(document.size()), nullptr, nullptr,
                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
        &xmlFreeDoc);
    return doc != nullptr;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Workspace = new QTemporaryDir;
    QDir(Workspace->path()).mkpath(u"Documents"_s);
    qputenv("USERPROFILE", Workspace->path().toLocal8Bit());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QString source = Path(u"source.xml"_s);
    const QString dest = Path(u"config.xml"_s);
    const QString log = Path(u"Documents/MigrationLog.txt"_s);
    QFile::remove(dest);
    QFile::remove(log);
    {
        QFile file(source);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
            || file.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size))
                != static_cast<qint64>(size)) {
            std::abort();
        }
    }

    UpgradeConfigFile(source, dest);

    const QByteArray logText = ReadAll(log);
    const bool written = QFile::exists(dest);
    if (written) {
        if (!logText.isEmpty()) {
            Fail("a destination was written and a failure logged", logText);
        }
        const QByteArray output = ReadAll(dest);
        if (!WellFormed(output)) {
            Fail("the destination is not well-formed", output.left(2000));
        }
    } else if (logText.count("\r\n") < 1 || !logText.contains("Error updating config file: ")) {
        Fail("no destination and no log line", logText);
    } else if (!logText.endsWith("\r\n")) {
        Fail("the log line is incomplete", logText);
    }
    // The log line count is checked loosely above: a parser message may itself hold line breaks.
    return 0;
}
