// What the system keeps of a file between opens: a file read once is read again from the
// kernel's page cache while it is unchanged, so every way its contents can change must make the
// next read return the new bytes, never the ones kept. Each case reads a file twice (the second
// time from what the kernel kept), changes it the way a user would meet it, and once the drive
// shows the change reads it again through a fresh open, as `cat` does.

#include "DriveTestEnv.h"
#include "MountedDrive.h"

#include "cache/Cache.h"
#include "devserver/DevServer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace DriveTest;
namespace fs = std::filesystem;

constexpr std::size_t KiB = 1024, MiB = 1024 * 1024;

// The modification time the drive shows for a path, in nanoseconds (-1 when it cannot be read).
long long shownTime(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return -1;
    return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

// Sets the server's file to a time `shift` away from now: a change the listing can tell apart
// from the earlier version even when both are written within the same second.
void setServerTime(const CorvanDev::Server& server, const std::string& relative, std::chrono::hours shift) {
    fs::last_write_time(server.localPath(relative), fs::file_time_type::clock::now() + shift);
}

class KernelCache : public MountedDrive {
protected:
    void SetUp() override {
        // Every enumeration asks the server, so a change shows at the next listing.
        Corvan::Cache::instance().listings().setListingFreshness(std::chrono::milliseconds(0));
    }

    // Reads `relative` twice (the second read is the one the kernel may answer from what it
    // kept), makes sure both give `bytes`.
    void readTwice(const std::string& relative, const std::string& bytes) {
        EXPECT_TRUE(readFile(at(relative)) == bytes) << relative << ": first read differs";
        EXPECT_TRUE(readFile(at(relative)) == bytes) << relative << ": second read differs";
    }

    // Lists the file's folder (as a file manager would) until the drive shows another time for
    // `relative` than `before`, then reads it through a fresh open: it must give `bytes`.
    void expectReadAnew(const std::string& relative, long long before, const std::string& bytes) {
        const fs::path folder = fs::path(at(relative)).parent_path();
        ASSERT_TRUE(eventuallyShows([&] {
            std::error_code ec;
            for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            }
            return shownTime(at(relative)) != before;
        })) << relative
            << ": the drive never showed the change";
        EXPECT_TRUE(readFile(at(relative)) == bytes) << relative << ": read the version the system kept";
        EXPECT_TRUE(readFile(at(relative)) == bytes) << relative << ": read the version the system kept";
    }
};

// Changed on the server with the same size: only the listing's date tells the versions apart.
// Below the download limit (the drive holds a copy) and above it (read by ranges, no copy).
TEST_F(KernelCache, AFileChangedOnTheServerIsReadAnewOnceTheDriveShowsIt) {
    start();
    struct Case {
        const char* name;
        std::size_t size;
    };
    const Case cases[] = {
        {"Docs/small.txt", 100 * KiB}, {"Media/streamed.bin", 3 * MiB}, {"Media/ranged.bin", 12 * MiB}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = patternBytes(c.size, 1), after = patternBytes(c.size, 2);
        server->writeFile(c.name, before);
        setServerTime(*server, c.name, std::chrono::hours(-2));
        ASSERT_TRUE(eventuallyShows([&] { return fs::exists(at(c.name)); }));
        readTwice(c.name, before);
        const long long shown = shownTime(at(c.name));

        server->writeFile(c.name, after);
        setServerTime(*server, c.name, std::chrono::hours(-1));
        expectReadAnew(c.name, shown, after);
    }
}

// Replaced on the server by another file of the same size moved over it, whose date is older
// than the one it replaces: a date that goes back is a change too.
TEST_F(KernelCache, AFileReplacedOnTheServerByAnOlderOneIsReadAnew) {
    start();
    const std::string before = patternBytes(200 * KiB, 3), after = patternBytes(200 * KiB, 4);
    server->writeFile("Docs/report.txt", before);
    setServerTime(*server, "Docs/report.txt", std::chrono::hours(-1));
    server->writeFile("Elsewhere/report.txt", after);
    setServerTime(*server, "Elsewhere/report.txt", std::chrono::hours(-30));
    ASSERT_TRUE(eventuallyShows([&] { return fs::exists(at("Docs/report.txt")); }));
    readTwice("Docs/report.txt", before);
    const long long shown = shownTime(at("Docs/report.txt"));

    fs::rename(server->localPath("Elsewhere/report.txt"), server->localPath("Docs/report.txt"));
    expectReadAnew("Docs/report.txt", shown, after);
}

// A name found missing must never stay hidden once the file is there: not when a listing shows
// it after the server got it, nor when it is made or renamed through the drive right after the
// miss. Each is checked at once, with no waiting, so that whatever the kernel may remember of a
// miss (were it ever told to) cannot hide the file.
TEST_F(KernelCache, ANameFoundMissingIsSeenAtOnceWhenItComes) {
    start();
    server->writeFile("Docs/anchor.txt", "x");
    ASSERT_TRUE(eventuallyShows([&] { return fs::exists(at("Docs/anchor.txt")); }));
    const auto missing = [&](const std::string& relative) {
        struct stat st {};
        return ::stat(at(relative).c_str(), &st) != 0 && errno == ENOENT;
    };

    ASSERT_TRUE(missing("Docs/late.txt"));
    server->writeFile("Docs/late.txt", "from the server");
    std::error_code ec;
    for (fs::directory_iterator it(at("Docs"), ec), end; !ec && it != end; it.increment(ec)) {
    }
    EXPECT_FALSE(missing("Docs/late.txt")) << "listed, yet a lookup still finds nothing";
    EXPECT_EQ(readFile(at("Docs/late.txt")), "from the server");

    ASSERT_TRUE(missing("Docs/made.txt"));
    writeFile(at("Docs/made.txt"), "made here");
    EXPECT_EQ(readFile(at("Docs/made.txt")), "made here");

    ASSERT_TRUE(missing("Docs/renamed.txt"));
    fs::rename(at("Docs/made.txt"), at("Docs/renamed.txt"), ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_FALSE(missing("Docs/renamed.txt"));
    EXPECT_TRUE(missing("Docs/made.txt"));
    EXPECT_EQ(readFile(at("Docs/renamed.txt")), "made here");
}

// After Clear Cache the drive holds no copy; the kernel may still hold the pages. A change on
// the server afterwards must still show.
TEST_F(KernelCache, AFileChangedOnTheServerAfterClearCacheIsReadAnew) {
    start();
    const std::string before = patternBytes(2 * MiB + 17, 5), after = patternBytes(2 * MiB + 17, 6);
    server->writeFile("Docs/cleared.bin", before);
    setServerTime(*server, "Docs/cleared.bin", std::chrono::hours(-2));
    ASSERT_TRUE(eventuallyShows([&] { return fs::exists(at("Docs/cleared.bin")); }));
    readTwice("Docs/cleared.bin", before);
    const long long shown = shownTime(at("Docs/cleared.bin"));

    Corvan::Cache::instance().clearCacheContents();
    EXPECT_FALSE(fs::exists(Corvan::Cache::instance().localCopyPath("\\Docs\\cleared.bin")));
    // Still the same version: read again from the server or from the kernel, the same bytes.
    EXPECT_TRUE(readFile(at("Docs/cleared.bin")) == before);

    server->writeFile("Docs/cleared.bin", after);
    setServerTime(*server, "Docs/cleared.bin", std::chrono::hours(-1));
    expectReadAnew("Docs/cleared.bin", shown, after);
}

// Written through the drive by another handle, in place and without changing the size, while the
// reader's pages are kept: the next read gives what was written, and so does the server.
TEST_F(KernelCache, AFileWrittenInPlaceThroughTheDriveReadsWhatWasWritten) {
    start();
    struct Case {
        const char* name;
        std::size_t size;
    };
    const Case cases[] = {{"Docs/inplace.txt", 300 * KiB}, {"Media/inplace.bin", 12 * MiB}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = patternBytes(c.size, 7);
        server->writeFile(c.name, bytes);
        ASSERT_TRUE(eventuallyShows([&] { return fs::exists(at(c.name)); }));
        readTwice(c.name, bytes);

        const std::string patch(4 * KiB + 3, 'P');
        const off_t offset = static_cast<off_t>(c.size / 2 + 11);
        const int fd = ::open(at(c.name).c_str(), O_WRONLY);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ASSERT_EQ(::pwrite(fd, patch.data(), patch.size(), offset), static_cast<ssize_t>(patch.size()));
        EXPECT_EQ(::close(fd), 0);
        bytes.replace(static_cast<std::size_t>(offset), patch.size(), patch);

        EXPECT_TRUE(readFile(at(c.name)) == bytes) << "read the version before the write";
        drainUploads();
        EXPECT_TRUE(serverFile(c.name) == bytes) << "server copy differs";
        EXPECT_TRUE(readFile(at(c.name)) == bytes) << "read the version before the write";
    }
}

// A file above the download limit read in a few places (a program looking at a header, or the
// kernel filling again the few pages it let go of from a file it otherwise still holds): each
// lone read fetches a small range, not a whole read-ahead window.
TEST_F(KernelCache, LoneReadsOfARangedFileFetchLittle) {
    start();
    const std::string bytes = patternBytes(24 * MiB + 5, 9);
    server->writeFile("Media/pieces.bin", bytes);
    ASSERT_TRUE(eventuallyShows([&] { return fs::exists(at("Media/pieces.bin")); }));
    // Scattered reads first (a program looking at a few places), each fetching little.
    const int fd = ::open(at("Media/pieces.bin").c_str(), O_RDONLY | O_DIRECT);
    const int plain = fd >= 0 ? fd : ::open(at("Media/pieces.bin").c_str(), O_RDONLY);
    ASSERT_GE(plain, 0) << std::strerror(errno);
    for (const off_t at : {off_t(20 * MiB), off_t(3 * MiB + 4096), off_t(11 * MiB)}) {
        std::string part(4096, '\0');
        ASSERT_EQ(::pread(plain, part.data(), part.size(), at), static_cast<ssize_t>(part.size()));
        EXPECT_TRUE(part == bytes.substr(static_cast<std::size_t>(at), part.size())) << at;
    }
    ::close(plain);
    std::size_t fetched = 0;
    for (const auto& r : server->journal().forPath("/core/downloadfile"))
        if (r.param("filepath") == "/Media/pieces.bin" && r.hasHeader("Range")) {
            long long first = 0, last = -1;
            ASSERT_EQ(std::sscanf(r.header("Range").c_str(), "bytes=%lld-%lld", &first, &last), 2)
                << r.header("Range");
            fetched += static_cast<std::size_t>(last - first + 1);
        }
    EXPECT_LE(fetched, 3 * 512 * KiB) << "a lone read fetched a whole large window";
}

} // namespace
