#include "ConfigXml.h"

#include "XmlErrorCapture.h"
#include "platform/Encodings.h"
#include "platform/Files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <limits>

using namespace Qt::StringLiterals;

namespace {

// Outside input: nothing is fetched from the network, neither the external DTD nor any external
// entity is loaded (no DTDLOAD, no NOENT), and libxml2's limits on entity expansion and nesting
// depth stay in force (no HUGE). CDATA sections load as the text they hold.
constexpr int ParseOptions = XML_PARSE_NONET | XML_PARSE_NOCDATA | XML_PARSE_BIG_LINES;

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The opening characters of the file, read in its own code unit (one byte, or two in either byte
// order after a byte-order mark or a "<" that shows them), up to the first "?>" or the first
// character outside ASCII. The XML declaration is made of ASCII only.
QByteArray AsciiLead(const QByteArray& bytes)
{
    const auto byte = [&bytes](qsizetype i) { return static_cast<unsigned char>(bytes[i]); };
    const qsizetype size = bytes.size();
    qsizetype i = 0;
    int unit = 1;
    bool littleEndian = true;
    if (bytes.startsWith("\xEF\xBB\xBF")) {
        i = 3;
    } else if (size >= 2 && byte(0) == 0xFF && byte(1) == 0xFE) {
        i = 2;
        unit = 2;
    } else if (size >= 2 && byte(0) == 0xFE && byte(1) == 0xFF) {
        i = 2;
        unit = 2;
        littleEndian = false;
    } else if (size >= 2 && byte(0) == '<' && byte(1) == 0) {
        unit = 2;
    } else if (size >= 2 && byte(0) == 0 && byte(1) == '<') {
        unit = 2;
        littleEndian = false;
    }
    QByteArray lead;
    for (; i + unit <= size && !lead.endsWith("?>"); i += unit) {
        unsigned char c = byte(i);
        if (unit == 2) {
            const unsigned char high = littleEndian ? byte(i + 1) : byte(i);
            c = littleEndian ? byte(i) : byte(i + 1);
            if (high != 0) {
                break;
            }
        }
        if (c == 0 || c >= 0x80) {
            break;
        }
        lead += static_cast<char>(c);
    }
    return lead;
}

void FindEncoding(XmlDeclaration& declaration)
{
    const QByteArray& data = declaration.data;
    for (qsizetype at = data.indexOf("encoding"); at >= 0; at = data.indexOf("encoding", at + 1)) {
        if (at > 0 && !IsBlank(data[at - 1])) {
            continue;
        }
        qsizetype i = at + 8;
        while (i < data.size() && IsBlank(data[i])) {
            ++i;
        }
        if (i >= data.size() || data[i] != '=') {
            continue;
        }
        ++i;
        while (i < data.size() && IsBlank(data[i])) {
            ++i;
        }
        if (i >= data.size() || (data[i] != '"' && data[i] != '\'')) {
            continue;
        }
        const qsizetype end = data.indexOf(data[i], i + 1);
        if (end < 0) {
            return;
        }
        declaration.encodingStart = i + 1;
        declaration.encodingLength = end - i - 1;
        return;
    }
}

// Whether Bytes begin with a byte-order mark (UTF-8, or UTF-16 in either order), which names
// their encoding by itself.
bool StartsWithByteOrderMark(const QByteArray& bytes)
{
    return bytes.startsWith("\xEF\xBB\xBF") || bytes.startsWith("\xFF\xFE") || bytes.startsWith("\xFE\xFF");
}

// Whether the declaration at the start of Bytes names an encoding that libxml2 has no converter
// for.
bool DeclaresUnknownEncoding(const QByteArray& bytes)
{
    XmlDeclaration declaration;
    declaration.data = AsciiLead(bytes);
    if (!declaration.data.startsWith("<?xml")) {
        return false;
    }
    FindEncoding(declaration);
    const QByteArray encoding = declaration.Encoding();
    if (encoding.isEmpty()) {
        return false;
    }
    platform::RegisterXmlEncodings();
    const xml::EncodingHandler handler(xmlFindCharEncodingHandler(encoding.constData()));
    return !handler;
}

// The declaration as written in Bytes. libxml2 keeps only its values, so the text is taken from
// the file; should it not be readable there (an encoding that is not ASCII-based), it is rebuilt
// from the values.
XmlDeclaration ReadDeclaration(const QByteArray& bytes, const xmlDoc& document)
{
    XmlDeclaration declaration;
    // libxml2 marks a document without a declaration with standalone -1.
    if (document.standalone == -1) {
        return declaration;
    }
    declaration.present = true;
    const QByteArray lead = AsciiLead(bytes);
    if (lead.startsWith("<?xml") && lead.size() > 5 && IsBlank(lead[5]) && lead.endsWith("?>")) {
        qsizetype start = 5;
        while (start < lead.size() && IsBlank(lead[start])) {
            ++start;
        }
        declaration.data = lead.mid(start, lead.size() - 2 - start);
    } else {
        declaration.data = "version=\""
            + QByteArray(xml::AsChars(document.version ? document.version : xml::AsXmlChars("1.0"))) + '"';
        if (document.encoding != nullptr) {
            declaration.data += " encoding=\"" + QByteArray(xml::AsChars(document.encoding)) + '"';
        }
        if (document.standalone >= 0) {
            declaration.data += document.standalone == 1 ? " standalone=\"yes\"" : " standalone=\"no\"";
        }
    }
    FindEncoding(declaration);
    return declaration;
}

// The node after Node in document order, walking the top-level nodes and the content of
// elements. Entity references are not entered: their children belong to the entity's declaration.
xmlNode* NextInTree(xmlNode* node)
{
    if (node->type == XML_ELEMENT_NODE && node->children != nullptr) {
        return node->children;
    }
    for (; node != nullptr; node = node->parent) {
        if (node->next != nullptr) {
            return node->next;
        }
        if (node->parent == nullptr || node->parent->type != XML_ELEMENT_NODE) {
            return nullptr;
        }
    }
    return nullptr;
}

// The source's layout is not kept: text that is only blanks goes, other text loses the blanks at
// both ends. Attribute values stay as written.
void DropLayout(xmlDoc* document)
{
    for (xmlNode* node = document->children; node != nullptr;) {
        xmlNode* next = NextInTree(node);
        if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
            const QByteArray text(node->content ? xml::AsChars(node->content) : "");
            const QByteArrayView kept = TrimXmlBlanks(text);
            if (kept.isEmpty()) {
                xmlUnlinkNode(node);
                xmlFreeNode(node);
            } else if (kept.size() != text.size()) {
                xmlNodeSetContentLen(node, xml::AsXmlChars(kept.data()), static_cast<int>(kept.size()));
            }
        }
        node = next;
    }
}

} // namespace

QByteArrayView TrimXmlBlanks(QByteArrayView Text)
{
    qsizetype begin = 0;
    qsizetype end = Text.size();
    while (begin < end && IsBlank(Text[begin])) {
        ++begin;
    }
    while (end > begin && IsBlank(Text[end - 1])) {
        --end;
    }
    return Text.sliced(begin, end - begin);
}

QString ShownPath(const QString& FileName)
{
    return u'"' + QDir::toNativeSeparators(QFileInfo(FileName).absoluteFilePath()) + u'"';
}

QString ShownSourceOf(const xmlDoc* Document)
{
    const char* url = Document->URL != nullptr ? xml::AsChars(Document->URL) : "";
    return ShownPath(QUrl::fromEncoded(QByteArray(url)).toLocalFile());
}

ConfigDocument LoadConfigDocument(const QString& FileName)
{
    const QString shown = ShownPath(FileName);
    static_assert(MaxConfigFileSize <= std::numeric_limits<int>::max(), "the parser takes an int size");
    platform::FileContents contents = platform::ReadRegularFile(FileName, MaxConfigFileSize);
    switch (contents.Outcome) {
    case platform::ReadOutcome::Read:
        break;
    case platform::ReadOutcome::NotARegularFile:
        throw ConfigFileError(u"the settings file %1 is not a regular file"_s.arg(shown));
    case platform::ReadOutcome::TooLarge:
        throw ConfigFileError(u"the settings file %1 is too large to load (%2 bytes, at most %3)"_s.arg(shown)
                                  .arg(contents.Size)
                                  .arg(MaxConfigFileSize));
    case platform::ReadOutcome::Failed:
        throw ConfigFileError(u"cannot read the settings file %1: %2"_s.arg(shown, contents.Error));
    }
    const QByteArray bytes = std::move(contents.Bytes);

    xmlInitParser();
    platform::RegisterXmlEncodings();
    XmlErrorCapture errors;
    const xml::ParserContext parser(xmlNewParserCtxt());
    if (!parser) {
        throw ConfigFileError(u"out of memory while loading the settings file %1"_s.arg(shown));
    }
    errors.Attach(parser.get());
    // The document keeps its file as a URL, which tells messages later where it came from.
    const QByteArray url = QUrl::fromLocalFile(QFileInfo(FileName).absoluteFilePath()).toEncoded();
    // A file that its byte-order mark decodes is read by the mark when its declaration names an
    // encoding that no converter knows; it is written in UTF-8 then (SaveConfigDocument). Without
    // a mark such a file cannot be decoded at all, and libxml2 refuses it.
    const int options = StartsWithByteOrderMark(bytes) && DeclaresUnknownEncoding(bytes)
        ? ParseOptions | XML_PARSE_IGNORE_ENC
        : ParseOptions;
    xml::Document document(xmlCtxtReadMemory(parser.get(), bytes.constData(), static_cast<int>(bytes.size()),
                                             url.constData(), nullptr, options));
    if (!document || !parser->wellFormed) {
        throw ConfigFileError(u"the settings file %1 is not well-formed XML: %2"_s.arg(
            shown, errors.Describe(u"the parser gave no reason"_s)));
    }

    ConfigDocument config;
    config.declaration = ReadDeclaration(bytes, *document);
    DropLayout(document.get());
    config.document = std::move(document);
    return config;
}
