// A server that restarts forgets every session. The cache must log in again by itself, on the
// same connector and without dropping its listings, and the upload queue must deliver what
// waited meanwhile.

#include "CacheTestSupport.h"

#include "connector/CorvanConnector.h"

namespace CacheTest {
namespace {

class Relogin : public CacheFixture {
protected:
    void SetUp() override {
        CacheFixture::SetUp();
        root = tmp.path() + "/server";
        fs::create_directories(root);
        restartServer();
        server->writeFile("Docs/a.txt", "original");
        makeCache();
        ASSERT_TRUE(connect());
        list("\\");
        list("\\Docs");
        conn = cache->connector();
        ASSERT_TRUE(conn);
    }

    // A new server process on the same folder and address: same files, no sessions.
    void restartServer(CorvanDev::Scenario scenario = CorvanDev::Scenario()) {
        CorvanDev::ServerOptions options;
        options.root = root;
        if (server) {
            options.port = server->port();
            server->stop();
            server.reset();
        }
        server = std::make_unique<CorvanDev::Server>(std::move(scenario), options);
    }

    std::size_t logins() const { return requests("/core/loginprofile"); }

    std::string root;
    std::shared_ptr<Corvan::CorvanConnector> conn;
};

TEST_F(Relogin, UploadWrittenWhileTheServerIsDownIsDeliveredAfterItRestarts) {
    const auto port = server->port();
    server->stop();
    writeThrough("\\Docs\\a.txt", "written during the outage");
    // Some attempts meet the closed port first; they must not lose the request.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(cache->uploadQueue().hasUnsentChanges(local("\\Docs\\a.txt")));

    server.reset();
    CorvanDev::ServerOptions options;
    options.root = root;
    options.port = port;
    server = std::make_unique<CorvanDev::Server>(CorvanDev::Scenario(), options);

    ASSERT_TRUE(queueIdle(30));
    EXPECT_EQ(server->readFile("Docs/a.txt"), "written during the outage");
    EXPECT_EQ(logins(), 1u) << "one login again, not one per request";
    EXPECT_TRUE(conn->isAuthenticated());
    EXPECT_FALSE(conn->sessionLost());
    // A login again, not a reconnect: the same connector, the listing still held.
    EXPECT_EQ(cache->connector(), conn);
    EXPECT_TRUE(cache->listings().findRecord("\\Docs\\a.txt"));
    EXPECT_FALSE(cache->uploadQueue().hasUnsentChanges(local("\\Docs\\a.txt")));
}

// A server that restarted answers the listing with 401: the drive logs in once and asks once
// more, so the user sees the folder instead of an error.
TEST_F(Relogin, ListingAnswered401LogsInOnceAndIsAskedAgain) {
    restartServer();
    server->writeFile("Docs/new.txt", "made while the client was away");
    ASSERT_TRUE(conn->isAuthenticated());

    list("\\Docs");
    EXPECT_EQ(logins(), 1u);
    EXPECT_EQ(requests("/core/getfilelist"), 2u) << "the listing that met the 401, then once again";
    EXPECT_FALSE(conn->sessionLost());
    EXPECT_TRUE(cache->listings().findRecord("\\Docs\\new.txt"));
    EXPECT_EQ(readThrough("\\Docs\\new.txt"), "made while the client was away");
}

// When the login again is refused, the listing is not asked again, and the one held stays.
TEST_F(Relogin, ListingAnswered401WithARefusedLoginKeepsTheCachedListing) {
    CorvanDev::Scenario changed;
    changed.accounts = {{"alice", "another-password", {}}};
    restartServer(changed);
    list("\\Docs");
    EXPECT_EQ(logins(), 1u);
    EXPECT_EQ(requests("/core/getfilelist"), 1u);
    EXPECT_TRUE(conn->sessionLost());
    EXPECT_TRUE(cache->listings().findRecord("\\Docs\\a.txt")) << "a failed listing keeps the cached one";
}

TEST_F(Relogin, RefusedLoginKeepsTheUploadQueuedAndSendsNothingUntilALoginSucceeds) {
    CorvanDev::Scenario changed;
    changed.accounts = {{"alice", "another-password", {}}};
    restartServer(changed);
    writeThrough("\\Docs\\a.txt", "kept until the login works");

    // The first attempt still carries the old session and meets the 401; every later attempt
    // tries one login, is refused, and sends nothing.
    ASSERT_TRUE(eventually([&] { return logins() >= 3; }));
    EXPECT_EQ(requests("/upload"), 1u);
    EXPECT_EQ(server->readFile("Docs/a.txt"), "original");
    EXPECT_TRUE(conn->sessionLost());
    EXPECT_TRUE(cache->uploadQueue().hasUnsentChanges(local("\\Docs\\a.txt")));

    restartServer(); // the account's password is the stored one again
    ASSERT_TRUE(queueIdle(30));
    EXPECT_EQ(server->readFile("Docs/a.txt"), "kept until the login works");
}

} // namespace
} // namespace CacheTest
