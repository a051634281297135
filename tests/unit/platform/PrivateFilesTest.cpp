// Private by default: under the program's umask everything it makes is the user's alone, and a
// tree an earlier version left open is closed without following links out of it.
#include "TempAppData.h"
#include "platform/Platform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace Corvan;

namespace {

unsigned modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(0, ::lstat(path.c_str(), &st)) << path;
    return st.st_mode & 07777;
}

// Restores the test process's umask, whatever the test set.
struct UmaskGuard {
    mode_t saved = ::umask(022);
    ~UmaskGuard() { ::umask(saved); }
};

} // namespace

TEST(PrivateFiles, UnderAUserUmaskOf022NewFilesAndFoldersAreClosed) {
    UmaskGuard guard;
    CorvanTest::TempFolder root("private-new");
    ::umask(022);
    Platform::usePrivateFileModes();
    EXPECT_EQ(022u, Platform::startUmask());
    ASSERT_TRUE(Platform::ensureFolder(root.path() + "/a/b"));
    CorvanTest::writeFile(root.path() + "/a/b/f.txt", "x");
    const int fd = ::open((root.path() + "/a/g.bin").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(0700u, modeOf(root.path() + "/a"));
    EXPECT_EQ(0700u, modeOf(root.path() + "/a/b"));
    EXPECT_EQ(0600u, modeOf(root.path() + "/a/b/f.txt"));
    EXPECT_EQ(0600u, modeOf(root.path() + "/a/g.bin"));
    // Called again (a second start in one process), the user's own umask is still known.
    Platform::usePrivateFileModes();
    EXPECT_EQ(022u, Platform::startUmask());
}

TEST(PrivateFiles, AnOpenTreeIsClosedButLinksAreNotFollowed) {
    UmaskGuard guard;
    CorvanTest::TempFolder root("private-old");
    CorvanTest::TempFolder outside("private-outside");
    const std::string tree = root.path() + "/data";
    ASSERT_TRUE(Platform::ensureFolder(tree + "/alice/Cache/Docs"));
    CorvanTest::writeFile(tree + "/corvandrive.db", "db");
    CorvanTest::writeFile(tree + "/alice/Cache/Docs/report.txt", "secret");
    CorvanTest::writeFile(tree + "/already.txt", "x");
    CorvanTest::writeFile(outside.path() + "/shared.txt", "not ours to change");
    for (const char* folder : {"", "/alice", "/alice/Cache", "/alice/Cache/Docs"})
        ASSERT_EQ(0, ::chmod((tree + folder).c_str(), 0755));
    ASSERT_EQ(0, ::chmod((tree + "/corvandrive.db").c_str(), 0644));
    ASSERT_EQ(0, ::chmod((tree + "/alice/Cache/Docs/report.txt").c_str(), 0666));
    ASSERT_EQ(0, ::chmod((tree + "/already.txt").c_str(), 0600));
    ASSERT_EQ(0, ::chmod(outside.path().c_str(), 0755));
    ASSERT_EQ(0, ::chmod((outside.path() + "/shared.txt").c_str(), 0644));
    ASSERT_EQ(0, ::symlink(outside.path().c_str(), (tree + "/link-to-folder").c_str()));
    ASSERT_EQ(0, ::symlink((outside.path() + "/shared.txt").c_str(), (tree + "/link-to-file").c_str()));

    std::string problem;
    EXPECT_EQ(6u, Platform::closeToOthers(tree, problem)); // four folders, two files
    EXPECT_EQ("", problem);
    for (const char* folder : {"", "/alice", "/alice/Cache", "/alice/Cache/Docs"})
        EXPECT_EQ(0700u, modeOf(tree + folder)) << folder;
    EXPECT_EQ(0600u, modeOf(tree + "/corvandrive.db"));
    EXPECT_EQ(0600u, modeOf(tree + "/alice/Cache/Docs/report.txt"));
    EXPECT_EQ(0600u, modeOf(tree + "/already.txt"));
    EXPECT_EQ(0755u, modeOf(outside.path()));
    EXPECT_EQ(0644u, modeOf(outside.path() + "/shared.txt"));

    // Nothing left to do the second time; a missing path is no problem.
    EXPECT_EQ(0u, Platform::closeToOthers(tree, problem));
    EXPECT_EQ(0u, Platform::closeToOthers(root.path() + "/missing", problem));
    EXPECT_EQ("", problem);
    // A single file is closed as well.
    ASSERT_EQ(0, ::chmod((tree + "/already.txt").c_str(), 0640));
    EXPECT_EQ(1u, Platform::closeToOthers(tree + "/already.txt", problem));
    EXPECT_EQ(0600u, modeOf(tree + "/already.txt"));
}

// What the program opens for the user (a file manager, a browser) creates the user's files, so it
// runs with the umask the user started the program with, not the program's private one; a
// missing xdg-open is reported rather than taken for success.
TEST(PrivateFiles, ProgramsOpenedForTheUserGetTheUsersUmaskBack) {
    UmaskGuard guard;
    CorvanTest::SavedEnv path("PATH");
    CorvanTest::TempFolder bin("fake-xdg-open");
    const std::string record = bin.path() + "/umask.txt";
    CorvanTest::writeFile(bin.path() + "/xdg-open", "#!/bin/sh\numask > '" + record + ".tmp' && mv '" +
                                                        record + ".tmp' '" + record + "'\n");
    ASSERT_EQ(0, ::chmod((bin.path() + "/xdg-open").c_str(), 0755));
    ::setenv("PATH", (bin.path() + ":/usr/bin:/bin").c_str(), 1);
    ::umask(022);
    Platform::usePrivateFileModes();

    ASSERT_TRUE(Platform::shellOpen(bin.path()));
    for (int i = 0; i < 1200 && CorvanTest::readFile(record).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ("0022\n", CorvanTest::readFile(record));

    ::setenv("PATH", bin.path().c_str(), 1);
    ASSERT_EQ(0, ::unlink((bin.path() + "/xdg-open").c_str()));
    EXPECT_FALSE(Platform::shellOpen(bin.path()));
}
