// A file read through the mounted drive while its download is still running: what arrived is
// served to every reader at once, the rest when it comes, and nothing partial ever stands as the
// local copy.

#include "DriveTestEnv.h"
#include "MountedDrive.h"

#include "cache/Cache.h"
#include "devserver/DevServer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <unistd.h>

namespace {

using namespace DriveTest;
namespace fs = std::filesystem;

constexpr std::size_t MiB = 1024 * 1024;

TEST_F(MountedDrive, ABigFileIsReadWhileItIsStillDownloading) {
    start();
    // Below the whole-download limit: fetched whole, and held half-way by the server.
    const std::string bytes = patternBytes(8 * MiB + 321, 41);
    server->writeFile("Media/stream.bin", bytes);
    CorvanDev::Fault pause;
    pause.path = "/core/downloadfile";
    pause.kind = CorvanDev::Fault::Kind::PauseBody;
    pause.cutAfter = 3 * MiB + 5;
    server->armFault(pause);

    const std::string path = at("Media/stream.bin");
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::string head(MiB, '\0');
    ASSERT_EQ(::pread(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()))
        << std::strerror(errno);
    EXPECT_TRUE(head == bytes.substr(0, MiB)) << "the first bytes differ";

    // Other processes meanwhile: a listing shows the file with its whole size, a reader of the
    // start gets it, and no copy stands in the cache before the last byte arrived.
    const auto listing = run("ls -l " + at("Media"));
    EXPECT_EQ(listing.status, 0) << listing.output;
    EXPECT_NE(listing.output.find(std::to_string(bytes.size()) + " "), std::string::npos) << listing.output;
    const std::string start = scratchFolder("stream") + "/start.bin";
    const auto first = run("head -c 2000000 " + path + " > " + start);
    EXPECT_EQ(first.status, 0) << first.output;
    EXPECT_TRUE(readFile(start) == bytes.substr(0, 2000000)) << "the second reader's bytes differ";
    const std::string copy = Corvan::Cache::instance().localCopyPath("\\Media\\stream.bin");
    EXPECT_FALSE(fs::exists(copy)) << "the copy was put in place before all of it arrived";

    // A whole read by `cat`, started while the server holds the rest, ends with every byte.
    const std::string whole = scratchFolder("stream") + "/whole.bin";
    auto cat = std::async(std::launch::async, [&] { return run("cat " + path + " > " + whole); });
    server->releaseHolds();
    const auto done = cat.get();
    EXPECT_EQ(done.status, 0) << done.output;
    EXPECT_TRUE(readFile(whole) == bytes) << "the whole read differs";
    std::string tail(4096, '\0');
    ASSERT_EQ(::pread(fd, tail.data(), tail.size(), static_cast<off_t>(bytes.size() - 321)), 321);
    EXPECT_TRUE(tail.substr(0, 321) == bytes.substr(bytes.size() - 321));
    ::close(fd);

    EXPECT_EQ(downloadsOf(*server, "/Media/stream.bin", false), 1u) << "downloaded more than once";
    EXPECT_EQ(downloadsOf(*server, "/Media/stream.bin", true), 0u);
    // Put in place by the download once it ended, which may be just after the readers ended.
    for (int i = 0; i < 600 && !fs::exists(copy); ++i)
        ::usleep(100000);
    EXPECT_TRUE(readFile(copy) == bytes) << "the copy in place differs";
}

} // namespace
