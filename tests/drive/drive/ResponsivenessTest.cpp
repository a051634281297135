// One slow answer from the server holds back only the caller that waits for it: while a listing
// of one folder is held by the server, the drive keeps answering everything else. Asserted on
// the order of completion: the other calls end while the held listing is still on its way.

#include "DriveTestEnv.h"
#include "MountedDrive.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sys/stat.h>
#include <thread>

using DriveTest::readFile;
using DriveTest::run;

namespace {

using Responsiveness = MountedDrive;

TEST_F(Responsiveness, AHeldListingHoldsBackNothingElse) {
    start();
    // Every `ls` here must reach the server: no listing is served as fresh.
    Corvan::Cache::instance().listings().setListingFreshness(std::chrono::milliseconds(0));
    ASSERT_EQ(readFile(at("Docs/a.txt")), "hello drive\n"); // cached
    ASSERT_EQ(run("ls " + at("Media")).status, 0);          // listed once

    CorvanDev::Fault hold;
    hold.kind = CorvanDev::Fault::Kind::Delay;
    hold.path = "/core/getfilelist";
    hold.matchArg = "/Media";
    hold.delayMs = 15000;
    server->armFault(hold);

    std::atomic<bool> heldDone{false};
    std::thread held([&] {
        run("ls " + at("Media"));
        heldDone = true;
    });
    // Until the held request is on its way (bounded: the test fails rather than hangs).
    for (int i = 0; i < 1000 && !Corvan::Cache::instance().listings().isListing("\\Media"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(Corvan::Cache::instance().listings().isListing("\\Media"));

    EXPECT_EQ(readFile(at("Docs/a.txt")), "hello drive\n");
    struct stat st {};
    EXPECT_EQ(::stat(at("Docs/a.txt").c_str(), &st), 0);
    auto ls = run("ls " + at("Docs"));
    EXPECT_EQ(ls.status, 0) << ls.output;
    EXPECT_FALSE(heldDone.load()) << "the other calls waited for the held listing";

    // Two more listings of the held folder share its request instead of sending their own.
    std::thread second([&] { run("ls " + at("Media")); });
    held.join();
    second.join();
    server->clearFaults();
    std::size_t mediaListings = 0;
    for (const auto& r : server->journal().forPath("/core/getfilelist"))
        mediaListings += r.param("path") == "/Media" ? 1 : 0;
    EXPECT_LE(mediaListings, 3u); // the first, the held one, and at most one after it
}

// A file changed on the server is fetched again after the listing that shows the change. While
// the server holds that download, the listing itself, and the other files of the folder, answer;
// only the changed file's own reader waits, and it gets the new version.
TEST_F(Responsiveness, ASlowRefreshHoldsBackOnlyItsOwnFile) {
    start();
    Corvan::Cache::instance().listings().setListingFreshness(std::chrono::milliseconds(0));
    server->writeFile("Docs/changing.txt", "first version\n");
    ASSERT_EQ(run("ls " + at("Docs")).status, 0);
    ASSERT_EQ(readFile(at("Docs/a.txt")), "hello drive\n");
    ASSERT_EQ(readFile(at("Docs/changing.txt")), "first version\n"); // both cached

    server->writeFile("Docs/changing.txt", "second version, longer than the first\n");
    CorvanDev::Fault hold;
    hold.kind = CorvanDev::Fault::Kind::Hold;
    hold.path = "/core/downloadfile";
    hold.matchArg = "/Docs/changing.txt";
    server->armFault(hold);

    // Bounded, so that a listing held back by the download fails the test instead of hanging it.
    auto ls = run("timeout 60 ls -l " + at("Docs"));
    EXPECT_EQ(ls.status, 0) << "the listing waited for the held download: " << ls.output;
    EXPECT_NE(ls.output.find("changing.txt"), std::string::npos) << ls.output;
    for (int i = 0; i < 600 && server->heldRequests() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(server->heldRequests(), 1u) << "the changed file was not fetched again";

    // Still held: the folder's other files answer, and the folder lists again.
    EXPECT_EQ(readFile(at("Docs/a.txt")), "hello drive\n");
    struct stat st {};
    EXPECT_EQ(::stat(at("Docs/a.txt").c_str(), &st), 0);
    EXPECT_EQ(run("timeout 60 ls " + at("Docs")).status, 0);
    EXPECT_EQ(server->heldRequests(), 1u);

    std::string changed;
    std::thread reader([&] { changed = readFile(at("Docs/changing.txt")); });
    server->clearFaults();
    server->releaseHolds();
    reader.join();
    EXPECT_EQ(changed, "second version, longer than the first\n");
}

// With the server gone the drive answers at once from what it has, fails what needs the server,
// keeps what is written, and comes back by itself when the server returns on the same address.
TEST_F(Responsiveness, ServerGoneThenBackLosesNothing) {
    CorvanDev::ServerOptions options;
    options.root = DriveTest::scratchFolder("server-gone-root");
    start(CorvanDev::Scenario(), options);
    // The `ls` after the server went must ask it (and so find it gone): no listing is fresh.
    Corvan::Cache::instance().listings().setListingFreshness(std::chrono::milliseconds(0));
    ASSERT_EQ(readFile(at("Docs/a.txt")), "hello drive\n"); // cached
    ASSERT_EQ(run("ls " + at("Docs")).status, 0);
    ASSERT_EQ(run("mkdir " + at("Docs/made-online")).status, 0); // never listed before the server goes
    const CorvanDev::Scenario scenario = server->scenario();
    options.port = server->port();
    server->stop();

    EXPECT_EQ(readFile(at("Docs/a.txt")), "hello drive\n");
    auto ls = run("ls " + at("Docs"));
    EXPECT_EQ(ls.status, 0) << ls.output;
    EXPECT_NE(ls.output.find("a.txt"), std::string::npos);
    EXPECT_TRUE(Corvan::Cache::instance().session().isOffline());
    auto uncached = run("cat " + at("Docs/sub/deep.txt"));
    EXPECT_NE(uncached.status, 0) << uncached.output;
    auto mkdir = run("mkdir " + at("Docs/made-offline"));
    EXPECT_NE(mkdir.status, 0) << mkdir.output;
    EXPECT_NE(mkdir.output.find("Input/output error"), std::string::npos) << mkdir.output;
    ASSERT_EQ(run("printf 'written while offline' > " + at("Docs/offline.txt")).status, 0);
    // A rename the server must make waits for it: refused, nothing changes. One of a file the
    // server never had happens here, and the folder still lists.
    ASSERT_EQ(run("printf ' and more' >> " + at("Docs/a.txt")).status, 0);
    auto moveHeld = run("mv " + at("Docs/a.txt") + " " + at("Docs/a-moved.txt"));
    EXPECT_NE(moveHeld.status, 0) << moveHeld.output;
    ASSERT_EQ(run("printf 'a draft' > " + at("Docs/draft.txt")).status, 0);
    auto moveNew = run("mv " + at("Docs/draft.txt") + " " + at("Docs/final.txt"));
    EXPECT_EQ(moveNew.status, 0) << moveNew.output;
    auto listDocs = run("ls " + at("Docs"));
    EXPECT_EQ(listDocs.status, 0) << listDocs.output;
    for (const char* name : {"a.txt", "final.txt", "offline.txt"})
        EXPECT_NE(listDocs.output.find(name), std::string::npos) << name << " in " << listDocs.output;
    for (const char* name : {"a-moved.txt", "draft.txt"})
        EXPECT_EQ(listDocs.output.find(name), std::string::npos) << name << " in " << listDocs.output;
    auto intoNew = run("printf 'into the new folder' > " + at("Docs/made-online/new.txt"));
    ASSERT_EQ(intoNew.status, 0) << intoNew.output;
    auto listNew = run("ls " + at("Docs/made-online"));
    EXPECT_EQ(listNew.status, 0) << listNew.output;
    EXPECT_NE(listNew.output.find("new.txt"), std::string::npos) << listNew.output;

    server = std::make_unique<CorvanDev::Server>(scenario, options);
    // Bounded: the drive must come back by itself, long before this.
    for (int i = 0;
         i < 900 && !(server->exists("Docs/offline.txt") && server->exists("Docs/made-online/new.txt") &&
                      server->exists("Docs/final.txt") && serverFile("Docs/a.txt") != "hello drive\n");
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    drainUploads();
    EXPECT_EQ(serverFile("Docs/offline.txt"), "written while offline");
    EXPECT_EQ(serverFile("Docs/made-online/new.txt"), "into the new folder");
    EXPECT_EQ(serverFile("Docs/final.txt"), "a draft");
    EXPECT_FALSE(server->exists("Docs/draft.txt"));
    EXPECT_EQ(serverFile("Docs/a.txt"), "hello drive\n and more");
    EXPECT_FALSE(server->exists("Docs/a-moved.txt"));
    EXPECT_FALSE(Corvan::Cache::instance().session().isOffline());
    EXPECT_EQ(readFile(at("Docs/sub/deep.txt")), "deep inside\n");
    const auto notices = Corvan::Cache::instance().session().takeNotices();
    bool offlineTold = false, onlineTold = false;
    for (const auto& n : notices) {
        offlineTold = offlineTold || n.find("offline") != std::string::npos;
        onlineTold = onlineTold || n.find("online again") != std::string::npos;
    }
    EXPECT_TRUE(offlineTold);
    EXPECT_TRUE(onlineTold);
}

} // namespace
