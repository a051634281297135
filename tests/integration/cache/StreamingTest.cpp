// A copy read while it downloads: bytes already held are served, bytes beyond are waited for,
// a read far ahead is fetched on its own, a failed download never hands out anything but the
// file's own bytes, and the next read resumes from what a cut download left.

#include "CacheTestSupport.h"

#include "cache/CopyDownload.h"

#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

namespace CacheTest {
namespace {

using CorvanDev::Fault;
namespace fs = std::filesystem;

constexpr std::size_t MiB = 1024 * 1024;

// Bytes that differ at every offset within a few MiB, so a piece from the wrong place shows.
std::string pattern(std::size_t size, unsigned seed) {
    std::string s(size, '\0');
    std::uint32_t x = 2463534242u + seed;
    for (std::size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = static_cast<char>(x);
    }
    return s;
}

class Streaming : public CacheFixture {
protected:
    void SetUp() override {
        CacheFixture::SetUp();
        startServer();
        makeCache();
        ASSERT_TRUE(connect());
    }

    // Puts `bytes` on the server as Docs/<name> and lists it; returns the record.
    Corvan::CorvanFilePtr serve(const std::string& name, const std::string& bytes) {
        server->writeFile("Docs/" + name, bytes);
        list("\\");
        list("\\Docs");
        return cache->listings().findRecord("\\Docs\\" + name);
    }

    static std::string readAt(Corvan::CorvanFile& r, std::int64_t position, std::size_t count) {
        std::string buf(count, '\0');
        std::uint32_t done = 0;
        r.Read(buf.data(), position, static_cast<std::uint32_t>(count), done);
        buf.resize(done);
        return buf;
    }

    // The next download sends its first `bytes` bytes, then waits until the holds are released.
    void pauseNextDownloadAfter(std::uint64_t bytes) {
        Fault pause;
        pause.path = "/core/downloadfile";
        pause.kind = Fault::Kind::PauseBody;
        pause.cutAfter = bytes;
        server->armFault(pause);
    }

    std::vector<std::string> downloadRanges() const {
        std::vector<std::string> out;
        for (const auto& r : server->journal().forPath("/core/downloadfile"))
            out.push_back(r.header("Range"));
        return out;
    }
};

TEST_F(Streaming, ReadsWhileTheDownloadIsHeldGetTheBytesHeldThenTheRestOnceItGoesOn) {
    const std::string bytes = pattern(3 * MiB + 123, 1);
    auto r = serve("big.bin", bytes);
    ASSERT_TRUE(r);
    pauseNextDownloadAfter(MiB + 4096);

    // The open only starts the download: it returns with the server holding the rest back.
    r->opened(false);
    r->openForReading();
    EXPECT_EQ(readAt(*r, 0, 65536), bytes.substr(0, 65536));
    EXPECT_EQ(readAt(*r, 700000, 300000), bytes.substr(700000, 300000));
    EXPECT_FALSE(fs::exists(local("\\Docs\\big.bin"))) << "the copy is in place before all of it arrived";

    // A read beyond the bytes held waits for them; another read meanwhile is not held up by it.
    auto beyond = std::async(std::launch::async, [&] { return readAt(*r, 2 * MiB, 131072); });
    EXPECT_EQ(readAt(*r, MiB, 4096), bytes.substr(MiB, 4096));
    server->releaseHolds();
    EXPECT_EQ(beyond.get(), bytes.substr(2 * MiB, 131072));
    EXPECT_EQ(readAt(*r, 3 * MiB, 4096), bytes.substr(3 * MiB, 123)) << "the last read stops at the end";
    r->released(false);

    const std::string copy = local("\\Docs\\big.bin");
    ASSERT_TRUE(eventually([&] { return fs::exists(copy); }, 60));
    EXPECT_EQ(readLocal(copy), bytes);
    EXPECT_EQ(downloadRanges(), std::vector<std::string>{""}) << "one whole download, nothing fetched twice";
    EXPECT_EQ(readThrough("\\Docs\\big.bin"), bytes);
    EXPECT_EQ(requests("/core/downloadfile"), 1u);
}

TEST_F(Streaming, AReadFarAheadOfTheDownloadIsFetchedOnItsOwn) {
    const std::size_t size = static_cast<std::size_t>(Corvan::CopyDownload::kFarAhead) + 4 * MiB;
    const std::string bytes = pattern(size, 2);
    auto r = serve("far.bin", bytes);
    ASSERT_TRUE(r);
    pauseNextDownloadAfter(65536);

    r->opened(false);
    r->openForReading();
    // The whole download is the request the pause applies to: it has reached the server first.
    ASSERT_TRUE(eventually([&] { return requests("/core/downloadfile") == 1u; }, 60));
    // Served although the whole download is held at 64 KiB.
    EXPECT_EQ(readAt(*r, static_cast<std::int64_t>(size - 100000), 200000), bytes.substr(size - 100000));
    const auto ranges = downloadRanges();
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_EQ(ranges[1], "bytes=" + std::to_string(size - 100000) + "-" + std::to_string(size - 1));
    server->releaseHolds();
    EXPECT_EQ(readAt(*r, 0, 4096), bytes.substr(0, 4096));
    r->released(false);
    ASSERT_TRUE(eventually([&] { return fs::exists(local("\\Docs\\far.bin")); }, 60));
    EXPECT_EQ(readLocal(local("\\Docs\\far.bin")), bytes);
}

// A download that fails while a reader waits: the reader gets an error, never bytes that are not
// the file's; no copy is left as if complete; the next read gives the whole file, asking only
// for the rest when what arrived was a piece of this very file.
TEST_F(Streaming, AFailedDownloadFailsTheWaitingReadAndTheNextReadResumesOnlyAGenuinePiece) {
    struct Case {
        const char* what;
        Fault::Kind kind;
        std::uint64_t cutAfter;
        int status;
        bool resumes; // the retry asks for the rest only
    };
    const std::size_t size = 2 * MiB + 77;
    const std::vector<Case> cases = {
        {"cut after a piece", Fault::Kind::CutBody, MiB + 333, 0, true},
        {"cut before any byte", Fault::Kind::CutBody, 0, 0, false},
        {"an error page sent with 200", Fault::Kind::NotXml, 0, 0, false},
        {"status 500", Fault::Kind::Status, 0, 500, false},
    };
    unsigned seed = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "f" + std::to_string(seed) + ".bin";
        const std::string bytes = pattern(size, ++seed);
        auto r = serve(name, bytes);
        ASSERT_TRUE(r);
        server->journal().clear();
        Fault f;
        f.path = "/core/downloadfile";
        f.kind = c.kind;
        f.cutAfter = c.cutAfter;
        f.status = c.status;
        server->armFault(f);

        r->opened(false);
        bool failed = false;
        try {
            // The read starts the download and waits in it: the failure reaches this very read
            // (a later read would start the download again).
            // Wherever the read falls, it either gets the file's bytes or fails.
            const std::string got = readAt(*r, static_cast<std::int64_t>(size - 4096), 4096);
            EXPECT_EQ(got, bytes.substr(size - 4096)) << "bytes that are not the file's were served";
        } catch (const std::runtime_error&) {
            failed = true;
        }
        EXPECT_TRUE(failed) << "the read past the cut succeeded";
        EXPECT_FALSE(fs::exists(local("\\Docs\\" + name))) << "a failed download became the copy";
        server->clearFaults();

        EXPECT_EQ(readAt(*r, 0, size), bytes);
        r->released(false);
        const auto ranges = downloadRanges();
        ASSERT_EQ(ranges.size(), 2u);
        EXPECT_EQ(ranges[1], c.resumes ? "bytes=" + std::to_string(c.cutAfter) + "-" : "");
        ASSERT_TRUE(eventually([&] { return fs::exists(local("\\Docs\\" + name)); }, 60));
        EXPECT_EQ(readLocal(local("\\Docs\\" + name)), bytes);
    }
}

// The write path needs the whole copy: a write during a streamed download waits for it and
// lands on the complete file, which then goes to the server with the change.
TEST_F(Streaming, AWriteWhileTheCopyStreamsLandsOnTheWholeFile) {
    std::string bytes = pattern(2 * MiB, 30);
    auto r = serve("edit.bin", bytes);
    ASSERT_TRUE(r);
    r->opened(true);
    r->openForReading();
    EXPECT_EQ(readAt(*r, 0, 10), bytes.substr(0, 10));
    std::uint32_t done = 0;
    r->Write("EDIT", static_cast<std::int64_t>(MiB), 4, done);
    EXPECT_EQ(done, 4u);
    r->released(true);
    bytes.replace(MiB, 4, "EDIT");
    ASSERT_TRUE(queueIdle(60));
    EXPECT_EQ(server->readFile("Docs/edit.bin"), bytes);
}

} // namespace
} // namespace CacheTest
