// Mounts of the drive left behind by an earlier run.
//
// What it is for: a program that was killed (SIGKILL, a crash) leaves its FUSE mount in place
// with nobody serving it: every access fails with "Transport endpoint is not connected", and the
// letter's folder counts as in use, so the next start would move to another letter.
// clearStaleMounts() finds such mounts below the mount root and unmounts them, so their letters
// are free again.
//
// Which mounts it touches: only FUSE mounts of this program (file-system type
// "fuse.corvandrive"), of the calling user (the mount's user_id), below the mount root, and only
// when statfs() on them fails with ENOTCONN. statfs, not stat: the kernel may answer stat of a
// dead mount's root from what it cached. A live mount (another device, a running copy) is never
// touched.
//
// How: "fusermount3 -u", then "fusermount3 -u -z" (detach lazily, for a mount still in use by
// some process's working folder), run directly (fork and exec, no shell); as root a lazy
// umount2() is the last resort. Each cleaned mount is logged; a failure is logged and the mount
// stays (its letter stays in use).
//
// Locking: none; it reads /proc/self/mountinfo on every call. Call it before choosing a letter.
#pragma once

#include <string>
#include <vector>

namespace Corvan::Kit {

// The mount points below the mount root that were stale and are now unmounted.
std::vector<std::string> clearStaleMounts();

// Parsed line of /proc/self/mountinfo, for the tests of the parser.
struct MountInfoLine {
    std::string mountPoint; // decoded
    std::string fsType;
    std::string superOptions;
};
bool parseMountInfoLine(const std::string& line, MountInfoLine& out);

} // namespace Corvan::Kit
