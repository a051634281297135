// File contents: the local copy of a file is downloaded whole, into a temporary file in the
// folder's staging area, and renamed into place only when the download succeeded. So a copy is
// either absent or complete; a cut download never becomes the file.
//
// Download states (per local path):
//   absent --cacheFile--> downloading (temp file in ".corvantmp", cache lock released)
//          --ok--> renamed into place (under the lock) --> present
//          --failed, or its length is not the size the server listed--> temp removed, copy
//            stays absent (or the old copy stays, when forced)
// Two threads asking for the same copy at once: the second waits for the first's result.

#include "cache/Cache.h"

#include "cache/CacheInternal.h"
#include "cache/PathUtil.h"
#include "connector/CorvanConnector.h"
#include "drive/CorvanFile.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

namespace Corvan {

using namespace CacheDetail;

namespace {
std::condition_variable_any downloadDone; // signalled (with cacheLock) when a download ends
std::atomic<unsigned long> downloadCounter{0};
} // namespace

bool Cache::cacheFile(const std::string& name, const std::string& nameWithPath,
                      const std::string& displayNameWithPath, std::string& localPath, bool force) {
    if (shuttingDown)
        return false;
    std::unique_lock<CacheMutex> lock(cacheLock);
    if (!cacheDirectoryReady)
        computeCacheDirectory(); // cleared by clearCacheContents; the account is still the same
    if (!cacheDirectoryReady || !Util::isSafeDrivePath(displayNameWithPath)) {
        error("Corvan::Cache::cacheFile : no local copy possible for " + displayNameWithPath);
        return false;
    }
    localPath = Util::localCopyPath(cacheDirectory_, displayNameWithPath);
    // Another thread is fetching the same copy: wait for its outcome instead of racing it.
    // A forced refresh runs inside reconciliation, which holds the lock: it must not wait.
    while (!force && downloading.count(localPath))
        downloadDone.wait(lock);
    std::error_code ec;
    if (fs::exists(localPath, ec) && !force) {
        noteUse(localPath);
        return true;
    }
    const auto record = findRecord(displayNameWithPath);
    if (!record)
        return true;
    if (offline_) {
        error("Corvan::Cache::cacheFile : offline: cannot download " + displayNameWithPath);
        return false;
    }
    // What the server listed for the file: a reply of another length (an error page sent with
    // 200, a file that is not this one) is not the file.
    const std::int64_t serverSize = record->getServerSize();
    const std::uint64_t serverTime = record->getServerWriteTime();
    // Room first: least recently used copies go, and a disk below its free-space floor takes
    // no more downloads.
    if (!makeRoom(serverSize, localPath))
        return false;

    const auto parent = Util::splitLocalPath(localPath).first;
    const std::string staging = parent + "/" + Util::stagingFolderName();
    fs::create_directories(staging, ec);
    if (ec) {
        error("Corvan::Cache::cacheFile Error downloading file " + nameWithPath + " : " + name + " (" +
              ec.message() + ")");
        return false;
    }
    const std::string temp = staging + "/" +
                             Util::temporaryName(Util::splitLocalPath(localPath).second,
                                                 ".download-" + std::to_string(++downloadCounter));
    auto conn = connector();
    downloading.insert(localPath);
    lock.unlock(); // the transfer runs without the cache lock (unless the caller holds it)
    bool ok = false;
    try {
        ok = conn && conn->downloadFile(nameWithPath, name, temp, "", -1, -1);
    } catch (const std::exception& e) {
        error("Corvan::Cache::cacheFile : " + std::string(e.what()));
        ok = false;
    }
    if (ok && serverSize >= 0) {
        const auto got = fs::file_size(temp, ec);
        if (ec || static_cast<std::int64_t>(got) != serverSize) {
            error("Corvan::Cache::cacheFile Error downloading file " + nameWithPath + " : " + name +
                  " (received " + (ec ? std::string("no") : std::to_string(got)) +
                  " bytes, the server lists " + std::to_string(serverSize) + ")");
            fs::remove(temp, ec);
            lock.lock();
            downloading.erase(localPath);
            downloadDone.notify_all();
            return false;
        }
    }
    lock.lock();
    downloading.erase(localPath);
    downloadDone.notify_all();

    if (ok && !force && fs::exists(localPath, ec)) {
        // The file appeared meanwhile (created or written on the drive): never overwrite it.
        fs::remove(temp, ec);
        return true;
    }
    if (ok && !shuttingDown) {
        fs::rename(temp, localPath, ec);
        if (ec) {
            error("Corvan::Cache::cacheFile Error downloading file " + nameWithPath + " : " + name +
                  " (cannot put it in place: " + ec.message() + ")");
            fs::remove(temp, ec);
            return false;
        }
        baselines[localPath] = Baseline{serverSize, serverTime, {}};
        noteUse(localPath);
        return true;
    }
    fs::remove(temp, ec);
    error("Corvan::Cache::cacheFile Error downloading file " + nameWithPath + " : " + name);
    return false;
}

} // namespace Corvan
