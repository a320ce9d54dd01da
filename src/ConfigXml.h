#pragma once

// Reading and writing the settings file: a strict, safe load that drops the source's layout, and
// the indented form encoded as the file's own declaration says.

#include "XmlHandles.h"

#include <QByteArray>
#include <QString>

#include <utility>

// A failure of the settings file upgrade. The description names the file and what was wrong.
class ConfigFileError
{
public:
    explicit ConfigFileError(QString description)
        : m_description(std::move(description))
    {
    }
    const QString& Description() const noexcept { return m_description; }

private:
    QString m_description;
};

// The XML declaration exactly as the source wrote it.
struct XmlDeclaration
{
    bool present = false;
    // What stands between "<?xml" and its blanks, and "?>".
    QByteArray data;
    // Where the value of the encoding pseudo-attribute stands in data; length 0 when there is none.
    qsizetype encodingStart = 0;
    qsizetype encodingLength = 0;

    QByteArray Encoding() const { return data.mid(encodingStart, encodingLength); }
};

struct ConfigDocument
{
    xml::Document document;
    XmlDeclaration declaration;
};

// Text without the blanks (space, tab, CR, LF) at both ends; what loading keeps of text, and what
// the upgrade compares of an attribute.
QByteArrayView TrimXmlBlanks(QByteArrayView Text);

// A file's path as the log shows it: absolute, native separators, in double quotes.
QString ShownPath(const QString& FileName);

// The file a loaded document came from, as ShownPath gives it.
QString ShownSourceOf(const xmlDoc* Document);

// Loads FileName whole and strictly: it must be well-formed. Decodes by byte-order mark, else by
// the declared encoding, else as UTF-8. Loads nothing from outside the file and expands entities
// only within bounds. Text that is only blanks is dropped and other text trimmed of them.
// Only a regular file of at most MaxConfigFileSize bytes is read. Raises ConfigFileError.
ConfigDocument LoadConfigDocument(const QString& FileName);

// Settings files are a few kilobytes; one far beyond that is refused before it is parsed, since
// its tree would take many times its size in memory.
constexpr qint64 MaxConfigFileSize = 32 * 1024 * 1024;

// The indented form of the document with CR LF line breaks, encoded as the declaration names
// (UTF-8 when it names none, or an encoding that cannot be written). Raises ConfigFileError.
QByteArray SaveConfigDocument(const ConfigDocument& Config);
