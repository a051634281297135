// Modification times set by the user on the drive, shown for as long as the server's copy is the
// version they were set on (see KeptTimes.h for the rules).

#include "cache/KeptAttributes.h"

#include "cache/Cache.h"

#include "cache/CacheInternal.h"
#include "cache/CorvanFile.h"
#include "cache/KeptTimes.h"
#include "cache/PathUtil.h"
#include "uploads/UploadQueue.h"

#include <filesystem>

namespace fs = std::filesystem;

namespace Corvan {

using namespace CacheDetail;

KeptAttributes::KeptAttributes(Cache& cache, const std::string& dbFile)
    : cache_(cache), keptTimes_(std::make_unique<KeptTimes>(dbFile)) {}

KeptAttributes::~KeptAttributes() = default;

// The record supplies the kind of the item and the server version the time may be tied to. Without
// a record, a cache tree or a path that can name a local copy, nothing is kept.
void KeptAttributes::keepWriteTime(const std::string& drivePath, std::uint64_t fileTime) {
    std::shared_ptr<CorvanFile> record = cache_.listings_->lookupRecord(drivePath);
    const std::string tree = cache_.cacheDirectory();
    if (!record || tree.empty() || !Util::isSafeDrivePath(drivePath))
        return;
    const std::string local = Util::localCopyPath(tree, drivePath);
    bool unsent;
    {
        // The cache lock is held for this one question and released before KeptTimes is called,
        // which takes its own lock and writes to the database.
        std::lock_guard<CacheMutex> lock(cache_.cacheLock);
        unsent = cache_.hasUnsentChanges(drivePath, local);
    }
    // A file whose own changes are still on their way takes the time for the version being
    // sent; otherwise the server already holds the version the time was set on.
    const bool bindNow = !unsent && !record->isModified() && record->getServerSize() >= 0;
    // Bound, the time is tied to the record's current server time and size; unbound, it waits
    // until a listing ties it to a version (noteListedTime). The delivery number marks this
    // moment, so that a later listing can tell whether an upload was delivered since.
    keptTimes_->set(local, fileTime, record->isDirectory(), bindNow, record->getLastWriteTime(),
                    record->getServerSize(), cache_.uploadQueue_->deliverySeq());
    debug("Corvan::Cache::keepWriteTime : " + drivePath +
          (bindNow ? " (server's version)" : " (pending upload)"));
}

// For a file whose time 300 was bound to server version (time 500, size 10), this gives 300; once
// the record carries (600, 10), it gives 600. Asking any() first spares the path work while
// nothing is kept.
std::uint64_t KeptAttributes::shownWriteTime(const CorvanFile& record) {
    const std::uint64_t serverTime = record.getLastWriteTime();
    if (!keptTimes_->any())
        return serverTime;
    const std::string tree = cache_.cacheDirectory();
    const std::string& drivePath = record.getDisplayNameWithPathUtf8();
    if (tree.empty() || !Util::isSafeDrivePath(drivePath))
        return serverTime;
    std::uint64_t shown = 0;
    return keptTimes_->shownTime(Util::localCopyPath(tree, drivePath), serverTime, record.getServerSize(),
                                 shown)
               ? shown
               : serverTime;
}

// Ends the time alone: permission bits kept for the same item stay, unlike in
// forgetKeptAttributes.
void KeptAttributes::forgetKeptTime(const std::string& drivePath) {
    if (!keptTimes_->any())
        return;
    const std::string tree = cache_.cacheDirectory();
    if (!tree.empty() && Util::isSafeDrivePath(drivePath))
        keptTimes_->forgetTime(Util::localCopyPath(tree, drivePath));
}

void KeptAttributes::forgetKeptAttributes(const std::string& drivePath) {
    if (!keptTimes_->any())
        return;
    const std::string tree = cache_.cacheDirectory();
    if (!tree.empty() && Util::isSafeDrivePath(drivePath))
        keptTimes_->forget(Util::localCopyPath(tree, drivePath), true);
}

// The mask leaves the nine permission bits, so 0100644 is kept as 0644. A mode is tied to no
// server version, so a new version leaves it in place.
void KeptAttributes::keepMode(const std::string& drivePath, int mode) {
    std::shared_ptr<CorvanFile> record = cache_.listings_->lookupRecord(drivePath);
    const std::string tree = cache_.cacheDirectory();
    if (!record || tree.empty() || !Util::isSafeDrivePath(drivePath))
        return;
    keptTimes_->setMode(Util::localCopyPath(tree, drivePath), mode & 0777, record->isDirectory());
}

int KeptAttributes::shownMode(const CorvanFile& record) {
    if (!keptTimes_->any())
        return -1;
    const std::string tree = cache_.cacheDirectory();
    const std::string& drivePath = record.getDisplayNameWithPathUtf8();
    if (tree.empty() || !Util::isSafeDrivePath(drivePath))
        return -1;
    return keptTimes_->modeOf(Util::localCopyPath(tree, drivePath));
}

// Both paths are checked before anything moves; if either cannot name a local copy, the entries
// stay under the old path.
void KeptAttributes::moveKeptTime(const std::string& oldDrivePath, const std::string& newDrivePath) {
    if (!keptTimes_->any())
        return;
    const std::string tree = cache_.cacheDirectory();
    if (!tree.empty() && Util::isSafeDrivePath(oldDrivePath) && Util::isSafeDrivePath(newDrivePath))
        keptTimes_->move(Util::localCopyPath(tree, oldDrivePath), Util::localCopyPath(tree, newDrivePath));
}

void KeptAttributes::noteListedTime(const std::string& local, std::uint64_t serverTime,
                                    std::int64_t serverSize) {
    if (!keptTimes_->has(local))
        return;
    // With the error code, a missing local copy does not throw; its size is then passed on as -1,
    // meaning unknown.
    std::error_code ec;
    const auto size = fs::file_size(local, ec);
    std::uint64_t boundAt = 0;
    // The order matters: boundAt is filled only when boundSeq returns true, so an entry without a
    // bound time never reaches deliveredSince.
    const bool ownUpload =
        keptTimes_->boundSeq(local, boundAt) && cache_.uploadQueue_->deliveredSince(local, boundAt);
    keptTimes_->serverListed(local, serverTime, serverSize, ec ? -1 : static_cast<std::int64_t>(size),
                             ownUpload, cache_.uploadQueue_->deliverySeq());
}

// Takes a local path, not a drive path, so no cache tree is looked up or joined here.
void KeptAttributes::forgetKeptTimesUnder(const std::string& localFolder) {
    keptTimes_->forget(localFolder, true);
}

} // namespace Corvan
