#pragma once
// The XML reply parser: a streaming (SAX) walk over a server reply that turns every occurrence
// of one record element into a flat record of its children's texts.
//
// Use, for a whole document whose errors the caller does not want to see (update check):
//     XmlRecordList info = CorvanXmlParser::parseCorvanXML(stream, "info");
// parseCorvanXML never throws: a malformed or cut-off document logs
// "Corvan::CorvanXmlParser::parseCorvanXML : <error>" on the "root" logger and returns the
// records completed before the error.
//
// Use inside a connector operation, where parse errors must reach the operation's own handler:
//     XmlParseResult r = CorvanXmlParser::parseRecords(response, "entry"); // throws Poco::Exception
//     // r.records, r.metaRecords
// or, when the records completed before an error are wanted as well, build the handler yourself:
//     CorvanXmlHandler handler("command");
//     CorvanXmlParser::parse(response, handler);               // throws on malformed input
//     XmlRecordList records = handler.getRecords();
// All three run the same parser set-up: namespaces and namespace prefixes on (names compared by
// local name), external entities off (a reply never makes the client read a local file or another
// URL), the handler as content and lexical handler. Text is delivered in UTF-8, entities decoded,
// CDATA as plain text; attributes, comments and processing instructions are ignored. An element
// named `meta` anywhere becomes a meta record, whatever the record element is.
//
// A handler serves one parse and is not thread-safe; separate parses on separate handlers may run
// on any threads at once.

#include "connector/XmlRecord.h"

#include <Poco/SAX/ContentHandler.h>
#include <Poco/SAX/LexicalHandler.h>

#include <istream>
#include <string>

namespace Corvan {

class CorvanXmlHandler : public Poco::XML::ContentHandler, public Poco::XML::LexicalHandler {
public:
    explicit CorvanXmlHandler(const std::string& recordElementName);
    ~CorvanXmlHandler() override;

    // A reply of more than `records` records (0: no limit) stops the parse with
    // ReplyTooLargeException (ReplyGuard.h) as soon as it shows.
    void setMaxRecords(std::size_t records) { m_maxRecords = records; }

    // Copies of the completed lists (the copies share the record maps).
    XmlRecordList getRecords() const { return m_records; }
    XmlRecordList getMetaRecords() const { return m_metaRecords; }

    // ContentHandler
    void setDocumentLocator(const Poco::XML::Locator* loc) override;
    void startDocument() override;
    void endDocument() override;
    void startElement(const Poco::XML::XMLString& uri, const Poco::XML::XMLString& localName,
                      const Poco::XML::XMLString& qname, const Poco::XML::Attributes& attributes) override;
    void endElement(const Poco::XML::XMLString& uri, const Poco::XML::XMLString& localName,
                    const Poco::XML::XMLString& qname) override;
    void characters(const Poco::XML::XMLChar ch[], int start, int length) override;
    void ignorableWhitespace(const Poco::XML::XMLChar ch[], int start, int length) override;
    void processingInstruction(const Poco::XML::XMLString& target, const Poco::XML::XMLString& data) override;
    void startPrefixMapping(const Poco::XML::XMLString& prefix, const Poco::XML::XMLString& uri) override;
    void endPrefixMapping(const Poco::XML::XMLString& prefix) override;
    void skippedEntity(const Poco::XML::XMLString& name) override;

    // LexicalHandler
    void startDTD(const Poco::XML::XMLString& name, const Poco::XML::XMLString& publicId,
                  const Poco::XML::XMLString& systemId) override;
    void endDTD() override;
    void startEntity(const Poco::XML::XMLString& name) override;
    void endEntity(const Poco::XML::XMLString& name) override;
    void startCDATA() override;
    void endCDATA() override;
    void comment(const Poco::XML::XMLChar ch[], int start, int length) override;

private:
    std::string m_recordElement;
    std::size_t m_maxRecords = 0;
    XmlRecordList m_records;
    XmlRecordList m_metaRecords;
    XmlRecord m_currentRecord;
    bool m_inRecord = false;
    std::string m_currentElement;
    std::string m_currentText;
};

// Both lists of one parse.
struct XmlParseResult {
    XmlRecordList records;
    XmlRecordList metaRecords;
};

class CorvanXmlParser {
public:
    // Parses the whole stream; never throws (see the file comment).
    static XmlRecordList parseCorvanXML(std::istream& in, const std::string& recordElementName);
    // Parses the whole stream; a malformed document or a stream error throws Poco::Exception.
    static XmlParseResult parseRecords(std::istream& in, const std::string& recordElementName);
    // Runs the parser set-up over `in` with `handler`; throws like parseRecords. The handler keeps
    // what was completed before an error.
    static void parse(std::istream& in, CorvanXmlHandler& handler);
};

} // namespace Corvan
