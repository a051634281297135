/*
 * Turns an XML stream into flat records by letting Poco's SAX parser drive a handler. An opening
 * record element starts a new map, the text of each child gathers in a buffer, the child's end
 * stores it, and the record's end moves the map to the finished list. Both convenience entry
 * points go through parse() and differ in what an error does: one lets it out and drops the
 * partial result, the other logs it and returns what was complete.
 */
#include "connector/XmlParser.h"
#include "connector/ReplyGuard.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/SAX/InputSource.h>
#include <Poco/SAX/SAXParser.h>
#include <Poco/SAX/XMLReader.h>

namespace Corvan {

namespace {
const std::string kMetaElement = "meta";
}

CorvanXmlHandler::CorvanXmlHandler(const std::string& recordElementName)
    : m_recordElement(recordElementName) {}

CorvanXmlHandler::~CorvanXmlHandler() = default;

void CorvanXmlHandler::setDocumentLocator(const Poco::XML::Locator*) {}

// Empties both lists, so a handler holds the results of its latest parse only.
void CorvanXmlHandler::startDocument() {
    m_records.clear();
    m_metaRecords.clear();
}

void CorvanXmlHandler::endDocument() {}

void CorvanXmlHandler::startElement(const Poco::XML::XMLString&, const Poco::XML::XMLString& localName,
                                    const Poco::XML::XMLString&, const Poco::XML::Attributes&) {
    if (localName == m_recordElement || localName == kMetaElement) {
        // A new map each time: the lists hold shared records, so reusing the old map would change
        // one already stored.
        m_currentRecord = makeRecord();
        m_inRecord = true;
    } else {
        m_currentElement = localName;
        // Also drops the whitespace between two siblings, which characters() has appended since
        // the last end tag.
        m_currentText.clear();
    }
}

void CorvanXmlHandler::endElement(const Poco::XML::XMLString&, const Poco::XML::XMLString& localName,
                                  const Poco::XML::XMLString&) {
    if (localName == m_recordElement) {
        m_inRecord = false;
        // Tested before the push, so with a limit of 2 the third record's end throws and the first
        // two stay in the list. Meta records are not counted.
        if (m_maxRecords > 0 && m_records.size() >= m_maxRecords)
            throw ReplyTooLargeException("the reply holds more than " + std::to_string(m_maxRecords) + " " +
                                         m_recordElement + " records");
        m_records.push_back(m_currentRecord);
    } else if (localName == kMetaElement) {
        m_inRecord = false;
        m_metaRecords.push_back(m_currentRecord);
    } else if (m_inRecord && m_currentRecord) {
        (*m_currentRecord)[m_currentElement] = m_currentText;
    }
}

// The parser may deliver one text in several pieces, for example around an entity, so each piece
// is appended rather than assigned.
void CorvanXmlHandler::characters(const Poco::XML::XMLChar ch[], int start, int length) {
    m_currentText.append(ch + start, static_cast<std::size_t>(length));
}

// The empty callbacks from here on exist because the two Poco interfaces declare them pure
// virtual. CDATA content still arrives through characters().
void CorvanXmlHandler::ignorableWhitespace(const Poco::XML::XMLChar[], int, int) {}
void CorvanXmlHandler::processingInstruction(const Poco::XML::XMLString&, const Poco::XML::XMLString&) {}
void CorvanXmlHandler::startPrefixMapping(const Poco::XML::XMLString&, const Poco::XML::XMLString&) {}
void CorvanXmlHandler::endPrefixMapping(const Poco::XML::XMLString&) {}
void CorvanXmlHandler::skippedEntity(const Poco::XML::XMLString&) {}
void CorvanXmlHandler::startDTD(const Poco::XML::XMLString&, const Poco::XML::XMLString&,
                                const Poco::XML::XMLString&) {}
void CorvanXmlHandler::endDTD() {}
void CorvanXmlHandler::startEntity(const Poco::XML::XMLString&) {}
void CorvanXmlHandler::endEntity(const Poco::XML::XMLString&) {}
void CorvanXmlHandler::startCDATA() {}
void CorvanXmlHandler::endCDATA() {}
void CorvanXmlHandler::comment(const Poco::XML::XMLChar[], int, int) {}

void CorvanXmlParser::parse(std::istream& in, CorvanXmlHandler& handler) {
    Poco::XML::SAXParser parser;
    // Needed for the handler, which compares local names: with namespaces on, `x:entry` is
    // reported with the local name `entry`.
    parser.setFeature(Poco::XML::XMLReader::FEATURE_NAMESPACES, true);
    parser.setFeature(Poco::XML::XMLReader::FEATURE_NAMESPACE_PREFIXES, true);
    // A reply must never make the client open a local file or another URL.
    parser.setFeature(Poco::XML::XMLReader::FEATURE_EXTERNAL_GENERAL_ENTITIES, false);
    parser.setFeature(Poco::XML::XMLReader::FEATURE_EXTERNAL_PARAMETER_ENTITIES, false);
    parser.setContentHandler(&handler);
    // The property travels as a void pointer, which the parser turns back into a LexicalHandler.
    // The handler has two base classes, so the cast must pick that base's address first.
    parser.setProperty(Poco::XML::XMLReader::PROPERTY_LEXICAL_HANDLER,
                       static_cast<Poco::XML::LexicalHandler*>(&handler));
    Poco::XML::InputSource source(in);
    parser.parse(&source);
    // Expat reports an I/O error on the stream as a premature end; a stream that went bad
    // without expat noticing must not pass for a complete reply.
    if (in.bad())
        throw Poco::IOException("error reading the XML stream");
}

XmlParseResult CorvanXmlParser::parseRecords(std::istream& in, const std::string& recordElementName) {
    // Local to the call, so when parse() throws, the records completed so far are lost with it.
    CorvanXmlHandler handler(recordElementName);
    parse(in, handler);
    return XmlParseResult{handler.getRecords(), handler.getMetaRecords()};
}

XmlRecordList CorvanXmlParser::parseCorvanXML(std::istream& in, const std::string& recordElementName) {
    // Built outside the try block so that its completed records can still be returned after an
    // error.
    CorvanXmlHandler handler(recordElementName);
    try {
        parse(in, handler);
    } catch (const Poco::Exception& e) {
        Poco::Logger::get("root").error("Corvan::CorvanXmlParser::parseCorvanXML : " + e.displayText());
    } catch (const std::exception& e) {
        Poco::Logger::get("root").error(std::string("Corvan::CorvanXmlParser::parseCorvanXML : ") + e.what());
    }
    return handler.getRecords();
}

} // namespace Corvan
