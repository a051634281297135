// Drive letters on a system without them.
//
// What it is for: the drive is chosen and shown as a letter ("H:"), as the program's settings and
// messages expect. A letter X stands for the folder <mount root>/X. The mount root is
// $CORVANDRIVE_MOUNT_ROOT when set and not empty, else $HOME/CorvanDrive. A letter is "in use" when
// its folder is currently a mount point (of anything: ours, another program's, a stale one).
//
// How it is used: logicalDriveStrings() gives the letters in use written "X:\" (upper case), the
// form the drive choice compares against; letterFolder('H') gives the folder a letter is served at.
// The functions hold no state and lock nothing; they read the environment and /proc/self/mountinfo
// on every call.
//
// Failure: an unreadable /proc/self/mountinfo counts as "nothing in use"; a letter outside A-Z (either
// case) gives an empty folder name.
#pragma once

#include <string>
#include <vector>

namespace Corvan::Kit {

// The mount root, without a trailing "/". Not created here.
std::string mountRoot();

// "<mount root>/X" for a letter A-Z or a-z (always the upper-case folder), "" otherwise.
std::string letterFolder(char letter);

// The folders that are mount points now, as the kernel lists them (mount points decoded from the
// octal escapes of /proc/self/mountinfo).
std::vector<std::string> currentMountPoints();

// The device ("major:minor") of the mount on top of folder, or "" when folder is not a mount point.
std::string mountDevice(const std::string& folder);

// True when folder (an absolute path, no trailing "/") is a mount point now.
bool isMountPoint(const std::string& folder);

// The letters whose folder is a mount point now, in alphabetical order, each written "X:\".
std::vector<std::string> logicalDriveStrings();

} // namespace Corvan::Kit
