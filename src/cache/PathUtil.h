#pragma once
// Path helpers shared by the cache and the drive.
//
// Three path forms meet here:
//   - drive paths, the kit's form: "\" separated, starting with "\", the root being "\";
//   - server paths, the server's own form ("/home/u/Docs", or "C:\Users" on a Windows server);
//   - local paths, native "/" joined paths of the local copies below the account's cache tree.
// Only localCopyPath turns a drive path into a local path. The string helpers do not validate:
// splitPath and toBackslashPath need a non-empty path. isSafeComponent is the one test that
// decides whether a name coming from the server may become a single local path component.
//
// All functions are pure and thread-safe.

#include <string>
#include <utility>

namespace Corvan {
namespace Util {

/// Every "\" replaced by "/". The translation maps are keyed by this form.
std::string toSlashPath(std::string path);

/// Normalised drive-style path: "\" followed by the components after the first one, joined
/// with "\" ("/a/b/" gives "\a\b"; "\" and "/" stay as they are; "a\b" gives "\b").
std::string toBackslashPath(const std::string& path);

/// (parent, name): parent is every component but the last, each followed by "\" (so it ends
/// with "\" or is empty), name the last component. "\a\b\c" gives ("\a\b\", "c").
std::pair<std::string, std::string> splitPath(const std::string& path);

/// Removes one trailing "\" or "/" unless the path is "", "\" or "/".
std::string stripTrailingSeparator(std::string path);

/// True when `name` can be one path component of a local copy: not empty, not "." or "..",
/// no "/", "\" or NUL byte in it.
bool isSafeComponent(const std::string& name);

/// True when `name` can be sent to the server as it is: no control character (a line break
/// in a name cannot travel in a request header; shortened, it would name another file).
bool canTravel(const std::string& name);

/// True when every component of the drive path passes isSafeComponent (the root "\" does).
bool isSafeDrivePath(const std::string& drivePath);

/// The native local path of the item at `drivePath` below `cacheDirectory`:
/// cacheDirectory + the drive path with "/" separators. The root maps to cacheDirectory
/// itself. The caller checks isSafeDrivePath first when the path comes from the server.
std::string localCopyPath(const std::string& cacheDirectory, const std::string& drivePath);

/// Native (parent folder, file name) of a local path: "/x/y/a.txt" gives ("/x/y", "a.txt").
std::pair<std::string, std::string> splitLocalPath(const std::string& localPath);

/// `localPath`'s name in the ".corvantmp" staging folder beside it, where downloads and the
/// conflict copies of uploads are put together before they take their place.
std::string stagingPath(const std::string& localPath);

/// A temporary file name made of `name` and `suffix` that a file system with 255-byte names can
/// hold: `name` + `suffix` when that fits, otherwise the SHA-1 of `name` (hex) + `suffix`, so
/// that two long names still get different temporary names.
std::string temporaryName(const std::string& name, const std::string& suffix);

/// Name of the staging folder that every local folder may hold; never part of the mirror.
inline const char* stagingFolderName() {
    return ".corvantmp";
}

/// Windows file time (100 ns units since 1601-01-01 UTC) of a Unix time in seconds.
unsigned long long unixToFileTime(long long unixSeconds);

} // namespace Util
} // namespace Corvan
