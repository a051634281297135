// Clean-up at two depths: cleanup forgets the session's in-memory state; clearCacheContents
// removes the account's local copies from disk, except copies whose changes have not reached the
// server yet (pending creations, waiting, writing or in-flight uploads), which stay in place and
// go out with the queue.

#include "cache/Cache.h"

#include "cache/CacheInternal.h"
#include "cache/CorvanFile.h"
#include "cache/PathUtil.h"
#include "connector/CorvanConnector.h"
#include "uploads/UploadQueue.h"

#include <filesystem>

namespace fs = std::filesystem;

namespace Corvan {

using namespace CacheDetail;

void Cache::cleanup() {
    trace(">>>Corvan::Cache::cleanup");
    if (auto conn = connector())
        conn->resetSession();
    {
        std::lock_guard<CacheMutex> lock(cacheLock);
        cacheDirectoryReady = false;
        translation_->clear();
        listingMap.clear();
        index.clear();
        shownNames.clear();
        retainedRecords.clear();
        ++listingEpoch;
    }
    session_->forget(false);
    trace("<<<Corvan::Cache::cleanup");
}

void Cache::removeUnprotected(const std::string& localFolder, const std::string& drivePath) {
    std::vector<fs::path> children;
    for (const auto& entry : fs::directory_iterator(localFolder))
        children.push_back(entry.path());
    for (const fs::path& child : children) {
        const std::string name = child.filename().string();
        const std::string item = (drivePath == "\\") ? drivePath + name : drivePath + "\\" + name;
        if (name == Util::stagingFolderName()) {
            // The staging folder holds downloads on their way and the conflict copies of
            // uploads; what bears the name of an upload being sent is left to it.
            std::vector<fs::path> staged;
            for (const auto& entry : fs::directory_iterator(child))
                staged.push_back(entry.path());
            bool kept = false;
            for (const fs::path& copy : staged) {
                if (uploadQueue_->isInFlight(localFolder + "/" + copy.filename().string()))
                    kept = true;
                else
                    fs::remove_all(copy);
            }
            if (!kept)
                fs::remove_all(child);
            continue;
        }
        if (!hasUnsentChanges(item, child.string())) {
            fs::remove_all(child);
        } else if (fs::is_directory(child)) {
            removeUnprotected(child.string(), item);
        } else {
            info("Corvan::Cache::clearCacheContents : keeping " + child.string() +
                 " until its changes reach the server");
        }
    }
}

void Cache::clearCacheContents() {
    const std::string profile = session_->currentProfile();
    if (profile.empty() || !cacheDirectoryReady)
        return;
    // Records are closed outside the cache lock: a record's mutex is always taken before it.
    std::vector<RecordPtr> records;
    {
        std::lock_guard<CacheMutex> lock(cacheLock);
        info("Corvan::Cache::clearCacheContents: Removing " + cacheDirectory_);
        std::error_code ec;
        if (!fs::exists(cacheDirectory_, ec))
            return;
        for (auto& listing : listingMap)
            records.insert(records.end(), listing.second.begin(), listing.second.end());
    }
    for (const RecordPtr& r : records)
        r->Close();
    std::lock_guard<CacheMutex> lock(cacheLock);
    if (!cacheDirectoryReady)
        return;
    try {
        removeUnprotected(cacheDirectory_, "\\");
        std::error_code ec;
        if (fs::is_empty(cacheDirectory_, ec))
            fs::remove(cacheDirectory_, ec);
        // The account is the same: the tree is made again at once, or deletes and renames on the
        // drive would be refused until something listed a folder.
        cacheDirectoryReady = false;
        computeCacheDirectory();
    } catch (const std::exception& e) {
        error("Corvan::Cache::clearCacheContents : Folder [" + cacheDirectory_ + "] remove failed with [" +
              e.what() + "]");
    }
}

} // namespace Corvan
