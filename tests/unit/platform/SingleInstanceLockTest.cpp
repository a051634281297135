/*
 * Checks that one data folder admits one lock holder at a time, across processes and between
 * objects of the same process. The lock file lies in the data folder, so changing APPDATA stands
 * for changing the user. A forked child plays the second copy of the program and reports through
 * its exit code whether it got the lock.
 */
#include "TempAppData.h"
#include "platform/Platform.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

using namespace Corvan;

namespace {

// Runs tryLock in a child process (another copy of the program) and reports its result.
bool otherProcessCanLock() {
    pid_t pid = ::fork();
    if (pid == 0) {
        // The child leaves through _exit, so no inherited destructor runs and the temporary folder
        // the parent still uses is not removed.
        Platform::SingleInstanceLock lock;
        ::_exit(lock.tryLock() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal counts as not having got the lock.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

TEST(SingleInstanceLock, SecondCopyIsRefusedUntilTheFirstLetsGo) {
    CorvanTest::TempAppData env;
    {
        Platform::SingleInstanceLock first;
        EXPECT_FALSE(first.isLocked());
        ASSERT_TRUE(first.tryLock());
        EXPECT_TRUE(first.tryLock()); // holding it already
        EXPECT_EQ(Platform::dataFolder() + "/CorvanDrive.lock", first.lockFilePath());

        EXPECT_FALSE(otherProcessCanLock());
        Platform::SingleInstanceLock second; // same process, another owner: refused as well
        EXPECT_FALSE(second.tryLock());

        first.unlock();
        EXPECT_FALSE(first.isLocked());
        EXPECT_TRUE(otherProcessCanLock());
        // Locked again so that the destructor has something to release at the end of the block.
        ASSERT_TRUE(first.tryLock());
    } // the destructor releases
    EXPECT_TRUE(otherProcessCanLock());
}

TEST(SingleInstanceLock, EachUserHasTheirOwnLock) {
    CorvanTest::TempAppData userA;
    Platform::SingleInstanceLock a;
    ASSERT_TRUE(a.tryLock());
    // Moves APPDATA while a still holds its lock, so b gets a different lock file and does not
    // collide.
    CorvanTest::TempAppData userB; // another user's data folder
    Platform::SingleInstanceLock b;
    EXPECT_TRUE(b.tryLock());
}

TEST(SingleInstanceLock, UnusableDataFolderCountsAsRefused) {
    CorvanTest::TempAppData env;
    CorvanTest::writeFile(env.root() + "/file", "x");
    ::setenv("APPDATA", (env.root() + "/file").c_str(), 1);
    Platform::SingleInstanceLock lock;
    // No lock file can be made below a regular file, and the caller sees the same false as when
    // another copy holds the lock.
    EXPECT_FALSE(lock.tryLock());
    EXPECT_FALSE(lock.isLocked());
}
