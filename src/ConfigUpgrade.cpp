#include "MigrationLogic.h"

#include "CheckFunc.h"
#include "ConfigXml.h"
#include "XmlErrorCapture.h"
#include "platform/Files.h"

#include <QFile>

#include <array>
#include <exception>
#include <new>

using namespace Qt::StringLiterals;

namespace {

constexpr char EntrySelection[] = "//config/general/TocLangSetting/NodeTitleLangFile";
constexpr char ContainerSelection[] = "//config/general/TocLangSetting";
constexpr char EntryElementName[] = "NodeTitleLangFile";
constexpr char RegionAttributeName[] = "region";
const QByteArray RewrittenRegion = QByteArrayLiteral("GC");
const QByteArray RewrittenRegionReplacement = QByteArrayLiteral("GCC");
const QByteArray RewrittenEntryText = QByteArrayLiteral("system\\NodeTitle\\GCC\\en.xml");
// Every region must have an entry; missing ones are added in this order.
const std::array<QByteArray, 6> RequiredRegions = {"UA", "WA", "WHO", "SG", "TN", "BA"};
const QString LogPrefix = u"Error updating config file: "_s;

// The nodes that Expression selects, in document order. The list is a snapshot: changing the
// tree does not change it.
xml::XPathObject SelectNodes(xmlNode* Node, const char* Expression)
{
    XmlErrorCapture errors;
    const xml::XPathContext context(xmlXPathNewContext(Node->doc));
    if (!context) {
        throw std::bad_alloc();
    }
    errors.Attach(context.get());
    context->node = Node;
    xml::XPathObject result(xmlXPathEvalExpression(xml::AsXmlChars(Expression), context.get()));
    if (!result || result->type != XPATH_NODESET) {
        throw ConfigFileError(u"the selection %1 failed in the settings file %2: %3"_s.arg(
            QString::fromLatin1(Expression), ShownSourceOf(Node->doc), errors.Describe(u"no result"_s)));
    }
    return result;
}

int NodeCount(const xmlXPathObject& selection)
{
    return selection.nodesetval != nullptr ? selection.nodesetval->nodeNr : 0;
}

// Evaluates Expression with Node as context and returns the first node selected, or none.
xmlNode* SelectFirstNode(xmlNode* Node, const char* Expression)
{
    const xml::XPathObject selection = SelectNodes(Node, Expression);
    return NodeCount(*selection) > 0 ? selection->nodesetval->nodeTab[0] : nullptr;
}

// The attribute named exactly Name, outside any namespace; a default from a DTD does not count.
xmlAttr* FindAttribute(xmlNode* element, const char* name)
{
    for (xmlAttr* attribute = element->properties; attribute != nullptr; attribute = attribute->next) {
        if (attribute->ns == nullptr && xmlStrEqual(attribute->name, xml::AsXmlChars(name))) {
            return attribute;
        }
    }
    return nullptr;
}

// The attribute's value with blanks, tabs, CRs and LFs removed at both ends.
QByteArray AttributeText(const xmlAttr& attribute)
{
    const xml::String value(xmlNodeListGetString(attribute.doc, attribute.children, 1));
    return TrimXmlBlanks(value ? xml::AsChars(value.get()) : "").toByteArray();
}

void SetAttribute(xmlNode* element, const char* name, const QByteArray& value)
{
    if (xmlSetNsProp(element, nullptr, xml::AsXmlChars(name), xml::AsXmlChars(value.constData())) == nullptr) {
        throw std::bad_alloc();
    }
}

// Replaces all children of Element by one text node holding Text (none when Text is empty).
void SetText(xmlNode* element, const QByteArray& text)
{
    while (element->children != nullptr) {
        xmlNode* child = element->children;
        xmlUnlinkNode(child);
        xmlFreeNode(child);
    }
    if (text.isEmpty()) {
        return;
    }
    xml::Node node(xmlNewDocText(element->doc, xml::AsXmlChars(text.constData())));
    if (!node || xmlAddChild(element, node.get()) == nullptr) {
        throw std::bad_alloc();
    }
    node.release();
}

// Appends an English entry for Region to Parent, after everything Parent already holds.
void AddRegionLangFile(xmlDoc* Document, xmlNode* Parent, const QByteArray& Region)
{
    if (Parent == nullptr) {
        throw ConfigFileError(
            u"the settings file %1 has no TocLangSetting element under config/general, so the "
            u"missing entry for region %2 cannot be added"_s.arg(ShownSourceOf(Document), QString::fromLatin1(Region)));
    }
    xml::Node entry(xmlNewDocNode(Document, nullptr, xml::AsXmlChars(EntryElementName), nullptr));
    if (!entry) {
        throw std::bad_alloc();
    }
    const std::array<std::pair<const char*, QByteArray>, 4> attributes = {{
        {RegionAttributeName, Region},
        {"LangIndex", "0"},
        {"LangCode", "en"},
        {"Reminder", "1"},
    }};
    for (const auto& [name, value] : attributes) {
        if (xmlNewProp(entry.get(), xml::AsXmlChars(name), xml::AsXmlChars(value.constData())) == nullptr) {
            throw std::bad_alloc();
        }
    }
    SetText(entry.get(), "system\\NodeTitle\\" + Region + "\\en.xml");
    if (xmlAddChild(Parent, entry.get()) == nullptr) {
        throw std::bad_alloc();
    }
    entry.release();
}

void Upgrade(const QString& Source, const QString& Dest)
{
    std::array<bool, RequiredRegions.size()> present{};
    ConfigDocument config = LoadConfigDocument(Source);
    xmlDoc* document = config.document.get();
    xmlNode* root = xmlDocGetRootElement(document);
    xmlNode* context = root != nullptr ? root : reinterpret_cast<xmlNode*>(document);

    const xml::XPathObject entries = SelectNodes(context, EntrySelection);
    for (int i = 0; i < NodeCount(*entries); ++i) {
        xmlNode* entry = entries->nodesetval->nodeTab[i];
        xmlAttr* region = FindAttribute(entry, RegionAttributeName);
        if (region == nullptr) {
            throw ConfigFileError(u"the settings file %1 has a NodeTitleLangFile entry without a region attribute "
                                  u"(line %2)"_s.arg(ShownSourceOf(document))
                                      .arg(xmlGetLineNo(entry)));
        }
        if (AttributeText(*region) == RewrittenRegion) {
            SetAttribute(entry, RegionAttributeName, RewrittenRegionReplacement);
            SetText(entry, RewrittenEntryText);
        }
        const QByteArray code = AttributeText(*FindAttribute(entry, RegionAttributeName));
        for (std::size_t k = 0; k < RequiredRegions.size(); ++k) {
            if (code == RequiredRegions[k]) {
                present[k] = true;
            }
        }
    }

    xmlNode* container = SelectFirstNode(context, ContainerSelection);
    for (std::size_t k = 0; k < RequiredRegions.size(); ++k) {
        if (!present[k]) {
            AddRegionLangFile(document, container, RequiredRegions[k]);
        }
    }

    // Written beside the destination and renamed into place: no failure leaves half a file, and a
    // link planted at the destination's name is replaced rather than written through. The settings
    // may be private to their owner; the new file is as private as the old one.
    const QString failure = platform::ReplaceFileContents(Dest, SaveConfigDocument(config), Source);
    if (!failure.isEmpty()) {
        throw ConfigFileError(u"cannot write the new settings file %1: %2"_s.arg(ShownPath(Dest), failure));
    }
}

} // namespace

void UpgradeConfigFile(const QString& Source, const QString& Dest)
{
    if (!FileExists(Source)) {
        return;
    }
    QString failure;
    try {
        Upgrade(Source, Dest);
        return;
    } catch (const ConfigFileError& error) {
        failure = error.Description();
    } catch (const std::bad_alloc&) {
        failure = u"out of memory while upgrading the settings file %1"_s.arg(ShownPath(Source));
    } catch (const std::exception& error) {
        failure
            = u"%1 while upgrading the settings file %2"_s.arg(QString::fromLocal8Bit(error.what()), ShownPath(Source));
    } catch (...) {
        failure = u"unexpected error while upgrading the settings file %1"_s.arg(ShownPath(Source));
    }
    try {
        WriteMigrationLog(LogPrefix + FoldLineBreaks(failure));
    } catch (...) {
        // Out of memory even for the log line: the caller still must not see it.
    }
}
