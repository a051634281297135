// The lines of /proc/self/mountinfo that decide which mounts a new start may clean up: only ours
// (fuse.corvandrive), with their mount point decoded, whatever optional fields the kernel adds.

#include "kit/StaleMounts.h"

#include <gtest/gtest.h>

namespace {

using Corvan::Kit::MountInfoLine;
using Corvan::Kit::parseMountInfoLine;

// One mountinfo line and what it should give. When parsed is false, the last three fields are not
// looked at.
struct LineCase {
    const char* label;
    const char* line;
    bool parsed;
    const char* mountPoint;
    const char* fsType;
    const char* superOptions;
};

TEST(StaleMounts, MountInfoLinesGiveMountPointTypeAndOwner) {
    // The rows have one, none and two optional fields before the lone "-", so the parser cannot
    // count on fixed positions after the mount options. "\\040" in the source is the text \040,
    // octal for 32, a blank.
    const LineCase cases[] = {
        {"our drive",
         "61 25 0:53 / /home/u/CorvanDrive/H rw,nosuid,nodev,relatime shared:33 - fuse.corvandrive "
         "CorvanDrive\\040(files) rw,user_id=1000,group_id=1000",
         true, "/home/u/CorvanDrive/H", "fuse.corvandrive", "rw,user_id=1000,group_id=1000"},
        {"escaped blanks, no optional field",
         "70 25 0:60 / /tmp/My\\040Drives/H rw - fuse.corvandrive x rw,user_id=0,group_id=0", true,
         "/tmp/My Drives/H", "fuse.corvandrive", "rw,user_id=0,group_id=0"},
        {"several optional fields", "80 25 0:61 / /mnt/x rw shared:1 master:2 - tmpfs tmpfs rw,size=1024k",
         true, "/mnt/x", "tmpfs", "rw,size=1024k"},
        {"no separator", "90 25 0:62 / /mnt/y rw shared:1 tmpfs tmpfs rw", false, "", "", ""},
        {"cut short", "91 25 0:62 /", false, "", "", ""},
    };
    for (const LineCase& k : cases) {
        SCOPED_TRACE(k.label);
        MountInfoLine info;
        // A wrong result ends the test here, before fields of a line that did not parse could be
        // compared. For rows meant to fail, the return value is the whole check.
        ASSERT_EQ(parseMountInfoLine(k.line, info), k.parsed);
        if (k.parsed) {
            EXPECT_EQ(info.mountPoint, k.mountPoint);
            EXPECT_EQ(info.fsType, k.fsType);
            EXPECT_EQ(info.superOptions, k.superOptions);
        }
    }
}

} // namespace
