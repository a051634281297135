// Through the mounted drive: large files read in ranged windows with read-ahead (right bytes for
// a sequential reader, for one that jumps about, and nothing left running when a reader stops),
// and the connections the shell's work reaches the server on.

#include "DriveTestEnv.h"
#include "MountedDrive.h"

#include "devserver/DevServer.h"
#include "drive/RangeReader.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <unistd.h>

namespace {

using namespace DriveTest;

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;

// The byte ranges the server was asked for, for one file.
std::vector<std::pair<long long, long long>> rangesOf(const CorvanDev::Server& server,
                                                      const std::string& path) {
    std::vector<std::pair<long long, long long>> ranges;
    for (const auto& r : server.journal().forPath("/core/downloadfile"))
        if (r.param("filepath") == path && r.hasHeader("Range")) {
            long long first = 0, last = -1;
            if (std::sscanf(r.header("Range").c_str(), "bytes=%lld-%lld", &first, &last) == 2)
                ranges.emplace_back(first, last);
        }
    return ranges;
}

long long bytesAskedFor(const std::vector<std::pair<long long, long long>>& ranges) {
    long long n = 0;
    for (const auto& [first, last] : ranges)
        n += last - first + 1;
    return n;
}

TEST_F(MountedDrive, SequentialReadOfALargeFileThroughTheShellGivesItsBytes) {
    start();
    const std::string bytes = patternBytes(40 * MiB + 77, 61);
    server->writeFile("Media/film.bin", bytes);
    const auto mounted = run("sha256sum < " + at("Media/film.bin"));
    const auto original = run("sha256sum < " + server->localPath("Media/film.bin"));
    ASSERT_EQ(mounted.status, 0) << mounted.output;
    EXPECT_EQ(mounted.output, original.output);
    // Read ahead, yet every byte asked for once, and the whole file read in a few requests.
    auto ranges = rangesOf(*server, "/Media/film.bin");
    EXPECT_EQ(bytesAskedFor(ranges), static_cast<long long>(bytes.size())) << "bytes fetched twice or missed";
    EXPECT_LE(ranges.size(), 10u);
    // Kept connections: the windows came on a couple of connections, not one each.
    std::set<std::string> connections;
    for (const auto& r : server->journal().forPath("/core/downloadfile"))
        connections.insert(r.connection);
    EXPECT_LE(connections.size(), Corvan::RangeReader::kReadAheadDepth + 1);
}

TEST_F(MountedDrive, ReaderThatJumpsAboutGetsRightBytesAndNoReadAhead) {
    start();
    const std::string bytes = patternBytes(32 * MiB, 62);
    server->writeFile("Media/db.bin", bytes);
    const int fd = ::open(at("Media/db.bin").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    // Back and forth, across window edges, the same place twice.
    const off_t offsets[] = {30 * MiB, 100, 17 * MiB + 5, 256 * KiB - 10, 30 * MiB + 4096, 3 * MiB, 100};
    for (off_t at : offsets) {
        std::string got(8 * KiB, '\0');
        ASSERT_EQ(::pread(fd, got.data(), got.size(), at), static_cast<ssize_t>(got.size())) << at;
        EXPECT_TRUE(got == bytes.substr(static_cast<std::size_t>(at), got.size()))
            << "bytes differ at " << at;
    }
    ::close(fd);
    // The kernel may read a little around each read; nothing like the large windows of a
    // sequential reader was fetched.
    const auto ranges = rangesOf(*server, "/Media/db.bin");
    EXPECT_LE(bytesAskedFor(ranges), static_cast<long long>(std::size(offsets) * 512 * KiB));
}

TEST_F(MountedDrive, ReaderThatStopsHalfWayLeavesNothingRunning) {
    start();
    const std::string bytes = patternBytes(64 * MiB, 63);
    server->writeFile("Media/half.bin", bytes);
    const std::string part = scratchFolder("half") + "/part.bin";
    const auto head =
        run("timeout 60 head -c " + std::to_string(3 * MiB) + " " + at("Media/half.bin") + " > " + part);
    ASSERT_EQ(head.status, 0) << head.output;
    EXPECT_TRUE(readFile(part) == bytes.substr(0, 3 * MiB));
    // What was fetched ahead for it ends, and the read-ahead went no further than a few windows
    // past where the reader (and the kernel's own read-ahead) stopped.
    for (int i = 0; i < 600 && Corvan::RangeReader::instance().fetchesRunning() > 0; ++i)
        ::usleep(100000);
    EXPECT_EQ(Corvan::RangeReader::instance().fetchesRunning(), 0);
    EXPECT_LT(bytesAskedFor(rangesOf(*server, "/Media/half.bin")), static_cast<long long>(bytes.size()) / 2);
    // Other work goes on, and the file reads whole afterwards.
    EXPECT_EQ(run("timeout 60 cat " + at("Docs/a.txt")).output, "hello drive\n");
    const auto whole =
        run("timeout 120 cmp " + at("Media/half.bin") + " " + server->localPath("Media/half.bin"));
    EXPECT_EQ(whole.status, 0) << whole.output;
}

TEST_F(MountedDrive, ShellWorkReusesConnectionsUnlessKeepingIsTurnedOff) {
    struct Case {
        const char* label;
        const char* override;
        bool kept;
    } cases[] = {{"default", "", true}, {"keepconnections 0", "<keepconnections>0</keepconnections>", false}};
    for (const Case& k : cases) {
        writeOverrideFile(k.override);
        start();
        for (int i = 0; i < 5; ++i)
            server->writeFile("Docs/n" + std::to_string(i) + ".txt", "note " + std::to_string(i));
        server->journal().clear();
        const auto cat = run("cat " + at("Docs") + "/n*.txt");
        EXPECT_EQ(cat.output, "note 0note 1note 2note 3note 4") << k.label;
        const auto all = server->journal().all();
        std::set<std::string> connections;
        for (const auto& r : all)
            connections.insert(r.connection);
        ASSERT_GE(all.size(), 6u) << k.label << ": a listing and five downloads";
        if (k.kept) {
            EXPECT_LE(connections.size(), 2u) << k.label << ": one for listings, one for downloads";
        } else {
            EXPECT_EQ(connections.size(), all.size()) << k.label << ": a connection for every request";
        }
        TearDown();
        writeOverrideFile("");
    }
}

} // namespace
