#pragma once

#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xpath.h>

#include <QString>

// Takes every report libxml2 makes while it lives, so that none reaches standard error, and keeps
// the one that explains a failure best. Parser and XPath contexts are attached one by one; the
// reports that belong to no context (character conversion) come through the calling thread's
// own handlers, which are put back when the capture ends.
class XmlErrorCapture
{
public:
    XmlErrorCapture();
    XmlErrorCapture(const XmlErrorCapture&) = delete;
    XmlErrorCapture& operator=(const XmlErrorCapture&) = delete;
    ~XmlErrorCapture();

    void Attach(xmlParserCtxt* context);
    void Attach(xmlXPathContext* context);

    bool HasError() const { return m_rank >= 0; }
    // The best report as "message (line L, column C)"; Fallback when there is none.
    QString Describe(const QString& Fallback) const;

#if LIBXML_VERSION >= 21200
    using Report = const xmlError*;
#else
    using Report = xmlError*;
#endif

private:
    static void OnReport(void* capture, Report error);
    static void OnParserReport(void* parserContext, Report error);
    static void OnGenericReport(void* capture, const char* message, ...);
    void Record(const xmlError& error);

    xmlStructuredErrorFunc m_savedStructured;
    void* m_savedStructuredContext;
    xmlGenericErrorFunc m_savedGeneric;
    void* m_savedGenericContext;

    int m_rank = -1;
    QString m_message;
    int m_line = 0;
    int m_column = 0;
    // Where the parser first stopped in the file: the place for a report that has none.
    int m_placedLine = 0;
    int m_placedColumn = 0;
};
