// The bounded cache and edits on both sides, on the real mount: reading more than the cache's
// limit keeps the cache tree within it without ever dropping an unsent file; a file changed on
// the server while it was edited through the drive ends with both versions on the server and
// one notice; an edit of an unchanged file replaces it as always; a disk below the free-space
// floor refuses downloads but still takes writes.

#include "MountedDrive.h"

#include "cache/CorvanFile.h"
#include "uploads/UploadQueue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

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
        Corvan::Cache::instance().session().takeNotices();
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
                auto record = Corvan::Cache::instance().listings().findRecord("\\Media\\r" +
                                                                              std::to_string(i) + ".bin");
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
    const auto evictedBefore = Corvan::Cache::instance().copies().evictionCount();
    readAll();
    EXPECT_GE(Corvan::Cache::instance().copies().evictionCount() - evictedBefore, 8u);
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

    const auto notices = Corvan::Cache::instance().session().takeNotices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find("a.txt"), std::string::npos) << notices[0];
    EXPECT_NE(notices[0].find(copies[0]), std::string::npos) << notices[0];
    EXPECT_TRUE(Corvan::Cache::instance().session().takeNotices().empty()) << "told once";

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
    EXPECT_TRUE(Corvan::Cache::instance().session().takeNotices().empty());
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

namespace {

// Lists `folder` as `ls -l` does (every name, then its attributes) over and over until it goes.
// Every listing asks the server again (the test sets no freshness window).
class Lister {
public:
    explicit Lister(std::string folder)
        : thread([this, folder] {
              while (!stop) {
                  std::error_code ec;
                  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
                      std::error_code statEc;
                      (void)fs::symlink_status(it->path(), statEc);
                  }
                  ++rounds;
              }
          }) {}
    ~Lister() {
        stop = true;
        thread.join();
    }
    Lister(const Lister&) = delete;
    Lister& operator=(const Lister&) = delete;
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};

private:
    std::thread thread;
};

// Every round the same length, as when a small settings file is saved again and again: only the
// server's time tells the versions apart.
std::string sameSizeVersion(int round) {
    char text[64];
    std::snprintf(text, sizeof text, "overwrite round %05d, same size\n", round);
    return text;
}

// One drive, nobody else writing: a file copied over and read back again and again while another
// process lists its folder is never taken for someone else's change. No conflict copy, every
// read-back is what was just written, and the server ends with the last round.
TEST_F(CacheLimitTest, OverwriteAndReadBackWithAListerMakesNoConflictCopy) {
    DriveTest::writeOverrideFile("<cachefreespacemb>0</cachefreespacemb>");
    start();
    Corvan::Cache::instance().listings().setListingFreshness(std::chrono::milliseconds(0));
    constexpr int kRounds = 300;
    const std::string source = DriveTest::scratchFolder("overwrite-loop") + "/settings.txt";
    const std::string target = at("Docs/settings.txt");
    const std::size_t logBefore = DriveTest::logText().size();
    int differing = 0;
    std::string firstDifference;
    {
        Lister lister(at("Docs"));
        for (int round = 0; round < kRounds; ++round) {
            DriveTest::writeFile(source, sameSizeVersion(round));
            const auto r = DriveTest::run("cp " + source + " " + target + " && cmp " + source + " " + target);
            if (r.status != 0 && ++differing == 1)
                firstDifference = "round " + std::to_string(round) + ": " + r.output;
        }
        ASSERT_GT(lister.rounds.load(), 0);
    }
    EXPECT_EQ(differing, 0) << firstDifference;
    drainUploads();
    EXPECT_EQ(serverFile("Docs/settings.txt"), sameSizeVersion(kRounds - 1));
    EXPECT_TRUE(conflictCopies(server->localPath("Docs"), "settings").empty());
    EXPECT_EQ(DriveTest::readFile(target), sameSizeVersion(kRounds - 1));
    EXPECT_TRUE(Corvan::Cache::instance().session().takeNotices().empty());
    const std::string log = DriveTest::logText().substr(logBefore);
    for (const char* sign : {"changed on the server", "File changed in remote server"}) {
        const auto at = log.find(sign);
        EXPECT_EQ(at, std::string::npos) << log.substr(at < 2000 ? 0 : at - 2000, 2400);
    }
}

// Four writers, each writing its own file and opening it again at once to read it back, while
// the folder is listed: the reopen never fails and always shows what was just written, though
// the file's own upload or a listing of the version before it may be on its way.
TEST_F(CacheLimitTest, ReopeningAFileJustWrittenUnderFourWritersNeverFails) {
    DriveTest::writeOverrideFile("<cachefreespacemb>0</cachefreespacemb>");
    start();
    Corvan::Cache::instance().listings().setListingFreshness(std::chrono::milliseconds(0));
    constexpr int kWriters = 4, kRounds = 150;
    const std::size_t logBefore = DriveTest::logText().size();
    std::atomic<int> failures{0};
    std::mutex firstMutex;
    std::string firstFailure;
    auto fail = [&](const std::string& what) {
        std::lock_guard<std::mutex> lock(firstMutex);
        if (failures++ == 0)
            firstFailure = what;
    };
    {
        Lister lister(at("Docs"));
        std::vector<std::thread> writers;
        for (int w = 0; w < kWriters; ++w)
            writers.emplace_back([&, w] {
                const std::string file = at("Docs/reopen" + std::to_string(w) + ".bin");
                for (int round = 0; round < kRounds; ++round) {
                    // Sizes that differ from round to round, as an edited document's do.
                    const std::string bytes = DriveTest::patternBytes(
                        160000 + static_cast<std::size_t>((round * 7919 + w * 104729) % 20000),
                        static_cast<unsigned>(w * 1000 + round));
                    {
                        std::ofstream out(file, std::ios::binary | std::ios::trunc);
                        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
                        out.close();
                        if (!out) {
                            fail(file + " round " + std::to_string(round) + ": write failed");
                            continue;
                        }
                    }
                    const int fd = ::open(file.c_str(), O_RDONLY);
                    if (fd < 0) {
                        fail(file + " round " + std::to_string(round) +
                             ": reopen failed: " + std::strerror(errno));
                        continue;
                    }
                    std::string back;
                    char buffer[65536];
                    ssize_t got = 0;
                    while ((got = ::read(fd, buffer, sizeof buffer)) > 0)
                        back.append(buffer, static_cast<std::size_t>(got));
                    const int readErrno = got < 0 ? errno : 0;
                    ::close(fd);
                    if (got < 0)
                        fail(file + " round " + std::to_string(round) +
                             ": read failed: " + std::strerror(readErrno));
                    else if (back != bytes)
                        fail(file + " round " + std::to_string(round) + ": read back " +
                             std::to_string(back.size()) + " bytes, wrote " + std::to_string(bytes.size()));
                    // A pause of a few milliseconds, varied: this round's upload is on its way, or
                    // just taken, when the next round writes.
                    std::this_thread::sleep_for(std::chrono::milliseconds((round * 13 + w * 7) % 40));
                }
            });
        for (auto& t : writers)
            t.join();
    }
    EXPECT_EQ(failures.load(), 0) << firstFailure;
    const std::string log = DriveTest::logText().substr(logBefore);
    for (const char* sign : {"older version than the server lists", "the server lists"}) {
        const auto at = log.find(sign);
        EXPECT_EQ(at, std::string::npos) << log.substr(at < 2000 ? 0 : at - 2000, 2400);
    }
    drainUploads();
    for (int w = 0; w < kWriters; ++w) {
        const std::string name = "reopen" + std::to_string(w);
        EXPECT_TRUE(conflictCopies(server->localPath("Docs"), name).empty()) << name;
    }
}

// With a 64 MiB limit, 120 MiB copied in and sent: once sent and closed, the copies go like
// downloaded ones, oldest first, without any download to set eviction off. The files stay
// whole on the server and are fetched again when read.
TEST_F(CacheLimitTest, WrittenFilesOnceSentAreEvictedDownToTheLimit) {
    DriveTest::writeOverrideFile(
        "<cachesizelimitmb>64</cachesizelimitmb><cachefreespacemb>0</cachefreespacemb>");
    start();
    constexpr int kFiles = 12;
    constexpr std::size_t kSize = 10 * 1048576;
    for (int i = 0; i < kFiles; ++i)
        DriveTest::writeFile(at("Media/w" + std::to_string(i) + ".bin"),
                             DriveTest::patternBytes(kSize, static_cast<unsigned>(100 + i)));
    drainUploads();
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "Media/w" + std::to_string(i) + ".bin";
        ASSERT_TRUE(server->exists(name)) << name;
        EXPECT_EQ(fs::file_size(server->localPath(name)), kSize) << name;
    }
    const std::uintmax_t bound = 74 * 1048576;
    EXPECT_TRUE(waitFor([&] { return cacheBytes() <= bound; }))
        << "the cache holds " << cacheBytes() / 1048576 << " MiB";
    // The oldest went first; it comes back whole when read.
    EXPECT_FALSE(fs::exists(localCopy("Media/w0.bin")));
    EXPECT_TRUE(DriveTest::readFile(at("Media/w0.bin")) == DriveTest::patternBytes(kSize, 100));
    EXPECT_TRUE(Corvan::Cache::instance().session().takeNotices().empty());
}

// The cache's disk fills up (a small tmpfs as cache location): a write fails with ENOSPC, as it
// must; once what was written is sent, its copies make way and new writes succeed again.
TEST_F(CacheLimitTest, FullCacheDiskTakesNewWritesAgainOnceItsCopiesAreSent) {
    const std::string location = DriveTest::scratchFolder("small-cache-disk");
    if (DriveTest::run("mount -t tmpfs -o size=24m tmpfs '" + location + "'").status != 0)
        GTEST_SKIP() << "no tmpfs could be mounted here";
    struct Unmount {
        std::string folder;
        ~Unmount() { DriveTest::run("umount -l '" + folder + "'"); }
    } unmount{location};
    DriveTest::writeOverrideFile("<cachelocation>" + location + "</cachelocation>");
    start();
    ASSERT_EQ(Corvan::Cache::instance().cacheDirectory().rfind(location, 0), 0u)
        << Corvan::Cache::instance().cacheDirectory();
    // Nothing is sent until the disk is full: the server holds every upload meanwhile (sent
    // copies would otherwise make room as fast as they are written).
    CorvanDev::Fault hold;
    hold.kind = CorvanDev::Fault::Kind::Hold;
    hold.path = "/upload";
    hold.occurrence = 0;
    server->armFault(hold);
    constexpr std::size_t kSize = 4 * 1048576;
    int written = 0;
    bool full = false;
    for (int i = 0; i < 12 && !full; ++i) {
        const std::string bytes = DriveTest::patternBytes(kSize, static_cast<unsigned>(200 + i));
        std::ofstream out(at("Media/f" + std::to_string(i) + ".bin"), std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (out)
            ++written;
        else
            full = true;
    }
    server->clearFaults();
    server->releaseHolds();
    ASSERT_TRUE(full) << "24 MiB took 48 MiB of writes";
    drainUploads();
    for (int i = 0; i < written; ++i)
        EXPECT_TRUE(serverFile("Media/f" + std::to_string(i) + ".bin") ==
                    DriveTest::patternBytes(kSize, static_cast<unsigned>(200 + i)))
            << i;
    const std::string again = DriveTest::patternBytes(kSize, 299);
    EXPECT_TRUE(waitFor([&] {
        std::ofstream out(at("Media/again.bin"), std::ios::binary | std::ios::trunc);
        out.write(again.data(), static_cast<std::streamsize>(again.size()));
        out.close();
        return static_cast<bool>(out);
    })) << "new writes still fail once everything is sent";
    drainUploads();
    EXPECT_TRUE(serverFile("Media/again.bin") == again);
}

} // namespace
