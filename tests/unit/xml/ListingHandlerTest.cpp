// The listing parser: each entry element straight into a compact entry, read the same way as
// the generic parser's records of the same document would be.

#include "connector/ListingEntry.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <sstream>

using namespace Corvan;

namespace {

std::deque<ListingEntry> parseListing(const std::string& xml) {
    std::deque<ListingEntry> entries;
    ListingHandler handler(entries);
    std::istringstream in(xml);
    CorvanXmlParser::parse(in, handler);
    return entries;
}

} // namespace

// Every field of every entry, checked against ListingEntry::fromRecord over the generic parser's
// records of the same document: both paths the cache takes must agree.
TEST(ListingHandler, AgreesWithTheGenericParserFieldByField) {
    const std::string xml =
        "<?xml version=\"1.0\"?><corvan><meta><total>3</total></meta>"
        "<entry><name>a.txt</name><path>/Docs/a.txt</path><dirpath>/Docs</dirpath><type>file</type>"
        "<fullsize>12</fullsize><modifiedepoch>1700000000</modifiedepoch><canupload>1</canupload></entry>"
        // the short name before the name, a size that is no number, a read-only folder
        "<entry><shortname>Short</shortname><name>Long name</name><path>/Docs/Long name</path>"
        "<type>dir</type><isroot>1</isroot><fullsize>12 KB</fullsize><canupload>0</canupload></entry>"
        // an empty short name still wins; a time out of range is not a time
        "<entry><name>n</name><shortname></shortname><path>/Docs/n</path>"
        "<modifiedepoch>99999999999999999999999</modifiedepoch><fullsize>-1</fullsize></entry>"
        "</corvan>";
    const std::deque<ListingEntry> fast = parseListing(xml);
    std::istringstream in(xml);
    const XmlParseResult generic = CorvanXmlParser::parseRecords(in, "entry");
    ASSERT_EQ(fast.size(), 3u);
    ASSERT_EQ(generic.records.size(), 3u);
    for (std::size_t i = 0; i < fast.size(); ++i) {
        const ListingEntry slow = ListingEntry::fromRecord(*generic.records[i]);
        const ListingEntry& e = fast[i];
        EXPECT_EQ(e.name, slow.name) << i;
        EXPECT_EQ(e.path, slow.path) << i;
        EXPECT_EQ(e.dirPath, slow.dirPath) << i;
        EXPECT_EQ(e.hasSize, slow.hasSize) << i;
        EXPECT_EQ(e.size, slow.size) << i;
        EXPECT_EQ(e.hasEpoch, slow.hasEpoch) << i;
        EXPECT_EQ(e.epoch, slow.epoch) << i;
        EXPECT_EQ(e.isDir, slow.isDir) << i;
        EXPECT_EQ(e.isRoot, slow.isRoot) << i;
        EXPECT_EQ(e.readOnly, slow.readOnly) << i;
    }
    EXPECT_EQ(fast[0].size, 12);
    EXPECT_EQ(fast[0].epoch, 1700000000);
    EXPECT_EQ(fast[1].name, "Short");
    EXPECT_FALSE(fast[1].hasSize);
    EXPECT_TRUE(fast[1].readOnly);
    EXPECT_EQ(fast[2].name, "");
    EXPECT_FALSE(fast[2].hasEpoch);
    EXPECT_EQ(fast[2].size, -1);
}

// A reply cut off in the middle is an error for the caller, which keeps the listing it had.
TEST(ListingHandler, ACutOffReplyThrows) {
    EXPECT_THROW(parseListing("<corvan><entry><name>a</name><path>/a</pa"), Poco::Exception);
}
