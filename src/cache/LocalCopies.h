#pragma once
// LocalCopies: the local copies of the cache tree as files: which are open, which were used
// last, and the bound on their total size.
//
// What it is for: before a download, and after each upload the server took, least recently
// used copies make room so that the cache tree stays within its size limit and its disk keeps
// the free space asked for. A copy may go only when losing it loses nothing and disturbs no one,
// which the cache judges (the `evictable` question it hands in: complete, closed, sent, shown by
// the current listing); here only open copies are refused. Such a copy is downloaded again when
// next opened. Unsent copies are never removed: when only they remain, the cache stays over its
// limit, which is logged and told to the user once, and reads and writes go on while the disk
// has room. Below the free-space floor a download is refused (the read fails), writes go on.
//
// How it is used: the cache makes one and reaches it as `cache.copies()`. A record opens its copy
// through openCopy and gives it back with releaseCopy; the cache asks makeRoom before a download
// and keepWithinLimits after an upload, and removeUnlessOpen before it deletes a copy itself.
//
// Locking: the bounds and the estimate of the tree's size are guarded by the cache lock (makeRoom,
// readLimits and evictCopy are called with it held; limits and keepWithinLimits take it). The
// open counts and the use ticks are guarded by openCopiesMutex, a leaf: nothing else is taken
// while it is held.
//
// On failure: a copy that cannot be listed or removed is logged and stays; makeRoom answers false
// (logged) only when the disk would fall below its free-space floor.

#include "connector/XmlRecord.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace Corvan {

class CacheMutex;
class FsDB;
class ServerSession;

class LocalCopies {
public:
    /// Whether the copy at `localPath` (of `drivePath`, `size` bytes) may go. Cache lock held.
    using EvictableCheck =
        std::function<bool(const std::string& drivePath, const std::string& localPath, std::uintmax_t size)>;
    /// A copy went: what the cache keeps about it goes too. Cache lock held.
    using EvictedListener = std::function<void(const std::string& localPath)>;

    /// `cacheDirectory` (and `directoryReady`) are the cache's tree, guarded by `cacheLock`.
    LocalCopies(CacheMutex& cacheLock, const std::string& cacheDirectory,
                const std::atomic<bool>& directoryReady, std::shared_ptr<FsDB> database,
                ServerSession& session, EvictableCheck evictable, EvictedListener evicted);
    LocalCopies(const LocalCopies&) = delete;
    LocalCopies& operator=(const LocalCopies&) = delete;

    /// Opens an existing local copy for reading and writing and counts it as open, or returns
    /// null when the copy is missing or cannot be opened. While a copy is open, a changed
    /// version on the server never replaces it: writes through the open stream would go to a
    /// file no longer in the cache and be lost.
    std::unique_ptr<std::fstream> openCopy(const std::string& localPath);
    /// The stream that openCopy returned for `localPath` is closed.
    void releaseCopy(const std::string& localPath);
    /// Deletes a local copy so a newer version can be fetched, unless a stream holds it open.
    bool removeUnlessOpen(const std::string& localPath);
    /// A copy was used (read, opened, downloaded): it becomes the most recently used.
    void noteUse(const std::string& localPath);

    /// The cache's bounds: its size limit (0: none) and the free space it leaves on its disk.
    /// Read from the override file (<cachesizelimitmb>, <cachefreespacemb>), else from the stored
    /// setting of the same name, else the defaults (10240 MiB, 1024 MiB). Also sets the
    /// connector's rate limits (<uploadlimitkbps>, <downloadlimitkbps>, KiB/s, 0: none).
    struct Limits {
        std::uint64_t sizeBytes = 10240ULL * 1048576;
        std::uint64_t freeSpaceBytes = 1024ULL * 1048576;
    };
    Limits limits();
    /// Reads the bounds and the transfer limits (the cache tree is set up). Cache lock held.
    void readLimits(const XmlRecordList& overrides);
    /// Local copies removed to keep the cache within its limit since the cache was made.
    std::uint64_t evictionCount() const { return evictions; }
    /// Before a download of `bytes` into `forLocal`: evicts least recently used copies until the
    /// cache and the download fit its limit, then false (with a log line) when the disk would
    /// fall below the free-space floor. Cache lock held.
    bool makeRoom(std::int64_t bytes, const std::string& forLocal);
    /// After an upload of `sentBytes` the server took: sent copies, least recently used first,
    /// go while the cache is over its limit or its disk below the free-space floor (a full disk
    /// gets its space back). Takes the cache lock.
    void keepWithinLimits(std::int64_t sentBytes);

private:
    struct CachedCopy;
    // Every file of the cache tree but the staged ones and `forLocal`, least recently used
    // first; `total` receives the size of all of them, staged files included.
    std::vector<CachedCopy> cachedCopies(const std::string& forLocal, std::uintmax_t& total);
    // Removes the copy when it may go (evictable, not open), with its log line. Cache lock held.
    bool evictCopy(const CachedCopy& copy);
    // Logs a cache that cannot shrink below `limit` for a download of `wanted` bytes, telling
    // the user once per episode. Cache lock held.
    void noteOverLimit(std::uintmax_t total, std::uintmax_t wanted, std::uint64_t limit);

    CacheMutex& cacheLock_;
    const std::string& cacheDirectory_;
    const std::atomic<bool>& directoryReady_;
    std::shared_ptr<FsDB> database_;
    ServerSession& session_;
    EvictableCheck evictable_;
    EvictedListener evicted_;

    // Guarded by the cache lock: the bounds, the tree's size as last counted plus what was
    // downloaded since, and when it was counted (see makeRoom).
    Limits limits_;
    std::uintmax_t estimatedTotal = 0;
    std::chrono::steady_clock::time_point estimatedAt{};
    bool overLimitNoticed = false; // the user was told the cache cannot shrink (once per episode)
    std::atomic<std::uint64_t> evictions{0};

    // Local copies held open by a record's stream, with their count, and when each copy was last
    // used (a tick of useClock; copies from an earlier run have none and go first, oldest file
    // first). Guarded by openCopiesMutex, a leaf.
    std::mutex openCopiesMutex;
    std::map<std::string, int> openCopies;
    std::unordered_map<std::string, std::uint64_t> lastUse;
    std::uint64_t useClock = 0;
};

} // namespace Corvan
