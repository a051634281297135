// The administrator's remote wipe (at login or while running): unlike the user's "Clear Cache",
// which keeps what has not reached the server, a wipe leaves nothing of the account on this
// computer. What can still be sent is sent first, within a bound, so a wipe costs as little
// work as possible; what could not be sent is named in the log before it goes.

#include "cache/Cache.h"

#include "cache/CacheInternal.h"
#include "cache/CorvanFile.h"
#include "cache/PathUtil.h"
#include "uploads/UploadQueue.h"

#include <cstdlib>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

namespace Corvan {

using namespace CacheDetail;

namespace {

const char* const kOp = "Corvan::Cache::wipeCacheContents";

std::chrono::seconds wipeWait() {
    const char* v = std::getenv("CORVANDRIVE_WIPE_WAIT_S");
    if (v && *v) {
        char* end = nullptr;
        const long n = std::strtol(v, &end, 10);
        if (*end == '\0' && n >= 0)
            return std::chrono::seconds(n);
    }
    return std::chrono::seconds(60);
}

} // namespace

// The one place that asks the queue whether it still has work: its notion of "busy" may change
// (requests the server refused for good, for instance), and the wipe should follow it.
bool Cache::waitForUploadQueue(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (uploadQueue_->isBusy()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

void Cache::wipeCacheContents() {
    if (cacheLock.heldByThisThread()) {
        // It would wait for upload workers that wait for this very lock.
        error(std::string(kOp) + " : called while this thread holds the cache lock");
        const char* abortOn = std::getenv("CORVAN_LOCK_CHECKS_ABORT");
        if (abortOn && std::string(abortOn) == "1")
            std::abort();
    }
    if (!cacheDirectoryReady)
        computeCacheDirectory();
    const std::string tree = cacheDirectory();
    if (tree.empty()) {
        error(std::string(kOp) + " : the account's cache tree is not known; nothing removed");
        return;
    }
    info(std::string(kOp) + " : wiping " + tree);

    // Open copies are closed first: a written one joins the queue and may still go out.
    std::vector<RecordPtr> records;
    {
        std::lock_guard<CacheMutex> lock(cacheLock);
        for (auto& listing : listingMap)
            records.insert(records.end(), listing.second.begin(), listing.second.end());
    }
    for (const RecordPtr& r : records)
        r->Close();
    records.clear();

    if (session_->isConnected() && !waitForUploadQueue(wipeWait()))
        error(std::string(kOp) + " : uploads still waiting after " + std::to_string(wipeWait().count()) +
              " s; wiping anyway");
    // Nothing may be sent or journalled again while the tree goes.
    uploadQueue_->stopActivity();
    for (const std::string& file : uploadQueue_->discardUnder(tree + "/"))
        error(std::string(kOp) + " : " + file + " was not sent to the server; removed by the wipe");

    std::lock_guard<CacheMutex> lock(cacheLock);
    for (const std::string& item : pendingLocal)
        error(std::string(kOp) + " : " + item + " was made on the drive and not sent; removed by the wipe");
    pendingLocal.clear();
    localOnly.clear();
    listingMap.clear();
    index.clear();
    shownNames.clear();
    kept_->forgetKeptTimesUnder(tree);
    std::error_code ec;
    fs::remove_all(tree, ec);
    if (ec)
        error(std::string(kOp) + " : cannot remove " + tree + " : " + ec.message());
    else
        info(std::string(kOp) + " : removed " + tree);
    // The account's folder holds nothing else of ours.
    fs::remove(fs::path(tree).parent_path(), ec);
    cacheDirectoryReady = false;
    if (!shuttingDown)
        uploadQueue_->start();
}

} // namespace Corvan
