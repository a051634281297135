// The kit mounted for real: ordinary file calls and shell tools against a FUSE mount answered by the
// in-memory volume. Each test has its own mount root and tears its mount down.
#include "MemoryVolume.h"
#include "TempFolder.h"

#include "kit/CallbackFileSystem.h"
#include "kit/DriveLetters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <set>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace Corvan::Kit;
using KitTest::MemoryVolume;
namespace fs = std::filesystem;

namespace {

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs a shell command; returns its standard output, status in *status.
std::string shell(const std::string& command, int* status = nullptr) {
    std::string output;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return output;
    }
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) {
        output.append(chunk, n);
    }
    const int rc = ::pclose(pipe);
    if (status != nullptr) {
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }
    return output;
}

std::string shellQuoted(const std::string& path) {
    return "'" + path + "'";
}

int errnoOf(int result) {
    return result == 0 ? 0 : errno;
}

// A temporary mount root for one test, set as the kit's mount root, removed at the end (unless
// something is still mounted in it).
class TempRoot {
public:
    TempRoot() { ::setenv("CORVANDRIVE_MOUNT_ROOT", folder.path().c_str(), 1); }
    ~TempRoot() { ::unsetenv("CORVANDRIVE_MOUNT_ROOT"); }
    const std::string& path() const { return folder.path(); }

private:
    CorvanTest::TempFolder folder{"kit"};
};

class KitMount : public ::testing::Test {
protected:
    void SetUp() override {
        volume.addFolder(u"\\Docs");
        volume.addFile(u"\\Docs\\a.txt", "hello from a");
        volume.addFile(u"\\b.bin", std::string(3000, 'b'));
        volume.addFile(u"\\locked.txt", "keep me", true);
        volume.install(kit);
        kit.setStorageType(0);
        kit.createStorage();
        kit.addMountingPoint(u"K:;127.0.0.1:8080;CorvanDrive", MountPointFlags::NetworkDrive, {1, 1});
        kit.mountMedia(30000);
        mount = root.path() + "/K";
    }

    void TearDown() override {
        for (int n = kit.mountingPointCount() - 1; n >= 0; --n) {
            kit.deleteMountingPoint(n);
        }
        if (kit.active()) {
            kit.unmountMedia(true);
        }
        if (kit.storagePresent()) {
            kit.deleteStorage(true);
        }
        EXPECT_FALSE(isMountPoint(mount));
    }

    std::string at(const std::string& relative) const { return mount + "/" + relative; }

    TempRoot root;
    MemoryVolume volume;
    CallbackFileSystem kit;
    std::string mount;
};

TEST_F(KitMount, MountsAtTheLetterFolderAndReportsMount) {
    EXPECT_TRUE(isMountPoint(mount));
    EXPECT_TRUE(kit.active());
    EXPECT_EQ(volume.mounts, 1);
    // The volume label is the mount's source in the mount table.
    EXPECT_NE(readAll("/proc/self/mountinfo").find("CorvanDrive\\040(127.0.0.1:8080)"), std::string::npos);
    kit.unmountMedia(true);
    EXPECT_FALSE(isMountPoint(mount));
    EXPECT_EQ(volume.unmounts, 1);
}

// A test's temporary folder is never removed through a drive still mounted in it: recursing
// into the mount would delete the files it serves.
TEST_F(KitMount, TempFolderCleanUpLeavesALiveMountAlone) {
    EXPECT_TRUE(CorvanTest::mountedAtOrBelow(root.path()));
    EXPECT_FALSE(CorvanTest::removeTempFolder(root.path()));
    EXPECT_TRUE(isMountPoint(mount));
    EXPECT_EQ(readAll(at("Docs/a.txt")), "hello from a");
    EXPECT_TRUE(volume.exists(u"\\Docs\\a.txt"));
    for (const auto& event : volume.events())
        EXPECT_NE(event.rfind("delete ", 0), 0u) << event;
    kit.unmountMedia(true);
    EXPECT_FALSE(CorvanTest::mountedAtOrBelow(root.path()));
}

TEST_F(KitMount, ListsFoldersAndStatsItems) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(mount)) {
        names.insert(entry.path().filename().string());
    }
    EXPECT_EQ(names, (std::set<std::string>{"Docs", "b.bin", "locked.txt"}));

    struct stat st;
    ASSERT_EQ(::stat(at("b.bin").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 3000);
    ASSERT_EQ(::stat(at("Docs").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    ASSERT_EQ(::stat(at("locked.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0222, 0u) << "a read-only item shows without write permission";
    // (133000000000000000 - 116444736000000000) / 10^7 seconds after 1970.
    EXPECT_EQ(st.st_mtim.tv_sec, 1655526400);

    int status = -1;
    const std::string listing = shell("ls -l " + shellQuoted(mount), &status);
    EXPECT_EQ(status, 0) << listing;
    EXPECT_NE(listing.find("3000"), std::string::npos) << listing;
    EXPECT_NE(listing.find("locked.txt"), std::string::npos) << listing;
}

TEST_F(KitMount, CatOfANeverListedPathUsesTheDirectLookup) {
    int status = -1;
    EXPECT_EQ(shell("cat " + shellQuoted(at("Docs/a.txt")), &status), "hello from a");
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(volume.sawEvent("enumerate \\ Docs restart"));
    EXPECT_TRUE(volume.sawEvent("enumerate \\Docs a.txt restart"));
    EXPECT_TRUE(volume.sawEvent("close enumeration \\Docs"));

    struct stat st;
    EXPECT_EQ(errnoOf(::stat(at("Docs/missing.txt").c_str(), &st)), ENOENT);
}

TEST_F(KitMount, WritesCreateAndReadBackLargeAndSmallFiles) {
    std::string big(3 * 1024 * 1024 + 17, '\0');
    std::mt19937 random(7);
    for (auto& c : big) {
        c = static_cast<char>(random());
    }
    {
        std::ofstream out(at("Docs/new.bin"), std::ios::binary);
        out.write(big.data(), static_cast<std::streamsize>(big.size()));
    }
    EXPECT_TRUE(volume.sawEvent("create \\Docs\\new.bin 128"));
    EXPECT_TRUE(volume.sawEvent("open \\Docs\\new.bin w t"));
    EXPECT_EQ(volume.data(u"\\Docs\\new.bin"), big);
    EXPECT_EQ(readAll(at("Docs/new.bin")), big);

    // Overwriting with truncation: open, then end of file 0, then the new bytes.
    {
        std::ofstream out(at("Docs/new.bin"), std::ios::binary | std::ios::trunc);
        out << "short";
    }
    EXPECT_TRUE(volume.sawEvent("end of file \\Docs\\new.bin 0"));
    EXPECT_EQ(volume.data(u"\\Docs\\new.bin"), "short");

    // Copying in and out with cp keeps every byte.
    const std::string outside = root.path() + "/copy.bin";
    int status = -1;
    shell("cp " + shellQuoted(at("b.bin")) + " " + shellQuoted(outside), &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(readAll(outside), std::string(3000, 'b'));
    ASSERT_EQ(::truncate(at("b.bin").c_str(), 10), 0);
    EXPECT_EQ(volume.data(u"\\b.bin"), std::string(10, 'b'));
}

// The handlers learn how each descriptor was opened, at its open and again at its close, and are
// asked to flush only by fsync: close() of one descriptor, which others may share, is no flush.
TEST_F(KitMount, EachDescriptorTellsHowItWasOpenedAndOnlyFsyncFlushes) {
    auto count = [&](const std::string& event) {
        const auto seen = volume.events();
        return std::count(seen.begin(), seen.end(), event);
    };
    auto allClosed = [&] {
        for (int i = 0; i < 600 && kit.openItemCount() != 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return kit.openItemCount() == 0;
    };
    const struct {
        const char* what;
        int flags;
        const char* suffix;
    } cases[] = {
        {"read only", O_RDONLY, ""},
        {"write only", O_WRONLY, " w"},
        {"read and write", O_RDWR, " w"},
        {"truncating", O_WRONLY | O_TRUNC, " w t"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string open = std::string("open \\b.bin") + c.suffix;
        const std::string close = std::string("close \\b.bin") + c.suffix;
        const auto opensBefore = count(open), closesBefore = count(close);
        const int fd = ::open(at("b.bin").c_str(), c.flags);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        EXPECT_EQ(count(open), opensBefore + 1);
        ASSERT_EQ(::close(fd), 0);
        ASSERT_TRUE(allClosed());
        EXPECT_EQ(count(close), closesBefore + 1);
    }
    EXPECT_EQ(count("flush \\b.bin"), 0) << "a close was taken for a flush";

    const auto writerCloses = count("close \\b.bin w");
    const int fd = ::open(at("b.bin").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const int other = ::dup(fd);
    ASSERT_EQ(::write(fd, "x", 1), 1);
    ASSERT_EQ(::close(fd), 0); // the shell's dup2-then-close: the file is still open
    EXPECT_EQ(count("flush \\b.bin"), 0);
    ASSERT_EQ(::fsync(other), 0);
    EXPECT_EQ(count("flush \\b.bin"), 1);
    ASSERT_EQ(::close(other), 0);
    ASSERT_TRUE(allClosed());
    EXPECT_EQ(count("flush \\b.bin"), 1);
    EXPECT_EQ(count("close \\b.bin w"), writerCloses + 1) << "one descriptor, shared: one close";
}

// A file deleted while open is deleted on the volume at once, never renamed to the hidden name
// FUSE keeps it under, and its close deletes nothing more.
TEST_F(KitMount, AFileDeletedWhileOpenIsDeletedNotHidden) {
    const int fd = ::open(at("Docs/a.txt").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::unlink(at("Docs/a.txt").c_str()), 0);
    EXPECT_TRUE(volume.sawEvent("delete \\Docs\\a.txt"));
    for (const auto& event : volume.events()) {
        EXPECT_EQ(event.find("rename"), std::string::npos) << event;
    }
    struct stat st;
    EXPECT_EQ(errnoOf(::stat(at("Docs/a.txt").c_str(), &st)), ENOENT);
    ASSERT_EQ(::close(fd), 0);
    for (int i = 0; i < 600 && kit.openItemCount() != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const auto seen = volume.events();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "delete \\Docs\\a.txt"), 1);
    EXPECT_TRUE(volume.sawEvent("close \\Docs\\a.txt"));
    std::string listing;
    for (const auto& entry : std::filesystem::directory_iterator(at("Docs"))) {
        listing += entry.path().filename().string() + " ";
    }
    EXPECT_EQ(listing.find(".fuse_hidden"), std::string::npos) << listing;
}

TEST_F(KitMount, MkdirAndRmdirRefuseNonEmptyFolders) {
    ASSERT_EQ(::mkdir(at("Docs/sub").c_str(), 0755), 0);
    EXPECT_TRUE(volume.sawEvent("create \\Docs\\sub 16"));
    { std::ofstream(at("Docs/sub/inner.txt")) << "x"; }
    EXPECT_EQ(errnoOf(::rmdir(at("Docs/sub").c_str())), ENOTEMPTY);
    EXPECT_TRUE(volume.exists(u"\\Docs\\sub\\inner.txt"));
    ASSERT_EQ(::unlink(at("Docs/sub/inner.txt").c_str()), 0);
    EXPECT_EQ(::rmdir(at("Docs/sub").c_str()), 0);
    EXPECT_FALSE(volume.exists(u"\\Docs\\sub"));
}

TEST_F(KitMount, RmdirOfAFolderNeverListedKeepsItsContents) {
    // The handlers' emptiness check says "empty" for a folder they have not listed; the folder's own
    // listing must still stop the delete.
    volume.addFolder(u"\\Full");
    volume.addFile(u"\\Full\\precious.txt", "data");
    EXPECT_EQ(errnoOf(::rmdir(at("Full").c_str())), ENOTEMPTY);
    EXPECT_TRUE(volume.exists(u"\\Full\\precious.txt"));
}

TEST_F(KitMount, UnlinkIsRefusedWhenTheHandlersSaySo) {
    EXPECT_EQ(errnoOf(::unlink(at("locked.txt").c_str())), EACCES);
    EXPECT_TRUE(volume.exists(u"\\locked.txt"));
    EXPECT_FALSE(volume.sawEvent("delete \\locked.txt"));

    EXPECT_EQ(::unlink(at("b.bin").c_str()), 0);
    EXPECT_FALSE(volume.exists(u"\\b.bin"));
}

TEST_F(KitMount, RenameOntoAnExistingFileReplacesIt) {
    { std::ofstream(at("Docs/a.txt.tmp")) << "new contents"; }
    // An editor's save: the temporary file renamed over the original.
    ASSERT_EQ(::rename(at("Docs/a.txt.tmp").c_str(), at("Docs/a.txt").c_str()), 0);
    EXPECT_TRUE(volume.sawEvent("delete \\Docs\\a.txt"));
    EXPECT_TRUE(volume.sawEvent("rename \\Docs\\a.txt.tmp \\Docs\\a.txt"));
    EXPECT_EQ(volume.data(u"\\Docs\\a.txt"), "new contents");
    EXPECT_FALSE(volume.exists(u"\\Docs\\a.txt.tmp"));
    EXPECT_EQ(readAll(at("Docs/a.txt")), "new contents");

    // A read-only target is not deleted, and nothing moves.
    EXPECT_EQ(errnoOf(::rename(at("b.bin").c_str(), at("locked.txt").c_str())), EACCES);
    EXPECT_EQ(volume.data(u"\\locked.txt"), "keep me");
    EXPECT_TRUE(volume.exists(u"\\b.bin"));

    // A handler's refusal reaches the caller.
    EXPECT_EQ(errnoOf(::rename(at("locked.txt").c_str(), at("Docs/locked.txt").c_str())), EACCES);

    // Across folders with mv.
    int status = -1;
    shell("mv " + shellQuoted(at("b.bin")) + " " + shellQuoted(at("Docs/")), &status);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(volume.exists(u"\\Docs\\b.bin"));
    EXPECT_FALSE(volume.exists(u"\\b.bin"));
}

TEST_F(KitMount, RenamingAFolderOverAnotherNeverLosesItsContents) {
    volume.addFolder(u"\\Full");
    volume.addFile(u"\\Full\\precious.txt", "data");
    volume.addFolder(u"\\Empty");
    volume.addFolder(u"\\Other");
    volume.addFile(u"\\Other\\o.txt", "o");
    ASSERT_TRUE(fs::exists(at("Full")));

    EXPECT_EQ(errnoOf(::rename(at("Other").c_str(), at("Full").c_str())), ENOTEMPTY);
    EXPECT_EQ(volume.data(u"\\Full\\precious.txt"), "data");
    EXPECT_EQ(volume.data(u"\\Other\\o.txt"), "o");
    EXPECT_EQ(errnoOf(::rename(at("b.bin").c_str(), at("Full").c_str())), EISDIR);
    EXPECT_EQ(errnoOf(::renameat2(AT_FDCWD, at("b.bin").c_str(), AT_FDCWD, at("locked.txt").c_str(),
                                  RENAME_NOREPLACE)),
              EEXIST);
    EXPECT_EQ(volume.data(u"\\locked.txt"), "keep me");

    // Onto an empty folder: it is replaced.
    ASSERT_EQ(::rename(at("Other").c_str(), at("Empty").c_str()), 0);
    EXPECT_EQ(volume.data(u"\\Empty\\o.txt"), "o");
    EXPECT_FALSE(volume.exists(u"\\Other"));
}

TEST_F(KitMount, SizeAttributeAndTimeChangesReachTheHandlers) {
    const int fd = ::open(at("Docs/a.txt").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::posix_fallocate(fd, 0, 100), 0);
    EXPECT_TRUE(volume.sawEvent("allocate \\Docs\\a.txt 100"));
    EXPECT_TRUE(volume.sawEvent("end of file \\Docs\\a.txt 100"));
    EXPECT_EQ(volume.data(u"\\Docs\\a.txt").size(), 100u);
    ASSERT_EQ(::ftruncate(fd, 5), 0);
    EXPECT_EQ(volume.data(u"\\Docs\\a.txt"), "hello");
    ::close(fd);

    ASSERT_EQ(::chmod(at("b.bin").c_str(), 0444), 0);
    EXPECT_TRUE(volume.sawEvent("attributes \\b.bin 1"));
    ASSERT_EQ(::utimensat(AT_FDCWD, at("Docs").c_str(), nullptr, 0), 0);
    EXPECT_TRUE(volume.sawEvent("attributes \\Docs 0"));
}

TEST_F(KitMount, StatfsReportsTheVolumeSizeInSectors) {
    struct statvfs st;
    ASSERT_EQ(::statvfs(mount.c_str(), &st), 0);
    EXPECT_EQ(st.f_frsize, 512u);
    EXPECT_EQ(st.f_blocks, 2000000u);
    EXPECT_EQ(st.f_bfree, 1500000u);
    EXPECT_EQ(st.f_bavail, 1500000u);

    // More used than there is shows a full drive, not a free figure past the total.
    volume.setFreeSectors(-5);
    ASSERT_EQ(::statvfs(mount.c_str(), &st), 0);
    EXPECT_EQ(st.f_bfree, 0u);

    int status = -1;
    const std::string df = shell("df -B 512 " + shellQuoted(mount), &status);
    EXPECT_EQ(status, 0) << df;
    EXPECT_NE(df.find("2000000"), std::string::npos) << df;
}

TEST_F(KitMount, ANameWithABackslashIsRefused) {
    const std::string bad = at("Docs/evil\\name.txt");
    EXPECT_EQ(errnoOf(::open(bad.c_str(), O_CREAT | O_WRONLY, 0644) >= 0 ? 0 : -1), EINVAL);
    struct stat st;
    EXPECT_EQ(errnoOf(::stat(bad.c_str(), &st)), EINVAL);
    EXPECT_EQ(errnoOf(::mkdir(at("a\\b").c_str(), 0755)), EINVAL);
    EXPECT_EQ(errnoOf(::rename(at("b.bin").c_str(), at("x\\y").c_str())), EINVAL);
    for (const auto& event : volume.events()) {
        EXPECT_EQ(event.find("evil"), std::string::npos) << event;
    }
    EXPECT_TRUE(volume.exists(u"\\b.bin"));
}

TEST_F(KitMount, HandlerFailuresBecomeErrnoValues) {
    struct Case {
        const char16_t* file;
        std::function<void()> thrower;
        int expected;
    };
    const Case cases[] = {
        {u"\\e1.txt", [] { throw std::runtime_error("boom"); }, EIO},
        {u"\\e2.txt", [] { throw 42; }, EIO},
        {u"\\e3.txt", [] { throw ECBFSError(u"no", WinError::AccessDenied); }, EACCES},
        {u"\\e4.txt", [] { throw ECBFSError(u"full", WinError::DiskFull); }, ENOSPC},
        {u"\\e5.txt", [] { throw ECBFSError(u"gone", WinError::FileNotFound); }, ENOENT},
        {u"\\e6.txt", [] { throw ECBFSError(u"odd", 99999); }, EIO},
        {u"\\e7.txt", [] { throw ECBFSError(u"zero", WinError::Success); }, EIO},
    };
    for (const auto& c : cases) {
        volume.addFile(c.file, "x");
        volume.throwOnOpen(c.file, c.thrower);
    }
    // List the root so that the files are known to the handlers.
    for (const auto& entry : fs::directory_iterator(mount)) {
        (void)entry;
    }
    for (const auto& c : cases) {
        const std::string path = mount + "/" + KitTest::utf8(c.file).substr(1);
        const int fd = ::open(path.c_str(), O_RDONLY);
        const int err = errno;
        EXPECT_LT(fd, 0) << path;
        EXPECT_EQ(err, c.expected) << path;
        if (fd >= 0) {
            ::close(fd);
        }
    }
    // The mount keeps serving after the failures.
    EXPECT_EQ(readAll(at("Docs/a.txt")), "hello from a");
}

TEST_F(KitMount, NotifyMakesAnOpenFileSeeTheNewContents) {
    ASSERT_TRUE(fs::exists(at("Docs/a.txt")));
    const int fd = ::open(at("Docs/a.txt").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char buf[32] = {};
    ASSERT_EQ(::pread(fd, buf, sizeof buf, 0), 12);
    EXPECT_EQ(std::string(buf, 12), "hello from a");

    // Same size, so only the kernel's cached pages could hide the change.
    volume.setData(u"\\Docs\\a.txt", "HELLO FROM B");
    EXPECT_TRUE(kit.notifyDirectoryChange(u"\\Docs\\a.txt", NotifyAction::Modified, true));
    ASSERT_EQ(::pread(fd, buf, sizeof buf, 0), 12);
    EXPECT_EQ(std::string(buf, 12), "HELLO FROM B");
    ::close(fd);

    // A listing always shows the folder as it is now.
    volume.addFile(u"\\Docs\\later.txt", "late");
    EXPECT_TRUE(fs::exists(at("Docs/later.txt")));
    kit.unmountMedia(true);
    EXPECT_FALSE(kit.notifyDirectoryChange(u"\\Docs", NotifyAction::Modified, false));
}

TEST_F(KitMount, TeardownWithABlockedHandlerDoesNotHang) {
    volume.addFile(u"\\slow.bin", std::string(4096, 's'));
    ASSERT_TRUE(fs::exists(at("slow.bin")));
    volume.blockReadsOf(u"\\slow.bin");
    auto reader = std::async(std::launch::async, [&] { return readAll(at("slow.bin")); });
    volume.waitUntilReadBlocked();
    // Other requests are served meanwhile, on other worker threads.
    EXPECT_EQ(readAll(at("Docs/a.txt")), "hello from a");

    // The handler stays blocked until teardown has returned: a teardown that waited for it would
    // never return, and the guard below fails the test instead of hanging the run.
    auto teardown = std::async(std::launch::async, [&] { TearDown(); });
    const bool finished = teardown.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(finished) << "teardown waited for a blocked handler";
    EXPECT_FALSE(isMountPoint(mount));
    EXPECT_FALSE(kit.active());
    volume.releaseBlockedRead();
    teardown.wait();
    reader.wait();
    volume.waitUntilBlockedReadLeft();
}

// Reaps `pid` if it ends within `bound`; its wait status in *status.
bool reapedWithin(pid_t pid, std::chrono::seconds bound, int* status) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (::waitpid(pid, status, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Opens that wait in a handler as the drive waits for its server. The system calls an open off
// when its process is killed or gets a signal: the kit lets that one go at once (a killed
// process is reaped, a signalled one sees EINTR), while an open nobody called off goes on
// waiting and succeeds once released.
TEST_F(KitMount, AnOpenCalledOffByItsCallerIsLetGoAndTheOthersWaitOn) {
    volume.addFile(u"\\Docs\\slow.txt", "slow to open");
    const std::string path = at("Docs/slow.txt");
    ASSERT_TRUE(fs::exists(path));
    volume.blockOpensOf(u"\\Docs\\slow.txt");

    const pid_t killed = ::fork();
    if (killed == 0) {
        ::open(path.c_str(), O_RDONLY);
        ::_exit(0);
    }
    const pid_t signalled = ::fork();
    if (signalled == 0) {
        // A handler without SA_RESTART: the open must fail with EINTR rather than start again.
        struct sigaction action {};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        ::sigaction(SIGUSR1, &action, nullptr);
        const int fd = ::open(path.c_str(), O_RDONLY);
        ::_exit(fd < 0 && errno == EINTR ? 0 : 1);
    }
    ASSERT_GT(killed, 0);
    ASSERT_GT(signalled, 0);
    auto patient = std::async(std::launch::async, [&] { return readAll(path); });
    for (int i = 0; i < 3000 && volume.openWaiters() < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(volume.openWaiters(), 3) << "the opens never reached the handler";

    ::kill(killed, SIGKILL);
    ::kill(signalled, SIGUSR1);
    int killedStatus = 0;
    int signalledStatus = 0;
    const bool killedGone = reapedWithin(killed, std::chrono::seconds(10), &killedStatus);
    const bool signalledGone = reapedWithin(signalled, std::chrono::seconds(10), &signalledStatus);
    if (!killedGone || !signalledGone) {
        volume.releaseBlockedOpens(); // let the stuck processes go before failing
        reapedWithin(killed, std::chrono::seconds(30), &killedStatus);
        reapedWithin(signalled, std::chrono::seconds(30), &signalledStatus);
    }
    EXPECT_TRUE(killedGone) << "the killed process was kept waiting for the handler";
    EXPECT_TRUE(WIFSIGNALED(killedStatus) && WTERMSIG(killedStatus) == SIGKILL);
    EXPECT_TRUE(signalledGone) << "the signalled process was kept waiting for the handler";
    EXPECT_TRUE(WIFEXITED(signalledStatus) && WEXITSTATUS(signalledStatus) == 0)
        << "the signalled open did not fail with EINTR";
    EXPECT_EQ(volume.opensCalledOff(), 2);
    EXPECT_EQ(volume.openWaiters(), 1);
    EXPECT_NE(patient.wait_for(std::chrono::milliseconds(0)), std::future_status::ready)
        << "an open nobody called off stopped waiting";

    volume.releaseBlockedOpens();
    EXPECT_EQ(patient.get(), "slow to open");
}

TEST_F(KitMount, ALetterIsInUseExactlyWhileItsFolderIsMounted) {
    const auto inUse = [] {
        const auto drives = logicalDriveStrings();
        return std::set<std::string>(drives.begin(), drives.end());
    };
    EXPECT_EQ(inUse().count("K:\\"), 1u);

    // Any mount on a letter's folder makes it in use, and the kit will not mount over it.
    const std::string other = root.path() + "/L";
    fs::create_directories(other);
    ASSERT_EQ(::mount("tmpfs", other.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
    EXPECT_EQ(inUse().count("L:\\"), 1u);
    try {
        kit.addMountingPoint(u"L:", 0, {1, 1});
        ADD_FAILURE() << "mounted over another mount";
    } catch (const ECBFSError& e) {
        EXPECT_EQ(e.errorCode(), WinError::AccessDenied);
    }
    EXPECT_EQ(kit.mountingPointCount(), 1);
    ::umount2(other.c_str(), MNT_DETACH);

    kit.unmountMedia(true);
    EXPECT_EQ(inUse().count("K:\\"), 0u);
    EXPECT_EQ(inUse().count("L:\\"), 0u);
}

TEST_F(KitMount, MountPointsAddedAndDeletedWhileMounted) {
    kit.addMountingPoint(u"m:;server;share", MountPointFlags::NetworkDrive, {1, 1});
    EXPECT_EQ(kit.mountingPointFolder(1), root.path() + "/M");
    EXPECT_TRUE(isMountPoint(root.path() + "/M"));
    EXPECT_EQ(readAll(root.path() + "/M/Docs/a.txt"), "hello from a");
    kit.deleteMountingPoint(1);
    EXPECT_FALSE(isMountPoint(root.path() + "/M"));
    EXPECT_TRUE(isMountPoint(mount));
}

} // namespace
