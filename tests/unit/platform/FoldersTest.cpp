/*
 * Pins down where the program keeps its data and what it reports about its own location and the
 * system. The parameterized test sets the three environment variables for each case and checks the
 * base folder and the database path built on it. The other tests use a temporary APPDATA, or
 * compare the answers with what the kernel says directly.
 */
#include "TempAppData.h"
#include "platform/Platform.h"

#include <gtest/gtest.h>

#include <climits>
#include <sys/utsname.h>
#include <unistd.h>

using namespace Corvan;
using CorvanTest::SavedEnv;

namespace {

struct FolderCase {
    const char* name;
    const char* appData; // nullptr: unset
    const char* xdg;
    const char* home;
    const char* expected;
};

// Found by googletest through the argument's namespace; it prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const FolderCase& c, std::ostream* os) {
    *os << c.name;
}

class AppDataFolderTest : public ::testing::TestWithParam<FolderCase> {
protected:
    // Saved when the fixture is built and put back when it is destroyed, so every case may change
    // or unset them freely.
    SavedEnv appData{"APPDATA"}, xdg{"XDG_CONFIG_HOME"}, home{"HOME"};
};

// Unset and empty are different states of the environment, and the cases need both.
void setOrUnset(const char* name, const char* value) {
    if (value)
        ::setenv(name, value, 1);
    else
        ::unsetenv(name);
}

} // namespace

// An empty variable counts as unset, and trailing slashes are dropped: with APPDATA unset and
// XDG_CONFIG_HOME "/x/xdg//" the base is "/x/xdg" and the database
// "/x/xdg/CorvanDrive/data/corvandrive.db". Only HOME gets "/.config" appended.
TEST_P(AppDataFolderTest, FollowsAppDataThenXdgThenHome) {
    const FolderCase& c = GetParam();
    setOrUnset("APPDATA", c.appData);
    setOrUnset("XDG_CONFIG_HOME", c.xdg);
    setOrUnset("HOME", c.home);
    EXPECT_EQ(c.expected, Platform::appDataFolder());
    EXPECT_EQ(std::string(c.expected) + "/CorvanDrive/data/corvandrive.db", Platform::databasePath());
}

// The last argument names each test after its case; googletest accepts only unique names of
// letters, digits and underscores here.
INSTANTIATE_TEST_SUITE_P(
    Environment, AppDataFolderTest,
    ::testing::Values(FolderCase{"AppDataFirst", "/a/appdata", "/x/xdg", "/h/home", "/a/appdata"},
                      FolderCase{"AppDataTrailingSlash", "/a/appdata/", nullptr, "/h/home", "/a/appdata"},
                      FolderCase{"EmptyAppDataThenXdg", "", "/x/xdg", "/h/home", "/x/xdg"},
                      FolderCase{"XdgTrailingSlashes", nullptr, "/x/xdg//", "/h/home", "/x/xdg"},
                      FolderCase{"EmptyXdgThenHome", nullptr, "", "/h/home", "/h/home/.config"},
                      FolderCase{"HomeTrailingSlash", nullptr, nullptr, "/h/home/", "/h/home/.config"}),
    [](const ::testing::TestParamInfo<FolderCase>& info) { return info.param.name; });

TEST(DataFolders, SitBelowTheAppDataFolderAsSpecifiedNames) {
    CorvanTest::TempAppData env;
    const std::string base = env.appData() + "/CorvanDrive";
    EXPECT_EQ(base, Platform::programDataFolder());
    EXPECT_EQ(base + "/config.xml", Platform::configFilePath());
    EXPECT_EQ(base + "/data", Platform::dataFolder());
    EXPECT_EQ(base + "/data/corvandrive.log", Platform::logFilePath());

    // Neither CorvanDrive nor data exists yet, so this call has to create both levels.
    EXPECT_TRUE(Platform::ensureFolder(Platform::dataFolder()));
    EXPECT_TRUE(Poco::File(Platform::dataFolder()).isDirectory());
    EXPECT_TRUE(Platform::ensureFolder(Platform::dataFolder())); // existing is fine

    // A file where the folder should be is a failure, not an exception.
    CorvanTest::writeFile(env.root() + "/blocker", "x");
    EXPECT_FALSE(Platform::ensureFolder(env.root() + "/blocker/sub"));
}

TEST(ProgramFolder, IsTheExecutablesFolderWithoutTrailingSlash) {
    // readlink adds no terminator; the zeroed buffer with one byte beyond PATH_MAX provides it.
    char buf[PATH_MAX + 1] = {};
    ASSERT_GT(readlink("/proc/self/exe", buf, PATH_MAX), 0);
    std::string exe(buf);
    const std::string folder = Platform::getProgramFolder();
    EXPECT_EQ(exe.substr(0, exe.rfind('/')), folder);
    EXPECT_NE('/', folder.back());

    char oldCwd[PATH_MAX + 1] = {};
    ASSERT_NE(nullptr, getcwd(oldCwd, PATH_MAX));
    // Starting from "/" makes sure that enterProgramFolder really has to move.
    ASSERT_EQ(0, chdir("/"));
    EXPECT_TRUE(Platform::enterProgramFolder());
    char cwd[PATH_MAX + 1] = {};
    ASSERT_NE(nullptr, getcwd(cwd, PATH_MAX));
    EXPECT_EQ(folder, std::string(cwd));
    // The working directory belongs to the whole process, so it is put back for the tests that
    // follow.
    ASSERT_EQ(0, chdir(oldCwd));
}

TEST(OperatingSystem, NameAndVersionAreTheKernels) {
    utsname u{};
    ASSERT_EQ(0, uname(&u));
    EXPECT_EQ(std::string(u.sysname), Platform::osDisplayName());
    EXPECT_EQ(std::string(u.release), Platform::osVersion());
}
