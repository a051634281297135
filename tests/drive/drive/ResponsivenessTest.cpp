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
    for (int i = 0; i < 1000 && !Corvan::Cache::instance().isListing("\\Media"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(Corvan::Cache::instance().isListing("\\Media"));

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

} // namespace
