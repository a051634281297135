#pragma once
// FolderListings: the drive's folder listings, with one CorvanFile record per item.
//
// What it is for: a folder is listed from the server when it is read (enumerateFolder) or
// looked up, and its listing kept; every record sits in the listing of its own parent folder and
// in one index by drive path, so a lookup (findRecord) costs O(1) however big the folder. A
// listing is answered from memory while it is fresh (a few seconds, and nothing changed the
// folder here); a new listing keeps the records in use and what waits to be sent. When a folder
// is read, its subfolders' listings are fetched ahead in the background, so a walk of the tree
// (find, du, a file manager) finds them ready; idle listings are dropped after a while.
//
// How it is used: the cache makes one and reaches it as `cache.listings()`:
//   auto r = cache.listings().enumerateFolder("\\", "*", true, 0);   // list a folder (kit threads)
//   auto f = cache.listings().findRecord("\\Docs\\a.txt");           // indexed lookup
// A listing request is sent with no lock held: decided and marked under the cache lock, fetched
// without it, applied under it after checking the folder's generation number; callers wanting
// the same listing share the one request in flight.
//
// Locking: the listings, the index and the marks are the cache's, guarded by the cache lock (it is
// the cache's friend for that); the queue of folders to list ahead is its own, guarded by the
// cache lock too. A worker listing ahead takes the lock only to pick its next folder and to apply
// what it fetched.
//
// On failure: a listing that cannot be had leaves the last one in place (or none), logged with
// the qualified name ("Corvan::Cache::enumerateFolder ..."); entries whose name could not be one
// path component are skipped with a log line.

#include "connector/XmlRecord.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace Corvan {

class Cache;
class CorvanFile;
struct ListingEntry;

class FolderListings {
public:
    explicit FolderListings(Cache& cache);
    FolderListings(const FolderListings&) = delete;
    FolderListings& operator=(const FolderListings&) = delete;
    using RecordPtr = std::shared_ptr<CorvanFile>;

    std::shared_ptr<CorvanFile> enumerateFolder(const std::string& folder, const std::string& mask,
                                                bool restart, std::uint32_t index);
    /// Called with the cache lock held (enumerateFolder takes it).
    /// Takes the entries by value: each one is let go as soon as its record is made, so a large
    /// folder never holds all its entries and all its records at once.
    void cacheList(XmlRecordList entries, const std::string& folder);
    /// The same from the compact entries of ListingEntry.h (what the drive's own listings use).
    void cacheEntries(std::deque<ListingEntry> entries, const std::string& folder);
    std::shared_ptr<CorvanFile> findRecord(const std::string& drivePath);
    bool isFolderListingEmpty(const std::string& folder);
    /// True when the folder's listing was fetched less than the freshness window ago and
    /// nothing changed the folder on this drive since (no item made, deleted or renamed in it,
    /// not marked stale): a new enumeration may be answered from its records without asking
    /// the server. A change made on the server shows once the window has passed.
    bool isListingFresh(const std::string& folder);
    /// The freshness window; the default is 3 s, or CORVANDRIVE_LISTING_FRESH_MS when set
    /// (0: every enumeration fetches).
    void setListingFreshness(std::chrono::milliseconds window);
    /// When a folder is read, the listings of its first `folders` subfolders are fetched ahead
    /// in the background, `parallel` at once, each at most once per freshness window, so that a
    /// walk of the tree finds them ready (each folder the walk reads then does the same for its
    /// own); a listing fetched ahead and not used is dropped after a while. 0 folders: nothing
    /// is fetched ahead. The defaults: 8 at once, the first 64 subfolders, or
    /// CORVANDRIVE_PREFETCH_FOLDERS when set.
    void setListingPrefetch(std::size_t folders, std::size_t parallel);
    /// The user's enumeration of `folder` has started (a directory opened and read): a walk of
    /// the tree may follow (find, du, a file manager), so the subfolders' listings are fetched
    /// ahead within the bounds above. Returns at once.
    void prefetchSubfolders(const std::string& folder);
    static std::size_t defaultPrefetchFolders();
    /// Drops from memory the listings of folders not enumerated for `idleFor` (default: the
    /// idle limit, 5 minutes) whose records are all unused: none open or busy, nothing below the
    /// folder waiting to be sent or being sent. They are fetched again when next needed. Runs
    /// by itself after each listing fetched; returns how many listings went.
    std::size_t dropIdleListings();
    std::size_t dropIdleListings(std::chrono::milliseconds idleFor);
    bool takeStaleFolder(const std::string& folder);
    void dropFolderListing(const std::string& path);
    /// findRecord, but when the item's folder has no listing (never fetched, or dropped by a
    /// rename) the folder is listed first. For callers outside the cache lock.
    std::shared_ptr<CorvanFile> lookupRecord(const std::string& drivePath);
    /// True while a listing request of the folder (drive path) is on its way to the server.
    bool isListing(const std::string& folder);
    bool isPendingLocal(const std::string& drivePath);

private:
    // The steps the cache and its other parts share (cache lock held unless said otherwise).
    friend class Cache;
    friend class ConflictCheck;
    friend class KeptAttributes;
    friend class LocalChanges;
    RecordPtr makeRecord(const std::string& name, const std::string& serverPath, const std::string& shownName,
                         const std::string& drivePath);
    // The record a new listing of `drivePath` should carry on: the one the drive holds now (or
    // kept over a rename), when it is of the same kind. Cache lock held.
    RecordPtr reusableRecord(const std::string& drivePath, bool isDir);
    // The record that one server entry of folder `key` puts in the new listing, or null when
    // the entry is refused or the drive shows nothing for it (cacheEntries). `folderText` is
    // the server folder text shared by the listing's records. Cache lock held.
    RecordPtr recordForEntry(const ListingEntry& entry, const std::string& key, bool windows,
                             std::uint64_t fetchedAt, std::shared_ptr<const std::string>& folderText);
    // The drive path of a server entry, which must name an item directly inside folder `key`;
    // false (with a log line) for an entry that cannot. Registers a top-level entry's shown
    // name. Cache lock held.
    bool placeEntry(const ListingEntry& entry, const std::string& key, bool windows,
                    const std::string& serverPath, std::string& shownName, std::string& drivePath);
    // Whether the server's entry replaces what the drive shows of `drivePath`: not while the
    // record is in use or the local version is newer or unsent. When it does not, `kept` is the
    // record to show instead (null: none). Clears the marks the entry settles. Cache lock held.
    bool serverEntryApplies(const ListingEntry& entry, const std::string& drivePath, const std::string& local,
                            std::uint64_t fetchedAt, RecordPtr& kept);
    // Adds to `records` the busy records of the folder's current listing that it lacks.
    void keepBusyRecords(const std::string& folder, std::vector<RecordPtr>& records);
    // Keeps the busy records aside before every listing is dropped (a rename), so the listings
    // made afterwards carry them on.
    void retainBusyRecords();
    // Fetches the listing of `folder` (drive path; `key` without its trailing separator) and
    // applies it. See CacheListing.cpp for the pattern.
    void fetchListing(const std::string& folder, const std::string& key, const std::string& serverPath);
    // The fetch itself, on the calling thread.
    void fetchListingHere(const std::string& folder, const std::string& key, const std::string& serverPath);
    // A number that changes whenever the folder's listing may have been changed here (an item
    // created, deleted or renamed in it, every listing dropped). Cache lock held.
    std::uint64_t folderGeneration(const std::string& key) const;
    void folderChanged(const std::string& drivePath);
    void putListing(const std::string& folder, std::vector<RecordPtr> records);
    void eraseListing(const std::string& folder);
    void appendToListing(const std::string& folder, const RecordPtr& record);
    // The record `name` of the listing of folder `key` (a folder path without its trailing
    // separator), or null. Under cacheLock.
    RecordPtr listedRecord(const std::string& key, const std::string& name) const;
    // A name looked up in folder `key` is missing from a listing that is old enough to be
    // outdated: true (and the attempt counted, whatever its outcome) at most once per folder per
    // kListingRefreshInterval. Cache lock held.
    bool missingNameWarrantsRefresh(const std::string& key, const std::string& name);
    // Adds a record to, or takes it from, the lookups by path and by shown name. Under cacheLock.
    void indexRecord(const RecordPtr& record);
    void unindexRecord(const RecordPtr& record);
    // A listing of `key` is being requested now. Cache lock held.
    void noteListingRequest(const std::string& key);
    void dropRecord(const std::string& drivePath);
    bool listingDroppable(const std::string& folder, const std::vector<RecordPtr>& records);
    // Subfolder listings fetched ahead of the user's walk (CacheListing.cpp). Cache lock held
    // for schedulePrefetch, which starts workers as needed; a worker takes the lock only to pick
    // its next folder and to apply what it fetched.
    // One folder to list ahead: how many levels below it may follow, and what is left of the
    // number of folders that the enumeration which started it may have listed ahead.
    struct PrefetchJob {
        std::string folder;
        int levelsBelow = 0;
        std::shared_ptr<std::size_t> budget;
    };
    void schedulePrefetch(const std::string& key, int levelsBelow = 1,
                          std::shared_ptr<std::size_t> budget = nullptr);
    void prefetchWorker();

    Cache& cache_;
    // Guarded by cacheLock: the subfolders waiting to be listed ahead (first in, first out),
    // the workers listing them, when each was last queued (once per freshness window), and the
    // listings fetched ahead that no enumeration has used yet (dropped sooner when idle).
    std::deque<PrefetchJob> prefetchQueue;
    int prefetchWorkers = 0;
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> prefetchQueuedAt;
    std::set<std::string> prefetchedUnused;
    std::size_t prefetchParallel = 8;
    std::size_t prefetchMaxFolders = defaultPrefetchFolders();
};

} // namespace Corvan
