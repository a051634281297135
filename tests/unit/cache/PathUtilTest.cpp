// The path helpers every cache and drive operation relies on, as tables of worked cases.

#include "cache/PathUtil.h"

#include <gtest/gtest.h>

using namespace Corvan::Util;

namespace {

struct SplitCase {
    std::string path, parent, name;
};

// One trailing separator is dropped before the split, so "\a\b\" gives "\a\" and "b", not an empty
// name. Both slash kinds split, the parent comes back in backslashes with its closing one kept,
// and a bare "x" has an empty parent.
TEST(PathHelpers, SplitPathGivesBackslashParentAndLastName) {
    const SplitCase cases[] = {
        {"\\a\\b\\c", "\\a\\b\\", "c"}, {"\\c", "\\", "c"},           {"/home/u/x", "\\home\\u\\", "x"},
        {"C:\\d\\x", "C:\\d\\", "x"},   {"C:\\x", "C:\\", "x"},       {"x", "", "x"},
        {"\\a\\b\\", "\\a\\", "b"},     {"/a\\b/c", "\\a\\b\\", "c"},
    };
    for (const auto& c : cases) {
        auto [parent, name] = splitPath(c.path);
        EXPECT_EQ(parent, c.parent) << c.path;
        EXPECT_EQ(name, c.name) << c.path;
    }
}

// A lone "/" comes back as it is although "/x" turns into "\x", and "a\b" yields "\b".
TEST(PathHelpers, ToBackslashPathNormalises) {
    const std::pair<std::string, std::string> cases[] = {
        {"\\", "\\"}, {"/", "/"}, {"/a/b/", "\\a\\b"}, {"\\a\\b\\", "\\a\\b"}, {"a\\b", "\\b"}, {"/x", "\\x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(toBackslashPath(c.first), c.second) << c.first;
}

// A lone separator survives, since removing it would turn the root into an empty path; "C:\" has
// no such exception.
TEST(PathHelpers, StripTrailingSeparatorRemovesExactlyOne) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"\\", "\\"}, {"/", "/"}, {"\\a\\", "\\a"}, {"/a//", "/a/"}, {"C:\\", "C:"}, {"a", "a"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(stripTrailingSeparator(c.first), c.second) << c.first;
    EXPECT_EQ(toSlashPath("\\a\\b/c"), "/a/b/c");
}

TEST(PathHelpers, OnlySingleHarmlessComponentsAreSafe) {
    for (const char* bad : {"", ".", "..", "a/b", "a\\b", "/", "\\"})
        EXPECT_FALSE(isSafeComponent(bad)) << bad;
    // The explicit length matters: built from the literal alone, the string would end at the NUL
    // and test "a", which is a good name.
    EXPECT_FALSE(isSafeComponent(std::string("a\0b", 3)));
    for (const char* good : {"a", "...", ".hidden", "a..b", "Drive_C", "ü.txt", "~$x"})
        EXPECT_TRUE(isSafeComponent(good)) << good;

    for (const char* bad : {"", "a", "\\..", "\\a\\..\\b", "\\a\\\\b", "\\a/b", "/a", "\\.", "\\a\\."})
        EXPECT_FALSE(isSafeDrivePath(bad)) << bad;
    for (const char* good : {"\\", "\\a", "\\a\\b.txt", "\\a\\b\\"})
        EXPECT_TRUE(isSafeDrivePath(good)) << good;
}

TEST(PathHelpers, LocalCopyPathMirrorsTheDriveBelowTheCacheTree) {
    EXPECT_EQ(localCopyPath("/c", "\\"), "/c");
    EXPECT_EQ(localCopyPath("/c", "\\Docs"), "/c/Docs");
    EXPECT_EQ(localCopyPath("/c", "\\Docs\\a.txt"), "/c/Docs/a.txt");
    EXPECT_EQ(localCopyPath("/c", "\\Docs\\"), "/c/Docs");
    // The staging folder sits beside the target file, not at the top of the cache tree.
    EXPECT_EQ(stagingPath("/c/Docs/a.txt"), "/c/Docs/.corvantmp/a.txt");
    EXPECT_EQ(splitLocalPath("/c/Docs/a.txt"), std::make_pair(std::string("/c/Docs"), std::string("a.txt")));
}

TEST(PathHelpers, UnixSecondsBecomeWindowsFileTimes) {
    // File times count 100 ns steps from 1601. 1970 starts 11644473600 s later, which times
    // 10,000,000 gives the first value; one more second adds 10,000,000.
    EXPECT_EQ(unixToFileTime(0), 116444736000000000ULL);
    EXPECT_EQ(unixToFileTime(1), 116444736010000000ULL);
}

} // namespace
