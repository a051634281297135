/*
 * Turns a server folder listing into ListingEntry values, either from SAX events or from a record
 * already parsed. In the streaming path a start tag empties the text buffer, character data fills
 * it, and a field's end tag hands it to setField, which writes into the one entry being built. The
 * entry's own end tag moves that entry into the caller's deque. Both paths share
 * parseListingNumber and the same choice between shortname and name.
 */
#include "connector/ListingEntry.h"
#include "connector/ReplyGuard.h"

#include <cerrno>
#include <cstdlib>

namespace Corvan {

// The characters are checked before strtoll runs, because strtoll alone would skip leading spaces
// and stop quietly at trailing text. On false, out keeps its old value.
bool parseListingNumber(const std::string& text, std::int64_t& out) {
    if (text.empty())
        return false;
    std::size_t i = (text[0] == '+' || text[0] == '-') ? 1 : 0;
    // A lone sign gives i == size, which the digit search by itself would let through.
    if (i == text.size() || text.find_first_not_of("0123456789", i) != std::string::npos)
        return false;
    // strtoll reports overflow through errno but does not clear it on success, so an ERANGE left
    // by an earlier call would reject a good number.
    errno = 0;
    const long long v = std::strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE)
        return false;
    out = static_cast<std::int64_t>(v);
    return true;
}

ListingEntry ListingEntry::fromRecord(const XmlRecordMap& record) {
    ListingEntry e;
    auto field = [&](const char* key) -> const std::string* {
        auto it = record.find(key);
        return it == record.end() ? nullptr : &it->second;
    };
    // Stands in for a missing field, so text() can return a reference; a missing number then fails
    // to parse and stays 0.
    static const std::string none;
    auto text = [&](const char* key) -> const std::string& {
        const std::string* v = field(key);
        return v ? *v : none;
    };
    e.name = field("shortname") ? text("shortname") : text("name");
    e.path = text("path");
    e.dirPath = text("dirpath");
    e.hasSize = parseListingNumber(text("fullsize"), e.size);
    e.hasEpoch = parseListingNumber(text("modifiedepoch"), e.epoch);
    e.isDir = text("type") == "dir";
    e.isRoot = text("isroot") == "1";
    e.readOnly = text("canupload") == "0";
    return e;
}

// Only a reference to out is kept, so the deque must outlive the handler.
ListingHandler::ListingHandler(std::deque<ListingEntry>& out, std::size_t maxEntries)
    : CorvanXmlHandler("entry"), entries(out), maxEntries(maxEntries) {}

void ListingHandler::startDocument() {
    entries.clear();
}

void ListingHandler::startElement(const Poco::XML::XMLString&, const Poco::XML::XMLString& localName,
                                  const Poco::XML::XMLString&, const Poco::XML::Attributes&) {
    if (localName == "entry") {
        current = ListingEntry();
        hasShortName = false;
        inEntry = true;
    } else if (localName == "meta") {
        inMeta = true;
    }
    // Drops the whitespace between tags, which would otherwise lead the next field's value.
    text.clear();
}

void ListingHandler::endElement(const Poco::XML::XMLString&, const Poco::XML::XMLString& localName,
                                const Poco::XML::XMLString&) {
    if (localName == "entry") {
        // Checked before the push: with maxEntries 2, the end of the third entry throws and the
        // deque keeps two.
        if (inEntry && maxEntries > 0 && entries.size() >= maxEntries)
            throw ReplyTooLargeException("the listing holds more than " + std::to_string(maxEntries) +
                                         " entries (maxlistingentries)");
        if (inEntry)
            entries.push_back(std::move(current));
        inEntry = false;
    } else if (localName == "meta") {
        inMeta = false;
    } else if (inEntry && !inMeta) {
        setField(localName, text);
    }
    text.clear();
}

void ListingHandler::characters(const Poco::XML::XMLChar ch[], int start, int length) {
    if (!inEntry || inMeta)
        return;
    // The parser may deliver one text in several pieces, so the limit applies to their sum;
    // exactly 65536 bytes still pass.
    if (text.size() + static_cast<std::size_t>(length) > kMaxFieldBytes)
        throw ReplyTooLargeException("a listing field is longer than " + std::to_string(kMaxFieldBytes) +
                                     " bytes");
    text.append(ch + start, static_cast<std::size_t>(length));
}

void ListingHandler::setField(const std::string& field, const std::string& value) {
    // The same choices as ListingEntry::fromRecord: a shortname element, even an empty one,
    // wins over the name whatever their order.
    if (field == "name") {
        if (!hasShortName)
            current.name = value;
    } else if (field == "shortname") {
        current.name = value;
        hasShortName = true;
    } else if (field == "path") {
        current.path = value;
    } else if (field == "dirpath") {
        current.dirPath = value;
    } else if (field == "fullsize") {
        // hasSize decides whether size counts: text that is no number clears the flag but leaves
        // size as it was.
        current.hasSize = parseListingNumber(value, current.size);
    } else if (field == "modifiedepoch") {
        current.hasEpoch = parseListingNumber(value, current.epoch);
    } else if (field == "type") {
        current.isDir = value == "dir";
    } else if (field == "isroot") {
        current.isRoot = value == "1";
    } else if (field == "canupload") {
        current.readOnly = value == "0";
    }
}

} // namespace Corvan
