// Path helpers: pure string work on drive, server and local paths (see PathUtil.h).

#include "cache/PathUtil.h"
#include "connector/ChunkFilePartSource.h"

#include <Poco/SHA1Engine.h>

#include <vector>

namespace Corvan {
namespace Util {

namespace {

bool isSeparator(char c) {
    return c == '\\' || c == '/';
}

// Split at every "\" and "/", keeping empty parts except after a final separator.
std::vector<std::string> splitParts(const std::string& path) {
    std::vector<std::string> parts;
    std::string current;
    for (char c : path) {
        if (isSeparator(c)) {
            parts.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    // A final separator adds no part, so "\a\b\" gives "", "a", "b". The empty path still gives
    // one empty part, so the result holds at least one.
    if (!current.empty() || path.empty() || !isSeparator(path.back()))
        parts.push_back(current);
    return parts;
}

} // namespace

std::string toSlashPath(std::string path) {
    for (char& c : path)
        if (c == '\\')
            c = '/';
    return path;
}

std::string toBackslashPath(const std::string& path) {
    if (path == "\\" || path == "/")
        return path;
    std::vector<std::string> parts = splitParts(path);
    std::string result = "\\";
    // Part 0 is dropped: it is the empty text before a leading separator, or the drive letter, so
    // "C:\Users" gives "\Users".
    for (std::size_t i = 1; i < parts.size(); ++i) {
        if (i > 1)
            result += '\\';
        result += parts[i];
    }
    return result;
}

// The parent comes back with "\" whichever separator the path had: "/media/Docs" gives ("\media\",
// "Docs"). A final separator does not count, so "\a\b\" gives ("\a\", "b").
std::pair<std::string, std::string> splitPath(const std::string& path) {
    std::vector<std::string> parts = splitParts(path);
    std::string parent;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i)
        parent += parts[i] + "\\";
    return {parent, parts.empty() ? std::string() : parts.back()};
}

std::string stripTrailingSeparator(std::string path) {
    if (path.empty() || path == "\\" || path == "/")
        return path;
    if (isSeparator(path.back()))
        path.pop_back();
    return path;
}

// A separator in a name would open another folder level, ".." would climb out of the folder, and a
// NUL byte would end the name early in a system call.
bool isSafeComponent(const std::string& name) {
    if (name.empty() || name == "." || name == "..")
        return false;
    for (char c : name)
        if (isSeparator(c) || c == '\0')
            return false;
    return true;
}

bool canTravel(const std::string& name) {
    return ChunkFilePartSource::canTravel(name); // the upload decides what a request can carry
}

bool isSafeDrivePath(const std::string& drivePath) {
    if (drivePath.empty() || drivePath[0] != '\\')
        return false;
    if (drivePath == "\\")
        return true;
    std::vector<std::string> parts = splitParts(drivePath);
    // Starts at 1 because part 0 is the empty text before the leading "\". "\a\\b" fails here on
    // its empty part; "\a/b" splits into two good parts and fails only at the last test.
    for (std::size_t i = 1; i < parts.size(); ++i)
        if (!isSafeComponent(parts[i]) || parts[i].find('/') != std::string::npos)
            return false;
    // A trailing separator was dropped by splitParts; a doubled one shows as an empty part.
    return drivePath.find('/') == std::string::npos;
}

std::string localCopyPath(const std::string& cacheDirectory, const std::string& drivePath) {
    std::string tail = toSlashPath(stripTrailingSeparator(drivePath));
    if (tail == "/" || tail.empty())
        return cacheDirectory;
    // A drive path without its leading "\" still gets a separator, so the tail cannot run into the
    // last folder name of cacheDirectory.
    if (tail[0] != '/')
        tail = "/" + tail;
    return cacheDirectory + tail;
}

// A bare "a.txt" gives (".", "a.txt") and "/a.txt" gives ("/", "a.txt"), so the folder part is not
// empty in these cases either.
std::pair<std::string, std::string> splitLocalPath(const std::string& localPath) {
    std::size_t slash = localPath.find_last_of('/');
    if (slash == std::string::npos)
        return {".", localPath};
    if (slash == 0)
        return {"/", localPath.substr(1)};
    return {localPath.substr(0, slash), localPath.substr(slash + 1)};
}

std::string stagingPath(const std::string& localPath) {
    auto parts = splitLocalPath(localPath);
    return parts.first + "/" + stagingFolderName() + "/" + parts.second;
}

std::string temporaryName(const std::string& name, const std::string& suffix) {
    constexpr std::size_t kNameMax = 255;
    // Sizes are in bytes. A name of 250 with a suffix of 5 is kept; one of 251 is replaced by 40
    // hex digits, giving 45 in all. The suffix is not shortened, so it must itself leave room for
    // those 40.
    if (name.size() + suffix.size() <= kNameMax)
        return name + suffix;
    Poco::SHA1Engine sha1;
    sha1.update(name);
    return Poco::DigestEngine::digestToHex(sha1.digest()) + suffix;
}

unsigned long long unixToFileTime(long long unixSeconds) {
    // 100 ns units from 1601-01-01 to 1970-01-01.
    constexpr unsigned long long epochOffset = 116444736000000000ULL;
    // Second 1 gives 116444736010000000. Times before 1970 work too, since the unsigned arithmetic
    // wraps and the offset brings it back: -1 gives 116444735990000000.
    return static_cast<unsigned long long>(unixSeconds) * 10000000ULL + epochOffset;
}

} // namespace Util
} // namespace Corvan
