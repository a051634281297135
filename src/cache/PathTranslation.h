#pragma once
// PathTranslation: the cache's translation between server paths and drive paths.
//
// What it is for: the drive shows the server's folders under names of its own ("\" separated,
// a top-level server root such as "C:\" or "/" shown as "Drive_C" or "Root"); the server wants
// its own spelling back. It keeps the known pairs, seeded with the drive's root at login and
// extended one component at a time from a translated parent, and the local copy path of a drive
// path below the account's cache tree.
//
// How it is used: the cache makes one and reaches it as `cache.translation()`:
//   auto d = cache.translation().corvanToDrive("/media/Docs/a.txt");   // "\Docs\a.txt"
//   auto s = cache.translation().driveToCorvan("\\Docs\\a.txt");
// A listing registers each top-level entry it places (registerTopLevel); every folder's pair is
// remembered (its items translate through it), a file's only when it cannot be derived from its
// folder's (fileToDrive), so a folder of 100 000 files adds no 200 000 map entries.
//
// Locking: its maps are guarded by the cache lock, which every member takes itself, so the upload
// threads (which translate without holding it) and the login (which seeds the maps) are safe
// against the kit's threads. The server kind is asked before the lock is taken.
//
// On failure: a translation whose parent was never translated logs and raises
// std::runtime_error (the kit turns it into an error of that request).

#include <map>
#include <string>

namespace Corvan {

class CacheMutex;
class ServerSession;

class PathTranslation {
public:
    /// `cacheDirectory` is the cache's tree (guarded by `cacheLock`), read by localCopyPath.
    PathTranslation(CacheMutex& cacheLock, ServerSession& session, const std::string& cacheDirectory);
    PathTranslation(const PathTranslation&) = delete;
    PathTranslation& operator=(const PathTranslation&) = delete;

    /// Raise std::runtime_error when the parent was never translated.
    std::string corvanToDrive(std::string serverPath);
    std::string driveToCorvan(std::string drivePath);
    /// A file's drive path, remembering the pair only when it cannot be derived from its folder's.
    std::string fileToDrive(const std::string& serverPath, bool windows);
    /// The local copy of a drive path below the account's cache tree (native path).
    std::string localCopyPath(const std::string& drivePath);
    /// A top-level server entry: the name it is shown under (a drive letter or "/" gets a name of
    /// its own, `shownName` changed) and its pair.
    void registerTopLevel(const std::string& serverPath, std::string& shownName);
    /// The drive folder a server folder path stands for when the root was shown under another
    /// name ("\" -> "\Root"); else the path with backslashes.
    std::string substituteFor(const std::string& folder) const;
    /// The server folder shown as the drive's root (login).
    void setRoot(const std::string& serverRoot);
    /// Every pair goes (the session ended).
    void clear();

private:
    std::string translateToDrive(const std::string& serverPath, bool remember);
    std::string translateToServer(std::string drivePath, bool windows, bool remember);
    void storeTranslation(const std::string& serverPath, const std::string& drivePath);

    CacheMutex& cacheLock_;
    ServerSession& session_;
    const std::string& cacheDirectory_;
    // Guarded by the cache lock.
    std::map<std::string, std::string> serverToDrive;
    std::map<std::string, std::string> driveToServer;
    std::map<std::string, std::string> rootSubstitutes;
};

} // namespace Corvan
