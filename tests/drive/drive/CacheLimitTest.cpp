// The bounded cache and edits on both sides, on the real mount: reading more than the cache's
// limit keeps the cache tree within it without ever dropping an unsent file; a file changed on
// the server while it was edited through the drive ends with both versions on the server and
// one notice; an edit of an unchanged file replaces it as always; a disk below the free-space
// floor refuses downloads but still takes writes.

#include "MountedDrive.h"

#include "cache/CorvanFile.h"
#include "uploads/CbfsActivity.h"

#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kFileSize = 256 * 1024;
constexpr std::uintmax_t kLimit = 1048576; // <cachesizelimitmb>1</cachesizelimitmb>

// Bytes of every regular file below the cache tree, staging files included.
std::uintmax_t cacheBytes() {
    std::uintmax_t total = 0;
    std::error_code ec;
    const std::string dir = Corvan::Cache::instance().cacheDirectory();
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code fileEc;
        if (it->is_regular_file(fileEc))
            total += it->file_size(fileEc);
    }
    return total;
}

std::string localCopy(const std::string& relative) {
    return Corvan::Cache::instance().cacheDirectory() + "/" + relative;
}

// The names in a server folder that start as a conflict copy of `stem` does.
std::vector<std::string> conflictCopies(const std::string& folder, const std::string& stem) {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().rfind(stem + " (conflict ", 0) == 0)
            found.push_back(e.path().filename().string());
    return found;
}

template <typename Condition> bool waitFor(Condition done) {
    for (int i = 0; i < 600; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
}

class CacheLimitTest : public MountedDrive {
protected:
    void SetUp() override {
        Corvan::Cache::instance().uploadQueue().setRetryDelay(std::chrono::milliseconds(50),
                                                              std::chrono::milliseconds(400));
        Corvan::Cache::instance().takeNotices();
    }
    void TearDown() override {
        MountedDrive::TearDown();
        DriveTest::writeOverrideFile("");
    }

    // Twelve server files of 256 KiB: three times the 1 MiB limit.
    void putReadSet() {
        for (int i = 0; i < 12; ++i)
            server->writeFile("Media/r" + std::to_string(i) + ".bin",
                              DriveTest::patternBytes(kFileSize, static_cast<unsigned>(i)));
    }

    void readAll() {
        for (int i = 0; i < 12; ++i) {
            const std::string name = "Media/r" + std::to_string(i) + ".bin";
            EXPECT_EQ(DriveTest::readFile(at(name)),
                      DriveTest::patternBytes(kFileSize, static_cast<unsigned>(i)))
                << name;
            EXPECT_LE(cacheBytes(), kLimit) << "after reading " << name;
            // The system tells the drive of a close after close() returned; until then the file
            // is open and must stay. The next read starts once it is closed for the drive too.
            EXPECT_TRUE(waitFor([&] {
                auto record = Corvan::Cache::instance().findRecord("\\Media\\r" + std::to_string(i) + ".bin");
                return record && !record->isBusy();
            })) << name
                << " stays open";
        }
    }
};

TEST_F(CacheLimitTest, ReadingThreeTimesTheLimitKeepsTheCacheWithinIt) {
    DriveTest::writeOverrideFile(
        "<cachesizelimitmb>1</cachesizelimitmb><cachefreespacemb>0</cachefreespacemb>");
    start();
    putReadSet();
    const auto evictedBefore = Corvan::Cache::instance().evictionCount();
    readAll();
    EXPECT_GE(Corvan::Cache::instance().evictionCount() - evictedBefore, 8u);
    // The earliest files went first; reading one again fetches it again, whole.
    EXPECT_FALSE(fs::exists(localCopy("Media/r0.bin")));
    EXPECT_EQ(DriveTest::readFile(at("Media/r0.bin")), DriveTest::patternBytes(kFileSize, 0));
    EXPECT_LE(cacheBytes(), kLimit);
    EXPECT_NE(DriveTest::logText().find("evicted \\Media\\r0.bin"), std::string::npos);
}

TEST_F(CacheLimitTest, QueuedAndOpenEditedFilesAreNeverEvictedAndReachTheServerLater) {
    DriveTest::writeOverrideFile(
        "<cachesizelimitmb>1</cachesizelimitmb><cachefreespacemb>0</cachefreespacemb>");
    start();
    putReadSet();
    const std::string queued = DriveTest::patternBytes(128 * 1024, 77);
    const std::string edited = DriveTest::patternBytes(100 * 1024, 78);

    // Every upload of queued.bin fails with a server fault until the fault is cleared.
    CorvanDev::Fault fault;
    fault.kind = CorvanDev::Fault::Kind::Status;
    fault.status = 500;
    fault.path = "/upload";
    fault.occurrence = 0;
    server->armFault(fault);
    DriveTest::writeFile(at("Docs/queued.bin"), queued);
    ASSERT_TRUE(waitFor([&] { return server->journal().count("/upload") >= 1; }));

    // An existing file opened and edited, and kept open while everything else is read.
    ASSERT_EQ(DriveTest::readFile(at("Docs/a.txt")), "hello drive\n");
    {
        std::fstream open(at("Docs/a.txt"),
                          std::ios::in | std::ios::out | std::ios::binary | std::ios::trunc);
        ASSERT_TRUE(open.is_open());
        open.write(edited.data(), static_cast<std::streamsize>(edited.size()));
        open.flush();

        readAll();
        readAll(); // a second round: every closed copy has had its turn to go
        EXPECT_EQ(DriveTest::readFile(localCopy("Docs/queued.bin")), queued);
        EXPECT_EQ(DriveTest::readFile(localCopy("Docs/a.txt")), edited);
        EXPECT_EQ(serverFile("Docs/a.txt"), "hello drive\n");
    }
    server->clearFaults();
    drainUploads();
    EXPECT_EQ(serverFile("Docs/queued.bin"), queued);
    EXPECT_EQ(serverFile("Docs/a.txt"), edited);
    EXPECT_TRUE(conflictCopies(server->localPath("Docs"), "a").empty());
}

TEST_F(CacheLimitTest, FileChangedOnTheServerWhileEditedKeepsBothVersionsAndTellsOnce) {
    DriveTest::writeOverrideFile("<cachefreespacemb>0</cachefreespacemb>");
    start();
    ASSERT_EQ(DriveTest::readFile(at("Docs/a.txt")), "hello drive\n");
    // Someone else saves another version on the server (dated later, as a real save would be).
    const std::string theirs = "their version, saved on the server\n";
    server->writeFile("Docs/a.txt", theirs);
    const std::string serverPath = server->localPath("Docs/a.txt");
    struct utimbuf later {};
    later.actime = later.modtime = time(nullptr) + 120;
    ASSERT_EQ(::utime(serverPath.c_str(), &later), 0);

    // Our edit through the drive, a shell redirection over the file just read.
    ASSERT_EQ(DriveTest::run("echo mine > " + at("Docs/a.txt")).status, 0);
    drainUploads();

    EXPECT_EQ(serverFile("Docs/a.txt"), theirs);
    const auto copies = conflictCopies(server->localPath("Docs"), "a");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].size(), std::string("a (conflict 2026-12-16 031502).txt").size()) << copies[0];
    EXPECT_EQ(copies[0].substr(copies[0].size() - 5), ").txt") << copies[0];
    EXPECT_EQ(serverFile("Docs/" + copies[0]), "mine\n");

    const auto notices = Corvan::Cache::instance().takeNotices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find("a.txt"), std::string::npos) << notices[0];
    EXPECT_NE(notices[0].find(copies[0]), std::string::npos) << notices[0];
    EXPECT_TRUE(Corvan::Cache::instance().takeNotices().empty()) << "told once";

    // The drive shows both: the server's version under the name, ours beside it.
    EXPECT_TRUE(waitFor([&] { return DriveTest::readFile(at("Docs/a.txt")) == theirs; }))
        << DriveTest::readFile(at("Docs/a.txt"));
    EXPECT_EQ(DriveTest::readFile(at("Docs/" + copies[0])), "mine\n");
}

TEST_F(CacheLimitTest, EditsOfAFileUnchangedOnTheServerReplaceItWithoutConflictCopies) {
    DriveTest::writeOverrideFile("<cachefreespacemb>0</cachefreespacemb>");
    start();
    ASSERT_EQ(DriveTest::readFile(at("Docs/a.txt")), "hello drive\n");
    // Twice: the second edit is based on our own accepted upload.
    for (const std::string text : {"first edit\n", "second, longer edit\n"}) {
        DriveTest::writeFile(at("Docs/a.txt"), text);
        drainUploads();
        EXPECT_EQ(serverFile("Docs/a.txt"), text);
    }
    // A file made on the drive, then edited again.
    DriveTest::writeFile(at("Docs/new.txt"), "new\n");
    drainUploads();
    DriveTest::writeFile(at("Docs/new.txt"), "new, edited\n");
    drainUploads();
    EXPECT_EQ(serverFile("Docs/new.txt"), "new, edited\n");
    EXPECT_TRUE(conflictCopies(server->localPath("Docs"), "a").empty());
    EXPECT_TRUE(conflictCopies(server->localPath("Docs"), "new").empty());
    EXPECT_TRUE(Corvan::Cache::instance().takeNotices().empty());
}

TEST_F(CacheLimitTest, BelowTheFreeSpaceFloorReadsOfUncachedFilesFailButWritesSucceed) {
    // More free space asked for than any disk here has.
    DriveTest::writeOverrideFile("<cachefreespacemb>999999999</cachefreespacemb>");
    start();
    std::ifstream in(at("Docs/a.txt"), std::ios::binary);
    std::string got;
    EXPECT_FALSE(in.is_open() && std::getline(in, got)) << "read " << got;
    in.close();
    EXPECT_NE(DriveTest::logText().find("must stay free"), std::string::npos);

    DriveTest::writeFile(at("Docs/written.txt"), "still written\n");
    drainUploads();
    EXPECT_EQ(serverFile("Docs/written.txt"), "still written\n");
    EXPECT_EQ(serverFile("Docs/a.txt"), "hello drive\n");
}

} // namespace
