// Downloads into and uploads from local files: ranges, chunk boundaries, offsets and what the
// local file holds afterwards.

#include "ConnectorFixture.h"
#include "TempFolder.h"

#include <fstream>
#include <sstream>

using CorvanTest::ConnectorTest;

namespace {

// Equals 10 * 1024 * 1024. The test for one byte more spells the same number out as the text of
// its second offset, so both must change together.
const std::int64_t chunk = 10485760; // the cache's chunk size

// The same size and seed give the same bytes, so contents can be compared without stored sample
// files. With equal seeds a shorter result is a prefix of a longer one; an old copy that must
// differ from the new content needs another seed.
std::string pattern(std::size_t size, unsigned seed = 1) {
    std::string s(size, '\0');
    unsigned x = seed;
    for (auto& ch : s) {
        x = x * 1103515245u + 12345u;
        // Takes bits 16 to 23. The low bits of a generator that wraps at 2^32 repeat quickly, the
        // lowest byte after 256 steps; these repeat after 2^24 steps, more than one 10 MiB chunk,
        // so a shifted or doubled block shows in a comparison.
        ch = static_cast<char>(x >> 16);
    }
    return s;
}

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string readLocal(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Replaces earlier contents but creates no folders. The stream is flushed and closed on return, so
// the connector can read the file straight afterwards.
void writeLocal(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

class TransferTest : public ConnectorTest {
protected:
    CorvanTest::TempFolder dir{"transfer"};
    void SetUp() override { loggedIn(); }
    // Builds the text of the path and creates nothing, so a test can name a file in a folder that
    // does not exist.
    std::string local(const std::string& name) const { return dir.path() + "/" + name; }
};

TEST_F(TransferTest, WholeFileDownloadHoldsExactlyTheServerFile) {
    const std::string content = pattern(300000);
    server->writeFile("Docs/report 1&2 \xC3\xA9.bin", content);
    const std::string target = local("report.bin");
    writeLocal(target, pattern(400000, 7)); // an older, longer copy must not leave a tail
    ASSERT_TRUE(
        connector->downloadFile("/Docs/report 1&2 \xC3\xA9.bin", "report 1&2 \xC3\xA9.bin", target, ""));
    EXPECT_EQ(readLocal(target), content);
    auto r = only("/core/downloadfile");
    EXPECT_EQ(r.method, "GET");
    // Spaces travel as %20 and the ampersand as %26; sent raw, the ampersand would end filepath
    // after "report 1". The accented letter is escaped as its two UTF-8 bytes.
    EXPECT_EQ(r.query, "filepath=%2FDocs%2Freport%201%262%20%C3%A9.bin&filename=report%201%262%20%C3%A9.bin");
    EXPECT_FALSE(r.hasHeader("Range"));
    // An empty app argument leaves the parameter out altogether instead of sending it empty; the
    // second download passes "explorer" and must show it.
    EXPECT_FALSE(r.hasParam("app"));

    ASSERT_TRUE(connector->downloadFile("/Docs/report 1&2 \xC3\xA9.bin", "x", target, "explorer"));
    EXPECT_EQ(journalFor("/core/downloadfile", 2).back().param("app"), "explorer");
}

struct RangeCase {
    const char* label;
    // Both bounds are inclusive and -1 stands for an absent one. With start absent, end is a count
    // from the end of the file: -1 and 50 ask for the last 50 bytes.
    std::int64_t start, end;
    std::string header;
    std::string expected; // the local file afterwards
};

TEST_F(TransferTest, RangesSendTheirHeaderAndWriteAtTheRangeStart) {
    const std::string content = pattern(1000);
    server->writeFile("Docs/r.bin", content);
    const std::string old(1000, 'x');
    // Bytes 100 to 199 are 100 bytes, so the closed range leaves 100 old bytes before it and 800
    // behind it. The open end replaces 900 bytes and keeps the first 100.
    const RangeCase cases[] = {
        {"closed range", 100, 199, "bytes=100-199",
         old.substr(0, 100) + content.substr(100, 100) + old.substr(200)},
        {"open end", 100, -1, "bytes=100-", old.substr(0, 100) + content.substr(100)},
        // Without a start the file holds exactly the body: the last 50 bytes.
        {"suffix", -1, 50, "bytes=-50", content.substr(950)},
    };
    for (const auto& k : cases) {
        // Without this the lookup of the Range header below would also find the requests of the
        // earlier cases.
        server->journal().clear();
        const std::string target = local("r.bin");
        // Each case changes the target, so the old 1000 bytes are put back before the next one.
        writeLocal(target, old);
        ASSERT_TRUE(connector->downloadFile("/Docs/r.bin", "r.bin", target, "", k.start, k.end)) << k.label;
        EXPECT_EQ(only("/core/downloadfile").header("Range"), k.header) << k.label;
        EXPECT_TRUE(readLocal(target) == k.expected) << k.label;
    }
}

TEST_F(TransferTest, RangeIntoMemoryHoldsExactlyTheBytesAskedForOrNothing) {
    const std::string content = pattern(300000, 3);
    server->writeFile("Docs/m.bin", content);
    std::vector<char> out;
    // 1000 to 200999 inclusive is 200000 bytes, the length compared on the next line.
    ASSERT_TRUE(connector->downloadRange("/Docs/m.bin", "m.bin", 1000, 200999, out));
    EXPECT_TRUE(std::string(out.begin(), out.end()) == content.substr(1000, 200000));
    EXPECT_EQ(only("/core/downloadfile").header("Range"), "bytes=1000-200999");

    struct Failing {
        const char* label;
        CorvanDev::Fault::Kind kind;
    } cases[] = {{"cut body", CorvanDev::Fault::Kind::CutBody},
                 {"server error", CorvanDev::Fault::Kind::Status},
                 {"connection dropped", CorvanDev::Fault::Kind::CloseConnection}};
    for (const auto& k : cases) {
        CorvanDev::Fault f;
        f.path = "/core/downloadfile";
        f.kind = k.kind;
        // The range asked for below is 100000 bytes long, so a body cut after 5000 has delivered
        // some data before it fails.
        f.cutAfter = 5000;
        server->armFault(f);
        // Filled beforehand, so that an empty vector afterwards proves the failed call cleared it,
        // both of old contents and of a partial body.
        out.assign(10, 'x');
        EXPECT_FALSE(connector->downloadRange("/Docs/m.bin", "m.bin", 0, 99999, out)) << k.label;
        EXPECT_TRUE(out.empty()) << k.label;
        server->clearFaults();
    }
    server->journal().clear();
    // A start beyond the end is refused before anything is sent; the journal was cleared above, so
    // a count of 0 shows that.
    EXPECT_FALSE(connector->downloadRange("/Docs/m.bin", "m.bin", 500, 10, out)) << "reversed range";
    EXPECT_EQ(server->journal().count("/core/downloadfile"), 0u);
}

// Both downloads go to the same target without a range. The second must cut the file from 5000
// bytes to 5, not just overwrite its beginning.
TEST_F(TransferTest, RedownloadOfAShrunkFileLeavesTheShorterLength) {
    server->writeFile("Docs/s.txt", pattern(5000));
    const std::string target = local("s.txt");
    ASSERT_TRUE(connector->downloadFile("/Docs/s.txt", "s.txt", target, ""));
    server->writeFile("Docs/s.txt", "short");
    ASSERT_TRUE(connector->downloadFile("/Docs/s.txt", "s.txt", target, ""));
    EXPECT_EQ(readLocal(target), "short");
}

TEST_F(TransferTest, LocalFileThatCannotBeCreatedIsNamedInTheErrorLine) {
    server->writeFile("Docs/a.txt", "abc");
    const std::string target = local("no-such-folder/a.txt");
    EXPECT_FALSE(connector->downloadFile("/Docs/a.txt", "a.txt", target, ""));
    ASSERT_EQ(errorCount(), 1u);
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(firstError().rfind("Corvan::CorvanConnector::downloadFile : [", 0), 0u);
    EXPECT_NE(firstError().find(target), std::string::npos) << firstError();
}

// Offset and complete are kept as text because they are compared with the raw query parameters;
// size is the length of the attachment part.
struct Sent {
    std::string offset, complete;
    std::uint64_t size;
};

// An ASSERT in here leaves this helper, not the calling test. The two ASSERTs guard the indexing
// of uploads and of parts that follows them.
void expectChunks(const std::vector<CorvanDev::Request>& uploads, const std::vector<Sent>& expected,
                  const std::string& fileName) {
    ASSERT_EQ(uploads.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& r = uploads[i];
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.param("offset"), expected[i].offset) << i;
        EXPECT_EQ(r.param("complete"), expected[i].complete) << i;
        // The body is streamed with chunked transfer coding, which HTTP does not allow together
        // with a Content-Length.
        EXPECT_EQ(r.header("Transfer-Encoding"), "chunked") << i;
        EXPECT_FALSE(r.hasHeader("Content-Length")) << i;
        ASSERT_EQ(r.parts.size(), 1u) << i;
        EXPECT_EQ(r.parts[0].name, "attachment");
        EXPECT_EQ(r.parts[0].filename, fileName);
        EXPECT_EQ(r.parts[0].contentType, "application/octet-stream");
        EXPECT_EQ(r.parts[0].size, expected[i].size) << i;
    }
}

// The boundary case: the first request must already say complete=1. A sender that recognised the
// end only by a short read would send a second, empty chunk.
TEST_F(TransferTest, FileOfExactlyOneChunkGoesInOneRequest) {
    server->makeFolder("Docs");
    const std::string data = pattern(static_cast<std::size_t>(chunk));
    writeLocal(local("big.bin"), data);
    ASSERT_TRUE(connector->chunkedUploadFile("/Docs", local("big.bin"), "explorer", chunk));
    auto uploads = journalFor("/upload", 1);
    expectChunks(uploads, {{"0", "1", static_cast<std::uint64_t>(chunk)}}, "big.bin");
    EXPECT_EQ(uploads[0].query, "appname=explorer&path=%2FDocs&expandzip=0&offset=0&complete=1");
    EXPECT_EQ(uploads[0].header("User-Agent"), "Corvan Drive");
    EXPECT_EQ(uploads[0].account, "alice") << "the session cookie goes with every chunk";
    EXPECT_TRUE(server->readFile("Docs/big.bin") == data);
    // The flag is static, so one left set here would be seen by later uploads in this process too.
    EXPECT_FALSE(Corvan::CorvanConnector::uploadActive);
}

TEST_F(TransferTest, OneByteMoreMakesASecondChunkOfOneByte) {
    server->makeFolder("Docs");
    const std::string data = pattern(static_cast<std::size_t>(chunk) + 1, 3);
    writeLocal(local("big1.bin"), data);
    ASSERT_TRUE(connector->chunkedUploadFile("/Docs", local("big1.bin"), "explorer", chunk));
    // The second offset equals the number of bytes already sent, and only the last request carries
    // complete=1.
    expectChunks(journalFor("/upload", 2),
                 {{"0", "0", static_cast<std::uint64_t>(chunk)}, {"10485760", "1", 1}}, "big1.bin");
    EXPECT_TRUE(server->readFile("Docs/big1.bin") == data);
}

// The folder travels escaped in the query, the file's name as the part's file name.
TEST_F(TransferTest, AwkwardFolderAndFileNamesArriveWhole) {
    const std::string folder = "A b&c=d+\xC3\xA9";
    const std::string name = "x y&z=1+\xC3\xA9.txt";
    server->makeFolder(folder);
    writeLocal(local(name), "hello");
    ASSERT_TRUE(connector->chunkedUploadFile("/" + folder, local(name), "explorer", chunk));
    auto r = only("/upload");
    // The plus sign must become %2B, because form decoding reads a bare plus as a space.
    EXPECT_EQ(r.query, "appname=explorer&path=%2FA%20b%26c%3Dd%2B%C3%A9&expandzip=0&offset=0&complete=1");
    ASSERT_EQ(r.parts.size(), 1u);
    EXPECT_EQ(r.parts[0].filename, name);
    EXPECT_EQ(server->readFile(folder + "/" + name), "hello");
}

TEST_F(TransferTest, EmptyFileIsOneRequestAndAMissingFileFails) {
    server->makeFolder("Docs");
    writeLocal(local("empty.txt"), "");
    // There are no bytes to send, yet one request with offset 0 and complete=1 has to go out for
    // the file to appear on the server.
    EXPECT_TRUE(connector->chunkedUploadFile("/Docs", local("empty.txt"), "explorer", chunk));
    const auto sent = journalFor("/upload", 1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].param("offset"), "0");
    EXPECT_EQ(sent[0].param("complete"), "1");
    ASSERT_TRUE(server->exists("Docs/empty.txt"));
    EXPECT_EQ(server->readFile("Docs/empty.txt"), "");

    EXPECT_FALSE(connector->chunkedUploadFile("/Docs", local("gone.txt"), "explorer", chunk));
    // Still the one request of the empty file, so the missing file caused none.
    EXPECT_EQ(server->journal().count("/upload"), 1u);
}

TEST_F(TransferTest, NamesTravelExactlyOrNotAtAll) {
    server->makeFolder("Docs");
    // These two would be overwritten if a name lost its trailing space or its quote on the way:
    // "report.txt " would land on report.txt, and a".txt on a.txt.
    server->writeFile("Docs/report.txt", "theirs");
    server->writeFile("Docs/a.txt", "theirs");
    for (const std::string name : {"report.txt ", "a\".txt", "a\\b\"c.txt"}) {
        SCOPED_TRACE("[" + name + "]");
        writeLocal(local(name), "mine");
        EXPECT_TRUE(connector->chunkedUploadFile("/Docs", local(name), "explorer", chunk));
        EXPECT_EQ(server->readFile("Docs/" + name), "mine");
    }
    EXPECT_EQ(server->readFile("Docs/report.txt"), "theirs");
    EXPECT_EQ(server->readFile("Docs/a.txt"), "theirs");
    // A line break cannot travel in a header: refused here, without a request.
    const auto before = server->journal().count("/upload");
    // The local file does exist, so the failure below comes from its name and not from a missing
    // source.
    writeLocal(local("line\nbreak.txt"), "mine");
    EXPECT_FALSE(connector->chunkedUploadFile("/Docs", local("line\nbreak.txt"), "explorer", chunk));
    EXPECT_EQ(server->journal().count("/upload"), before);
}

TEST_F(TransferTest, RefusedChunkLogsTheServerMessageAndStops) {
    server->makeFolder("Docs");
    writeLocal(local("q.bin"), pattern(2500));
    CorvanDev::Fault f;
    f.path = "/upload";
    f.kind = CorvanDev::Fault::Kind::Refuse;
    // 2500 bytes in chunks of 1000 make three requests of 1000, 1000 and 500. The first is
    // accepted, the second refused, and the third must not follow.
    f.occurrence = 2;
    f.message = "Quota exceeded";
    server->armFault(f);
    EXPECT_FALSE(connector->chunkedUploadFile("/Docs", local("q.bin"), "explorer", 1000));
    EXPECT_EQ(journalFor("/upload", 2).size(), 2u) << "no third chunk after the refusal";
    EXPECT_EQ(logs.errors(),
              std::vector<std::string>{"Corvan::CorvanConnector::chunkedUploadFile : Quota exceeded"});
    // The flag has to be reset on the failure path as well as after a complete upload.
    EXPECT_FALSE(Corvan::CorvanConnector::uploadActive);
}

TEST_F(TransferTest, NonPositiveChunkSizeIsRefusedWithoutARequest) {
    writeLocal(local("z.txt"), "abc");
    // A chunk size of 0 could never move the offset forward, so the call must fail before it
    // starts sending.
    EXPECT_FALSE(connector->chunkedUploadFile("/Docs", local("z.txt"), "explorer", 0));
    EXPECT_EQ(server->journal().count("/upload"), 0u);
    EXPECT_EQ(errorCount(), 1u);
}

} // namespace
