// Drive paths and server paths translate into each other from the seeded root, one listed
// folder at a time.

#include "CacheTestSupport.h"

namespace CacheTest {
namespace {

namespace Os = CorvanDev::Os;

// One row of the table: the scenario's system, the direction, the path to translate and the exact
// result expected.
struct Translation {
    const char* name;
    const char* os;
    bool driveToServer; // direction
    const char* from;
    const char* to;
};

// GoogleTest finds this by argument lookup and prints the row's name in messages instead of the
// struct's raw bytes.
void PrintTo(const Translation& t, std::ostream* os) {
    *os << t.name;
}

class WorkedTranslations : public CacheFixture, public ::testing::WithParamInterface<Translation> {};

TEST_P(WorkedTranslations, MatchTheTable) {
    const Translation& t = GetParam();
    CorvanDev::Scenario s;
    s.os = t.os;
    startServer(s);
    // The field is a char pointer; making it a std::string compares the text, not addresses.
    server->makeFolder(std::string(t.os) == Os::Windows ? "C/Users" : "Documents");
    server->makeFolder("Photos");
    makeCache();
    ASSERT_TRUE(connect());
    // Only the root is listed, so a row can go at most one component below a top folder. That last
    // component need not exist: a.txt in "/Documents/a.txt" is never created.
    list("\\");
    if (t.driveToServer)
        EXPECT_EQ(cache->translation().driveToCorvan(t.from), t.to);
    else
        EXPECT_EQ(cache->translation().corvanToDrive(t.from), t.to);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WorkedTranslations,
    ::testing::Values(
        Translation{"DriveRoot", Os::Linux, true, "\\", ""},
        Translation{"TopFolder", Os::Linux, true, "\\Documents", "/Documents"},
        Translation{"TrailingBackslash", Os::Linux, true, "\\Documents\\", "/Documents"},
        Translation{"BoxSharesUnderMedia", Os::Box, true, "\\Photos", "/media/Photos"},
        Translation{"ServerFileToDrive", Os::Linux, false, "/Documents/a.txt", "\\Documents\\a.txt"},
        Translation{"WindowsDriveFolderToServer", Os::Windows, true, "\\Drive_C\\Users", "C:\\Users"},
        Translation{"WindowsServerPathToDrive", Os::Windows, false, "C:\\x", "\\Drive_C\\x"}),
    [](const ::testing::TestParamInfo<Translation>& info) { return info.param.name; });

TEST_F(CacheFixture, UnlistedParentCannotBeTranslatedAndCleanupForgetsEverything) {
    connectLinux();
    EXPECT_THROW(cache->translation().corvanToDrive("/Nowhere/a.txt"), std::runtime_error);
    // The error says what could not be translated, for the log of the request it fails.
    try {
        // EXPECT_THROW above checks only the type, so the call is repeated to read its text.
        // Should nothing be thrown here, this block passes silently and the check above reports
        // it.
        cache->translation().corvanToDrive("/Nowhere/a.txt");
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("/Nowhere/a.txt was never listed"), std::string::npos)
            << e.what();
    }
    EXPECT_THROW(cache->translation().driveToCorvan("\\Documents\\sub\\a.txt"),
                 std::runtime_error); // sub never listed
    // The trailing backslash is dropped before the answer, as in the table.
    EXPECT_EQ(cache->translation().driveToCorvan("\\Documents\\"), "/Documents");
    // Both directions now answer from the stored pair.
    EXPECT_EQ(cache->translation().corvanToDrive("/Documents"), "\\Documents");
    EXPECT_EQ(cache->translation().driveToCorvan("\\Documents\\x"), "/Documents/x"); // one component below
    cache->cleanup();
    // Cleanup drops the root's pair along with the folders, so even the root cannot be translated
    // until a new connect seeds it.
    EXPECT_THROW(cache->translation().driveToCorvan("\\Documents"), std::runtime_error);
    EXPECT_THROW(cache->translation().driveToCorvan("\\"), std::runtime_error);
    ASSERT_TRUE(connect());
    // The root answers again without any listing after the connect.
    EXPECT_EQ(cache->translation().driveToCorvan("\\"), "");
}

} // namespace
} // namespace CacheTest
