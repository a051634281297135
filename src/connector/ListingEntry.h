#pragma once
// One entry of a server folder listing in the form the drive keeps it while a listing is being
// applied: the few fields the drive uses, numbers already parsed. A listing of 100 000 entries
// is read in one streaming pass straight into these (ListingHandler), never into a map of
// strings per entry, so the whole reply costs little more than its names and paths.
//
// Use:
//     std::deque<ListingEntry> entries;
//     connector.listFolder("/Docs", entries);        // one request, parsed as it arrives
//     ListingEntry e = ListingEntry::fromRecord(rec); // the same from a parsed XmlRecord

#include "connector/XmlParser.h"
#include "connector/XmlRecord.h"

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace Corvan {

struct ListingEntry {
    std::string name;    // the shortname element when the server sent one, else name
    std::string path;    // the item's server path
    std::string dirPath; // dirpath: the server folder as the server names it
    std::int64_t size = 0;
    std::int64_t epoch = 0; // modifiedepoch, seconds
    bool hasSize = false;   // fullsize was a number
    bool hasEpoch = false;  // modifiedepoch was a number
    bool isDir = false;     // type "dir"
    bool isRoot = false;    // isroot "1"
    bool readOnly = false;  // canupload "0"

    /// The same entry from a record of the generic parser (tests, older callers).
    static ListingEntry fromRecord(const XmlRecordMap& record);
};

/// Parses one decimal integer, optionally signed; false for anything else (empty, spaces,
/// trailing text, out of range).
bool parseListingNumber(const std::string& text, std::int64_t& out);

/// SAX handler of a listing reply: every `entry` element becomes one ListingEntry, field by
/// field as the parser meets them; `meta` elements and unknown fields are skipped. A listing
/// of more than `maxEntries` entries (0: no limit), or a field longer than kMaxFieldBytes, stops
/// the parse with ReplyTooLargeException (ReplyGuard.h) as soon as it shows.
class ListingHandler : public CorvanXmlHandler {
public:
    static constexpr std::size_t kMaxFieldBytes = 64 * 1024;
    explicit ListingHandler(std::deque<ListingEntry>& out, std::size_t maxEntries = 0);

    void startDocument() override;
    void startElement(const Poco::XML::XMLString& uri, const Poco::XML::XMLString& localName,
                      const Poco::XML::XMLString& qname, const Poco::XML::Attributes& attributes) override;
    void endElement(const Poco::XML::XMLString& uri, const Poco::XML::XMLString& localName,
                    const Poco::XML::XMLString& qname) override;
    void characters(const Poco::XML::XMLChar ch[], int start, int length) override;

private:
    void setField(const std::string& field, const std::string& text);

    std::deque<ListingEntry>& entries;
    std::size_t maxEntries;
    ListingEntry current;
    bool inEntry = false;
    bool inMeta = false;
    bool hasShortName = false;
    std::string text;
};

} // namespace Corvan
