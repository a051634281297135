// When a written file reaches the server: once its writer is done (its last writing descriptor
// released) or synced, never in a state the user did not leave it in, and without fetching old
// bytes that an emptying open throws away. Checked through a real shell on the mounted drive,
// against the server's journal and its folder.

#include "DriveTestEnv.h"
#include "MountedDrive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using DriveTest::bash;
using DriveTest::readFile;
using DriveTest::run;

namespace {

using WriteBack = MountedDrive;

// The uploads the server received of the file `name` (one per chunk sent), accepted or not.
std::vector<CorvanDev::Request> uploadsOf(const CorvanDev::Server& server, const std::string& name) {
    std::vector<CorvanDev::Request> out;
    for (const auto& r : server.journal().forPath("/upload"))
        if (!r.parts.empty() && r.parts[0].filename == name)
            out.push_back(r);
    return out;
}

std::size_t anyDownloadsOf(const CorvanDev::Server& server, const std::string& serverPath) {
    return downloadsOf(server, serverPath, false) + downloadsOf(server, serverPath, true);
}

// Reads the server's copy of a file over and over, as another user of the server would, and
// keeps every distinct content seen.
class ServerSampler {
public:
    ServerSampler(const CorvanDev::Server& server, std::string relative)
        : server(server), relative(std::move(relative)), thread([this] {
              while (!stop) {
                  sample();
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          }) {}
    ~ServerSampler() { finish(); }
    // Every state seen, the one at this moment included.
    std::set<std::string> finish() {
        stop = true;
        if (thread.joinable())
            thread.join();
        sample();
        std::lock_guard<std::mutex> guard(lock);
        return seen;
    }

private:
    void sample() {
        std::string now = "<missing>";
        try {
            now = server.readFile(relative);
        } catch (const std::exception&) {
        }
        std::lock_guard<std::mutex> guard(lock);
        seen.insert(now);
    }

    const CorvanDev::Server& server;
    const std::string relative;
    std::atomic<bool> stop{false};
    std::mutex lock;
    std::set<std::string> seen;
    std::thread thread;
};

TEST_F(WriteBack, RedirectOverAFileGoesFromOldToNewInOneUpload) {
    start();
    const std::string incoming = DriveTest::scratchFolder("redirect") + "/new.txt";
    const std::string newText = "the new content, longer than the old one\n";
    DriveTest::writeFile(incoming, newText);
    const struct {
        const char* what;
        const char* name;
        bool readFirst; // the drive holds a copy of the old content
    } cases[] = {
        {"never read", "over.txt", false},
        {"just read", "read-over.txt", true},
    };
    auto oldTextOf = [](const char* name) { return std::string("old content of ") + name + "\n"; };
    for (const auto& c : cases)
        server->writeFile(std::string("Docs/") + c.name, oldTextOf(c.name));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string relative = std::string("Docs/") + c.name;
        const std::string oldText = oldTextOf(c.name);
        if (c.readFirst) {
            ASSERT_EQ(readFile(at(relative)), oldText);
        }
        drainUploads();
        server->journal().clear();
        ServerSampler sampler(*server, relative);
        // A writer whose bytes come a moment after the shell opened (and emptied) the file, as a
        // program that computes its output does: the emptied file must never reach the server.
        const auto r = bash("{ sleep 0.3; cat " + incoming + "; } > " + at(relative));
        ASSERT_EQ(r.status, 0) << r.output;
        drainUploads();
        ASSERT_TRUE(eventuallyShows([&] { return serverFile(relative) == newText; }));
        const std::set<std::string> seen = sampler.finish();
        EXPECT_EQ(seen, (std::set<std::string>{oldText, newText})) << "the server held another state between";
        const auto uploads = uploadsOf(*server, c.name);
        ASSERT_EQ(uploads.size(), 1u);
        EXPECT_EQ(uploads[0].parts[0].size, newText.size()) << "not the new content";
        EXPECT_EQ(anyDownloadsOf(*server, "/" + relative), 0u) << "the old content was fetched";
        EXPECT_EQ(readFile(at(relative)), newText);
    }
}

// A new file written with a redirect changes the server once: one upload, nothing else.
TEST_F(WriteBack, NewFileWrittenWithARedirectIsOneChangeOfTheServer) {
    start();
    ASSERT_EQ(run("ls " + at("Docs")).status, 0);
    drainUploads();
    server->journal().clear();
    ASSERT_EQ(bash("printf x > " + at("Docs/newfile.txt")).status, 0);
    drainUploads();
    std::vector<std::string> changes;
    for (const auto& r : server->journal().all())
        if (r.path == "/upload" || r.path.rfind("/app/explorer/", 0) == 0)
            changes.push_back(r.path);
    EXPECT_EQ(changes, std::vector<std::string>{"/upload"});
    EXPECT_EQ(serverFile("Docs/newfile.txt"), "x");
}

// Two descriptors opened apart: closing the first sends nothing while the second may still
// write; the file goes once, with both writes, when the second closes. A reader that stays open
// holds nothing back.
TEST_F(WriteBack, FileIsSentOnceItsLastWriterIsClosed) {
    start();
    server->writeFile("Docs/two.txt", "old\n");
    Corvan::UploadQueue& queue = Corvan::Cache::instance().uploadQueue();

    const int first = ::open(at("Docs/two.txt").c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(first, 0);
    const int second = ::open(at("Docs/two.txt").c_str(), O_WRONLY);
    ASSERT_GE(second, 0);
    ASSERT_EQ(::pwrite(first, "first ", 6, 0), 6);
    ASSERT_EQ(::close(first), 0);
    ASSERT_TRUE(openItemsFallTo(1));
    ASSERT_TRUE(queue.waitUntilIdle(std::chrono::seconds(60)));
    EXPECT_EQ(uploadsOf(*server, "two.txt").size(), 0u) << "sent while another writer was open";
    EXPECT_EQ(serverFile("Docs/two.txt"), "old\n");

    ASSERT_EQ(::pwrite(second, "second", 6, 6), 6);
    const int reader = ::open(at("Docs/two.txt").c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(::close(second), 0);
    drainUploads(1);
    EXPECT_EQ(serverFile("Docs/two.txt"), "first second") << "held back by a reader";
    EXPECT_EQ(uploadsOf(*server, "two.txt").size(), 1u);
    char buffer[32] = {};
    EXPECT_EQ(::pread(reader, buffer, sizeof buffer, 0), 12);
    EXPECT_EQ(std::string(buffer), "first second");
    ASSERT_EQ(::close(reader), 0);
    drainUploads();
    EXPECT_EQ(uploadsOf(*server, "two.txt").size(), 1u) << "a reader's close sent it again";
}

// fsync is the user asking for the server's copy now: it goes while the file stays open, and
// the close after it has nothing more to send.
TEST_F(WriteBack, FsyncSendsWhileTheFileStaysOpen) {
    start();
    const int fd = ::open(at("Docs/synced.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "synced", 6), 6);
    ASSERT_EQ(::fsync(fd), 0);
    EXPECT_TRUE(eventuallyShows([&] { return serverFile("Docs/synced.txt") == "synced"; }));
    ASSERT_EQ(::close(fd), 0);
    drainUploads();
    EXPECT_EQ(uploadsOf(*server, "synced.txt").size(), 1u);
    EXPECT_EQ(serverFile("Docs/synced.txt"), "synced");
}

// An open that empties the file, or a truncate to 0 before any read, needs none of the old
// bytes: nothing is downloaded, whatever the file's size.
TEST_F(WriteBack, EmptyingAFileNotCachedDownloadsNothing) {
    start();
    const std::string big = DriveTest::patternBytes(3 * 1048576 + 5, 11);
    const struct {
        const char* what;
        const char* name;
        std::string command;
    } cases[] = {
        {"redirect (O_TRUNC)", "redirect.bin", "printf new > " + at("Docs/redirect.bin")},
        {"append after emptying", "colon.bin",
         ": > " + at("Docs/colon.bin") + "; printf new >> " + at("Docs/colon.bin")},
        {"truncate -s 0, then write", "truncated.bin",
         "truncate -s 0 " + at("Docs/truncated.bin") + "; printf new >> " + at("Docs/truncated.bin")},
        {"open read-write, truncate to 0, write", "rw.bin",
         "exec 3<> " + at("Docs/rw.bin") + "; truncate -s 0 /proc/self/fd/3; printf new >&3; exec 3>&-"},
    };
    for (const auto& c : cases)
        server->writeFile(std::string("Docs/") + c.name, big);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = bash(c.command);
        ASSERT_EQ(r.status, 0) << r.output;
    }
    drainUploads();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string relative = std::string("Docs/") + c.name;
        EXPECT_EQ(anyDownloadsOf(*server, "/" + relative), 0u);
        EXPECT_EQ(serverFile(relative), "new");
        EXPECT_EQ(readFile(at(relative)), "new");
    }
}

// With the server away, a size change that needs the file's old bytes cannot be made: it fails
// with the reason and the file stays as it was, on the drive and, once the server is back, on
// the server. One that needs none of them (emptying) is made, and sent when the server returns.
TEST_F(WriteBack, OfflineTruncateThatNeedsTheOldBytesFailsAndChangesNothing) {
    CorvanDev::ServerOptions options;
    options.root = DriveTest::scratchFolder("offline-truncate-root");
    start(CorvanDev::Scenario(), options);
    server->writeFile("Docs/keep.txt", "twelve bytes");
    server->writeFile("Docs/empty-me.txt", "to be emptied");
    // The `ls` after the server went must ask it (and so find it gone): no listing is fresh.
    Corvan::Cache::instance().listings().setListingFreshness(std::chrono::milliseconds(0));
    ASSERT_EQ(run("ls " + at("Docs")).status, 0); // both known, neither cached
    const CorvanDev::Scenario scenario = server->scenario();
    options.port = server->port();
    server->stop();
    run("ls " + at("Docs"));
    ASSERT_TRUE(Corvan::Cache::instance().session().isOffline());

    const auto cut = run("truncate -s 5 " + at("Docs/keep.txt"));
    EXPECT_NE(cut.status, 0) << "reported as done: " << cut.output;
    EXPECT_NE(cut.output.find("Input/output error"), std::string::npos) << cut.output;
    struct stat st {};
    ASSERT_EQ(::stat(at("Docs/keep.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 12) << "the size changed all the same";
    const auto emptied = run("truncate -s 0 " + at("Docs/empty-me.txt"));
    EXPECT_EQ(emptied.status, 0) << emptied.output;

    server = std::make_unique<CorvanDev::Server>(scenario, options);
    // Bounded: the drive comes back by itself, long before this.
    for (int i = 0; i < 900 && serverFile("Docs/empty-me.txt") != ""; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    drainUploads();
    EXPECT_EQ(serverFile("Docs/empty-me.txt"), "");
    EXPECT_EQ(serverFile("Docs/keep.txt"), "twelve bytes");
    EXPECT_TRUE(uploadsOf(*server, "keep.txt").empty());
    EXPECT_EQ(readFile(at("Docs/keep.txt")), "twelve bytes");
}

// A descriptor opened before its file is deleted or renamed keeps working, as on a local disk:
// it reads, writes, shows and truncates the file it was opened on. The server ends as the delete
// or the rename says: a deleted file is never sent again; a renamed one holds, under its new
// name only, what was written through the descriptor.
TEST_F(WriteBack, DescriptorsOutliveRemoveAndRename) {
    start();
    const struct {
        const char* what;
        const char* name;
        const char* renamedTo; // null: deleted
    } cases[] = {
        {"after rm", "gone.txt", nullptr},
        {"after mv", "moving.txt", "moved.txt"},
        {"after mv to another folder", "travel.txt", "sub/travelled.txt"},
    };
    for (const auto& c : cases)
        server->writeFile(std::string("Docs/") + c.name, "0123456789");
    server->writeFile("Docs/shell.txt", "read after rm\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = at(std::string("Docs/") + c.name);
        const int fd = ::open(path.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        char buffer[64] = {};
        ASSERT_EQ(::pread(fd, buffer, sizeof buffer, 0), 10);
        if (c.renamedTo)
            ASSERT_EQ(::rename(path.c_str(), at(std::string("Docs/") + c.renamedTo).c_str()), 0);
        else
            ASSERT_EQ(::unlink(path.c_str()), 0);

        std::fill(std::begin(buffer), std::end(buffer), '\0');
        EXPECT_EQ(::pread(fd, buffer, sizeof buffer, 0), 10);
        EXPECT_EQ(std::string(buffer), "0123456789");
        EXPECT_EQ(::pwrite(fd, "abc", 3, 10), 3) << std::strerror(errno);
        struct stat st {};
        ASSERT_EQ(::fstat(fd, &st), 0) << std::strerror(errno);
        EXPECT_EQ(st.st_size, 13);
        EXPECT_EQ(::ftruncate(fd, 12), 0) << std::strerror(errno);
        ASSERT_EQ(::fstat(fd, &st), 0);
        EXPECT_EQ(st.st_size, 12);
        std::fill(std::begin(buffer), std::end(buffer), '\0');
        EXPECT_EQ(::pread(fd, buffer, sizeof buffer, 0), 12);
        EXPECT_EQ(std::string(buffer), "0123456789ab");
        ASSERT_EQ(::close(fd), 0);
    }
    const auto shell = bash("exec 3< " + at("Docs/shell.txt") + "; rm " + at("Docs/shell.txt") + "; cat <&3");
    EXPECT_EQ(shell.status, 0) << shell.output;
    EXPECT_EQ(shell.output, "read after rm\n");

    drainUploads();
    ASSERT_EQ(run("ls -R " + at("Docs")).status, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string relative = std::string("Docs/") + c.name;
        EXPECT_FALSE(server->exists(relative));
        EXPECT_FALSE(std::filesystem::exists(at(relative)));
        if (c.renamedTo) {
            const std::string renamed = std::string("Docs/") + c.renamedTo;
            EXPECT_EQ(serverFile(renamed), "0123456789ab");
            EXPECT_EQ(readFile(at(renamed)), "0123456789ab");
        } else {
            EXPECT_TRUE(uploadsOf(*server, c.name).empty()) << "a deleted file was sent again";
        }
    }
    EXPECT_FALSE(server->exists("Docs/shell.txt"));
}

} // namespace
