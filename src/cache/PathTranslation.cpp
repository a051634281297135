// Path translation between server paths and drive paths: a cache of known pairs seeded with the
// drive root at login and extended one component at a time from a translated parent.
// Both directions take the cache lock themselves, so the upload thread (which translates without
// holding it) and the login (which seeds the maps) are safe against the kit's threads.

#include "cache/PathTranslation.h"

#include "cache/CacheMutex.h"
#include "cache/ServerSession.h"

#include "cache/CacheInternal.h"
#include "cache/PathUtil.h"

#include <stdexcept>

namespace Corvan {

using namespace CacheDetail;

namespace {
// Matches "C:\" but not "C:". splitPath leaves a separator at the end of a parent, and this test
// makes translateToDrive keep it for a drive letter root, whose key then stays "C:/".
bool isDriveLetterRoot(const std::string& p) {
    return p.size() == 3 && p.find(':') != std::string::npos;
}
} // namespace

PathTranslation::PathTranslation(CacheMutex& cacheLock, ServerSession& session,
                                 const std::string& cacheDirectory)
    : cacheLock_(cacheLock), session_(session), cacheDirectory_(cacheDirectory) {}

std::string PathTranslation::corvanToDrive(std::string serverPath) {
    return translateToDrive(serverPath, true);
}

// Looks for the path itself, then for its parent, and climbs no further, so folders have to be
// translated from the top down. With "/media/Docs" known as "\Docs", the path "/media/Docs/a.txt"
// splits into "\media\Docs\" and "a.txt"; the parent is found under the key "/media/Docs" and the
// result is "\Docs\a.txt".
std::string PathTranslation::translateToDrive(const std::string& serverPath, bool remember) {
    std::lock_guard<CacheMutex> lock(cacheLock_);
    const std::string key = Util::toSlashPath(serverPath);
    auto it = serverToDrive.find(key);
    if (it != serverToDrive.end())
        return it->second;
    // A pair stored for "C:\" has the key "C:/", so a caller asking for "C:" finds it only through
    // this second lookup.
    it = serverToDrive.find(key + "/");
    if (it != serverToDrive.end())
        return it->second;

    auto split = Util::splitPath(serverPath);
    std::string parent = split.first;
    if (!isDriveLetterRoot(parent))
        parent = Util::stripTrailingSeparator(parent);
    const std::string parentKey = Util::toSlashPath(parent);
    it = serverToDrive.find(parentKey);
    if (it == serverToDrive.end())
        it = serverToDrive.find(parentKey + "/");
    if (it == serverToDrive.end()) {
        error("Corvan::Cache::corvanToDrive: " + serverPath +
              " couldnt be processed!. Name to Translate =" + parent);
        throw std::runtime_error("Corvan::Cache::corvanToDrive : the folder " + parent + " of " + serverPath +
                                 " was never listed");
    }
    const std::string& d = it->second;
    // The drive's root "\" already ends with the separator, so "Docs" below it becomes "\Docs"
    // without a doubled one.
    std::string result = (!d.empty() && d.back() == '\\') ? d + split.second : d + "\\" + split.second;
    // Without `remember` the maps stay as they were, which lets fileToDrive try out a translation
    // without adding entries for the file.
    if (remember) {
        driveToServer[Util::toSlashPath(result)] = serverPath;
        serverToDrive[key] = result;
    }
    return result;
}

std::string PathTranslation::driveToCorvan(std::string drivePath) {
    // The server kind decides the separator; ask before taking the lock (status has its own).
    bool windows = false;
    // isWindowsServer throws std::logic_error as long as there is no server status; the path is
    // then spelled with "/", as for a server that is not Windows.
    try {
        windows = session_.isWindowsServer();
    } catch (const std::logic_error&) {
        windows = false;
    }
    return translateToServer(drivePath, windows, true);
}

std::string PathTranslation::translateToServer(std::string drivePath, bool windows, bool remember) {
    std::lock_guard<CacheMutex> lock(cacheLock_);
    // "\Docs\" and "\Docs" must share one key. The root "\" is left alone and gives the key "/",
    // the one setRoot fills.
    drivePath = Util::stripTrailingSeparator(drivePath);
    const std::string key = Util::toSlashPath(drivePath);
    auto it = driveToServer.find(key);
    if (it != driveToServer.end())
        return it->second;
    it = driveToServer.find(key + "/");
    if (it != driveToServer.end())
        return it->second;

    auto split = Util::splitPath(drivePath);
    const std::string parent = Util::stripTrailingSeparator(split.first);
    const std::string parentKey = Util::toSlashPath(parent);
    it = driveToServer.find(parentKey);
    if (it == driveToServer.end())
        it = driveToServer.find(parentKey + "/");
    if (it == driveToServer.end()) {
        error("Corvan::Cache::driveToCorvan : " + drivePath + " couldnt be processed!");
        throw std::runtime_error("Corvan::Cache::driveToCorvan : the folder of " + drivePath +
                                 " was never listed");
    }
    const std::string& s = it->second;
    std::string result = (!s.empty() && s.back() == '\\') ? s + split.second : s + "\\" + split.second;
    // The join above uses "\", so "/media/Docs" and "a.txt" stand as "/media/Docs\a.txt" until
    // this makes them "/media/Docs/a.txt". A Windows server keeps the "\" form.
    if (!windows)
        result = Util::toSlashPath(result);
    if (remember) {
        driveToServer[key] = result;
        serverToDrive[Util::toSlashPath(result)] = drivePath;
    }
    return result;
}

// The lock is taken for cacheDirectory_, a reference to a string that lives outside this class;
// the maps play no part here.
std::string PathTranslation::localCopyPath(const std::string& drivePath) {
    std::lock_guard<CacheMutex> lock(cacheLock_);
    return Util::localCopyPath(cacheDirectory_, drivePath);
}

// Translates there and back without remembering and compares. If the folder is known as "C:\Docs"
// and the file arrives as "C:/Docs/a.txt", the way back gives "C:\Docs\a.txt", which differs, so
// the file gets its own pair.
std::string PathTranslation::fileToDrive(const std::string& serverPath, bool windows) {
    const std::string drivePath = translateToDrive(serverPath, false);
    // Most files translate back and forth through their folder alone; only one that does not
    // (another spelling of its folder, say) needs a pair of its own.
    if (translateToServer(drivePath, windows, false) != serverPath)
        storeTranslation(serverPath, drivePath);
    return drivePath;
}

// Keys are in "/" form and values keep the spelling they came with, so a lookup works with either
// separator while the server gets its own spelling back.
void PathTranslation::storeTranslation(const std::string& serverPath, const std::string& drivePath) {
    serverToDrive[Util::toSlashPath(serverPath)] = drivePath;
    driveToServer[Util::toSlashPath(drivePath)] = serverPath;
}

void PathTranslation::registerTopLevel(const std::string& serverPath, std::string& shownName) {
    bool windows = false;
    try {
        windows = session_.isWindowsServer();
    } catch (const std::logic_error&) {
    }
    bool substitute = false;
    // ":" and "/" are changed into plain names here: "C:\" is shown as "Drive_C" on a Windows
    // server, "/" as "Root" on the others.
    if (windows && shownName.find(':') != std::string::npos) {
        shownName = std::string("Drive_") + shownName[0];
        substitute = true;
    } else if (!windows && shownName == "/") {
        shownName = "Root";
        substitute = true;
    }
    // Tested after the substitution, because "/" itself would fail although its shown name "Root"
    // passes.
    if (!Util::isSafeComponent(shownName))
        return; // refused by the caller's check
    std::lock_guard<CacheMutex> lock(cacheLock_);
    if (substitute)
        rootSubstitutes["\\"] = "\\" + shownName;
    const bool letterRoot = serverPath.size() == 3 && serverPath.find(':') != std::string::npos;
    if (letterRoot || !serverToDrive.count(serverPath))
        storeTranslation(serverPath, "\\" + shownName);
}

std::string PathTranslation::substituteFor(const std::string& folder) const {
    std::lock_guard<CacheMutex> lock(cacheLock_);
    auto sub = rootSubstitutes.find(folder);
    return sub != rootSubstitutes.end() ? sub->second : Util::toBackslashPath(folder);
}

// Seeds both directions, which gives the translation by parent its starting point: "\Docs" has the
// parent "\", whose key "/" is found here.
void PathTranslation::setRoot(const std::string& serverRoot) {
    std::lock_guard<CacheMutex> lock(cacheLock_);
    serverToDrive[Util::toSlashPath(serverRoot)] = "\\";
    driveToServer["/"] = serverRoot;
}

void PathTranslation::clear() {
    std::lock_guard<CacheMutex> lock(cacheLock_);
    serverToDrive.clear();
    driveToServer.clear();
}

} // namespace Corvan
