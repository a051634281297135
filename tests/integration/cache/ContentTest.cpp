// File contents: whole-file downloads into place, never a partial copy, and refreshes when the
// server's version changed.

#include "CacheTestSupport.h"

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

TEST_F(Content, DownloadCutAfterSomeBytesLeavesNoCopyAndTheNextOpenDownloadsAgain) {
    Fault cut;
    cut.path = "/core/downloadfile";
    cut.kind = Fault::Kind::CutBody;
    cut.cutAfter = 10;
    server->armFault(cut);

    auto r = cache->findRecord("\\Docs\\a.txt");
    ASSERT_TRUE(r);
    EXPECT_THROW(r->openLocalStream(), std::runtime_error);
    const std::string copy = local("\\Docs\\a.txt");
    EXPECT_FALSE(fs::exists(copy));
    // No temporary download is left behind either.
    const fs::path staging = fs::path(copy).parent_path() / ".corvantmp";
    EXPECT_TRUE(!fs::exists(staging) || fs::is_empty(staging));

    EXPECT_EQ(readThrough("\\Docs\\a.txt"), std::string(100, 'a'));
    EXPECT_EQ(readLocal(copy), std::string(100, 'a'));
    EXPECT_TRUE(eventually([&] { return downloads() == 2u; }, 5)); // the cut one is journalled late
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
    auto r = cache->findRecord("\\Docs\\a.txt");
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
    cache->setDirectoryChangeNotifier([&](const std::string& p) {
        std::lock_guard<std::mutex> lock(m);
        notified.push_back(p);
    });
    readThrough("\\Docs\\a.txt");
    server->writeFile("Docs/a.txt", "short");
    list("\\Docs");
    EXPECT_EQ(readLocal(local("\\Docs\\a.txt")), "short");
    EXPECT_EQ(readThrough("\\Docs\\a.txt"), "short");
    EXPECT_EQ(notified, std::vector<std::string>{"\\Docs\\a.txt"});
}

TEST_F(Content, SameSizeChangeOnTheServerIsNotNoticed) {
    readThrough("\\Docs\\a.txt");
    server->writeFile("Docs/a.txt", std::string(100, 'b'));
    list("\\Docs");
    EXPECT_EQ(readLocal(local("\\Docs\\a.txt")), std::string(100, 'a'));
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
    EXPECT_FALSE(cache->findRecord("\\Docs\\sub\\b.txt"));
}

TEST_F(Content, ShuttingDownRefusesDownloads) {
    auto r = cache->findRecord("\\Docs\\a.txt");
    cache->shutdown();
    std::string localPath;
    EXPECT_FALSE(cache->cacheFile("a.txt", "/Docs/a.txt", "\\Docs\\a.txt", localPath, false));
    EXPECT_FALSE(cache->findRecord("\\Docs\\a.txt"));
    EXPECT_EQ(downloads(), 0u);
}

} // namespace
} // namespace CacheTest
