// Files written on the drive while the server could not take them still get there: uploads the
// server refuses for a while are tried again by themselves (and at once on a retry), files
// written into a folder that another device renamed away are delivered into the folder made
// again where this drive shows it, and rsync's temporary names stay local. Names a local copy
// cannot have are refused with ENAMETOOLONG.

#include "DriveTestEnv.h"
#include "MountedDrive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using DriveTest::patternBytes;
using DriveTest::readFile;
using DriveTest::run;

namespace {

class UploadRecovery : public MountedDrive {
protected:
    Corvan::UploadQueue& queue() { return Corvan::Cache::instance().uploadQueue(); }

    void TearDown() override {
        queue().setRetryDelay(std::chrono::milliseconds(1000), std::chrono::milliseconds(60000));
        queue().setHeldRetryDelay(std::chrono::milliseconds(60000), std::chrono::hours(1));
        MountedDrive::TearDown();
    }

    // Every upload refused with a reason, as a busy server answers.
    void refuseUploads(const std::string& message) {
        CorvanDev::Fault refuse;
        refuse.kind = CorvanDev::Fault::Kind::Refuse;
        refuse.occurrence = 0;
        refuse.path = "/upload";
        refuse.message = message;
        server->armFault(refuse);
    }

    // Polls (at most 60 s) until `count` requests are held.
    bool heldReaches(std::size_t count) {
        return eventuallyShows([&] { return queue().heldCount() == count; });
    }

    // Uploads of the file `name` the server received (accepted or not).
    std::size_t uploadsNamed(const std::string& name) const {
        std::size_t n = 0;
        for (const auto& r : server->journal().forPath("/upload"))
            for (const auto& part : r.parts)
                n += part.filename == name;
        return n;
    }
};

// A server that says "Busy" for a while: three files copied in meanwhile are held with the
// reason and the time of their next attempt, then reach the server by themselves once it takes
// uploads again - no new write, no rename, no restart.
TEST_F(UploadRecovery, UploadsRefusedForAWhileReachTheServerWithoutARestart) {
    start();
    queue().setRetryDelay(std::chrono::milliseconds(20), std::chrono::milliseconds(100));
    queue().setHeldRetryDelay(std::chrono::milliseconds(500), std::chrono::milliseconds(2000));
    refuseUploads("Busy");
    const std::string src = DriveTest::scratchFolder("busy");
    for (int i = 0; i < 3; ++i)
        DriveTest::writeFile(src + "/big" + std::to_string(i) + ".bin", patternBytes(3 * 1024 * 1024 + i, i));
    ASSERT_EQ(run("cp " + src + "/big0.bin " + src + "/big1.bin " + src + "/big2.bin " + at("Docs/")).status,
              0);
    ASSERT_TRUE(heldReaches(3));
    for (const auto& e : queue().snapshot()) {
        if (e.state != Corvan::UploadQueue::Entry::State::Refused)
            continue;
        EXPECT_EQ(e.lastError, "Busy") << e.localPath;
        EXPECT_NE(e.nextAttempt, std::chrono::steady_clock::time_point{}) << e.localPath;
    }
    EXPECT_FALSE(server->exists("Docs/big0.bin"));

    server->clearFaults();
    ASSERT_TRUE(eventuallyShows([&] {
        for (int i = 0; i < 3; ++i)
            if (!server->exists("Docs/big" + std::to_string(i) + ".bin"))
                return false;
        return queue().heldCount() == 0;
    })) << "held uploads were not tried again";
    drainUploads();
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(serverFile("Docs/big" + std::to_string(i) + ".bin") ==
                    patternBytes(3 * 1024 * 1024 + i, i))
            << i;
}

// With a hold of an hour, only a retry sends the held files: it sends them at once.
TEST_F(UploadRecovery, RetrySendsHeldUploadsAtOnce) {
    start();
    queue().setRetryDelay(std::chrono::milliseconds(20), std::chrono::milliseconds(100));
    queue().setHeldRetryDelay(std::chrono::hours(1), std::chrono::hours(1));
    Corvan::Cache::instance().session().takeNotices();
    refuseUploads("Busy");
    ASSERT_EQ(run("printf one > " + at("Docs/one.txt") + " && printf two > " + at("Media/two.txt")).status,
              0);
    ASSERT_TRUE(heldReaches(2));
    const auto notices = Corvan::Cache::instance().session().takeNotices();
    EXPECT_EQ(
        std::count_if(notices.begin(), notices.end(),
                      [](const std::string& n) { return n.find("refused the upload") != std::string::npos; }),
        2)
        << "one notice per held file";
    // Held files stay on the drive, readable, and count as unsent.
    EXPECT_EQ(readFile(at("Docs/one.txt")), "one");

    server->clearFaults();
    EXPECT_EQ(queue().retryNow(), 2u);
    drainUploads();
    EXPECT_EQ(queue().heldCount(), 0u);
    EXPECT_EQ(serverFile("Docs/one.txt"), "one");
    EXPECT_EQ(serverFile("Media/two.txt"), "two");
}

// Another device renames a folder while this drive writes 40 files into it. Every write the
// drive acknowledged reaches the server, in the folder made again under the name this drive
// shows; the renamed folder keeps what it held; the user is told once.
TEST_F(UploadRecovery, FolderRenamedElsewhereWhileWrittenIntoKeepsEveryFile) {
    start();
    ASSERT_EQ(run("mkdir " + at("Docs/X") + " && printf before > " + at("Docs/X/before.txt")).status, 0);
    drainUploads();
    ASSERT_EQ(serverFile("Docs/X/before.txt"), "before");
    Corvan::Cache::instance().session().takeNotices();

    constexpr int kFiles = 40;
    auto content = [](int i) { return "file " + std::to_string(i) + " " + std::string(i * 97, 'x') + "\n"; };
    for (int i = 0; i < kFiles; ++i) {
        if (i == 10) // the other device: mv X Y on the server
            fs::rename(server->localPath("Docs/X"), server->localPath("Docs/Y"));
        std::ofstream out(at("Docs/X/f" + std::to_string(i) + ".txt"), std::ios::binary);
        out << content(i);
        out.close();
        ASSERT_TRUE(out) << i;
    }
    drainUploads();
    EXPECT_EQ(queue().heldCount(), 0u) << "an acknowledged write is held";
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "f" + std::to_string(i) + ".txt";
        // Sent before the rename, a file went to Y with the folder; every later one to X.
        const bool inX = server->exists("Docs/X/" + name), inY = server->exists("Docs/Y/" + name);
        EXPECT_TRUE(inX || inY) << name << " is on neither side";
        if (inX) {
            EXPECT_EQ(serverFile("Docs/X/" + name), content(i)) << name;
        }
        // The drive shows X, and every file the user wrote into it.
        EXPECT_EQ(readFile(at("Docs/X/" + name)), content(i)) << name;
    }
    for (int i = 10; i < kFiles; ++i)
        EXPECT_TRUE(server->exists("Docs/X/f" + std::to_string(i) + ".txt")) << i;
    EXPECT_EQ(serverFile("Docs/Y/before.txt"), "before");
    const auto notices = Corvan::Cache::instance().session().takeNotices();
    EXPECT_EQ(std::count_if(notices.begin(), notices.end(),
                            [](const std::string& n) { return n.find("made again") != std::string::npos; }),
              1);
    // A folder whose parent went too is made again with its parent.
    ASSERT_EQ(run("mkdir -p " + at("Media/P/Q") + " && printf q > " + at("Media/P/Q/q.txt")).status, 0);
    drainUploads();
    ASSERT_EQ(serverFile("Media/P/Q/q.txt"), "q");
    fs::remove_all(server->localPath("Media/P"));
    ASSERT_EQ(run("printf again > " + at("Media/P/Q/again.txt")).status, 0);
    drainUploads();
    EXPECT_EQ(serverFile("Media/P/Q/again.txt"), "again");
    EXPECT_EQ(queue().heldCount(), 0u);
}

// The first rsync of a small tree sends each file once: its ".name.XXXXXX" temporary files stay
// on this computer, and each file goes up under its own name after rsync renames it.
TEST_F(UploadRecovery, FirstRsyncSendsEachFileOnce) {
    start();
    const std::string tree = DriveTest::scratchFolder("rsync-once");
    fs::create_directories(tree + "/sub");
    std::vector<std::string> files;
    for (int i = 0; i < 8; ++i)
        files.push_back((i % 2 ? "sub/" : "") + std::string("f") + std::to_string(i) + ".txt");
    files.push_back(".hidden");
    for (std::size_t i = 0; i < files.size(); ++i)
        DriveTest::writeFile(tree + "/" + files[i], "rsync file " + std::to_string(i) + "\n");
    const std::size_t before = server->journal().count("/upload");
    auto rsync = run("rsync -a " + tree + "/ " + at("Docs/Synced/"));
    ASSERT_EQ(rsync.status, 0) << rsync.output;
    drainUploads();
    EXPECT_EQ(server->journal().count("/upload") - before, files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(serverFile("Docs/Synced/" + files[i]), "rsync file " + std::to_string(i) + "\n")
            << files[i];
        EXPECT_EQ(uploadsNamed(fs::path(files[i]).filename().string()), 1u) << files[i];
    }
    // A user's own name of the same shape is sent all the same.
    ASSERT_EQ(run("printf sample > " + at("Docs/.env.sample")).status, 0);
    drainUploads();
    EXPECT_EQ(serverFile("Docs/.env.sample"), "sample");
    EXPECT_EQ(uploadsNamed(".env.sample"), 1u);
    // Nothing of rsync's temporary names on either side.
    for (const char* folder : {"Docs/Synced", "Docs/Synced/sub"})
        for (const auto& entry : fs::directory_iterator(server->localPath(folder)))
            EXPECT_EQ(entry.path().filename().string().find(".f"), std::string::npos) << entry.path();
}

// A name longer than 255 bytes, or a path whose local copy would pass the system's limit, is
// refused as too long - creating a file or folder, or renaming onto it - and nothing reaches
// the server. A 255-byte name is fine.
TEST_F(UploadRecovery, OverlongNamesAreRefusedAsTooLong) {
    start();
    const std::string longest(255, 'n'), tooLong(256, 'n');
    ASSERT_EQ(run("printf ok > " + at("Docs/" + longest)).status, 0);
    drainUploads();
    EXPECT_EQ(serverFile("Docs/" + longest), "ok");

    struct Case {
        const char* what;
        std::function<int()> call; // -1 with errno on failure
    };
    const std::string longPath = at("Docs/" + tooLong);
    const Case cases[] = {
        {"create",
         [&] {
             const int fd = ::open(longPath.c_str(), O_CREAT | O_WRONLY, 0644);
             if (fd >= 0)
                 ::close(fd);
             return fd;
         }},
        {"mkdir", [&] { return ::mkdir(longPath.c_str(), 0755); }},
        {"rename", [&] { return ::rename(at("Docs/a.txt").c_str(), longPath.c_str()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        errno = 0;
        EXPECT_EQ(c.call(), -1);
        EXPECT_EQ(errno, ENAMETOOLONG);
    }
    EXPECT_EQ(readFile(at("Docs/a.txt")), "hello drive\n") << "the refused rename kept the file";

    // Folders of 200-byte names, one inside the other, until the path is too long to keep.
    std::string deep = at("Docs"), above;
    int made = 0, err = 0;
    for (; made < 40; ++made) {
        const std::string next = deep + "/" + std::string(200, static_cast<char>('a' + made % 26));
        if (::mkdir(next.c_str(), 0755) != 0) {
            err = errno;
            break;
        }
        above = deep;
        deep = next;
    }
    ASSERT_LT(made, 40) << "the path never became too long";
    ASSERT_GT(made, 1);
    EXPECT_EQ(err, ENAMETOOLONG) << std::strerror(err) << " after " << made << " levels";
    // A folder as deep takes a file with a short name.
    ASSERT_EQ(run("printf deep > " + above + "/d.txt").status, 0);
    EXPECT_EQ(readFile(above + "/d.txt"), "deep");
    drainUploads();
    EXPECT_EQ(queue().heldCount(), 0u);
    EXPECT_FALSE(server->exists("Docs/" + tooLong));
}

} // namespace
