// Folder operations through the mounted drive: deletes, renames and folder creations go to the
// server without holding back the rest of the drive, land in the listings in place (no listing
// asked again for what the drive already knows), and a walk of a tree finds its subfolders
// listed ahead.

#include "DriveTestEnv.h"
#include "MountedDrive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <vector>

using DriveTest::readFile;
using DriveTest::run;

namespace {

using FolderOperations = MountedDrive;

std::size_t listingsOf(const CorvanDev::Server& server, const std::string& serverPath) {
    std::size_t n = 0;
    for (const auto& r : server.journal().forPath("/core/getfilelist"))
        n += r.field("path") == serverPath ? 1 : 0;
    return n;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            out.push_back(line);
    return out;
}

// Polls for at most 60 s.
template <typename Probe> bool waitFor(Probe holds) {
    for (int i = 0; i < 600 && !holds(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return holds();
}

// While the server sits on a delete of an `rm` of many files, the rest of the drive answers:
// names already listed are stat'ed and read, other folders listed. And while the `rm` runs, a
// lister sees the folder shrink, never a name that was not there nor one come back.
TEST_F(FolderOperations, ListerAndStatLoopWhileAnRmOfManyFilesRuns) {
    start();
    constexpr int kFiles = 40;
    std::set<std::string> names;
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "f" + std::to_string(i) + ".txt";
        server->writeFile("Bulk/" + name, "file " + std::to_string(i) + "\n");
        names.insert(name);
    }
    ASSERT_EQ(lines(run("ls " + at("Bulk")).output).size(), static_cast<std::size_t>(kFiles));
    ASSERT_EQ(readFile(at("Docs/a.txt")), "hello drive\n");

    // The fifth delete is held until the checks below are done.
    CorvanDev::Fault hold;
    hold.kind = CorvanDev::Fault::Kind::Hold;
    hold.path = "/app/explorer/deletefile";
    hold.occurrence = 5;
    server->armFault(hold);

    std::atomic<bool> rmDone{false};
    DriveTest::CommandResult rm;
    std::thread remover([&] {
        rm = run("rm -f " + at("Bulk") + "/*");
        rmDone = true;
    });
    ASSERT_TRUE(waitFor([&] { return server->heldRequests() > 0; }));

    // The server holds the fifth delete: everything else answers meanwhile.
    struct stat st {};
    for (int round = 0; round < 5; ++round) {
        EXPECT_EQ(::stat(at("Docs/a.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 12);
        EXPECT_EQ(::stat(at("Docs/sub/deep.txt").c_str(), &st), 0);
        EXPECT_EQ(readFile(at("Docs/a.txt")), "hello drive\n");
        auto ls = run("ls " + at("Docs"));
        EXPECT_EQ(lines(ls.output), (std::vector<std::string>{"a.txt", "sub"})) << ls.output;
    }
    EXPECT_FALSE(rmDone.load()) << "the checks waited for the held delete";

    // A lister running beside the rest of the rm: each listing a subset of the last one.
    std::atomic<bool> stop{false};
    std::vector<std::string> faults;
    std::thread lister([&] {
        std::set<std::string> last = names;
        while (!stop) {
            auto ls = run("ls " + at("Bulk"));
            if (ls.status != 0) {
                faults.push_back("ls failed: " + ls.output);
                continue;
            }
            std::set<std::string> now;
            for (const std::string& n : lines(ls.output))
                now.insert(n);
            for (const std::string& n : now)
                if (!last.count(n))
                    faults.push_back(n + " appeared or came back");
            last = now;
        }
    });
    server->releaseHolds();
    remover.join();
    stop = true;
    lister.join();
    EXPECT_EQ(rm.status, 0) << rm.output;
    EXPECT_TRUE(faults.empty()) << faults.front();
    EXPECT_TRUE(lines(run("ls " + at("Bulk")).output).empty());
    for (const std::string& n : names)
        EXPECT_FALSE(server->exists("Bulk/" + n)) << n;
    EXPECT_EQ(readFile(at("Docs/a.txt")), "hello drive\n");
}

// The server refuses the rename: the item keeps its name on both sides, and the new name
// exists nowhere. Then one it accepts: both folders show it moved with no listing asked again.
TEST_F(FolderOperations, RenameRefusedLeavesBothNamesAcceptedOneIsMendedInPlace) {
    start();
    Corvan::Cache::instance().listings().setListingFreshness(std::chrono::seconds(60));
    ASSERT_EQ(readFile(at("Docs/a.txt")), "hello drive\n");
    ASSERT_EQ(lines(run("ls " + at("Media")).output).size(), 0u);

    CorvanDev::Fault refuse;
    refuse.kind = CorvanDev::Fault::Kind::Refuse;
    refuse.path = "/app/explorer/renameormove";
    server->armFault(refuse);
    auto mv = run("mv " + at("Docs/a.txt") + " " + at("Docs/b.txt"));
    EXPECT_NE(mv.status, 0) << mv.output;
    server->clearFaults();
    EXPECT_EQ(readFile(at("Docs/a.txt")), "hello drive\n");
    struct stat st {};
    EXPECT_NE(::stat(at("Docs/b.txt").c_str(), &st), 0);
    EXPECT_EQ(lines(run("ls " + at("Docs")).output), (std::vector<std::string>{"a.txt", "sub"}));
    EXPECT_EQ(serverFile("Docs/a.txt"), "hello drive\n");
    EXPECT_FALSE(server->exists("Docs/b.txt"));

    // Accepted: into another folder, both listed just before.
    ASSERT_EQ(lines(run("ls " + at("Docs")).output).size(), 2u);
    ASSERT_EQ(lines(run("ls " + at("Media")).output).size(), 0u);
    const std::size_t docsBefore = listingsOf(*server, "/Docs"), mediaBefore = listingsOf(*server, "/Media");
    mv = run("mv " + at("Docs/a.txt") + " " + at("Media/c.txt"));
    ASSERT_EQ(mv.status, 0) << mv.output;
    EXPECT_EQ(lines(run("ls " + at("Docs")).output), (std::vector<std::string>{"sub"}));
    EXPECT_EQ(lines(run("ls " + at("Media")).output), (std::vector<std::string>{"c.txt"}));
    EXPECT_EQ(::stat(at("Media/c.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 12);
    EXPECT_EQ(readFile(at("Media/c.txt")), "hello drive\n");
    EXPECT_EQ(serverFile("Media/c.txt"), "hello drive\n");
    EXPECT_FALSE(server->exists("Docs/a.txt"));
    EXPECT_EQ(listingsOf(*server, "/Docs"), docsBefore);
    EXPECT_EQ(listingsOf(*server, "/Media"), mediaBefore);

    // A folder renamed: its contents are reached under the new name.
    ASSERT_EQ(run("mv " + at("Docs/sub") + " " + at("Docs/moved")).status, 0);
    EXPECT_EQ(readFile(at("Docs/moved/deep.txt")), "deep inside\n");
    EXPECT_NE(::stat(at("Docs/sub").c_str(), &st), 0);
    EXPECT_EQ(serverFile("Docs/moved/deep.txt"), "deep inside\n");
    EXPECT_FALSE(server->exists("Docs/sub"));
}

// A delete and a create of one name in a row, then the other way round, and a create over a
// name whose delete the server is still holding: the server ends with what the user did last.
TEST_F(FolderOperations, DeleteThenCreateOfOneNameEndRightOnTheServer) {
    start();
    ASSERT_EQ(readFile(at("Docs/a.txt")), "hello drive\n");
    auto r = run("rm " + at("Docs/a.txt") + " && printf new > " + at("Docs/a.txt"));
    ASSERT_EQ(r.status, 0) << r.output;
    drainUploads();
    EXPECT_EQ(serverFile("Docs/a.txt"), "new");
    EXPECT_EQ(readFile(at("Docs/a.txt")), "new");

    r = run("mkdir " + at("Docs/d") + " && rmdir " + at("Docs/d") + " && mkdir " + at("Docs/d") +
            " && printf in > " + at("Docs/d/x"));
    ASSERT_EQ(r.status, 0) << r.output;
    drainUploads();
    EXPECT_EQ(serverFile("Docs/d/x"), "in");

    // The delete is held by the server while the same name is made again by another process.
    CorvanDev::Fault hold;
    hold.kind = CorvanDev::Fault::Kind::Hold;
    hold.path = "/app/explorer/deletefile";
    server->armFault(hold);
    std::thread remover([&] { r = run("rm " + at("Docs/a.txt")); });
    ASSERT_TRUE(waitFor([&] { return server->heldRequests() > 0; }));
    std::thread writer([&] { run("printf again > " + at("Docs/a.txt")); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    server->releaseHolds();
    remover.join();
    writer.join();
    server->clearFaults();
    EXPECT_EQ(r.status, 0) << r.output;
    drainUploads();
    EXPECT_EQ(serverFile("Docs/a.txt"), "again");
    EXPECT_EQ(readFile(at("Docs/a.txt")), "again");
}

// `mkdir -p` and one file: three folder creations and one upload, and nothing listed, since a
// folder the drive has just made is known empty and its parent's listing is mended in place.
TEST_F(FolderOperations, MkdirDeepAndOneFileCostFourRequests) {
    start();
    server->makeFolder("Work");
    ASSERT_EQ(lines(run("ls " + at("Work")).output).size(), 0u);
    // Written by cp: one open, write and close (a shell's `>` flushes at its dup2 as well).
    const std::string source = DriveTest::scratchFolder("mkdir-source") + "/file";
    DriveTest::writeFile(source, "hello");
    server->journal().clear();
    auto r = run("mkdir -p " + at("Work/a/b/c") + " && cp " + source + " " + at("Work/a/b/c/file"));
    ASSERT_EQ(r.status, 0) << r.output;
    drainUploads();
    EXPECT_EQ(serverFile("Work/a/b/c/file"), "hello");
    std::ostringstream sent;
    for (const auto& q : server->journal().all())
        sent << q.method << " " << q.path << " " << q.field("path") << "\n";
    EXPECT_EQ(server->journal().count("/app/explorer/createfolder"), 3u) << sent.str();
    EXPECT_EQ(server->journal().count("/core/getfilelist"), 0u) << sent.str();
    EXPECT_LE(server->journal().all().size(), 5u) << sent.str();
    EXPECT_EQ(lines(run("ls " + at("Work/a/b/c")).output), (std::vector<std::string>{"file"}));
}

// find over a tree finds every item; its subfolders were listed ahead (each once), and a change
// made on the server after that shows once the listing's freshness has passed.
TEST_F(FolderOperations, WalkFindsTheWholeTreeAndLaterServerChanges) {
    start();
    // Fresh for longer than any walk here takes, however loaded the machine: what is counted
    // below is what was fetched ahead, not what went stale meanwhile.
    Corvan::Cache::instance().listings().setListingFreshness(std::chrono::seconds(60));
    std::set<std::string> expected;
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) {
            const std::string dir = "Tree/a" + std::to_string(a) + "/b" + std::to_string(b);
            server->writeFile(dir + "/f.txt", dir);
            expected.insert("a" + std::to_string(a));
            expected.insert("a" + std::to_string(a) + "/b" + std::to_string(b));
            expected.insert(dir.substr(5) + "/f.txt");
        }
    auto walk = [&] {
        auto found = run("cd " + at("Tree") + " && find . -mindepth 1 | sed 's|^./||' | sort");
        std::set<std::string> got;
        for (const std::string& l : lines(found.output))
            got.insert(l);
        return got;
    };
    EXPECT_EQ(walk(), expected);
    // Fetching ahead doubles none of the walk's listings: each subfolder is asked for once, give
    // or take the odd one a starved machine's walk reaches before its fetch ahead has begun (the
    // walk then sends its own and the fetch ahead finds it listed). A fetch ahead that ignored
    // the walk's listings would ask for every one twice.
    std::size_t subfolderListings = 0;
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) {
            const std::string dir = "/Tree/a" + std::to_string(a) + "/b" + std::to_string(b);
            EXPECT_GE(listingsOf(*server, dir), 1u) << dir;
            subfolderListings += listingsOf(*server, dir);
        }
    EXPECT_LE(subfolderListings, 11u);
    // Changed on the server after it was fetched ahead: seen once its freshness has passed.
    Corvan::Cache::instance().listings().setListingFreshness(std::chrono::milliseconds(500));
    server->writeFile("Tree/a1/b2/g.txt", "later");
    expected.insert("a1/b2/g.txt");
    EXPECT_TRUE(eventuallyShows([&] { return walk() == expected; }));
    EXPECT_EQ(readFile(at("Tree/a1/b2/g.txt")), "later");
}

// A folder of many subfolders: reading it lists only a bounded number of them ahead, not all
// of them, and nothing below them.
TEST_F(FolderOperations, ManySubfoldersAreListedAheadOnlyUpToTheBound) {
    start();
    Corvan::Cache::instance().listings().setListingFreshness(std::chrono::seconds(60));
    Corvan::Cache::instance().listings().setListingPrefetch(6, 2);
    for (int i = 0; i < 40; ++i)
        server->writeFile("Wide/d" + std::to_string(i) + "/inner/f.txt", "x");
    server->journal().clear();
    ASSERT_EQ(lines(run("ls " + at("Wide")).output).size(), 40u);
    auto aheadCount = [&] {
        std::size_t n = 0;
        for (const auto& r : server->journal().forPath("/core/getfilelist"))
            n += r.field("path").rfind("/Wide/", 0) == 0 ? 1 : 0;
        return n;
    };
    ASSERT_TRUE(waitFor([&] { return aheadCount() >= 6; }));
    // Whatever was still to come has had ample time to come.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(aheadCount(), 6u);
    // The folders listed ahead are the first ones: reading them asks nothing more.
    EXPECT_EQ(lines(run("ls " + at("Wide/d0")).output), (std::vector<std::string>{"inner"}));
    EXPECT_EQ(listingsOf(*server, "/Wide/d0"), 1u);
}

} // namespace
