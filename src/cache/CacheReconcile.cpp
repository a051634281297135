// Remote change detection: after each listing fetch the folder's local copies are compared with
// the fresh listing. What the server removed is purged, files whose size changed are fetched
// again, and local files the server does not have yet stay visible.
//
// Per local item:
//   not listed + unsent (pending creation, failed folder creation, queued, writing or in-flight
//     upload, at or below it)           -> kept, shown by a local record
//   not listed + nothing unsent         -> purged (recursively), parent folder notified
//   listed folder                       -> nothing
//   listed file, same version           -> nothing
//   listed file, record busy (open, written) or unsent -> kept (the local edit wins until sent)
//   listed file, another version (size or server time differs from what the copy was made
//     from), nothing unsent -> the copy dropped and fetched again after the lock is let go, on
//     a thread of its own (refreshStaleCopies, which checks again), file notified,
//     unless its copy is open or an upload of it was accepted after the listing was requested
//     (the listing may show the version that upload replaced)
// The caller holds the cache lock for the whole reconciliation; downloads come after it.

#include "cache/Cache.h"

#include "cache/CacheInternal.h"
#include "cache/CorvanFile.h"
#include "cache/PathUtil.h"
#include "uploads/UploadQueue.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

namespace Corvan {

using namespace CacheDetail;

namespace {
const char* const kReconcile = "Corvan::Cache::updateWithLocalCacheData";

std::uint64_t fileTimeOf(const fs::path& p) {
    std::error_code ec;
    auto t = fs::last_write_time(p, ec);
    if (ec)
        return 0;
    auto sys = std::chrono::time_point_cast<std::chrono::seconds>(t - fs::file_time_type::clock::now() +
                                                                  std::chrono::system_clock::now());
    return Util::unixToFileTime(sys.time_since_epoch().count());
}
} // namespace

bool Cache::serverChanged(const CorvanFile& record, const std::string& localPath, std::int64_t localSize,
                          std::uint64_t listedAt) {
    auto it = baselines.find(localPath);
    if (it == baselines.end() || it->second.size < 0)
        return localSize != record.getSize(); // a copy from an earlier run: its size is all we know
    return conflicts_->judgeServerVersion(it->second, record.getServerSize(), record.getServerWriteTime(),
                                          listedAt) == ConflictCheck::Verdict::Changed;
}

bool Cache::hasUnsentChanges(const std::string& drivePath, const std::string& localPath) {
    if (pendingLocal.count(drivePath))
        return true;
    auto below = pendingLocal.lower_bound(drivePath + "\\");
    if (below != pendingLocal.end() && below->rfind(drivePath + "\\", 0) == 0)
        return true;
    return uploadQueue_->hasUnsentChanges(localPath) || uploadQueue_->hasUnsentChangesUnder(localPath);
}

Cache::RecordPtr Cache::makeLocalRecord(const std::string& name, const std::string& drivePath,
                                        const std::string& serverFolder, const std::string& localPath) {
    std::error_code ec;
    const bool isDir = fs::is_directory(localPath, ec);
    if (RecordPtr kept = listings_->reusableRecord(drivePath, isDir); kept && kept->isBusy())
        return kept; // in use: it knows better than the copy on disk
    RecordPtr r = listings_->makeRecord(name, serverFolder + "/" + name, name, drivePath);
    r->setRemoteFolderPathUtf8(serverFolder);
    if (isDir) {
        r->setDirectory(true);
    } else {
        r->setLastWriteTime(fileTimeOf(localPath));
        const auto size = fs::file_size(localPath, ec);
        r->setSize(ec ? 0 : static_cast<std::int64_t>(size));
    }
    return r;
}

std::uint64_t Cache::listingFetchedAt(const std::string& key) const {
    auto it = listingSeq.find(key);
    return it != listingSeq.end() ? it->second : uploadQueue_->deliverySeq();
}

std::string Cache::reconcileBase(const std::string& folder) const {
    return translation_->substituteFor(folder);
}

void Cache::addLocalItem(const std::string& folder, const std::string& drivePath) {
    std::lock_guard<CacheMutex> lock(cacheLock);
    const std::string key = Util::stripTrailingSeparator(reconcileBase(folder));
    const std::string local = Util::localCopyPath(cacheDirectory_, drivePath);
    std::error_code ec;
    if (!cacheDirectoryReady || !listingMap.count(key) || index.count(drivePath) ||
        Util::stripTrailingSeparator(Util::splitPath(drivePath).first) != key || !fs::exists(local, ec)) {
        updateWithLocalCacheData(folder); // the whole folder, as after a listing
        return;
    }
    // Only the new item changes the folder: comparing every other file in it again would make
    // copying many files into one folder slower with each file.
    std::string serverFolder;
    try {
        serverFolder = translation_->driveToCorvan(key);
    } catch (const std::exception&) {
        serverFolder.clear();
    }
    listings_->appendToListing(
        key, makeLocalRecord(Util::splitPath(drivePath).second, drivePath, serverFolder, local));
}

void Cache::updateWithLocalCacheData(const std::string& folder) {
    std::lock_guard<CacheMutex> lock(cacheLock);
    if (!cacheDirectoryReady)
        return;
    const std::string base = reconcileBase(folder);
    const std::string key = Util::stripTrailingSeparator(base);
    const std::string localFolder = Util::localCopyPath(cacheDirectory_, base);
    std::error_code ec;
    if (!Util::isSafeDrivePath(key) || !fs::is_directory(localFolder, ec))
        return;

    std::vector<std::string> names;
    for (fs::directory_iterator it(localFolder, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename() != Util::stagingFolderName())
            names.push_back(it->path().filename().string());
    if (ec) {
        error(std::string(kReconcile) + " : cannot list " + localFolder + " : " + ec.message());
        return;
    }

    std::string serverFolder;
    try {
        serverFolder = translation_->driveToCorvan(key);
    } catch (const std::exception&) {
        serverFolder.clear(); // local records then carry no server folder
    }
    auto itemPath = [&](const std::string& name) {
        return (key == "\\" || key == "/") ? key + name : key + "\\" + name;
    };

    if (!listingMap.count(key)) {
        std::vector<RecordPtr> records;
        for (const std::string& name : names) {
            const std::string item = itemPath(name);
            records.push_back(
                makeLocalRecord(name, item, serverFolder, Util::localCopyPath(cacheDirectory_, item)));
        }
        listings_->putListing(key, std::move(records));
        return;
    }

    const std::uint64_t fetchedAt = listingFetchedAt(key);
    for (const std::string& name : names) {
        const std::string item = itemPath(name);
        const std::string local = Util::localCopyPath(cacheDirectory_, item);
        auto found = index.find(item);
        RecordPtr r = found == index.end() ? nullptr : found->second;
        const bool unsent = hasUnsentChanges(item, local);
        // Sent after this listing was requested: the listing may not show it, or show it as it was.
        const bool sentSince = uploadQueue_->deliveredSince(local, fetchedAt);
        if (!r) {
            if (unsent || sentSince) {
                listings_->appendToListing(key, makeLocalRecord(name, item, serverFolder, local));
                continue;
            }
            purgeRemovedItem(item, local);
            continue;
        }
        if (r->isDirectory())
            continue;
        const auto localSize = fs::file_size(local, ec);
        if (ec || r->isBusy() || unsent ||
            !serverChanged(*r, local, static_cast<std::int64_t>(localSize), fetchedAt))
            continue;
        if (sentSince) {
            debug(std::string(kReconcile) + " : " + item +
                  " was sent while it was listed; checked at its next listing");
            continue;
        }
        // The server has another version and nothing local is unsent: fetched again once the
        // lock is let go (refreshStaleCopies).
        pendingRefresh.push_back(r);
    }
}

void Cache::purgeRemovedItem(const std::string& item, const std::string& local) {
    info(std::string(kReconcile) + " : File " + item + " removed from remote server. Purging");
    std::error_code ec;
    fs::remove_all(local, ec);
    if (ec)
        debug(std::string(kReconcile) + " Error [" + ec.message() + "] deleting " + local);
    listings_->eraseListing(item);
    session_->notifyChange(item); // the name itself may be remembered by the system
    const std::string parent = Util::stripTrailingSeparator(Util::splitPath(item).first);
    info(std::string(kReconcile) + " Notifying modification for folder " + parent);
    session_->notifyChange(parent);
}

void Cache::refreshStaleCopies() {
    std::vector<RecordPtr> todo;
    {
        std::lock_guard<CacheMutex> lock(cacheLock);
        todo.swap(pendingRefresh);
    }
    for (const RecordPtr& r : todo) {
        if (shuttingDown)
            return; // fetched again when next listed, if ever
        const std::string item = r->getDisplayNameWithPathUtf8();
        {
            std::lock_guard<CacheMutex> lock(cacheLock);
            auto current = index.find(item);
            const std::string local = Util::localCopyPath(cacheDirectory_, item);
            // Checked again: the file may have been opened, written, renamed over or listed
            // anew since the listing that found it stale.
            if (current == index.end() || current->second != r || r->isBusy() ||
                hasUnsentChanges(item, local) || !copies_->removeUnlessOpen(local)) {
                debug(std::string(kReconcile) + " : " + item + " is in use; refreshed at its next listing");
                continue;
            }
        }
        // An ordinary download of the new version, without holding the record: whoever opens the
        // file meanwhile joins it (and a writer waits for it), a listing that arrives meanwhile
        // replaces the record as usual, and a copy made by a writer in between is never overwritten.
        std::string copy;
        if (cacheFile(r->getNameUtf8(), r->getNameWithPathUtf8(), item, copy, false)) {
            info(std::string(kReconcile) + ":File changed in remote server. Notifying modification for - " +
                 item);
            session_->notifyChange(item);
        } else {
            // Most often the server changed the file again since the listing: the next listing
            // asks the server again rather than trusting this one, and an open fetches the copy.
            debug(std::string(kReconcile) + " : " + item +
                  " could not be fetched again; fetched when opened");
            std::lock_guard<CacheMutex> lock(cacheLock);
            staleFolders.insert(Util::splitPath(item).first);
        }
    }
}

void Cache::refreshStaleCopiesInBackground() {
    {
        std::lock_guard<CacheMutex> lock(cacheLock);
        if (pendingRefresh.empty() || refreshRunning || shuttingDown)
            return;
        refreshRunning = true;
    }
    if (!startCountedThread([this] {
            for (;;) {
                refreshStaleCopies();
                std::lock_guard<CacheMutex> lock(cacheLock);
                if (pendingRefresh.empty() || shuttingDown) {
                    refreshRunning = false;
                    break;
                }
            }
        })) {
        error(std::string(kReconcile) + " : no thread to fetch changed files again; fetched by the caller");
        refreshStaleCopies();
        std::lock_guard<CacheMutex> lock(cacheLock);
        refreshRunning = false;
    }
}

// Whether the copy at `localPath` (of `drivePath`) may go: complete, closed, sent, not being
// downloaded, shown by the current listing, and not sent after the folder's listing on its way
// was requested. Cache lock held.
bool Cache::evictable(const std::string& drivePath, const std::string& localPath, std::uintmax_t size) {
    if (downloading.count(localPath) || localOnly.count(drivePath) ||
        hasUnsentChanges(drivePath, localPath) || uploadQueue_->isInFlight(localPath) ||
        uploadQueue_->awaitsRemoteDelete(localPath))
        return false;
    auto it = index.find(drivePath);
    if (it == index.end() || it->second->isDirectory() || it->second->isBusy())
        return false; // not shown by the current listing, or in use
    // Anything but the version the listing shows (a copy cut short, or one the server replaced
    // and not yet refreshed) is not known to be on the server as it is here.
    if (it->second->getServerSize() < 0 || static_cast<std::uintmax_t>(it->second->getServerSize()) != size)
        return false;
    // Sent after the folder's listing on its way was requested: that listing may still show the
    // version the upload replaced, and would put it back over a copy that is no longer here.
    // With no listing of the folder on its way, the next one is requested after the upload.
    const std::string folder = Util::stripTrailingSeparator(Util::splitPath(drivePath).first);
    return !(listingFetches.count(folder) &&
             uploadQueue_->deliveredSince(localPath, listingFetchedAt(folder)));
}

} // namespace Corvan
