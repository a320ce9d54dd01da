#include "XmlErrorCapture.h"

#include <libxml/globals.h>

using namespace Qt::StringLiterals;

XmlErrorCapture::XmlErrorCapture()
    : m_savedStructured(xmlStructuredError)
    , m_savedStructuredContext(xmlStructuredErrorContext)
    , m_savedGeneric(xmlGenericError)
    , m_savedGenericContext(xmlGenericErrorContext)
{
    xmlSetStructuredErrorFunc(this, &XmlErrorCapture::OnReport);
    xmlSetGenericErrorFunc(this, &XmlErrorCapture::OnGenericReport);
}

XmlErrorCapture::~XmlErrorCapture()
{
    xmlSetStructuredErrorFunc(m_savedStructuredContext, m_savedStructured);
    xmlSetGenericErrorFunc(m_savedGenericContext, m_savedGeneric);
}

void XmlErrorCapture::Attach(xmlParserCtxt* context)
{
    // The parser hands its own context to the handler, and passes _private on to the contexts it
    // makes for entity content.
    context->_private = this;
    context->sax->serror = &XmlErrorCapture::OnParserReport;
}

void XmlErrorCapture::Attach(xmlXPathContext* context)
{
    context->userData = this;
    context->error = &XmlErrorCapture::OnReport;
}

QString XmlErrorCapture::Describe(const QString& Fallback) const
{
    if (!HasError()) {
        return Fallback;
    }
    QString text = m_message.isEmpty() ? Fallback : m_message;
    const int line = m_line > 0 ? m_line : m_placedLine;
    const int column = m_line > 0 ? m_column : m_placedColumn;
    if (line > 0) {
        text += column > 0 ? u" (line %1, column %2)"_s.arg(line).arg(column) : u" (line %1)"_s.arg(line);
    }
    return text;
}

void XmlErrorCapture::OnReport(void* capture, Report error)
{
    if (capture == nullptr || error == nullptr) {
        return;
    }
    // Called from C: nothing may be thrown through it.
    try {
        static_cast<XmlErrorCapture*>(capture)->Record(*error);
    } catch (...) {
    }
}

void XmlErrorCapture::OnParserReport(void* parserContext, Report error)
{
    const auto* context = static_cast<const xmlParserCtxt*>(parserContext);
    if (context != nullptr) {
        OnReport(context->_private, error);
    }
}

void XmlErrorCapture::OnGenericReport(void*, const char*, ...)
{
    // Unstructured chatter carries nothing that the structured reports do not.
}

void XmlErrorCapture::Record(const xmlError& error)
{
    if (error.level < XML_ERR_ERROR) {
        return;
    }
    const bool inFile = error.file != nullptr && error.line > 0;
    if (inFile && m_placedLine == 0) {
        m_placedLine = error.line;
        m_placedColumn = error.int2;
    }
    // A fatal error explains a failed load better than a recoverable one; a place in the file, or
    // bytes that cannot be decoded, better than a place inside an entity's replacement text. The
    // first of the best is kept.
    const bool explains = inFile || error.domain == XML_FROM_I18N;
    const int rank = (error.level == XML_ERR_FATAL ? 2 : 0) + (explains ? 1 : 0);
    if (rank <= m_rank) {
        return;
    }
    m_rank = rank;
    m_message = QString::fromUtf8(error.message).simplified();
    m_line = error.file != nullptr ? error.line : 0;
    m_column = error.file != nullptr ? error.int2 : 0;
}
