// What a new user meets in the first week, on the real mount through a shell: names as long as
// the server can hold, a file someone else just made on the server, times set by touch, cp -p
// and rsync -a, and chmod. The server's folder and journal are checked after the upload queue
// has drained.

#include "DriveTestEnv.h"
#include "MountedDrive.h"

#include "cache/Cache.h"
#include "config/Settings.h"
#include "connector/XmlRecord.h"
#include "devserver/DevServer.h"
#include "drive/CorvanCbfs.h"
#include "kit/CallbackFileSystem.h"
#include "kit/DriveLetters.h"
#include "platform/Platform.h"
#include "uploads/UploadQueue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sys/stat.h>
#include <thread>

namespace fs = std::filesystem;
using Corvan::Cache;
using Corvan::CorvanCbfs;
using DriveTest::run;

namespace {

// The shared mounted drive (Docs/a.txt, the read-only share /Locked, ...) with a few helpers.
class EverydayTools : public MountedDrive {
protected:
    std::size_t listingsOf(const std::string& serverPath) const {
        std::size_t n = 0;
        for (const auto& r : server->journal().forPath("/core/getfilelist"))
            if (r.field("path") == serverPath)
                ++n;
        return n;
    }

    static long mtimeOf(const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_mtime) : -1;
    }
};

std::string repeat(const std::string& piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

// The longest names a Linux file system holds (255 bytes), in ASCII and in two-byte UTF-8, are
// read from the server and written back through the drive.
TEST_F(EverydayTools, NamesOf255BytesAreReadAndWritten) {
    const std::string ascii = repeat("n", 251) + ".txt";
    const std::string utf8 = repeat("\xC3\xA9", 125) + "x.txt"; // 125 "é", 255 bytes in all
    ASSERT_EQ(ascii.size(), 255u);
    ASSERT_EQ(utf8.size(), 255u);
    start();
    for (const std::string& name : {ascii, utf8})
        server->writeFile("Docs/" + name, "long name from the server\n");
    for (const std::string& name : {ascii, utf8}) {
        SCOPED_TRACE(name.substr(0, 10));
        auto cat = run("cat '" + at("Docs/" + name) + "'");
        EXPECT_EQ(cat.status, 0) << cat.output;
        EXPECT_EQ(cat.output, "long name from the server\n");
    }
    // Written on the drive under such names, ASCII and UTF-8.
    const std::string fresh = repeat("w", 251) + ".bin";
    const std::string freshUtf8 = repeat("\xC3\xBC", 125) + "y.bin"; // "ü"
    auto write = run("printf 'made on the drive\\n' > '" + at("Docs/" + fresh) + "' && printf 'also\\n' > '" +
                     at("Docs/" + freshUtf8) + "'");
    ASSERT_EQ(write.status, 0) << write.output;
    drainUploads();
    EXPECT_EQ(server->readFile("Docs/" + fresh), "made on the drive\n");
    EXPECT_EQ(server->readFile("Docs/" + freshUtf8), "also\n");
    EXPECT_EQ(run("cat '" + at("Docs/" + fresh) + "'").output, "made on the drive\n");
}

// Someone creates a file and a folder on the server after the drive listed the folder: the
// first cat of each finds it, without listing the folder by hand.
TEST_F(EverydayTools, FileMadeOnTheServerAfterTheListingIsFoundByName) {
    start();
    auto ls = run("ls " + at("Docs"));
    ASSERT_EQ(ls.status, 0) << ls.output;
    server->writeFile("Docs/late.txt", "made later\n");
    server->writeFile("Docs/LateFolder/inside.txt", "inside a later folder\n");

    // Polled, bounded: the listing the drive holds may be younger than the refresh interval.
    auto eventuallyReads = [&](const std::string& relative, const std::string& expected) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        DriveTest::CommandResult cat;
        do {
            cat = run("cat " + at(relative));
            if (cat.status == 0)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        } while (std::chrono::steady_clock::now() < end);
        EXPECT_EQ(cat.status, 0) << relative << ": " << cat.output;
        EXPECT_EQ(cat.output, expected);
    };
    eventuallyReads("Docs/late.txt", "made later\n");
    eventuallyReads("Docs/LateFolder/inside.txt", "inside a later folder\n");
}

// Tools look up missing names all the time: those lookups refresh a folder's listing at most
// once per interval, however many there are.
TEST_F(EverydayTools, LookupsOfMissingNamesDoNotFloodTheServerWithListings) {
    start();
    ASSERT_EQ(run("ls " + at("Docs")).status, 0);
    const std::size_t before = listingsOf("/Docs");
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 60; ++i)
        EXPECT_NE(run("stat " + at("Docs/missing-" + std::to_string(i % 3))).status, 0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const std::size_t refreshes = listingsOf("/Docs") - before;
    // One per 1.5 s at most (plus one at each end of the measured span).
    EXPECT_LE(refreshes, static_cast<std::size_t>(seconds / 1.5) + 2)
        << refreshes << " listings in " << seconds << " s";
}

// touch -d and cp -p set a time the drive shows from then on, also to a later program; a new
// version on the server shows the server's time again.
TEST_F(EverydayTools, TimesSetByTheUserAreKeptUntilTheServerCopyChanges) {
    start();
    ASSERT_EQ(run("touch -d '2001-02-03 04:05:06 UTC' " + at("Docs/a.txt")).status, 0);
    const long set = 981173106; // 2001-02-03 04:05:06 UTC
    EXPECT_EQ(mtimeOf(at("Docs/a.txt")), set);
    ASSERT_EQ(run("ls -l " + at("Docs")).status, 0); // a fresh listing keeps it
    EXPECT_EQ(mtimeOf(at("Docs/a.txt")), set);
    // Persisted for the next start.
    auto rows = run("sqlite3 " + Corvan::Platform::dataFolder() +
                    "/corvandrive.db \"SELECT COUNT(*) FROM CORVAN_TIMES WHERE LOCALPATH = '" +
                    Cache::instance().cacheDirectory() + "/Docs/a.txt'\"");
    EXPECT_EQ(rows.output, "1\n") << rows.output;

    // cp -p of a local file: contents and time.
    const std::string source = DriveTest::scratchFolder("cp") + "/old.txt";
    DriveTest::writeFile(source, "old file\n");
    ASSERT_EQ(run("touch -d '1999-12-31 23:59:58 UTC' " + source).status, 0);
    auto cp = run("cp -p " + source + " " + at("Docs/old.txt"));
    ASSERT_EQ(cp.status, 0) << cp.output;
    EXPECT_EQ(mtimeOf(at("Docs/old.txt")), 946684798);
    drainUploads();
    ASSERT_EQ(run("ls -l " + at("Docs")).status, 0);
    EXPECT_EQ(mtimeOf(at("Docs/old.txt")), 946684798);
    EXPECT_EQ(server->readFile("Docs/old.txt"), "old file\n");

    // Changed on the server: its own time shows again.
    server->writeFile("Docs/a.txt", "changed on the server\n");
    EXPECT_TRUE(eventuallyShows([&] {
        EXPECT_EQ(run("ls -l " + at("Docs")).status, 0);
        return mtimeOf(at("Docs/a.txt")) != set;
    }));
    EXPECT_GT(mtimeOf(at("Docs/a.txt")), 1600000000L);
    // Written on the drive: a new version, no longer the time set before.
    ASSERT_EQ(run("touch -d '2001-02-03 04:05:06 UTC' " + at("Docs/old.txt")).status, 0);
    ASSERT_EQ(run("printf 'more\\n' >> " + at("Docs/old.txt")).status, 0);
    EXPECT_NE(mtimeOf(at("Docs/old.txt")), set);
}

// rsync -a of a tree, then again unchanged: the second run sends nothing.
TEST_F(EverydayTools, SecondRsyncOfAnUnchangedTreeSendsNothing) {
    start();
    const std::string tree = DriveTest::scratchFolder("tree");
    for (int d = 0; d < 3; ++d)
        fs::create_directories(tree + "/dir" + std::to_string(d));
    for (int d = 0; d < 3; ++d)
        for (int f = 0; f < 10; ++f)
            DriveTest::writeFile(tree + "/dir" + std::to_string(d) + "/file" + std::to_string(f) + ".txt",
                                 "contents " + std::to_string(d * 100 + f) + "\n");
    ASSERT_EQ(run("find " + tree + " -type f -exec chmod 644 {} + && find " + tree +
                  " -type d -exec chmod 755 {} + && touch -d '2020-05-06 07:08:09' " + tree +
                  "/dir1/file3.txt")
                  .status,
              0);
    auto first = run("rsync -a " + tree + "/ " + at("Docs/Tree/"));
    ASSERT_EQ(first.status, 0) << first.output;
    drainUploads();
    const std::size_t uploads = server->journal().count("/upload");
    EXPECT_GE(uploads, 30u);
    EXPECT_EQ(server->readFile("Docs/Tree/dir2/file9.txt"), "contents 209\n");

    auto second = run("rsync -a --itemize-changes " + tree + "/ " + at("Docs/Tree/"));
    ASSERT_EQ(second.status, 0) << second.output;
    // Any line starting with ">f" is a file rsync sent again.
    EXPECT_EQ(second.output.find(">f"), std::string::npos) << second.output;
    drainUploads();
    EXPECT_EQ(server->journal().count("/upload"), uploads) << "the second rsync uploaded again";
}

// The server keeps no modes: chmod's permission bits are kept on this computer and shown, a
// file made read-only refuses writing, and what cannot be kept (set-id bits, write permission
// on a folder the server keeps read-only, another owner) is refused rather than lost.
TEST_F(EverydayTools, ChmodIsKeptLocallyOrRefused) {
    start();
    struct Case {
        const char* command;
        bool ok;
    };
    for (const Case& k : {Case{"chmod 600 Docs/a.txt", true}, Case{"chmod 750 Docs", true},
                          Case{"chmod 444 Locked/ro.txt", true}, Case{"chmod u+s Docs/a.txt", false},
                          Case{"chmod 644 Locked/ro.txt", false}, Case{"chown 4242 Docs/a.txt", false}}) {
        SCOPED_TRACE(k.command);
        auto r = run("cd " + mount + " && " + k.command);
        EXPECT_EQ(r.status == 0, k.ok) << r.output;
        if (!k.ok) {
            EXPECT_NE(r.output.find("Operation not permitted"), std::string::npos) << r.output;
        }
    }
    auto modeOf = [](const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 07777u;
    };
    EXPECT_EQ(modeOf(at("Docs/a.txt")), 0600u);
    EXPECT_EQ(modeOf(at("Docs")), 0750u);
    EXPECT_EQ(modeOf(at("Locked/ro.txt")), 0444u);

    // a-w: writing is refused, reading is not; u+w allows it again.
    ASSERT_EQ(run("printf 'mine\\n' > " + at("Docs/mine.txt")).status, 0);
    drainUploads();
    ASSERT_EQ(run("chmod a-w " + at("Docs/mine.txt")).status, 0);
    auto write = run("{ printf 'no\\n' >> " + at("Docs/mine.txt") + "; }");
    EXPECT_NE(write.status, 0);
    EXPECT_NE(write.output.find("Permission denied"), std::string::npos) << write.output;
    EXPECT_EQ(run("cat " + at("Docs/mine.txt")).output, "mine\n");
    ASSERT_EQ(
        run("chmod u+w " + at("Docs/mine.txt") + " && printf 'more\\n' >> " + at("Docs/mine.txt")).status, 0);
    drainUploads();
    EXPECT_EQ(server->readFile("Docs/mine.txt"), "mine\nmore\n");
    EXPECT_EQ(modeOf(at("Docs/mine.txt")), 0644u) << "a mode outlives a new version of the contents";
}

} // namespace
