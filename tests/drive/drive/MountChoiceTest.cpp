// Which drive letter the drive takes, and what the override file changes, with letters made
// busy by real mounts of another file system.

#include "DriveTestEnv.h"

#include "cache/Cache.h"
#include "config/FsDB.h"
#include "drive/CorvanCbfs.h"
#include "kit/DriveLetters.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using Corvan::Cache;
using Corvan::CorvanCbfs;
using DriveTest::ForeignMount;

namespace {

// Runs the drive's choice of a letter against three inputs: the letter stored in the config
// database, the override file, and letters occupied by real foreign mounts. A test sets these up,
// builds a drive and compares the letter it offers with the stored value and the log text. The
// database and the override file outlive a single test, so the stored letter is blanked before
// each test and the override after it. An override has to be in the file before the drive is
// constructed.
class MountChoice : public ::testing::Test {
protected:
    void SetUp() override { setLastUsed(""); }
    void TearDown() override { DriveTest::writeOverrideFile(""); }

    static void setLastUsed(const std::string& value) {
        Cache::instance().database()->setConfigValue("config", "mountpoint", value);
    }
    static std::string lastUsed() {
        return Cache::instance().database()->getConfigValue("config", "mountpoint", "?");
    }

    std::unique_ptr<CorvanCbfs> driveWithOverride(const std::string& value) {
        DriveTest::writeOverrideFile("<mountpointoverride>" + value + "</mountpointoverride>");
        return std::make_unique<CorvanCbfs>();
    }
};

TEST_F(MountChoice, FreeOverrideIsUsedAsWrittenAndStored) {
    auto drive = driveWithOverride("m:");
    EXPECT_EQ(drive->mountPointOverride(), "m:");
    // The lower-case letter comes back and is stored unchanged, not turned into "M:".
    EXPECT_EQ(drive->getAvailableMountPoints(), "m:");
    EXPECT_EQ(lastUsed(), "m:");
    EXPECT_NE(DriveTest::logText().find("Using mount point override m: specified in config"),
              std::string::npos);
}

TEST_F(MountChoice, DefaultOrEmptyOverrideMeansNone) {
    for (const std::string value : {"DEFAULT", "default", ""}) {
        SCOPED_TRACE("override '" + value + "'");
        // The round before stored "H:", which would otherwise be offered again as the last used
        // letter and hide a broken default choice.
        setLastUsed("");
        auto drive = driveWithOverride(value);
        EXPECT_EQ(drive->mountPointOverride(), "");
        EXPECT_EQ(drive->getAvailableMountPoints(), "H:");
    }
    EXPECT_NE(DriveTest::logText().find("Corvan::CorvanCbfs::CorvanCbfs No drive letter override specified."),
              std::string::npos);
}

TEST_F(MountChoice, MalformedOverrideIsIgnoredWithAnErrorLine) {
    // Only one letter followed by a colon is accepted: these have no colon, are too short, start
    // with a digit, or carry a trailing backslash.
    for (const std::string value : {"HH", "H", "1:", "H:\\"}) {
        SCOPED_TRACE("override '" + value + "'");
        setLastUsed("");
        auto drive = driveWithOverride(value);
        EXPECT_EQ(drive->mountPointOverride(), "");
        EXPECT_EQ(drive->getAvailableMountPoints(), "H:");
        EXPECT_NE(DriveTest::logText().find("Invalid drive override " + value + " specified. ignoring! "),
                  std::string::npos);
    }
}

TEST_F(MountChoice, OverrideInUseIsDroppedForTheRestOfTheRun) {
    ForeignMount taken('M');
    ASSERT_TRUE(taken.ok());
    auto drive = driveWithOverride("M:");
    EXPECT_EQ(drive->getAvailableMountPoints(), "H:");
    // Checked after the letter was asked for, because that call has to leave the override empty
    // once M: is found busy.
    EXPECT_EQ(drive->mountPointOverride(), "");
    EXPECT_NE(DriveTest::logText().find("Mount point specified in override M: is in use. Ignoring"),
              std::string::npos);
}

TEST_F(MountChoice, LastUsedLetterIsReusedWhileFree) {
    CorvanCbfs drive;
    // Set after the drive is built, so the stored letter has to be read at the call, not in the
    // constructor.
    setLastUsed("K:");
    EXPECT_EQ(drive.getAvailableMountPoints(), "K:");
    EXPECT_EQ(lastUsed(), "K:");
}

TEST_F(MountChoice, LastUsedLetterTakenByAnotherDeviceFallsBackToFirstFree) {
    CorvanCbfs drive;
    // With H and K both busy, the first free letter is I.
    ForeignMount h('H'), k('K');
    ASSERT_TRUE(h.ok() && k.ok());
    for (const std::string stored : {"K:", "k:"}) {
        SCOPED_TRACE("stored " + stored);
        // Needed in each round, since the previous one replaced the stored letter with "I:". The
        // "k:" round shows that a busy letter is recognised whatever its case.
        setLastUsed(stored);
        EXPECT_EQ(drive.getAvailableMountPoints(), "I:");
        EXPECT_EQ(lastUsed(), "I:");
        EXPECT_NE(
            DriveTest::logText().find(" : " + stored + " is no longer available. Selecting another one"),
            std::string::npos);
    }
}

TEST_F(MountChoice, AllLettersTakenGivesNothingAndStoresNothing) {
    CorvanCbfs drive;
    std::vector<std::unique_ptr<ForeignMount>> mounts;
    // Nineteen mounts, H to Z. The empty answer below also shows that letters before H are not
    // offered.
    for (char letter = 'H'; letter <= 'Z'; ++letter) {
        mounts.push_back(std::make_unique<ForeignMount>(letter));
        ASSERT_TRUE(mounts.back()->ok()) << letter;
    }
    setLastUsed("J:");
    EXPECT_EQ(drive.getAvailableMountPoints(), "");
    // A failed search must not overwrite the remembered letter, or it could not be taken up again
    // later.
    EXPECT_EQ(lastUsed(), "J:");
    EXPECT_FALSE(drive.addMountPoint());
    EXPECT_NE(DriveTest::logText().find("No usuable mount point found!. Cannot mount drive. "),
              std::string::npos);
    // Once the letters are free again the stored one is honoured.
    mounts.clear();
    EXPECT_EQ(drive.getAvailableMountPoints(), "J:");
}

// A value that is not a whole number in range keeps the default: a negative limit would refuse
// every download.
TEST_F(MountChoice, DownloadLimitFromOverrideFile) {
    struct Case {
        const char* value;
        std::int64_t expected;
    };
    // Values are megabytes and the limit is bytes: "+3" gives 3145728, while "20 " fails on its
    // trailing space. 4096 gives 4294967296, too big for 32 bits, hence the LL. As "-1" follows
    // 4096, it also shows that a rejected value restores the default instead of keeping the
    // previous limit.
    for (const Case& c : {Case{"abc", 10485760}, Case{"4096", 4096LL * 1048576}, Case{"-1", 10485760},
                          Case{"20 ", 10485760}, Case{"99999999999", 10485760}, Case{"+3", 3 * 1048576}}) {
        SCOPED_TRACE(c.value);
        DriveTest::writeOverrideFile(std::string("<maxdownloadsizeinmb>") + c.value +
                                     "</maxdownloadsizeinmb>");
        CorvanCbfs drive;
        EXPECT_EQ(CorvanCbfs::maxDownloadSize(), c.expected);
    }
}

TEST_F(MountChoice, ConstructionLogsTheVersionLine) {
    CorvanCbfs drive;
    EXPECT_EQ(drive.getClientVersion(), "4.77.0.25919");
    // The log line has to carry the same version as the getter, so a version change touches both
    // literals.
    EXPECT_NE(DriveTest::logText().find("CorvanDrive Version : 4.77.0.25919"), std::string::npos);
}

} // namespace
