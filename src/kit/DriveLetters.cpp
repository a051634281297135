/*
 * Maps letters to folders under a root taken from the environment, and tells which folders are
 * mounted by comparing decoded mountinfo paths as plain strings. Both sides must therefore be
 * spelled alike: trailing slashes are stripped from the folder asked about, and only
 * logicalDriveStrings resolves symbolic links first. Nothing is cached, so two calls in a row may
 * see different mounts.
 */
#include "kit/DriveLetters.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdlib.h>

namespace Corvan::Kit {

namespace {

std::string envOrEmpty(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

std::string withoutTrailingSlash(std::string path) {
    // The size check keeps a lone "/" intact; "/mnt//" becomes "/mnt".
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

// mountinfo writes space, tab, newline and backslash in a mount point as \ooo.
std::string decodeMountField(const std::string& field) {
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        // An escape needs three characters after the backslash: in "/my\040disk", octal 040 is 32,
        // a space. Anything else is copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (digits.size() == 3 &&
                std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
                out += static_cast<char>(std::stoi(digits, nullptr, 8));
                // With the loop's own ++i this steps over all four characters of the escape.
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

} // namespace

std::string mountRoot() {
    const std::string configured = envOrEmpty("CORVANDRIVE_MOUNT_ROOT");
    if (!configured.empty()) {
        return withoutTrailingSlash(configured);
    }
    // With HOME unset or empty this gives "/CorvanDrive".
    return withoutTrailingSlash(envOrEmpty("HOME")) + "/CorvanDrive";
}

std::string letterFolder(char letter) {
    if (letter >= 'a' && letter <= 'z') {
        letter = static_cast<char>(letter - 'a' + 'A');
    }
    if (letter < 'A' || letter > 'Z') {
        return {};
    }
    return mountRoot() + "/" + letter;
}

std::vector<std::string> currentMountPoints() {
    std::vector<std::string> result;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        // id parent major:minor root mountpoint ...
        std::istringstream fields(line);
        std::string id, parent, device, root, mountPoint;
        // A line with fewer than five fields is skipped.
        if (fields >> id >> parent >> device >> root >> mountPoint) {
            result.push_back(decodeMountField(mountPoint));
        }
    }
    return result;
}

// FuseMount reads the number after the colon as the FUSE connection, so "0:52" leads to connection
// 52.
std::string mountDevice(const std::string& folder) {
    const std::string wanted = withoutTrailingSlash(folder);
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    std::string found;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, mountPoint;
        if ((fields >> id >> parent >> device >> root >> mountPoint) &&
            decodeMountField(mountPoint) == wanted) {
            found = device; // later lines are mounted on top of earlier ones
        }
    }
    return found;
}

bool isMountPoint(const std::string& folder) {
    const std::string wanted = withoutTrailingSlash(folder);
    const auto points = currentMountPoints();
    return std::find(points.begin(), points.end(), wanted) != points.end();
}

std::vector<std::string> logicalDriveStrings() {
    // One snapshot serves all 26 letters, so they are judged against the same mount table.
    const auto points = currentMountPoints();
    // The kernel lists mount points with symbolic links resolved.
    char resolved[PATH_MAX];
    const std::string root = mountRoot();
    // realpath fails when the root does not exist, for example; the unresolved path is then
    // compared instead.
    const std::string realRoot = ::realpath(root.c_str(), resolved) != nullptr ? std::string(resolved) : root;
    std::vector<std::string> result;
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        const std::string folder = realRoot + "/" + letter;
        if (std::find(points.begin(), points.end(), folder) != points.end()) {
            result.push_back(std::string(1, letter) + ":\\");
        }
    }
    return result;
}

} // namespace Corvan::Kit
