#pragma once

// Owners for libxml2 objects: each one is released by its own free function on every path.

#include <libxml/encoding.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlIO.h>
#include <libxml/xmlmemory.h>
#include <libxml/xpath.h>

#include <memory>

namespace xml {

struct DocumentFree
{
    void operator()(xmlDoc* document) const { xmlFreeDoc(document); }
};
using Document = std::unique_ptr<xmlDoc, DocumentFree>;

struct ParserContextFree
{
    void operator()(xmlParserCtxt* context) const { xmlFreeParserCtxt(context); }
};
using ParserContext = std::unique_ptr<xmlParserCtxt, ParserContextFree>;

struct XPathContextFree
{
    void operator()(xmlXPathContext* context) const { xmlXPathFreeContext(context); }
};
using XPathContext = std::unique_ptr<xmlXPathContext, XPathContextFree>;

struct XPathObjectFree
{
    void operator()(xmlXPathObject* object) const { xmlXPathFreeObject(object); }
};
using XPathObject = std::unique_ptr<xmlXPathObject, XPathObjectFree>;

// A node that is not (yet) part of a document's tree; freed with its subtree.
struct NodeFree
{
    void operator()(xmlNode* node) const { xmlFreeNode(node); }
};
using Node = std::unique_ptr<xmlNode, NodeFree>;

struct BufferFree
{
    void operator()(xmlBuffer* buffer) const { xmlBufferFree(buffer); }
};
using Buffer = std::unique_ptr<xmlBuffer, BufferFree>;

struct OutputBufferClose
{
    void operator()(xmlOutputBuffer* buffer) const { xmlOutputBufferClose(buffer); }
};
using OutputBuffer = std::unique_ptr<xmlOutputBuffer, OutputBufferClose>;

struct StringFree
{
    void operator()(xmlChar* text) const { xmlFree(text); }
};
using String = std::unique_ptr<xmlChar, StringFree>;

struct EncodingHandlerClose
{
    void operator()(xmlCharEncodingHandler* handler) const { xmlCharEncCloseFunc(handler); }
};
using EncodingHandler = std::unique_ptr<xmlCharEncodingHandler, EncodingHandlerClose>;

// libxml2 keeps its text as UTF-8 in unsigned chars.
inline const xmlChar* AsXmlChars(const char* text)
{
    return reinterpret_cast<const xmlChar*>(text);
}

inline const char* AsChars(const xmlChar* text)
{
    return reinterpret_cast<const char*>(text);
}

} // namespace xml
