// What a user is told when the drive cannot be mounted: the cause in the system's terms and its
// fix, for a FUSE device that is missing or not usable by this user, a busy mount point and a
// mount point that is not a folder.
#include "MemoryVolume.h"
#include "TempFolder.h"

#include "kit/CallbackFileSystem.h"
#include "kit/DriveLetters.h"
#include "kit/FuseMount.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace Corvan::Kit;
using KitTest::MemoryVolume;
namespace fs = std::filesystem;

namespace {

// The order of the parts does not matter. An empty list matches any text, which is why the test
// below handles rows without expected text separately.
bool containsAll(const std::string& text, const std::vector<std::string>& parts) {
    for (const std::string& part : parts) {
        if (text.find(part) == std::string::npos) {
            return false;
        }
    }
    return true;
}

} // namespace

// Needs the right to mount, since a real tmpfs makes the busy mount point, and a /dev/fuse that
// this user can open, since the last row expects no cause at all.
TEST(MountFailure, EachCauseIsNamedWithItsFix) {
    CorvanTest::TempFolder dir{"mountfail"};
    const std::string folder = dir.path() + "/mnt";
    const std::string busy = dir.path() + "/busy";
    const std::string file = dir.path() + "/file";
    fs::create_directories(folder);
    fs::create_directories(busy);
    std::ofstream(file) << "in the way";
    ASSERT_EQ(::mount("tmpfs", busy.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);

    struct Row {
        const char* name;
        std::string folder;
        std::string device;
        std::vector<std::string> said; // empty: no cause is found
    };
    // Each failing row breaks one thing and keeps the other usable, so the text can come from that
    // cause alone.
    const Row rows[] = {
        {"device missing",
         folder,
         dir.path() + "/no-fuse",
         {dir.path() + "/no-fuse is missing", "package fuse3", "sudo modprobe fuse", "--device /dev/fuse"}},
        {"mount point busy",
         busy,
         "/dev/fuse",
         {"The mount point " + busy + " is busy", "fusermount3 -u " + busy}},
        {"mount point is a file", file, "/dev/fuse", {"The mount point " + file + " is not a folder"}},
        {"mount point gone",
         dir.path() + "/gone",
         "/dev/fuse",
         {dir.path() + "/gone cannot be used", "No such file"}},
        {"nothing wrong", folder, "/dev/fuse", {}},
    };
    // The checks in this loop do not end the test on failure, so the unmount after it is still
    // reached; otherwise the tmpfs would stay mounted inside the temporary folder.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string cause = mountFailureCause(row.folder, row.device);
        if (row.said.empty()) {
            EXPECT_EQ(cause, "");
        } else {
            EXPECT_TRUE(containsAll(cause, row.said)) << cause;
        }
    }
    ::umount2(busy.c_str(), MNT_DETACH);
}

// Root opens any device, so the user who cannot is played by "nobody" in a child process.
TEST(MountFailure, ADeviceThisUserCannotOpenNamesTheUserAndTheFix) {
    CorvanTest::TempFolder dir{"mountfail"};
    // The other user must be able to pass through the folder. Otherwise the folder, not the
    // device's own mode, could be what refuses the access.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string device = dir.path() + "/fuse";
    std::ofstream(device) << "";
    ASSERT_EQ(::chmod(device.c_str(), 0600), 0);
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    // The child works on a copy of the memory, so its text has to come back through a pipe.
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, which runs no destructors or exit handlers; a normal exit
    // could remove the temporary folder the parent still uses. Status 2 means the change of user
    // failed, 3 an incomplete write.
    if (pid == 0) {
        ::close(out[0]);
        // The user id goes last: once root is given up, the groups can no longer be changed.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(2);
        }
        const std::string cause = mountFailureCause(dir.path(), device);
        const ssize_t written = ::write(out[1], cause.data(), cause.size());
        ::_exit(written == static_cast<ssize_t>(cause.size()) ? 0 : 3);
    }
    ::close(out[1]);
    std::string cause;
    char chunk[512];
    ssize_t n;
    // The end of the pipe shows only after every write end is closed, so the parent has closed its
    // own first. Reading before waitpid() also keeps the child from hanging on a full pipe.
    while ((n = ::read(out[0], chunk, sizeof chunk)) > 0) {
        cause.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The text names the user, so uid 65534 must be called nobody on the machine running the test.
    EXPECT_TRUE(containsAll(cause, {device + " is not accessible to user nobody", "Permission denied",
                                    "sudo chmod 0666 " + device}))
        << cause;
}

// The kit refuses before libfuse runs, keeps the cause for the program's message once, and leaves
// nothing mounted.
TEST(MountFailure, AnUnusableDeviceFailsTheMountAndItsCauseIsKept) {
    CorvanTest::TempFolder root{"mountfail"};
    ::setenv("CORVANDRIVE_MOUNT_ROOT", root.path().c_str(), 1);
    const std::string device = root.path() + "/no-fuse";
    ::setenv("CORVANDRIVE_FUSE_DEVICE", device.c_str(), 1);
    takeMountFailure(); // nothing left from another test
    {
        // The volume is declared before the kit and so destroyed after it, as the kit's handlers
        // point into it. The block ends both before the environment variables are unset.
        MemoryVolume volume;
        CallbackFileSystem kit;
        volume.install(kit);
        kit.setStorageType(0);
        kit.createStorage();
        kit.addMountingPoint(u"K:;127.0.0.1:8080;CorvanDrive", MountPointFlags::NetworkDrive, {1, 1});
        EXPECT_THROW(kit.mountMedia(30000), ECBFSError);
        // The point K: is looked for as folder K under the mount root set above.
        EXPECT_FALSE(isMountPoint(root.path() + "/K"));
        const std::string cause = takeMountFailure();
        EXPECT_TRUE(containsAll(cause, {device + " is missing", "fuse3"})) << cause;
        EXPECT_EQ(takeMountFailure(), ""); // taken once
        // Counting down keeps the indexes still to visit valid even if the list closes up after a
        // removal.
        for (int n = kit.mountingPointCount() - 1; n >= 0; --n) {
            kit.deleteMountingPoint(n);
        }
        if (kit.storagePresent()) {
            kit.deleteStorage(true);
        }
    }
    ::unsetenv("CORVANDRIVE_FUSE_DEVICE");
    ::unsetenv("CORVANDRIVE_MOUNT_ROOT");
}
