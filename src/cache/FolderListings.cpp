// Folder listings: fetching a folder from the server, turning its entries into records, the
// indexed lookup by drive path and the stale-folder marks.

#include "cache/FolderListings.h"

#include "cache/Cache.h"

#include "cache/CacheInternal.h"
#include "cache/CorvanFile.h"
#include "cache/PathUtil.h"
#include "connector/CorvanConnector.h"
#include "connector/ListingEntry.h"
#include "kit/Interruption.h"
#include "uploads/UploadQueue.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <malloc.h>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

namespace Corvan {

using namespace CacheDetail;

FolderListings::FolderListings(Cache& cache) : cache_(cache) {}

namespace {

// Set on the threads that fetch listings ahead: what they fetch schedules nothing further (only
// a folder the user's walk reaches does).
thread_local bool fetchingAhead = false;

// The server's own special folders stay out of the drive. Names beginning with "." are shown:
// here the file manager and ls already hide them, and leaving them out of the listing made the
// ones a user creates on the drive (.git, .gitignore, an editor's swap file) vanish after the next
// listing, with their local copies purged as if the server had removed them.
bool isHiddenName(const std::string& name) {
    return name == "My Shared Files" || name == "My Synced Files" || name == "USB Drives" ||
           name == "My Media Files";
}

} // namespace

std::shared_ptr<CorvanFile> FolderListings::enumerateFolder(const std::string& folder,
                                                            const std::string& mask, bool restart,
                                                            std::uint32_t index) {
    if (cache_.shuttingDown)
        return nullptr;
    const std::string key = Util::stripTrailingSeparator(folder);
    std::string serverPath;
    bool fetch = false;
    if (!restart && mask == "*" && index > 0) {
        // The rest of an enumeration under way: one indexed step through the listing it began
        // with (the kit asks once per entry, so a folder of 100 000 costs 100 000 of these).
        std::lock_guard<CacheMutex> lock(cache_.cacheLock);
        auto it = cache_.listingMap.find(key);
        if (it != cache_.listingMap.end())
            return index < it->second.size() ? it->second[index] : nullptr;
    }
    cache_.ensureSession();
    {
        std::lock_guard<CacheMutex> lock(cache_.cacheLock);
        const bool refresh = takeStaleFolder(folder) || (restart && mask == "*") ||
                             (mask != "*" && missingNameWarrantsRefresh(key, mask));
        fetch = !cache_.listingMap.count(key) || refresh;
        if (fetch) {
            noteListingRequest(key);
            serverPath = cache_.translation_->driveToCorvan(folder); // "" for the top level
        }
    }
    if (fetch) {
        fetchListing(folder, key, serverPath);
        cache_.refreshStaleCopiesInBackground();
    }
    std::lock_guard<CacheMutex> lock(cache_.cacheLock);
    auto it = cache_.listingMap.find(key);
    // Not listed by the server (gone there, or failing) while files written here wait in it to
    // be sent: they are shown from their copies rather than lost from sight.
    if (it == cache_.listingMap.end() && fetch && cache_.cacheDirectoryReady && Util::isSafeDrivePath(key) &&
        cache_.hasUnsentChanges(key, Util::localCopyPath(cache_.cacheDirectory_, key))) {
        cache_.updateWithLocalCacheData(key);
        it = cache_.listingMap.find(key);
    }
    if (it == cache_.listingMap.end()) {
        // Asked and still without a listing: the server's answer was unusable (cut, not a
        // listing, refused). Shown as an empty folder it would look like everything in it was
        // gone, to the user and to tools that mirror or delete; it is an error instead, and the
        // next enumeration asks again.
        if (fetch && !cache_.shuttingDown) {
            error("Corvan::Cache::enumerateFolder : " + folder +
                  " could not be listed; reported as an error, not as an empty folder");
            throw std::runtime_error("the folder " + folder + " could not be listed");
        }
        return nullptr;
    }
    if (index == 0) {
        cache_.listingUsedAt[key] = std::chrono::steady_clock::now();
        prefetchedUnused.erase(key);
    }
    const std::vector<RecordPtr>& list = it->second;
    if (mask == "*")
        return index < list.size() ? list[index] : nullptr;
    return listedRecord(key, mask);
}

// A request of the file system that can be called off (its caller killed) must be able to stop
// waiting at any moment, which a thread blocked on the server cannot: the listing is fetched on
// a thread of its own, and the caller waits for it, giving up when its request is called off.
// The fetch goes on and its listing is kept for whoever asks next (or shares it meanwhile).
void FolderListings::fetchListing(const std::string& folder, const std::string& key,
                                  const std::string& serverPath) {
    if (!Kit::interruptible() || cache_.cacheLock.heldByThisThread()) {
        fetchListingHere(folder, key, serverPath);
        return;
    }
    struct Outcome {
        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;
        std::exception_ptr failure;
    };
    auto outcome = std::make_shared<Outcome>();
    if (!cache_.startCountedThread([this, outcome, folder, key, serverPath] {
            std::exception_ptr failure;
            try {
                fetchListingHere(folder, key, serverPath);
            } catch (...) {
                failure = std::current_exception();
            }
            {
                std::lock_guard<std::mutex> lock(outcome->mutex);
                outcome->done = true;
                outcome->failure = failure;
            }
            outcome->ended.notify_all();
        })) {
        error("Corvan::Cache::enumerateFolder : no thread for the listing of " + folder +
              "; fetched by the caller");
        fetchListingHere(folder, key, serverPath);
        return;
    }
    std::unique_lock<std::mutex> lock(outcome->mutex);
    Kit::waitInterruptibly(
        outcome->ended, lock, [&] { return outcome->done; }, "the listing of " + folder);
    if (outcome->failure)
        std::rethrow_exception(outcome->failure);
}

// The request runs without the cache lock, so a slow answer holds back nobody else; two callers
// wanting the same listing share one request. The answer is applied only when nothing changed
// the folder meanwhile (its generation); otherwise it is fetched again, at most three times,
// and then left for the next listing (the folder is marked stale).
// A caller that holds the cache lock itself cannot wait for another thread, which needs that lock
// to finish: it fetches on its own, still under its lock (which the request check reports, as
// no request may start under it).
namespace {
// The listing request itself, with no lock held. A server that restarted has forgotten the
// session: log in once and ask once more.
bool askListing(const std::shared_ptr<CorvanConnector>& conn, ServerSession& session,
                const std::string& serverPath, std::deque<ListingEntry>& entries) {
    bool ok = false;
    for (int asked = 0; asked < 2 && !ok; ++asked) {
        if (asked == 1 && !(conn && conn->sessionLost() && !session.isOffline() && session.restoreSession()))
            break;
        try {
            entries.clear();
            ok = conn && conn->listFolder(serverPath, entries);
        } catch (const std::exception& e) {
            error("Corvan::Cache::enumerateFolder : listing of " + serverPath + " failed: " + e.what());
        }
    }
    return ok;
}
} // namespace

void FolderListings::fetchListingHere(const std::string& folder, const std::string& key,
                                      const std::string& serverPath) {
    const bool underLock = cache_.cacheLock.heldByThisThread();
    // Offline: the last listing stands; a folder never listed cannot be shown as empty.
    auto unavailable = [&] {
        std::lock_guard<CacheMutex> lock(cache_.cacheLock);
        if (cache_.session_->isOffline() && !cache_.listingMap.count(key))
            throw std::runtime_error("offline: " + folder +
                                     " was never listed and the server does not answer");
    };
    if (cache_.session_->isOffline())
        return unavailable();
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::unique_lock<CacheMutex> lock(cache_.cacheLock);
        // Fetched ahead: the user's own request may have listed the folder since it was queued.
        if (fetchingAhead && attempt == 0 && isListingFresh(key))
            return;
        if (!underLock) {
            auto running = cache_.listingFetches.find(key);
            if (running != cache_.listingFetches.end()) {
                const std::shared_ptr<bool> done = running->second;
                cache_.listingDone.wait(lock, [&] { return *done || cache_.shuttingDown; });
                return; // its answer is ours
            }
        }
        auto done = std::make_shared<bool>(false);
        if (!underLock)
            cache_.listingFetches[key] = done;
        const std::uint64_t generation = folderGeneration(key);
        const std::uint64_t seq = cache_.uploadQueue_->deliverySeq();
        const auto requestedAt = std::chrono::steady_clock::now();
        auto conn = cache_.connector();
        lock.unlock();
        std::deque<ListingEntry> entries;
        const bool ok = askListing(conn, *cache_.session_, serverPath, entries);
        lock.lock();
        if (!underLock) {
            cache_.listingFetches.erase(key);
            *done = true;
            cache_.listingDone.notify_all(); // the waiters take the lock after this answer is applied
        }
        if (!ok || cache_.shuttingDown) {
            lock.unlock();
            return unavailable();
        }
        if (folderGeneration(key) != generation) {
            if (attempt < 2)
                continue;
            cache_.staleFolders.insert(key + "\\");
            return;
        }
        cache_.listingSeq[key] = seq;
        debug("Corvan::Cache::enumerateFolder : Received " + std::to_string(entries.size()) +
              " records for path " + serverPath);
        const bool large = entries.size() > 1000;
        cacheEntries(std::move(entries), folder);
        cache_.listingFreshness[key] = Cache::Freshness{requestedAt, folderGeneration(key)};
        cache_.listingUsedAt[key] = requestedAt;
        dropIdleListings(cache_.listingIdleLimit);
        lock.unlock();
        // A large listing leaves many small blocks free in the arena of whichever thread made
        // them; handed back now, listing a big folder again and again does not grow the
        // process (on glibc, malloc_trim also releases free pages inside the heap).
        if (large)
            malloc_trim(0);
        return;
    }
}

namespace {
// A listing fetched ahead that no enumeration has used goes after this long without use.
constexpr auto kUnusedPrefetchIdle = std::chrono::seconds(30);
// Above this many folders remembered as queued, the ones older than the freshness window go.
constexpr std::size_t kPrefetchMemory = 4096;
} // namespace

void FolderListings::prefetchSubfolders(const std::string& folder) {
    std::lock_guard<CacheMutex> lock(cache_.cacheLock);
    schedulePrefetch(Util::stripTrailingSeparator(folder));
}

std::size_t FolderListings::defaultPrefetchFolders() {
    if (const char* folders = std::getenv("CORVANDRIVE_PREFETCH_FOLDERS")) {
        std::uint64_t n = 0;
        if (parseCount(folders, n))
            return static_cast<std::size_t>(std::min<std::uint64_t>(n, 100000));
        error(std::string("Corvan::Cache : CORVANDRIVE_PREFETCH_FOLDERS is not a number: ") + folders);
    }
    return 64;
}

void FolderListings::setListingPrefetch(std::size_t folders, std::size_t parallel) {
    std::lock_guard<CacheMutex> lock(cache_.cacheLock);
    prefetchMaxFolders = folders;
    prefetchParallel = std::max<std::size_t>(1, parallel);
}

// Only the first subfolders of a folder count, fetched or not, and one enumeration has at most
// as many folders listed ahead in all (with levelsBelow > 1, theirs follow as they arrive,
// breadth first, within the same budget; a read folder goes one level down only, since two
// levels below a top folder commonly hold folders of 100 000 files that nobody asked for): a
// folder of thousands of subfolders costs no more requests than one of a few dozen. A
// listing that is fresh, being fetched, or was queued within the freshness window is not asked
// for again. With no freshness window every enumeration asks the server anyway, and nothing is
// fetched ahead.
void FolderListings::schedulePrefetch(const std::string& key, int levelsBelow,
                                      std::shared_ptr<std::size_t> budget) {
    if (fetchingAhead && !budget)
        return; // a listing fetched ahead starts nothing of its own
    if (prefetchMaxFolders == 0 || cache_.listingFreshFor.count() == 0 || cache_.shuttingDown ||
        cache_.session_->isOffline())
        return;
    if (!budget)
        budget = std::make_shared<std::size_t>(prefetchMaxFolders);
    auto it = cache_.listingMap.find(key);
    if (it == cache_.listingMap.end() || *budget == 0)
        return;
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::string> subfolders;
    for (const RecordPtr& r : it->second) {
        if (subfolders.size() >= prefetchMaxFolders)
            break;
        if (r->isDirectory())
            subfolders.push_back(r->getDisplayNameWithPathUtf8());
    }
    if (prefetchQueuedAt.size() > kPrefetchMemory)
        for (auto q = prefetchQueuedAt.begin(); q != prefetchQueuedAt.end();)
            q = now - q->second >= cache_.listingFreshFor ? prefetchQueuedAt.erase(q) : std::next(q);
    for (const std::string& sub : subfolders) {
        if (*budget == 0)
            break;
        if (!Util::isSafeDrivePath(sub) || cache_.listingFetches.count(sub) || isListingFresh(sub))
            continue;
        auto queued = prefetchQueuedAt.find(sub);
        if (queued != prefetchQueuedAt.end() && now - queued->second < cache_.listingFreshFor)
            continue;
        prefetchQueuedAt[sub] = now;
        prefetchQueue.push_back(PrefetchJob{sub, levelsBelow - 1, budget});
        --*budget;
    }
    while (static_cast<std::size_t>(prefetchWorkers) < std::min(prefetchParallel, prefetchQueue.size())) {
        {
            // Counted with the downloads: the cache's end waits for them all.
            std::lock_guard<std::mutex> threads(cache_.downloadThreadsMutex);
            if (cache_.downloadsAbandoned)
                return;
            ++cache_.downloadThreads;
        }
        ++prefetchWorkers;
        try {
            std::thread([this] { prefetchWorker(); }).detach();
        } catch (const std::system_error& e) {
            --prefetchWorkers;
            std::lock_guard<std::mutex> threads(cache_.downloadThreadsMutex);
            --cache_.downloadThreads;
            debug(std::string("Corvan::Cache::schedulePrefetch : no thread (") + e.what() + ")");
            return;
        }
    }
}

// Takes the queue's folders one by one, oldest first. A folder the user has meanwhile listed (or
// is listing: fetchListingHere joins that request) costs nothing more. Ends when the queue is
// empty.
void FolderListings::prefetchWorker() {
    fetchingAhead = true;
    for (;;) {
        PrefetchJob job;
        std::string serverPath;
        {
            std::lock_guard<CacheMutex> lock(cache_.cacheLock);
            while (job.folder.empty() && !prefetchQueue.empty() && !cache_.shuttingDown &&
                   !cache_.session_->isOffline()) {
                PrefetchJob next = std::move(prefetchQueue.front());
                prefetchQueue.pop_front();
                if (cache_.listingFetches.count(next.folder) || isListingFresh(next.folder))
                    continue;
                try {
                    serverPath = cache_.translation_->driveToCorvan(next.folder);
                    job = std::move(next);
                } catch (const std::exception&) {
                    // a folder no longer translatable (gone with a rename) is not listed ahead
                }
            }
            if (job.folder.empty()) {
                if (cache_.shuttingDown || cache_.session_->isOffline())
                    prefetchQueue.clear();
                --prefetchWorkers;
                break;
            }
            noteListingRequest(job.folder);
        }
        const std::string& folder = job.folder;
        try {
            fetchListingHere(folder, folder, serverPath);
            cache_.refreshStaleCopiesInBackground();
        } catch (const std::exception& e) {
            debug("Corvan::Cache::prefetchWorker : " + folder + " : " + e.what());
        }
        std::lock_guard<CacheMutex> lock(cache_.cacheLock);
        auto used = cache_.listingUsedAt.find(folder);
        auto fresh = cache_.listingFreshness.find(folder);
        if (cache_.listingMap.count(folder) && used != cache_.listingUsedAt.end() &&
            fresh != cache_.listingFreshness.end() && used->second <= fresh->second.requestedAt)
            prefetchedUnused.insert(folder);
        // A walk goes on below the folders it reaches: their subfolders follow, within the budget.
        if (job.levelsBelow > 0)
            schedulePrefetch(folder, job.levelsBelow, job.budget);
    }
    std::lock_guard<std::mutex> threads(cache_.downloadThreadsMutex);
    --cache_.downloadThreads;
    cache_.downloadThreadsEnded.notify_all();
}

bool FolderListings::isListingFresh(const std::string& folder) {
    const std::string key = Util::stripTrailingSeparator(folder);
    std::lock_guard<CacheMutex> lock(cache_.cacheLock);
    auto it = cache_.listingFreshness.find(key);
    if (it == cache_.listingFreshness.end() || !cache_.listingMap.count(key) ||
        cache_.staleFolders.count(key + "\\"))
        return false;
    if (it->second.generation != folderGeneration(key) ||
        std::chrono::steady_clock::now() - it->second.requestedAt >= cache_.listingFreshFor)
        return false;
    // While something in the folder is still on its way to the server (made, written or renamed
    // here), each enumeration is built afresh as before: the names that exist only here come and
    // go quickly then, and a listing held over would hand the system names already gone.
    return !cache_.cacheDirectoryReady ||
           !cache_.hasUnsentChanges(key, Util::localCopyPath(cache_.cacheDirectory_, key));
}

std::size_t FolderListings::dropIdleListings() {
    std::lock_guard<CacheMutex> lock(cache_.cacheLock);
    return dropIdleListings(cache_.listingIdleLimit);
}

// Memory follows the folders in use, not every folder ever listed. The top level stays (every
// path is translated through it), and so does any listing holding something that only lives
// here: a record in use, or a change not yet on the server.
std::size_t FolderListings::dropIdleListings(std::chrono::milliseconds idleFor) {
    std::lock_guard<CacheMutex> lock(cache_.cacheLock);
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::string> idle;
    for (const auto& [folder, records] : cache_.listingMap) {
        auto used = cache_.listingUsedAt.find(folder);
        const auto limit = prefetchedUnused.count(folder)
                               ? std::min<std::chrono::milliseconds>(idleFor, kUnusedPrefetchIdle)
                               : idleFor;
        const bool recent = used != cache_.listingUsedAt.end() && now - used->second < limit;
        if (!recent && !folder.empty() && folder != "\\" && !cache_.listingFetches.count(folder) &&
            listingDroppable(folder, records))
            idle.push_back(folder);
    }
    for (const std::string& folder : idle) {
        debug("Corvan::Cache::dropIdleListings : " + folder + " unused, its listing is dropped");
        eraseListing(folder);
        cache_.listingUsedAt.erase(folder);
    }
    return idle.size();
}

bool FolderListings::listingDroppable(const std::string& folder, const std::vector<RecordPtr>& records) {
    if (!cache_.cacheDirectoryReady || !Util::isSafeDrivePath(folder))
        return false;
    if (cache_.hasUnsentChanges(folder, Util::localCopyPath(cache_.cacheDirectory_, folder)))
        return false;
    for (const RecordPtr& r : records) {
        if (r->isBusy())
            return false;
        const std::string& drivePath = r->getDisplayNameWithPathUtf8();
        if (!r->isDirectory() && Util::isSafeDrivePath(drivePath) &&
            cache_.uploadQueue_->isInFlight(Util::localCopyPath(cache_.cacheDirectory_, drivePath)))
            return false;
    }
    return true;
}

void FolderListings::setListingFreshness(std::chrono::milliseconds window) {
    std::lock_guard<CacheMutex> lock(cache_.cacheLock);
    cache_.listingFreshFor = window;
}

bool FolderListings::isListing(const std::string& folder) {
    std::lock_guard<CacheMutex> lock(cache_.cacheLock);
    return cache_.listingFetches.count(Util::stripTrailingSeparator(folder)) > 0;
}

std::uint64_t FolderListings::folderGeneration(const std::string& key) const {
    auto it = cache_.folderGenerations.find(key);
    return (it == cache_.folderGenerations.end() ? 0 : it->second) + cache_.listingEpoch;
}

void FolderListings::folderChanged(const std::string& drivePath) {
    ++cache_.folderGenerations[Util::stripTrailingSeparator(drivePath)];
}

FolderListings::RecordPtr FolderListings::makeRecord(const std::string& name, const std::string& serverPath,
                                                     const std::string& shownName,
                                                     const std::string& drivePath) {
    RecordPtr r = CorvanFile::fromUtf8(name, serverPath, shownName, drivePath);
    r->setCache(&cache_);
    return r;
}

void FolderListings::cacheList(XmlRecordList entries, const std::string& folder) {
    std::deque<ListingEntry> compact;
    for (XmlRecord& held : entries) {
        const XmlRecord entry = std::move(held);
        if (entry)
            compact.push_back(ListingEntry::fromRecord(*entry));
    }
    cacheEntries(std::move(compact), folder);
}

void FolderListings::cacheEntries(std::deque<ListingEntry> entries, const std::string& folder) {
    std::lock_guard<CacheMutex> lock(cache_.cacheLock);
    const std::string key = Util::stripTrailingSeparator(folder);
    bool windows = false;
    try {
        windows = cache_.session_->isWindowsServer();
    } catch (const std::logic_error&) {
        // no status (a listing stored after cleanup): paths are taken as a non-Windows server's
    }
    const std::uint64_t fetchedAt = cache_.listingFetchedAt(key);
    std::vector<RecordPtr> records;
    records.reserve(entries.size());
    std::shared_ptr<const std::string> folderText;
    // Each entry leaves the deque as its record is made: the entries' memory shrinks while the
    // records' grows, and a large folder never holds both whole.
    for (; !entries.empty(); entries.pop_front()) {
        const ListingEntry entry = std::move(entries.front());
        if (RecordPtr r = recordForEntry(entry, key, windows, fetchedAt, folderText))
            records.push_back(r);
    }
    keepBusyRecords(key, records);
    putListing(key, std::move(records));
    cache_.updateWithLocalCacheData(key);
}

FolderListings::RecordPtr FolderListings::recordForEntry(const ListingEntry& entry, const std::string& key,
                                                         bool windows, std::uint64_t fetchedAt,
                                                         std::shared_ptr<const std::string>& folderText) {
    const std::string& name = entry.name;
    if (name.empty()) {
        info("Corvan::Cache::cacheList : entry without a name in " + key + " skipped");
        return nullptr;
    }
    if (isHiddenName(name))
        return nullptr;
    std::string serverPath = entry.path;
    if (!windows)
        serverPath = Util::stripTrailingSeparator(serverPath);
    const bool isDir = entry.isDir;
    std::string shownName = name;
    std::string drivePath;
    if (!placeEntry(entry, key, windows, serverPath, shownName, drivePath))
        return nullptr;
    const std::string local = Util::localCopyPath(cache_.cacheDirectory_, drivePath);
    RecordPtr previous;
    if (!serverEntryApplies(entry, drivePath, local, fetchedAt, previous))
        return previous;

    RecordPtr r = previous ? previous : makeRecord(name, serverPath, shownName, drivePath);
    if (previous) {
        r->setNameUtf8(name);
        r->setNameWithPathUtf8(serverPath);
        r->setDirectory(isDir);
    }
    if (!isDir) {
        if (entry.hasEpoch) {
            r->setLastWriteTime(Util::unixToFileTime(entry.epoch));
            r->setServerWriteTime(Util::unixToFileTime(entry.epoch));
        }
        if (entry.hasSize) {
            r->setSize(entry.size);
            r->setServerSize(entry.size);
            cache_.kept_->noteListedTime(local, r->getLastWriteTime(), entry.size);
        } else
            error("Corvan::Cache::cacheList Failed getting fullsize for " + shownName);
    } else {
        r->setDirectory(true);
    }
    r->setReadOnly(entry.readOnly);
    // Every entry names the same folder: one text serves all their records.
    if (!folderText || *folderText != entry.dirPath)
        folderText = std::make_shared<const std::string>(entry.dirPath);
    r->setRemoteFolderPathShared(folderText);
    return r;
}

bool FolderListings::placeEntry(const ListingEntry& entry, const std::string& key, bool windows,
                                const std::string& serverPath, std::string& shownName,
                                std::string& drivePath) {
    const std::string& name = entry.name;
    const bool isDir = entry.isDir;
    const bool topLevel = isDir && entry.isRoot;
    try {
        if (topLevel) {
            cache_.translation_->registerTopLevel(serverPath, shownName);
        } else if (!Util::isSafeComponent(name) || serverPath.empty() ||
                   !Util::isSafeComponent(Util::splitPath(serverPath).second)) {
            error("Corvan::Cache::cacheList : refusing entry [" + name + "] path [" + serverPath + "] in " +
                  key + ": not a single path component");
            return false;
        }
        if (!Util::isSafeComponent(shownName)) {
            error("Corvan::Cache::cacheList : refusing top-level entry [" + name + "] in " + key);
            return false;
        }
        drivePath = isDir ? cache_.translation_->corvanToDrive(serverPath)
                          : cache_.translation_->fileToDrive(serverPath, windows);
    } catch (const std::exception& e) {
        error("Corvan::Cache::cacheList : entry " + serverPath + " in " + key + " skipped: " + e.what());
        return false;
    }
    // Whatever the server sent, the record must name an item directly inside this folder of
    // the drive, so that its local copy stays inside the account's cache tree. A top-level
    // entry is no exception: one sent inside a sub-folder, or one whose path already
    // translates elsewhere, would show a folder as its own child or under a foreign name.
    const std::string parent = Util::stripTrailingSeparator(Util::splitPath(drivePath).first);
    if (!Util::isSafeDrivePath(drivePath) || parent != key) {
        error("Corvan::Cache::cacheList : refusing entry " + serverPath + " -> " + drivePath +
              " outside folder " + key);
        return false;
    }
    return true;
}

bool FolderListings::serverEntryApplies(const ListingEntry& entry, const std::string& drivePath,
                                        const std::string& local, std::uint64_t fetchedAt, RecordPtr& kept) {
    const bool isDir = entry.isDir;
    std::error_code ec;
    if (!isDir && cache_.uploadQueue_->awaitsRemoteDelete(local) && !fs::exists(local, ec)) {
        // Renamed or deleted on the drive while its upload was being sent: the server's copy
        // is deleted as soon as that upload ends, and showing it meanwhile would make the
        // name look taken to whoever creates it next (git's lock files).
        return false;
    }
    // A record in use stays as it is, whatever the server says: its handles, its open copy
    // and its unqueued changes live in it, and a new record in its place would lose them.
    kept = reusableRecord(drivePath, isDir);
    if (kept && kept->isBusy())
        return false;
    if (!isDir && cache_.uploadQueue_->deliveredSince(local, fetchedAt) && fs::exists(local, ec))
        return false;                  // sent while this listing was on its way: the local copy is the newer
    cache_.localOnly.erase(drivePath); // the server holds this name now
    const bool pending = cache_.pendingLocal.count(drivePath) > 0;
    const bool queued = cache_.uploadQueue_->hasUnsentChanges(local) ||
                        (isDir && cache_.uploadQueue_->hasUnsentChangesUnder(local));
    if ((pending || queued) && fs::exists(local, ec)) {
        bool confirmed = false;
        if (!queued) {
            if (isDir) {
                confirmed = fs::is_directory(local, ec);
            } else {
                const auto localSize = fs::is_regular_file(local, ec) ? fs::file_size(local, ec) : 0;
                confirmed = entry.hasSize && entry.size >= 0 && !ec &&
                            static_cast<std::uintmax_t>(entry.size) == localSize;
            }
        }
        if (confirmed)
            cache_.pendingLocal.erase(drivePath);
        else if (!isDir)
            return false; // the local version is shown instead (reconciliation adds it unless kept here)
    }
    return true;
}

FolderListings::RecordPtr FolderListings::reusableRecord(const std::string& drivePath, bool isDir) {
    RecordPtr r;
    auto it = cache_.index.find(drivePath);
    if (it != cache_.index.end()) {
        r = it->second;
    } else {
        auto kept = cache_.retainedRecords.find(drivePath);
        if (kept != cache_.retainedRecords.end()) {
            r = kept->second;
            cache_.retainedRecords.erase(kept);
        }
    }
    return r && r->isDirectory() == isDir ? r : nullptr;
}

void FolderListings::keepBusyRecords(const std::string& folder, std::vector<RecordPtr>& records) {
    auto previous = cache_.listingMap.find(folder);
    if (previous == cache_.listingMap.end())
        return;
    std::set<const CorvanFile*> listed;
    for (const RecordPtr& r : records)
        listed.insert(r.get());
    // Gone from the server but open or written here: it stays until it is released (and, with
    // changes, sent); the listing after that decides.
    for (const RecordPtr& r : previous->second)
        if (!listed.count(r.get()) && r->isBusy())
            records.push_back(r);
}

void FolderListings::retainBusyRecords() {
    for (const auto& entry : cache_.index)
        if (entry.second->isBusy())
            cache_.retainedRecords[std::string(entry.first)] = entry.second;
}

namespace {
// The path a record is looked up by when it is shown under another name than its path's last
// part (a server's short names); empty when the two agree.
std::string shownAlias(const CorvanFile& r) {
    const std::string& path = r.getDisplayNameWithPathUtf8();
    const std::string& shown = r.getDisplayNameUtf8();
    const std::size_t cut = path.find_last_of("\\/") + 1; // 0 when there is no separator
    if (path.compare(cut, std::string::npos, shown) == 0)
        return {};
    return path.substr(0, cut) + shown;
}
} // namespace

void FolderListings::indexRecord(const RecordPtr& r) {
    cache_.index.insert(r); // keeps the first of the folder
    const std::string alias = shownAlias(*r);
    if (!alias.empty())
        cache_.shownNames.emplace(alias, r);
}

void FolderListings::unindexRecord(const RecordPtr& r) {
    cache_.index.erase(r->getDisplayNameWithPathUtf8());
    const std::string alias = shownAlias(*r);
    if (!alias.empty())
        cache_.shownNames.erase(alias);
}

void FolderListings::putListing(const std::string& folder, std::vector<RecordPtr> records) {
    eraseListing(folder);
    cache_.listingUsedAt[folder] = std::chrono::steady_clock::now();
    auto& list = cache_.listingMap[folder];
    list = std::move(records);
    for (const RecordPtr& r : list)
        indexRecord(r);
}

void FolderListings::eraseListing(const std::string& folder) {
    cache_.listingFreshness.erase(folder);
    prefetchedUnused.erase(folder);
    cache_.listingUsedAt.erase(folder);
    auto it = cache_.listingMap.find(folder);
    if (it == cache_.listingMap.end())
        return;
    for (const RecordPtr& r : it->second)
        unindexRecord(r);
    cache_.listingMap.erase(it);
}

void FolderListings::appendToListing(const std::string& folder, const RecordPtr& record) {
    cache_.listingMap[folder].push_back(record);
    indexRecord(record);
}

bool RecordIndex::insert(const std::shared_ptr<CorvanFile>& record) {
    return map.emplace(std::string_view(record->getDisplayNameWithPathUtf8()), record).second;
}

std::shared_ptr<CorvanFile> FolderListings::findRecord(const std::string& drivePath) {
    if (cache_.shuttingDown)
        return nullptr;
    std::lock_guard<CacheMutex> lock(cache_.cacheLock);
    auto it = cache_.index.find(drivePath);
    return it == cache_.index.end() ? nullptr : it->second;
}

std::shared_ptr<CorvanFile> FolderListings::lookupRecord(const std::string& drivePath) {
    if (auto found = findRecord(drivePath))
        return found;
    const std::string parent = Util::stripTrailingSeparator(Util::splitPath(drivePath).first);
    {
        std::lock_guard<CacheMutex> lock(cache_.cacheLock);
        if (cache_.shuttingDown || parent.empty() || cache_.listingMap.count(parent))
            return nullptr; // listed, and not in it
    }
    // The folder's listing was dropped (a rename clears them all) while the system still holds
    // the item open or remembered: list the folder again rather than report the item missing.
    try {
        enumerateFolder(parent, "*", false, 0);
    } catch (const std::exception& e) {
        debug("Corvan::Cache::lookupRecord : cannot list " + parent + " : " + e.what());
    }
    return findRecord(drivePath);
}

void FolderListings::dropRecord(const std::string& drivePath) {
    std::lock_guard<CacheMutex> lock(cache_.cacheLock);
    auto it = cache_.index.find(drivePath);
    if (it == cache_.index.end())
        return;
    const RecordPtr record = it->second;
    unindexRecord(record);
    auto list = cache_.listingMap.find(Util::stripTrailingSeparator(Util::splitPath(drivePath).first));
    if (list != cache_.listingMap.end())
        list->second.erase(std::remove(list->second.begin(), list->second.end(), record), list->second.end());
    // A folder's own listing goes with it, and those of the folders below it.
    eraseListing(drivePath);
    const std::string below = drivePath + "\\";
    for (auto sub = cache_.listingMap.lower_bound(below);
         sub != cache_.listingMap.end() && sub->first.compare(0, below.size(), below) == 0;) {
        const std::string folder = sub++->first;
        eraseListing(folder);
    }
}

bool FolderListings::isFolderListingEmpty(const std::string& folder) {
    // Read under the lock: the map may be replaced by another thread at any moment.
    std::lock_guard<CacheMutex> lock(cache_.cacheLock);
    auto it = cache_.listingMap.find(folder);
    return it == cache_.listingMap.end() || it->second.empty();
}

bool FolderListings::takeStaleFolder(const std::string& folder) {
    std::lock_guard<CacheMutex> lock(cache_.cacheLock);
    return cache_.staleFolders.erase(folder + "\\") > 0;
}

void FolderListings::dropFolderListing(const std::string& path) {
    std::lock_guard<CacheMutex> lock(cache_.cacheLock);
    eraseListing(path);
}

bool FolderListings::isPendingLocal(const std::string& drivePath) {
    std::lock_guard<CacheMutex> lock(cache_.cacheLock);
    return cache_.pendingLocal.count(drivePath) > 0;
}

} // namespace Corvan
