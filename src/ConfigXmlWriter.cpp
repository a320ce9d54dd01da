#include "ConfigXml.h"

#include "XmlErrorCapture.h"
#include "platform/Encodings.h"

#include <libxml/xmlIO.h>

#include <limits>

using namespace Qt::StringLiterals;

namespace {

const QByteArray LineBreak = QByteArrayLiteral("\r\n");

// The indented form, built without recursion so that no nesting depth can exhaust the stack.
class IndentedWriter
{
public:
    explicit IndentedWriter(const xmlDoc* document)
        : m_document(document)
    {
    }

    QByteArray Write(const XmlDeclaration& declaration)
    {
        if (declaration.present) {
            StartLine(0);
            m_out += "<?xml " + declaration.data + "?>";
        }
        // Walks the tree by its links; Depth is the level of Node.
        const xmlNode* node = m_document->children;
        int depth = 0;
        while (node != nullptr) {
            if (WriteStart(node, depth)) {
                node = node->children;
                ++depth;
                continue;
            }
            while (node->next == nullptr) {
                node = node->parent;
                --depth;
                if (depth < 0 || node == nullptr) {
                    return m_out;
                }
                StartLine(depth);
                m_out += "</" + QualifiedName(node) + '>';
            }
            node = node->next;
        }
        return m_out;
    }

private:
    void StartLine(int depth)
    {
        if (!m_out.isEmpty()) {
            m_out += LineBreak;
        }
        m_out.append(qsizetype{depth} * 2, ' ');
    }

    // Writes Node, or the start tag of an element whose children go on lines of their own (then
    // returns true).
    bool WriteStart(const xmlNode* node, int depth)
    {
        StartLine(depth);
        switch (node->type) {
        case XML_ELEMENT_NODE:
            return WriteElementStart(node);
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
            AppendText(node->content);
            break;
        case XML_COMMENT_NODE:
            m_out += "<!--" + WithLineBreaks(node->content) + "-->";
            break;
        case XML_PI_NODE:
            m_out += "<?" + QByteArray(xml::AsChars(node->name));
            if (node->content != nullptr && node->content[0] != 0) {
                m_out += ' ' + WithLineBreaks(node->content);
            }
            m_out += "?>";
            break;
        case XML_ENTITY_REF_NODE:
            m_out += '&' + QByteArray(xml::AsChars(node->name)) + ';';
            break;
        case XML_DTD_NODE:
            AppendDocumentType(node);
            break;
        default:
            break;
        }
        return false;
    }

    bool WriteElementStart(const xmlNode* element)
    {
        m_out += '<' + QualifiedName(element);
        for (const xmlNs* ns = element->nsDef; ns != nullptr; ns = ns->next) {
            m_out += " xmlns";
            if (ns->prefix != nullptr) {
                m_out += ':' + QByteArray(xml::AsChars(ns->prefix));
            }
            m_out += "=\"";
            AppendEscaped(ns->href, Context::Attribute);
            m_out += '"';
        }
        for (const xmlAttr* attribute = element->properties; attribute != nullptr; attribute = attribute->next) {
            m_out += ' ' + QualifiedName(reinterpret_cast<const xmlNode*>(attribute)) + "=\"";
            for (const xmlNode* part = attribute->children; part != nullptr; part = part->next) {
                if (part->type == XML_ENTITY_REF_NODE) {
                    m_out += '&' + QByteArray(xml::AsChars(part->name)) + ';';
                } else {
                    AppendEscaped(part->content, Context::Attribute);
                }
            }
            m_out += '"';
        }
        const xmlNode* child = element->children;
        if (child == nullptr) {
            m_out += " />";
            return false;
        }
        m_out += '>';
        if (child->next == nullptr && child->type == XML_TEXT_NODE) {
            AppendText(child->content);
            m_out += "</" + QualifiedName(element) + '>';
            return false;
        }
        return true;
    }

    // libxml2 writes the document type with its internal subset; only its line breaks change.
    void AppendDocumentType(const xmlNode* dtd)
    {
        const xml::Buffer buffer(xmlBufferCreate());
        if (!buffer
            || xmlNodeDump(buffer.get(), const_cast<xmlDoc*>(m_document), const_cast<xmlNode*>(dtd), 0, 0) < 0) {
            throw ConfigFileError(u"out of memory while writing the document type"_s);
        }
        QByteArray text(xml::AsChars(xmlBufferContent(buffer.get())), xmlBufferLength(buffer.get()));
        while (text.endsWith('\n')) {
            text.chop(1);
        }
        m_out += text.replace('\n', LineBreak);
    }

    enum class Context { Text, Attribute };

    void AppendText(const xmlChar* text) { AppendEscaped(text, Context::Text); }

    void AppendEscaped(const xmlChar* text, Context context)
    {
        if (text == nullptr) {
            return;
        }
        for (const char* c = xml::AsChars(text); *c != 0; ++c) {
            switch (*c) {
            case '"':
                m_out += "&quot;";
                break;
            case '&':
                m_out += "&amp;";
                break;
            case '\'':
                m_out += "&apos;";
                break;
            case '<':
                m_out += "&lt;";
                break;
            case '>':
                m_out += "&gt;";
                break;
            // A stored CR, and in attributes a tab or LF, can only have come from a character
            // reference; written bare, the next load would turn it into LF or a blank.
            case '\r':
                m_out += "&#13;";
                break;
            case '\n':
                m_out += context == Context::Text ? QByteArray(LineBreak) : QByteArrayLiteral("&#10;");
                break;
            case '\t':
                m_out += context == Context::Text ? QByteArrayLiteral("\t") : QByteArrayLiteral("&#9;");
                break;
            default:
                m_out += *c;
                break;
            }
        }
    }

    static QByteArray WithLineBreaks(const xmlChar* text)
    {
        return text == nullptr ? QByteArray() : QByteArray(xml::AsChars(text)).replace('\n', LineBreak);
    }

    static QByteArray QualifiedName(const xmlNode* node)
    {
        QByteArray name;
        if (node->ns != nullptr && node->ns->prefix != nullptr) {
            name = QByteArray(xml::AsChars(node->ns->prefix)) + ':';
        }
        return name + xml::AsChars(node->name);
    }

    const xmlDoc* m_document;
    QByteArray m_out;
};

int AppendToByteArray(void* context, const char* buffer, int length)
{
    // Called from C: nothing may be thrown through it.
    try {
        static_cast<QByteArray*>(context)->append(buffer, length);
        return length;
    } catch (...) {
        return -1;
    }
}

// Converts UTF-8 text with libxml2's converter for Encoding. A character that the encoding cannot
// hold becomes a character reference.
QByteArray Encode(const QByteArray& utf8, xml::EncodingHandler handler, const QByteArray& encoding)
{
    const auto failure = [&encoding](const QString& reason) {
        return ConfigFileError(
            u"the new settings file cannot be encoded in %1: %2"_s.arg(QString::fromLatin1(encoding), reason));
    };
    XmlErrorCapture errors;
    QByteArray encoded;
    // The buffer takes the converter over, but only when it can be made.
    xml::OutputBuffer output(xmlOutputBufferCreateIO(&AppendToByteArray, nullptr, &encoded, handler.get()));
    if (!output) {
        throw failure(u"out of memory"_s);
    }
    handler.release();
    const bool written = utf8.size() <= std::numeric_limits<int>::max()
        && xmlOutputBufferWrite(output.get(), static_cast<int>(utf8.size()), utf8.constData()) >= 0;
    // Closing flushes what the converter still holds, and tells whether that worked.
    const bool closed = xmlOutputBufferClose(output.release()) >= 0;
    if (!written || !closed || errors.HasError()) {
        throw failure(errors.Describe(u"the conversion failed"_s));
    }
    return encoded;
}

// Whether Encoding writes the characters of XML's own markup as the ASCII bytes they are. A
// reader recognises the declaration, and with it the encoding, only from those bytes: a file in
// an encoding that hides them (UTF-7 writes "<" as "+ADw-") could never be read again.
bool KeepsMarkupReadable(const QByteArray& encoding)
{
    QByteArray markup = "\t\r\n";
    for (char c = ' '; c <= '~'; ++c) {
        markup += c;
    }
    platform::RegisterXmlEncodings();
    xml::EncodingHandler handler(xmlFindCharEncodingHandler(encoding.constData()));
    if (!handler) {
        return false;
    }
    try {
        return Encode(markup, std::move(handler), encoding) == markup;
    } catch (const ConfigFileError&) {
        return false;
    }
}

QByteArray IndentedXml(const xmlDoc* document, const XmlDeclaration& declaration)
{
    return IndentedWriter(document).Write(declaration);
}

} // namespace

QByteArray SaveConfigDocument(const ConfigDocument& Config)
{
    const QByteArray encoding = Config.declaration.present ? Config.declaration.Encoding() : QByteArray();
    if (encoding.isEmpty() || encoding.compare("UTF-8", Qt::CaseInsensitive) == 0) {
        return IndentedXml(Config.document.get(), Config.declaration);
    }
    const bool utf16 = encoding.compare("UTF-16", Qt::CaseInsensitive) == 0;
    platform::RegisterXmlEncodings();
    xml::EncodingHandler handler(xmlFindCharEncodingHandler(utf16 ? "UTF-16LE" : encoding.constData()));
    if (!handler || (!utf16 && !KeepsMarkupReadable(encoding))) {
        // Written in UTF-8, the file must also say so: a declaration naming another encoding
        // would have the next reader decode it wrongly.
        XmlDeclaration declaration = Config.declaration;
        declaration.data.replace(declaration.encodingStart, declaration.encodingLength, "UTF-8");
        return IndentedXml(Config.document.get(), declaration);
    }
    const QByteArray text = IndentedXml(Config.document.get(), Config.declaration);
    return (utf16 ? QByteArrayLiteral("\xFF\xFE") : QByteArray()) + Encode(text, std::move(handler), encoding);
}
