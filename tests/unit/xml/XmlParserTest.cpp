/*
 * Feeds complete, truncated and hostile documents to CorvanXmlParser and compares the records that
 * come back. parseRecords and parse report a broken document by throwing Poco::Exception, while
 * parseCorvanXML logs one error and returns the records completed so far. The table-driven cases
 * call parseRecords directly, and the fixture tests swap the channel of the shared "root" logger
 * to see what was logged as well.
 */
#include "connector/XmlParser.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>

using namespace Corvan;

namespace {

using Fields = std::map<std::string, std::string>;

// Copies each record out of its pointer, so that comparing two lists compares keys and values
// rather than addresses.
std::vector<Fields> contents(const XmlRecordList& list) {
    std::vector<Fields> out;
    for (const auto& r : list)
        out.push_back(*r);
    return out;
}

// Records what is written to the "root" logger during one test.
class RecordingChannel : public Poco::Channel {
public:
    // One lock covers both pushes, so lines[i] and priorities[i] belong to the same message. A
    // test that clears one vector has to clear the other too.
    void log(const Poco::Message& msg) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        lines.push_back(msg.getText());
        priorities.push_back(msg.getPriority());
    }
    std::vector<std::string> lines;
    std::vector<Poco::Message::Priority> priorities;

private:
    std::mutex m_mutex;
};

// Puts a recording channel on the "root" logger for the length of one test. GoogleTest builds a
// new fixture object for each test, so the recorded lines start out empty.
class XmlParser : public ::testing::Test {
protected:
    // The logger is shared by the whole process, so its channel and level are saved before they
    // are replaced. Trace level lets messages of lower priority through as well, which gives
    // weight to a check that nothing was logged.
    void SetUp() override {
        Poco::Logger& root = Poco::Logger::get("root");
        oldChannel = root.getChannel();
        oldLevel = root.getLevel();
        root.setChannel(channel);
        root.setLevel(Poco::Message::PRIO_TRACE);
    }
    // Runs even after a failed ASSERT in the test body. Without it, later tests would go on
    // logging into this test's channel.
    void TearDown() override {
        Poco::Logger& root = Poco::Logger::get("root");
        root.setChannel(oldChannel);
        root.setLevel(oldLevel);
    }
    XmlRecordList parse(const std::string& text, const std::string& element) {
        std::istringstream in(text);
        return CorvanXmlParser::parseCorvanXML(in, element);
    }
    // True only for exactly one message, at error priority, with the expected prefix at position 0
    // and some text after it. A second failed parse without clearing the channel leaves two lines
    // and makes this false.
    bool loggedParseError() const {
        return channel->lines.size() == 1 &&
               channel->lines[0].rfind("Corvan::CorvanXmlParser::parseCorvanXML : ", 0) == 0 &&
               channel->lines[0].size() > std::string("Corvan::CorvanXmlParser::parseCorvanXML : ").size() &&
               channel->priorities[0] == Poco::Message::PRIO_ERROR;
    }

    Poco::AutoPtr<RecordingChannel> channel{new RecordingChannel};
    Poco::Channel::Ptr oldChannel;
    int oldLevel = 0;
};

// One row of the table: a document, the element that makes a record, and the records and meta
// records expected, in document order.
struct ParseCase {
    const char* name;
    std::string xml;
    std::string element;
    std::vector<Fields> records;
    std::vector<Fields> meta;
};

// GoogleTest finds this by argument lookup and prints the row's name, not a dump of the object,
// when a case fails.
void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << c.name;
}

const std::string kLongText(70000, 'z'); // longer than one read buffer: delivered in several chunks

// Expected values are UTF-8: &#233; becomes the bytes c3 a9 and &#x20AC; becomes e2 82 ac, and the
// Latin-1 byte e9 also arrives as c3 a9. Text split by a comment is joined, so "n" and "m" give
// "nm", while a repeated child overwrites, so "a" then "b" gives "b". An empty child still leaves
// its key, with an empty value.
std::vector<ParseCase> parseCases() {
    return {
        {"TwoRecordsWithWhitespace",
         "<?xml version=\"1.0\"?>\n<root>\n  <command>\n    <result>0</result>\n    <message>ok</message>\n"
         "  </command>\n  <command>\n    <result>1</result>\n  </command>\n</root>\n",
         "command",
         {{{"result", "0"}, {"message", "ok"}}, {{"result", "1"}}},
         {}},
        {"EmptyChildGivesEmptyValue",
         "<r><status><a/><b></b></status></r>",
         "status",
         {{{"a", ""}, {"b", ""}}},
         {}},
        {"EntitiesDecodedAndChunksJoined",
         "<r><info><t>A &amp; B &lt;&gt; &quot;&apos; &#233;&#x20AC;</t><long>" + kLongText +
             "</long></info></r>",
         "info",
         {{{"t", "A & B <> \"' \xc3\xa9\xe2\x82\xac"}, {"long", kLongText}}},
         {}},
        {"ChildOutsideRecordIgnoredMetaSeparate",
         "<list><total>3</total><meta><path>/a</path><count>2</count></meta>"
         "<entry><name>x</name></entry><entry><name>y</name></entry></list>",
         "entry",
         {{{"name", "x"}}, {{"name", "y"}}},
         {{{"path", "/a"}, {"count", "2"}}}},
        {"RepeatedChildKeepsLast",
         "<r><entry><name>a</name><name>b</name></entry></r>",
         "entry",
         {{{"name", "b"}}},
         {}},
        {"AttributesCommentsAndPIsChangeNothing",
         "<r a=\"1\"><!-- note --><entry kind=\"file\"><?pi data?><name x=\"y\">n<!-- c "
         "-->m</name></entry></r>",
         "entry",
         {{{"name", "nm"}}},
         {}},
        {"CdataIsPlainText",
         "<r><entry><name><![CDATA[<b>&amp;</b>]]></name></entry></r>",
         "entry",
         {{{"name", "<b>&amp;</b>"}}},
         {}},
        {"NamesComparedByLocalName",
         "<x:r xmlns:x=\"urn:a\" xmlns:y=\"urn:b\"><x:entry><y:name>n</y:name><size>4</size></x:entry></x:r>",
         "entry",
         {{{"name", "n"}, {"size", "4"}}},
         {}},
        {"KeysAreCaseSensitive",
         "<r><entry><Name>A</Name><name>a</name></entry><Entry><name>z</name></Entry></r>",
         "entry",
         {{{"Name", "A"}, {"name", "a"}}},
         {}},
        {"NoRecordElementIsAnEmptyList", "<r><other><a>1</a></other></r>", "entry", {}, {}},
        {"Latin1DocumentDeliveredAsUtf8",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r><e><n>\xe9</n></e></r>",
         "e",
         {{{"n", "\xc3\xa9"}}},
         {}},
    };
}

class ParseCases : public ::testing::TestWithParam<ParseCase> {};

} // namespace

// A row whose document fails to parse fails here through the exception, because parseRecords does
// not swallow it.
TEST_P(ParseCases, RecordsAndMetaRecords) {
    const ParseCase& c = GetParam();
    std::istringstream in(c.xml);
    XmlParseResult r = CorvanXmlParser::parseRecords(in, c.element);
    EXPECT_EQ(c.records, contents(r.records));
    EXPECT_EQ(c.meta, contents(r.metaRecords));
}

// The row's name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Replies, ParseCases, ::testing::ValuesIn(parseCases()),
                         [](const ::testing::TestParamInfo<ParseCase>& i) { return i.param.name; });

TEST_F(XmlParser, WholeDocumentParsesWithoutLogging) {
    XmlRecordList list = parse("<r><info><version>4.78.0.1</version></info></r>", "info");
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ("4.78.0.1", (*list[0])["version"]);
    EXPECT_TRUE(channel->lines.empty());
}

// The second entry is still open where the text ends, so it is dropped whole and only the first
// comes back.
TEST_F(XmlParser, CutOffDocumentReturnsCompletedRecordsAndLogs) {
    XmlRecordList list = parse("<r><entry><name>a</name></entry><entry><name>b</na", "entry");
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ("a", (*list[0])["name"]);
    EXPECT_TRUE(loggedParseError());
}

TEST_F(XmlParser, NonXmlRepliesGiveEmptyListsAndLog) {
    for (const std::string& body :
         {std::string(), std::string("<html><body>Server Error</body>"), std::string("HTTP 500"),
          std::string("<r><entry>&undefined;</entry></r>")}) {
        // loggedParseError wants exactly one line, so what the previous body logged has to go
        // first.
        channel->lines.clear();
        channel->priorities.clear();
        EXPECT_TRUE(parse(body, "entry").empty()) << body;
        EXPECT_TRUE(loggedParseError()) << body;
    }
}

// parseRecords returns nothing when it throws. A caller that wants the completed records passes
// its own handler to parse, and the handler still holds them after the exception.
TEST_F(XmlParser, ConnectorFormThrowsButKeepsCompletedRecords) {
    std::istringstream in("<r><command><result>0</result></command><command><res");
    EXPECT_THROW(CorvanXmlParser::parseRecords(in, "command"), Poco::Exception);

    std::istringstream again("<r><command><result>0</result></command><command><res");
    CorvanXmlHandler handler("command");
    EXPECT_THROW(CorvanXmlParser::parse(again, handler), Poco::Exception);
    ASSERT_EQ(1u, handler.getRecords().size());
    EXPECT_EQ("0", (*handler.getRecords()[0])["result"]);
    EXPECT_TRUE(channel->lines.empty()); // the connector logs, not the parser
}

// A stream that delivers its text and then fails, as a cut connection does.
class FailingBuf : public std::streambuf {
public:
    // The whole text is the read area from the start, so underflow is reached only once every byte
    // has been consumed.
    explicit FailingBuf(std::string s) : m_data(std::move(s)) {
        setg(&m_data[0], &m_data[0], &m_data[0] + m_data.size());
    }

protected:
    // The read functions of std::istream catch this and set badbit, and rethrow only if the
    // exception mask asks for it. That state is what tells a broken connection from a normal end
    // of input.
    int_type underflow() override { throw std::ios_base::failure("connection reset"); }

private:
    std::string m_data;
};

TEST_F(XmlParser, BrokenStreamIsAnErrorNotAShortReply) {
    // Even a document that looks complete is not trusted when the connection broke under it.
    for (const std::string text :
         {"<r><entry><name>a</name></entry></r>", "<r><entry><name>a</name></entry>"}) {
        FailingBuf buf(text);
        std::istream in(&buf);
        EXPECT_THROW(CorvanXmlParser::parseRecords(in, "entry"), Poco::Exception) << text;

        FailingBuf again(text);
        std::istream in2(&again);
        // Drops the line logged for the previous text, so that the check below counts this parse
        // alone.
        channel->lines.clear();
        channel->priorities.clear();
        // Each text holds one finished entry. Whether it was completed before the stream failed is
        // left open, but the error must be logged either way.
        EXPECT_TRUE(CorvanXmlParser::parseCorvanXML(in2, "entry").size() <= 1u);
        EXPECT_TRUE(loggedParseError()) << text;
    }
}

// The first document leaves a record and a meta record in the handler. The second has no meta
// element, so an empty meta list and a lone "b" show that both lists were reset.
TEST_F(XmlParser, HandlerIsFreshForEachDocument) {
    CorvanXmlHandler handler("e");
    std::istringstream first("<r><e><a>1</a></e><meta><m>1</m></meta></r>");
    CorvanXmlParser::parse(first, handler);
    std::istringstream second("<r><e><b>2</b></e></r>");
    CorvanXmlParser::parse(second, handler);
    EXPECT_EQ((std::vector<Fields>{{{"b", "2"}}}), contents(handler.getRecords()));
    EXPECT_TRUE(handler.getMetaRecords().empty());
}

// ---- hostile replies: no crash, no runaway memory, what was completed comes back ----------

TEST_F(XmlParser, DeeplyNestedDocumentDoesNotCrash) {
    constexpr int kDepth = 200000;
    std::string xml = "<r><entry><name>first</name></entry><entry>";
    // Each level adds 7 bytes, 3 to open and 4 to close, so 8 per level leaves room for the rest.
    xml.reserve(kDepth * 8);
    for (int i = 0; i < kDepth; ++i)
        xml += "<d>";
    xml += "x";
    for (int i = 0; i < kDepth; ++i)
        xml += "</d>";
    xml += "</entry></r>";
    XmlRecordList list = parse(xml, "entry");
    ASSERT_GE(list.size(), 1u);
    EXPECT_EQ("first", (*list[0])["name"]);
    // Refusing the nesting and parsing all of it are both accepted. If the second record does come
    // back, its "d" must hold the innermost text.
    if (list.size() == 2) {
        EXPECT_EQ("x", (*list[1])["d"]);
    }
}

TEST_F(XmlParser, HugeTextIsKeptWhole) {
    const std::string big(32 * 1024 * 1024, 'q');
    XmlRecordList list = parse("<r><entry><name>" + big + "</name></entry></r>", "entry");
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ(big.size(), (*list[0])["name"].size());
    EXPECT_TRUE(channel->lines.empty());
}

TEST_F(XmlParser, EntityExpansionBombIsStopped) {
    std::string xml = "<?xml version=\"1.0\"?>\n<!DOCTYPE r [\n<!ENTITY a0 \"laughlaughlaughlaugh\">\n";
    // Each entity names the one before it ten times: a0 is 20 bytes, a1 200, a2 2,000, and so on
    // up to a12.
    for (int i = 1; i <= 12; ++i) {
        xml += "<!ENTITY a" + std::to_string(i) + " \"";
        for (int j = 0; j < 10; ++j)
            xml += "&a" + std::to_string(i - 1) + ";";
        xml += "\">\n";
    }
    xml += "]>\n<r><entry><name>ok</name></entry><entry><name>&a12;</name></entry></r>";
    XmlRecordList list = parse(xml, "entry"); // 20 * 10^12 bytes if expanded
    // The first entry closes before the expansion begins, so it survives, while the second never
    // completes.
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ("ok", (*list[0])["name"]);
    EXPECT_TRUE(loggedParseError());
}

TEST_F(XmlParser, ExternalEntitiesAreNeverRead) {
    char tmpl[] = "/tmp/corvan-xml-XXXXXX";
    // mkstemp creates the file and writes its real name into tmpl, which the entity's address
    // below is built from.
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    ::close(fd);
    { std::ofstream(tmpl) << "TOP-SECRET-CONTENT"; }
    const std::string xml = std::string("<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY x SYSTEM \"file://") +
                            tmpl + "\">]><r><entry><name>&x;</name></entry></r>";
    XmlRecordList list = parse(xml, "entry");
    // An empty list passes as well as a record without the text, so the parser may refuse the
    // entity or leave it out.
    for (const auto& r : list)
        for (const auto& kv : *r)
            EXPECT_EQ(std::string::npos, kv.second.find("TOP-SECRET")) << kv.first;
    // A failed EXPECT does not leave the test, so the temporary file is removed then too.
    std::remove(tmpl);
}
