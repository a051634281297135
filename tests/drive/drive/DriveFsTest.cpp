// The drive mounted for real through the whole start road (settings in the temporary APPDATA,
// cache connected, storage, mount point, mount) against the in-process reference server, used
// with ordinary file calls and shell tools. After every writing step the server's own folder is
// checked, once the upload queue has drained.

#include "DriveTestEnv.h"
#include "MountedDrive.h"

#include "cache/Cache.h"
#include "config/Settings.h"
#include "connector/XmlRecord.h"
#include "devserver/DevServer.h"
#include "drive/CorvanCbfs.h"
#include "kit/CallbackFileSystem.h"
#include "kit/DriveLetters.h"
#include "uploads/UploadQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Corvan::Cache;
using Corvan::CorvanCbfs;
using DriveTest::patternBytes;
using DriveTest::readFile;
using DriveTest::run;

namespace {

constexpr std::size_t KiB = 1024, MiB = 1024 * 1024;

std::set<std::string> namesIn(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

TEST_F(MountedDrive, BrowsingShowsTheServerTree) {
    start();
    // A path never listed before is found by name, straight from a fresh mount.
    auto cat = run("cat " + at("Docs/sub/deep.txt"));
    EXPECT_EQ(cat.status, 0) << cat.output;
    EXPECT_EQ(cat.output, "deep inside\n");

    auto root = run("ls -l " + mount);
    ASSERT_EQ(root.status, 0) << root.output;
    EXPECT_NE(root.output.find("Docs"), std::string::npos);
    EXPECT_NE(root.output.find("Locked"), std::string::npos);
    EXPECT_EQ(namesIn(mount), (std::set<std::string>{"Docs", "Locked", "Media"}));
    EXPECT_EQ(namesIn(at("Docs")), (std::set<std::string>{"a.txt", "sub"}));

    auto docs = run("ls -l " + at("Docs"));
    ASSERT_EQ(docs.status, 0) << docs.output;
    EXPECT_NE(docs.output.find(" 12 "), std::string::npos) << docs.output; // a.txt's size

    struct stat st {};
    ASSERT_EQ(::stat(at("Docs/a.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 12);
    ASSERT_EQ(::stat(at("Docs/sub").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_NE(::stat(at("Docs/nothere.txt").c_str(), &st), 0);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(MountedDrive, CopiesOffTheDriveAreByteIdentical) {
    start();
    struct Case {
        const char* name;
        std::size_t size;
    };
    const Case cases[] = {{"small.bin", 1 * KiB}, {"five.bin", 5 * MiB}, {"twenty.bin", 20 * MiB}};
    for (const Case& c : cases)
        server->writeFile(std::string("Media/") + c.name,
                          patternBytes(c.size, static_cast<unsigned>(c.size)));
    const std::string out = DriveTest::scratchFolder("copy-out");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = patternBytes(c.size, static_cast<unsigned>(c.size));
        auto cp = run("cp " + at(std::string("Media/") + c.name) + " " + out + "/" + c.name);
        ASSERT_EQ(cp.status, 0) << cp.output;
        EXPECT_TRUE(readFile(out + "/" + c.name) == bytes) << "copy differs";
    }
    // Below the limit: fetched whole, once. At or above it: never fetched whole, nor cached,
    // but read in a few large ranged requests rather than one per kernel read.
    EXPECT_EQ(downloadsOf(*server, "/Media/five.bin", false), 1u);
    EXPECT_EQ(downloadsOf(*server, "/Media/twenty.bin", false), 0u);
    const std::size_t ranged = downloadsOf(*server, "/Media/twenty.bin", true);
    EXPECT_GE(ranged, 3u);
    EXPECT_LE(ranged, 6u);
    EXPECT_FALSE(fs::exists(Cache::instance().localCopyPath("\\Media\\twenty.bin")));
}

TEST_F(MountedDrive, CopiesOntoTheDriveReachTheServerByteIdentical) {
    start();
    const std::string in = DriveTest::scratchFolder("copy-in");
    for (std::size_t size : {1 * KiB, 5 * MiB, 20 * MiB}) {
        SCOPED_TRACE(size);
        const std::string name = "in-" + std::to_string(size) + ".bin";
        const std::string bytes = patternBytes(size, static_cast<unsigned>(size) + 7);
        DriveTest::writeFile(in + "/" + name, bytes);
        auto cp = run("cp " + in + "/" + name + " " + at("Media/" + name));
        ASSERT_EQ(cp.status, 0) << cp.output;
        drainUploads();
        EXPECT_TRUE(serverFile("Media/" + name) == bytes) << "server copy differs";
        // And it reads back the same through the drive.
        EXPECT_TRUE(readFile(at("Media/" + name)) == bytes);
    }
}

TEST_F(MountedDrive, OverwritingAFileReplacesItsWholeContent) {
    start();
    server->writeFile("Docs/long.txt", std::string(1000, 'x'));
    const std::string in = DriveTest::scratchFolder("overwrite");
    DriveTest::writeFile(in + "/short.txt", "short\n");
    auto cp = run("cp " + in + "/short.txt " + at("Docs/long.txt"));
    ASSERT_EQ(cp.status, 0) << cp.output;
    drainUploads();
    EXPECT_EQ(serverFile("Docs/long.txt"), "short\n");
    EXPECT_EQ(readFile(at("Docs/long.txt")), "short\n");
}

TEST_F(MountedDrive, LargeFileWrittenInPlaceIsFetchedOnceThenReadFromItsCopy) {
    start();
    std::string bytes = patternBytes(20 * MiB, 21);
    server->writeFile("Media/large.bin", bytes);
    EXPECT_EQ(namesIn(at("Media")), (std::set<std::string>{"large.bin"}));
    // Overwrite 16 bytes in the middle without truncating, as a database or an editor would.
    const std::string patch = "0123456789abcdef";
    const off_t offset = 7 * MiB + 3;
    {
        const int fd = ::open(at("Media/large.bin").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ASSERT_EQ(::pwrite(fd, patch.data(), patch.size(), offset), static_cast<ssize_t>(patch.size()));
        EXPECT_EQ(::close(fd), 0);
    }
    bytes.replace(static_cast<std::size_t>(offset), patch.size(), patch);
    drainUploads();
    EXPECT_TRUE(serverFile("Media/large.bin") == bytes) << "server copy differs";
    EXPECT_EQ(downloadsOf(*server, "/Media/large.bin", false), 1u);
    const std::size_t rangedBefore = downloadsOf(*server, "/Media/large.bin", true);
    EXPECT_TRUE(readFile(at("Media/large.bin")) == bytes);
    EXPECT_EQ(downloadsOf(*server, "/Media/large.bin", true), rangedBefore) << "read from the server again";
}

TEST_F(MountedDrive, LargeFileIsReadInGrowingWindowsWithNoByteFetchedTwice) {
    start();
    const std::string bytes = patternBytes(20 * MiB + 123, 33);
    server->writeFile("Media/seq.bin", bytes);
    EXPECT_EQ(namesIn(at("Media")), (std::set<std::string>{"seq.bin"}));
    // The kernel reads ahead on several threads, not always in order; with read-ahead on the
    // drive's side too, the ranges asked for must cover the file exactly once, in a few
    // requests (the windows grow as the read goes on).
    EXPECT_TRUE(readFile(at("Media/seq.bin")) == bytes) << "bytes differ";
    std::vector<std::pair<long long, long long>> ranges;
    for (const auto& r : server->journal().forPath("/core/downloadfile"))
        if (r.param("filepath") == "/Media/seq.bin" && r.hasHeader("Range")) {
            long long first = 0, last = -1;
            ASSERT_EQ(std::sscanf(r.header("Range").c_str(), "bytes=%lld-%lld", &first, &last), 2)
                << r.header("Range");
            ranges.emplace_back(first, last);
        }
    std::sort(ranges.begin(), ranges.end());
    long long next = 0;
    for (const auto& [first, last] : ranges) {
        EXPECT_EQ(first, next) << "a gap or bytes fetched twice before " << first;
        next = last + 1;
    }
    EXPECT_EQ(next, static_cast<long long>(bytes.size()));
    EXPECT_LE(ranges.size(), 8u) << "too many requests for one sequential read";
    EXPECT_EQ(downloadsOf(*server, "/Media/seq.bin", false), 0u) << "fetched whole";

    // A read across a window boundary, behind what was read last, is answered right.
    const int fd = ::open(at("Media/seq.bin").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::string part(64 * KiB, '\0');
    const off_t from = 8 * MiB - 1000;
    ASSERT_EQ(::pread(fd, part.data(), part.size(), from), static_cast<ssize_t>(part.size()));
    EXPECT_TRUE(part == bytes.substr(static_cast<std::size_t>(from), part.size()));
    ::close(fd);
}

TEST_F(MountedDrive, FoldersAreMadeAndRemovedButNeverWithContents) {
    start();
    // Never listed before: the drive must still know the folder is not empty.
    EXPECT_NE(::rmdir(at("Docs/sub").c_str()), 0);
    EXPECT_EQ(errno, ENOTEMPTY);
    EXPECT_EQ(serverFile("Docs/sub/deep.txt"), "deep inside\n");

    ASSERT_EQ(::mkdir(at("Docs/made").c_str(), 0755), 0) << std::strerror(errno);
    EXPECT_TRUE(fs::is_directory(server->localPath("Docs/made")));
    EXPECT_TRUE(fs::is_directory(at("Docs/made")));

    auto rmdir = run("rmdir " + at("Docs/sub"));
    EXPECT_NE(rmdir.status, 0);
    EXPECT_TRUE(server->exists("Docs/sub/deep.txt"));

    ASSERT_EQ(::rmdir(at("Docs/made").c_str()), 0) << std::strerror(errno);
    EXPECT_FALSE(server->exists("Docs/made"));

    auto rm = run("rm " + at("Docs/a.txt"));
    EXPECT_EQ(rm.status, 0) << rm.output;
    EXPECT_FALSE(server->exists("Docs/a.txt"));
    EXPECT_EQ(namesIn(at("Docs")), (std::set<std::string>{"sub"}));
}

TEST_F(MountedDrive, MovesWithinAndAcrossFolders) {
    start();
    auto rename = run("mv " + at("Docs/a.txt") + " " + at("Docs/renamed.txt"));
    ASSERT_EQ(rename.status, 0) << rename.output;
    drainUploads();
    EXPECT_FALSE(server->exists("Docs/a.txt"));
    EXPECT_EQ(serverFile("Docs/renamed.txt"), "hello drive\n");

    auto across = run("mv " + at("Docs/renamed.txt") + " " + at("Media/moved.txt"));
    ASSERT_EQ(across.status, 0) << across.output;
    drainUploads();
    EXPECT_FALSE(server->exists("Docs/renamed.txt"));
    EXPECT_EQ(serverFile("Media/moved.txt"), "hello drive\n");
    EXPECT_EQ(readFile(at("Media/moved.txt")), "hello drive\n");

    auto folder = run("mv " + at("Docs/sub") + " " + at("Media/sub"));
    ASSERT_EQ(folder.status, 0) << folder.output;
    EXPECT_FALSE(server->exists("Docs/sub"));
    EXPECT_EQ(serverFile("Media/sub/deep.txt"), "deep inside\n");
    EXPECT_EQ(readFile(at("Media/sub/deep.txt")), "deep inside\n");
}

TEST_F(MountedDrive, EditorStyleSaveReplacesTheFile) {
    start();
    EXPECT_EQ(readFile(at("Docs/a.txt")), "hello drive\n");
    // Write the new version beside it, flush it, then rename it over the original.
    const std::string temp = at("Docs/a.txt.tmp");
    const std::string saved = "saved by the editor, longer than before\n";
    {
        const int fd = ::open(temp.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ASSERT_EQ(::write(fd, saved.data(), saved.size()), static_cast<ssize_t>(saved.size()));
        EXPECT_EQ(::fsync(fd), 0);
        EXPECT_EQ(::close(fd), 0);
    }
    ASSERT_EQ(::rename(temp.c_str(), at("Docs/a.txt").c_str()), 0) << std::strerror(errno);
    drainUploads();
    EXPECT_EQ(serverFile("Docs/a.txt"), saved);
    EXPECT_FALSE(server->exists("Docs/a.txt.tmp"));
    EXPECT_EQ(readFile(at("Docs/a.txt")), saved);
    EXPECT_EQ(namesIn(at("Docs")), (std::set<std::string>{"a.txt", "sub"}));
}

TEST_F(MountedDrive, FileJustWrittenStillReadsAfterARenameElsewhere) {
    start();
    // git's pattern: write an object, rename a lock file over another file, then map the object.
    // The rename drops the drive's listings while the system still remembers the object.
    const std::string object = at("Docs/sub/object");
    const std::string content(46, 'o');
    {
        const int fd = ::open(object.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        ASSERT_EQ(::close(fd), 0);
    }
    struct stat st {};
    ASSERT_EQ(::stat(object.c_str(), &st), 0);
    {
        const int fd = ::open(at("Docs/config.lock").c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ASSERT_EQ(::write(fd, "x", 1), 1);
        ASSERT_EQ(::close(fd), 0);
    }
    ASSERT_EQ(::rename(at("Docs/config.lock").c_str(), at("Docs/config").c_str()), 0) << std::strerror(errno);

    // A short read here would make the system shrink the file, and the mapping fault (SIGBUS).
    EXPECT_EQ(readFile(object), content);
    ASSERT_EQ(::rename(at("Docs/config").c_str(), at("Docs/config2").c_str()), 0) << std::strerror(errno);
    const int fd = ::open(object.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    char buf[64] = {};
    EXPECT_EQ(::pread(fd, buf, sizeof buf, 0), static_cast<ssize_t>(content.size()));
    EXPECT_EQ(std::string(buf, content.size()), content);
    ::close(fd);
    drainUploads();
    EXPECT_EQ(serverFile("Docs/sub/object"), content);
}

TEST_F(MountedDrive, RsyncOfASmallTree) {
    start();
    const std::string src = DriveTest::scratchFolder("tree");
    fs::create_directories(src + "/d1/d2");
    DriveTest::writeFile(src + "/x.txt", "x\n");
    DriveTest::writeFile(src + "/d1/y.txt", "why\n");
    DriveTest::writeFile(src + "/d1/d2/z.bin", patternBytes(300 * KiB, 3));
    auto rsync = run("rsync -a " + src + "/ " + at("Media/Tree") + "/");
    EXPECT_EQ(rsync.status, 0) << rsync.output;
    drainUploads();
    EXPECT_EQ(serverFile("Media/Tree/x.txt"), "x\n");
    EXPECT_EQ(serverFile("Media/Tree/d1/y.txt"), "why\n");
    EXPECT_TRUE(serverFile("Media/Tree/d1/d2/z.bin") == patternBytes(300 * KiB, 3));
    // rsync's temporary names never reach the server.
    EXPECT_EQ(namesIn(server->localPath("Media/Tree")), (std::set<std::string>{"x.txt", "d1"}));
}

TEST_F(MountedDrive, FreeSpaceShowsTheServersFigures) {
    struct Case {
        const char* limit;
        const char* usage;
        unsigned long long totalSectors, freeSectors;
    };
    // 2100840 sectors per GB as the server's figures are read; no usage at all: a fixed size.
    for (const Case& c : {Case{"100 GB", "1 GB", 100ULL * 2100840, 99ULL * 2100840},
                          Case{"", "", 31512600ULL, 31512600ULL}}) {
        SCOPED_TRACE(c.limit);
        CorvanDev::Scenario scenario;
        scenario.sizeLimit = c.limit;
        scenario.storageUsage = c.usage;
        start(scenario);
        struct statvfs vfs {};
        ASSERT_EQ(::statvfs(mount.c_str(), &vfs), 0);
        EXPECT_EQ(static_cast<unsigned long long>(vfs.f_blocks) * vfs.f_frsize, c.totalSectors * 512);
        EXPECT_EQ(static_cast<unsigned long long>(vfs.f_bfree) * vfs.f_frsize, c.freeSectors * 512);
        auto df = run("df -k " + mount);
        EXPECT_EQ(df.status, 0) << df.output;
        // The volume label names the server.
        EXPECT_NE(df.output.find("CorvanDrive (127.0.0.1:" + std::to_string(server->port()) + ")"),
                  std::string::npos)
            << df.output;
        EXPECT_NE(df.output.find(std::to_string(c.totalSectors / 2)), std::string::npos) << df.output;
        TearDown();
        drive.reset();
        mount.clear();
    }
}

TEST_F(MountedDrive, ReadOnlyEntriesRefuseDeleteRenameAndWrite) {
    start();
    EXPECT_EQ(readFile(at("Locked/ro.txt")), "keep me\n");
    EXPECT_NE(::unlink(at("Locked/ro.txt").c_str()), 0);
    EXPECT_EQ(errno, EACCES);
    EXPECT_NE(::rename(at("Locked/ro.txt").c_str(), at("Locked/other.txt").c_str()), 0);
    EXPECT_EQ(errno, EACCES);
    EXPECT_NE(::rename(at("Locked").c_str(), at("Unlocked").c_str()), 0);
    EXPECT_EQ(errno, EACCES);
    auto rm = run("rm -f " + at("Locked/ro.txt"));
    EXPECT_NE(rm.status, 0);

    // Writing is refused at the open or at the write, never taken and dropped.
    const int fd = ::open(at("Locked/ro.txt").c_str(), O_WRONLY);
    const bool writeRefused = fd < 0 || ::write(fd, "x", 1) < 0;
    if (fd >= 0)
        ::close(fd);
    EXPECT_TRUE(writeRefused);
    // Nothing new can be made in a read-only folder: it would never reach the server.
    EXPECT_NE(::mkdir(at("Locked/newdir").c_str(), 0755), 0);
    EXPECT_EQ(errno, EACCES);
    auto touch = run("touch " + at("Locked/new.txt"));
    EXPECT_NE(touch.status, 0);
    drainUploads();
    EXPECT_EQ(serverFile("Locked/ro.txt"), "keep me\n");
    EXPECT_FALSE(server->exists("Locked/other.txt"));
    EXPECT_FALSE(server->exists("Locked/new.txt"));
    EXPECT_FALSE(server->exists("Locked/newdir"));
    EXPECT_TRUE(server->exists("Locked"));
    EXPECT_EQ(namesIn(at("Locked")), (std::set<std::string>{"ro.txt"}));
}

TEST_F(MountedDrive, ServerSideChangesShowAtTheNextListing) {
    start();
    EXPECT_EQ(namesIn(at("Docs")), (std::set<std::string>{"a.txt", "sub"}));
    EXPECT_EQ(readFile(at("Docs/a.txt")), "hello drive\n");
    server->writeFile("Docs/new.txt", "from elsewhere\n");
    server->writeFile("Docs/a.txt", "changed on the server\n");
    fs::remove_all(server->localPath("Docs/sub"));
    EXPECT_TRUE(eventuallyShows([&] {
        return namesIn(at("Docs")) == std::set<std::string>{"a.txt", "new.txt"};
    }));
    EXPECT_EQ(namesIn(at("Docs")), (std::set<std::string>{"a.txt", "new.txt"}));
    EXPECT_EQ(readFile(at("Docs/new.txt")), "from elsewhere\n");
    EXPECT_EQ(readFile(at("Docs/a.txt")), "changed on the server\n");
}

TEST_F(MountedDrive, ItsOwnLetterCountsAsTakenWhileMounted) {
    start();
    const std::string mine = Cache::instance().database()->getConfigValue("config", "mountpoint", "");
    ASSERT_EQ(mine.size(), 2u);
    const std::string other = drive->getAvailableMountPoints();
    EXPECT_FALSE(other.empty());
    EXPECT_NE(other, mine);
}

TEST_F(MountedDrive, ServerDyingMidTransferFailsTheReadAndUnmountsCleanly) {
    start();
    const std::string bytes = patternBytes(20 * MiB, 11);
    server->writeFile("Media/big.bin", bytes);
    CorvanDev::Fault cut;
    cut.path = "/core/downloadfile";
    cut.kind = CorvanDev::Fault::Kind::CutBody;
    // Less than the smallest window: every request is cut (a window that fits under the cut
    // would arrive whole, and the read would go on in such windows).
    cut.cutAfter = 100 * KiB;
    cut.occurrence = 0;
    server->armFault(cut);
    const std::string out = DriveTest::scratchFolder("cut") + "/big.bin";
    auto cp = run("cp " + at("Media/big.bin") + " " + out);
    EXPECT_NE(cp.status, 0) << "a cut transfer must not look like a good copy";
    server->stop();
    auto ls = run("ls " + at("Docs"));
    (void)ls; // the server is gone: listing may fail, but it must return
    // TearDown unmounts and checks that no mount is left behind.
}

// The kernel's view of what a thread waits for.
std::string waitChannel(pid_t tid) {
    try {
        return readFile("/proc/self/task/" + std::to_string(tid) + "/wchan");
    } catch (...) {
        return "";
    }
}

TEST_F(MountedDrive, TeardownDoesNotWaitForAStuckDownload) {
    start();
    server->writeFile("Media/slow.bin", patternBytes(2 * MiB, 5));
    CorvanDev::Fault delay;
    delay.path = "/core/downloadfile";
    delay.kind = CorvanDev::Fault::Kind::Delay;
    delay.delayMs = 8000;
    delay.occurrence = 0;
    server->armFault(delay);
    std::atomic<pid_t> readerTid{0};
    std::atomic<bool> readerDone{false};
    const std::string path = at("Media/slow.bin");
    std::thread reader([&] {
        readerTid = ::gettid();
        try {
            (void)readFile(path);
        } catch (...) {
        }
        readerDone = true;
    });
    // Bounded wait until the reader sits in the drive, inside the download: its folder was
    // listed and the thread waits for the file system's answer.
    // The wait is the open's request, or (the open only starts a large file's download) a page
    // that the read waits for.
    bool inFlight = false;
    std::string channel;
    for (int i = 0; i < 400 && !inFlight && !readerDone; ++i) {
        channel = readerTid != 0 ? waitChannel(readerTid) : "";
        inFlight = server->journal().count("/core/getfilelist") >= 2 && readerTid != 0 &&
                   (channel == "request_wait_answer" || channel.find("wait_bit") != std::string::npos ||
                    channel.find("folio_wait") != std::string::npos);
        if (!inFlight)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(inFlight) << "the reader never reached the download (last wait: " << channel << ")";
    drive->unMountRemoteCorvan();
    EXPECT_FALSE(Corvan::Kit::isMountPoint(mount));
    reader.join(); // a reader left waiting for an answer that never comes would hang here
    EXPECT_TRUE(readerDone);
}

} // namespace
