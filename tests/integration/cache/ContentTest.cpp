// File contents: whole-file downloads into place, never a partial copy, and refreshes when the
// server's version changed.

#include "CacheTestSupport.h"

#include <Poco/Channel.h>
#include <Poco/Message.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <vector>

namespace CacheTest {
namespace {

using CorvanDev::Fault;

class Content : public CacheFixture {
protected:
    void SetUp() override {
        CacheFixture::SetUp();
        startServer();
        server->writeFile("Docs/a.txt", std::string(100, 'a'));
        makeCache();
        ASSERT_TRUE(connect());
        list("\\");
        list("\\Docs");
    }
    std::size_t downloads() const { return requests("/core/downloadfile"); }
};

TEST_F(Content, DownloadCutAfterSomeBytesLeavesNoCopyAndTheNextOpenAsksForTheRest) {
    Fault cut;
    cut.path = "/core/downloadfile";
    cut.kind = Fault::Kind::CutBody;
    cut.cutAfter = 10;
    server->armFault(cut);

    auto r = cache->listings().findRecord("\\Docs\\a.txt");
    ASSERT_TRUE(r);
    EXPECT_THROW(r->openLocalStream(), std::runtime_error);
    const std::string copy = local("\\Docs\\a.txt");
    EXPECT_FALSE(fs::exists(copy));

    EXPECT_EQ(readThrough("\\Docs\\a.txt"), std::string(100, 'a'));
    EXPECT_EQ(readLocal(copy), std::string(100, 'a'));
    EXPECT_TRUE(eventually([&] { return downloads() == 2u; }, 5)); // the cut one is journalled late
    EXPECT_EQ(server->journal().forPath("/core/downloadfile").back().header("Range"), "bytes=10-");
    // What the cut one left went into the copy: no temporary download stays behind.
    const fs::path staging = fs::path(copy).parent_path() / ".corvantmp";
    EXPECT_TRUE(!fs::exists(staging) || fs::is_empty(staging));
}

// Records what the cache writes to its logger while it lives; the logger's channel and level
// are given back afterwards.
class CacheLogCapture {
public:
    CacheLogCapture() : logger(Poco::Logger::get("corvancbfs")), level(logger.getLevel()) {
        previous = logger.getChannel();
        logger.setChannel(channel);
        logger.setLevel(Poco::Message::PRIO_TRACE);
    }
    ~CacheLogCapture() {
        logger.setChannel(previous);
        logger.setLevel(level);
    }
    std::vector<std::string> errors() const {
        std::lock_guard<std::mutex> lock(channel->mutex);
        return channel->errors;
    }

private:
    struct Channel : Poco::Channel {
        void log(const Poco::Message& m) override {
            std::lock_guard<std::mutex> lock(mutex);
            if (m.getPriority() <= Poco::Message::PRIO_ERROR)
                errors.push_back(m.getText());
        }
        mutable std::mutex mutex;
        std::vector<std::string> errors;
    };
    Poco::Logger& logger;
    int level;
    Poco::Channel::Ptr previous;
    Poco::AutoPtr<Channel> channel{new Channel};
};

// A reply that is not the file the listing described (an error page sent with status 200, or
// a file that changed since the listing) must never become the local copy: the open fails,
// nothing is left behind, the log names the file and both sizes, and a later open that gets
// the right bytes succeeds.
TEST_F(Content, DownloadOfAnotherLengthThanListedIsRefusedAndRetriedAtTheNextOpen) {
    struct Case {
        const char* what;
        std::function<void(CorvanDev::Server&)> breakIt;  // before the first open
        std::function<void(CorvanDev::Server&)> repairIt; // before the second
        std::string expected;                             // the second open's bytes
        bool relist;                                      // list the folder before the second
    };
    const std::vector<Case> cases = {
        {"page with 200",
         [](CorvanDev::Server& s) {
             Fault page;
             page.path = "/core/downloadfile";
             page.kind = Fault::Kind::NotXml;
             s.armFault(page);
         },
         [](CorvanDev::Server& s) { s.clearFaults(); }, std::string(100, 'a'), false},
        {"file grew on the server since the listing",
         [](CorvanDev::Server& s) { s.writeFile("Docs/a.txt", std::string(150, 'g')); },
         [](CorvanDev::Server&) {}, std::string(150, 'g'), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server->writeFile("Docs/a.txt", std::string(100, 'a'));
        list("\\Docs");
        const std::string copy = local("\\Docs\\a.txt");
        fs::remove(copy);
        c.breakIt(*server);

        {
            CacheLogCapture log;
            auto r = cache->listings().findRecord("\\Docs\\a.txt");
            ASSERT_TRUE(r);
            EXPECT_THROW(r->openLocalStream(), std::runtime_error);
            EXPECT_FALSE(r->isOpen());
            EXPECT_FALSE(fs::exists(copy));
            const fs::path staging = fs::path(copy).parent_path() / ".corvantmp";
            EXPECT_TRUE(!fs::exists(staging) || fs::is_empty(staging));
            const auto errors = log.errors();
            EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [](const std::string& l) {
                return l.find("/Docs/a.txt") != std::string::npos &&
                       l.find("the server lists 100") != std::string::npos &&
                       l.find("received ") != std::string::npos &&
                       l.find("received 100 ") == std::string::npos;
            })) << "no error line naming the file and both sizes";
            // The record that failed tries again at its next open.
            c.repairIt(*server);
            if (!c.relist) {
                char buf[200];
                std::uint32_t done = 0;
                r->Read(buf, 0, sizeof buf, done);
                r->Close();
                EXPECT_EQ(std::string(buf, done), c.expected);
            }
        }
        if (c.relist)
            list("\\Docs");
        EXPECT_EQ(readThrough("\\Docs\\a.txt"), c.expected);
        EXPECT_EQ(readLocal(copy), c.expected);
    }
}

// After an accepted upload the server holds the written bytes: a later download of them is
// the file even when the folder could not be listed again.
TEST_F(Content, UploadedLengthIsWhatALaterDownloadIsCheckedAgainst) {
    Fault noListing;
    noListing.path = "/core/getfilelist";
    noListing.kind = Fault::Kind::Status;
    noListing.status = 500;
    noListing.occurrence = 0;
    server->armFault(noListing);
    const std::string longer(300, 'w');
    writeThrough("\\Docs\\a.txt", longer);
    ASSERT_TRUE(queueIdle());
    ASSERT_EQ(server->readFile("Docs/a.txt"), longer);

    fs::remove(local("\\Docs\\a.txt"));
    EXPECT_EQ(readThrough("\\Docs\\a.txt"), longer);
}

TEST_F(Content, OpeningTwiceAndAfterARestartDownloadsOnce) {
    EXPECT_EQ(readThrough("\\Docs\\a.txt"), std::string(100, 'a'));
    EXPECT_EQ(readThrough("\\Docs\\a.txt"), std::string(100, 'a'));
    EXPECT_EQ(downloads(), 1u);

    restartCache();
    ASSERT_TRUE(connect());
    list("\\");
    list("\\Docs");
    EXPECT_EQ(readThrough("\\Docs\\a.txt"), std::string(100, 'a'));
    EXPECT_EQ(downloads(), 1u);
}

TEST_F(Content, ReadsStopAtTheRecordedSize) {
    auto r = cache->listings().findRecord("\\Docs\\a.txt");
    char buf[4096];
    std::uint32_t done = 7;
    r->Read(buf, 10, sizeof buf, done);
    EXPECT_EQ(done, 90u);
    r->Read(buf, 100, sizeof buf, done);
    EXPECT_EQ(done, 0u);
    r->Close();
    EXPECT_EQ(cache->uploadQueue().pendingCount(), 0u); // reading queues nothing
}

TEST_F(Content, ServerSideSizeChangeIsFetchedAtTheNextListingAndTheKitIsTold) {
    std::vector<std::string> notified;
    std::mutex m;
    cache->session().setDirectoryChangeNotifier([&](const std::string& p) {
        std::lock_guard<std::mutex> lock(m);
        notified.push_back(p);
    });
    readThrough("\\Docs\\a.txt");
    server->writeFile("Docs/a.txt", "short");
    list("\\Docs");
    // Fetched again in the background, so that the listing does not wait for it.
    EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(m);
        return !notified.empty();
    }));
    EXPECT_EQ(readLocal(local("\\Docs\\a.txt")), "short");
    EXPECT_EQ(readThrough("\\Docs\\a.txt"), "short");
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(notified, std::vector<std::string>{"\\Docs\\a.txt"});
}

TEST_F(Content, SameSizeChangeOnTheServerIsFetchedByItsTime) {
    readThrough("\\Docs\\a.txt");
    server->writeFile("Docs/a.txt", std::string(100, 'b'));
    // Another time on the server's clock, however fast the two writes followed each other.
    const auto t = fs::last_write_time(server->localPath("Docs/a.txt"));
    fs::last_write_time(server->localPath("Docs/a.txt"), t + std::chrono::seconds(5));
    list("\\Docs");
    EXPECT_TRUE(eventually([&] { return readLocal(local("\\Docs\\a.txt")) == std::string(100, 'b'); }));
}

TEST_F(Content, UnchangedServerFileIsNotFetchedAgain) {
    readThrough("\\Docs\\a.txt");
    const auto before = downloads();
    list("\\Docs");
    list("\\Docs");
    EXPECT_EQ(downloads(), before);
}

TEST_F(Content, FilesRemovedOnTheServerArePurgedLocally) {
    server->writeFile("Docs/sub/b.txt", "b");
    list("\\Docs");
    list("\\Docs\\sub");
    readThrough("\\Docs\\a.txt");
    readThrough("\\Docs\\sub\\b.txt");
    fs::remove(server->localPath("Docs/a.txt"));
    fs::remove_all(server->localPath("Docs/sub"));
    list("\\Docs");
    EXPECT_FALSE(fs::exists(local("\\Docs\\a.txt")));
    EXPECT_FALSE(fs::exists(local("\\Docs\\sub")));
    EXPECT_FALSE(cache->listings().findRecord("\\Docs\\sub\\b.txt"));
}

TEST_F(Content, ShuttingDownRefusesDownloads) {
    auto r = cache->listings().findRecord("\\Docs\\a.txt");
    cache->shutdown();
    std::string localPath;
    EXPECT_FALSE(cache->cacheFile("a.txt", "/Docs/a.txt", "\\Docs\\a.txt", localPath, false));
    EXPECT_FALSE(cache->listings().findRecord("\\Docs\\a.txt"));
    EXPECT_EQ(downloads(), 0u);
}

} // namespace
} // namespace CacheTest
