// The kit's rules that need no mount: handler installation, mount preconditions, file times and
// the drive-letter folders.
#include "MemoryVolume.h"
#include "TempFolder.h"

#include "kit/CallbackFileSystem.h"
#include "kit/DriveLetters.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace Corvan::Kit;

namespace {

// Sets an environment variable for one scope, or removes it when value is null, and puts the
// earlier state back on destruction. Nested guards unwind in reverse order, so each restores what
// it found. The environment is shared by the whole process, so a leftover value would reach later
// tests.
class EnvVar {
public:
    EnvVar(const char* name, const char* value) : mName(name) {
        if (const char* old = std::getenv(name)) {
            // Copied before the change below, because setenv or unsetenv may invalidate the
            // pointer getenv returned.
            mOld = old;
            mHadOld = true;
        }
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~EnvVar() {
        if (mHadOld) {
            ::setenv(mName, mOld.c_str(), 1);
        } else {
            ::unsetenv(mName);
        }
    }

private:
    // Kept as a bare pointer, so the name must outlive the guard; the tests pass string literals.
    const char* mName;
    std::string mOld;
    // Tells a variable that was unset from one that was set to an empty string; mOld is empty in
    // both cases.
    bool mHadOld = false;
};

TEST(KitHandlers, CannotBeChangedOnceAStorageExists) {
    CallbackFileSystem kit;
    kit.setOnMount([](CallbackFileSystem&) {});
    kit.createStorage();
    // A try block rather than EXPECT_THROW, since the error code matters as well as the type.
    try {
        kit.setOnUnmount([](CallbackFileSystem&) {});
        FAIL() << "handler accepted after the storage was created";
    } catch (const ECBFSError& e) {
        EXPECT_EQ(e.errorCode(), WinError::AccessDenied);
    }
    EXPECT_THROW(kit.setEventHandlers(EventHandlers{}), ECBFSError);
    EXPECT_THROW(kit.createStorage(), ECBFSError);
    kit.deleteStorage(true);
    // Deleting the storage lifts the lock, so handlers can be set again.
    EXPECT_NO_THROW(kit.setOnUnmount([](CallbackFileSystem&) {}));
}

// Read and write handlers are both cleared, yet the error names only the read one, which pins the
// order of the check. The refused mount must leave the kit inactive and nothing mounted on the
// letter's folder.
TEST(KitHandlers, MountNamesTheFirstMissingRequiredHandler) {
    const CorvanTest::TempFolder folder("kit");
    const std::string& root = folder.path();
    EnvVar mountRootVar("CORVANDRIVE_MOUNT_ROOT", root.c_str());
    {
        KitTest::MemoryVolume volume;
        CallbackFileSystem kit;
        volume.install(kit);
        kit.setOnReadFile(nullptr);
        kit.setOnWriteFile(nullptr);
        kit.setOnIsDirectoryEmpty(nullptr); // optional: not asked for
        kit.setStorageType(0);
        kit.createStorage();
        kit.addMountingPoint(u"Q:", 0, {1, 1});
        try {
            kit.mountMedia(30000);
            FAIL() << "mounted without a read handler";
        } catch (const ECBFSError& e) {
            EXPECT_EQ(e.message(), u"The OnReadFile event handler is not set");
            EXPECT_STREQ(e.what(), "The OnReadFile event handler is not set");
        }
        EXPECT_FALSE(kit.active());
        EXPECT_FALSE(isMountPoint(root + "/Q"));
    }
}

TEST(KitSetup, RefusesWhatItCannotServe) {
    CallbackFileSystem kit;
    EXPECT_THROW(kit.setStorageType(1), ECBFSError);
    EXPECT_THROW(kit.mountMedia(1000), ECBFSError) << "no storage";
    EXPECT_THROW(kit.addMountingPoint(u"H:", 0, {1, 1}), ECBFSError) << "no storage";
    kit.createStorage();
    // In turn: empty, no colon, two letters, a digit, a trailing backslash, no letter before the
    // colon, and two letters before it.
    for (const std::u16string bad : {u"", u"H", u"HH", u"1:", u"H:\\", u":;a;b", u"HH:;a;b"}) {
        try {
            kit.addMountingPoint(bad, MountPointFlags::NetworkDrive, {1, 1});
            ADD_FAILURE() << "accepted a bad mount point";
        } catch (const ECBFSError& e) {
            EXPECT_EQ(e.errorCode(), WinError::InvalidParameter);
        }
    }
    // A lower-case letter is accepted and the string is kept as given, but letters compare without
    // case, so "H:" below is a duplicate and the count stays 1.
    kit.addMountingPoint(u"h:;server;CorvanDrive", MountPointFlags::NetworkDrive, {1, 1});
    EXPECT_THROW(kit.addMountingPoint(u"H:", 0, {1, 1}), ECBFSError) << "same letter twice";
    EXPECT_EQ(kit.mountingPointCount(), 1);
    EXPECT_EQ(kit.mountingPoint(0), u"h:;server;CorvanDrive");
    EXPECT_THROW(kit.deleteMountingPoint(3), ECBFSError);
    kit.deleteMountingPoint(0);
    EXPECT_EQ(kit.mountingPointCount(), 0);
}

TEST(KitFileTime, ConvertsBothWays) {
    struct Case {
        time_t seconds;
        long nanoseconds;
        FileTime fileTime;
    };
    // File times count 100 ns ticks, with 1970 at 116444736000000000. One second adds 10000000
    // ticks and 100 ns adds one, hence the ending 10000001 in the second case. In the last,
    // -10000000 + 9999999 gives one tick before 1970, and converting back must yield seconds -1
    // with a non-negative nanosecond part.
    const Case cases[] = {
        {0, 0, 116444736000000000LL},
        {1, 100, 116444736010000001LL},
        {1655526400, 0, 133000000000000000LL},
        {-1, 999999900, 116444735999999999LL}, // just before 1970
    };
    for (const auto& c : cases) {
        struct timespec ts {};
        ts.tv_sec = c.seconds;
        ts.tv_nsec = c.nanoseconds;
        EXPECT_EQ(fileTimeFromUnix(ts), c.fileTime);
        const struct timespec back = unixFromFileTime(c.fileTime);
        EXPECT_EQ(back.tv_sec, c.seconds);
        EXPECT_EQ(back.tv_nsec, c.nanoseconds);
    }
}

TEST(KitDriveLetters, FolderFollowsTheMountRoot) {
    {
        EnvVar root("CORVANDRIVE_MOUNT_ROOT", "/srv/drives/");
        // The trailing slash is dropped, so joining the letter does not double it.
        EXPECT_EQ(mountRoot(), "/srv/drives");
        EXPECT_EQ(letterFolder('h'), "/srv/drives/H");
        EXPECT_EQ(letterFolder('Z'), "/srv/drives/Z");
        EXPECT_EQ(letterFolder('1'), "");
        EXPECT_EQ(letterFolder(':'), "");
    }
    {
        // An empty mount root counts as unset, and the folder falls back to one under HOME.
        EnvVar root("CORVANDRIVE_MOUNT_ROOT", "");
        EnvVar home("HOME", "/home/someone");
        EXPECT_EQ(mountRoot(), "/home/someone/CorvanDrive");
        EXPECT_EQ(letterFolder('H'), "/home/someone/CorvanDrive/H");
    }
}

TEST(KitDriveLetters, OnlyMountedLetterFoldersAreInUse) {
    const CorvanTest::TempFolder folder("kit");
    const std::string& root = folder.path();
    EnvVar mountRootVar("CORVANDRIVE_MOUNT_ROOT", root.c_str());
    // A folder that merely exists is not a drive in use.
    ::mkdir((root + "/H").c_str(), 0755);
    for (const auto& drive : logicalDriveStrings()) {
        EXPECT_NE(drive, "H:\\");
    }
    // /proc is itself a mount on Linux, which shows that isMountPoint can answer true before the
    // plain folder is expected to give false.
    EXPECT_TRUE(isMountPoint("/proc"));
    EXPECT_FALSE(isMountPoint(root + "/H"));
}

} // namespace
