#pragma once
// Cache: the one object through which the drive and the shell reach the server.
//
// What it is for: it owns the parts below, the local database, the upload queue (UploadQueue),
// the local copies' downloads and their reconciliation with the server's listings, and the one
// cache lock (cacheLock) that guards the records, indexes and marks all the parts work on. The
// local copies live below the account's cache tree (<data folder>/<profile>/Cache, or the
// override file's cachelocation instead of the data folder).
//
// Its parts, each reached through an accessor and each with its own header:
//   session()      ServerSession    login state, status and server kind, offline state, notices
//                                   (ServerSession.cpp)
//   translation()  PathTranslation  server paths <-> drive paths (PathTranslation.cpp)
//   listings()     FolderListings   folder listings and their records, lookups, listings fetched
//                                   ahead (FolderListings.cpp; ListingLookup.cpp: refreshing a
//                                   listing that lacks a looked-up name)
//   changes()      LocalChanges     files and folders made, deleted, renamed; uploads
//                                   (LocalChanges.cpp)
//   copies()       LocalCopies      open copies, last uses, the size bound (LocalCopies.cpp)
//   conflicts()    ConflictCheck    edits on both sides, server versions judged (ConflictCheck.cpp)
//   kept()         KeptAttributes   times and modes set by the user (KeptAttributes.cpp, KeptTimes.h)
// Its own source files: CacheSession.cpp (construction, login, the cache tree, shutdown),
// CacheContent.cpp (downloads), CacheReconcile.cpp (a listing against the local copies),
// CacheCleanup.cpp, CacheWipe.cpp (the administrator's wipe).
//
// How it is used:
//   Cache& c = Cache::instance();             // the process's cache ($APPDATA/CorvanDrive/data)
//   std::string message;
//   c.setupServerConnection(message);         // log in; c.session().isConnected() tells the result
//   auto r = c.listings().enumerateFolder("\\", "*", true, 0);   // list a folder (kit threads)
//   auto f = c.listings().findRecord("\\Docs\\a.txt");         // indexed lookup by drive path
//   c.changes().createFile(...), c.changes().deleteFile(f);       // local changes to the server
//   c.shutdown();                             // file operations refuse from then on
// Tests make their own: Cache c("/tmp/x/appdata") uses that folder in place of $APPDATA.
//
// Locking: docs/locks.md is the map of every lock, what it guards and the order. In short:
// cacheLock guards the listings, index, translations and marks (whichever part works on them),
// and no server request starts under it except the very first login. The parts that work on the
// cache's own records (listings, changes, conflicts, kept) are its friends and hold a reference
// to it; the others get only what they need (the lock, the session, the tree's path).
//
// On failure: operations return false or an empty pointer and log with their qualified name
// ("Corvan::Cache::cacheFile ..."); a translation of a path whose parent was never listed
// raises std::runtime_error (the kit turns it into an error of that request). Nothing the server
// sends can make the cache read, write or delete outside its own tree: entries whose name could
// not be one path component are skipped with a log line.

#include "cache/CacheMutex.h"
#include "cache/ConflictCheck.h"
#include "cache/FolderListings.h"
#include "cache/KeptAttributes.h"
#include "cache/LocalChanges.h"
#include "cache/LocalCopies.h"
#include "cache/PathTranslation.h"
#include "cache/RecordIndex.h"
#include "cache/ServerSession.h"
#include "connector/XmlRecord.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace Corvan {

class CorvanConnector;
class CorvanFile;
struct ListingEntry;
class UploadQueue;
struct UploadResult;
class CopyDownload;
class FsDB;
class KeptTimes;

class Cache {
    friend class ConflictCheck;
    friend class FolderListings;
    friend class KeptAttributes;
    friend class LocalChanges;

public:
    /// The process's one cache, made on first use under a process-wide lock. Its data folder is
    /// Platform::appDataFolder() + "/CorvanDrive/data".
    static Cache& instance();

    /// A cache whose `appDataFolder` stands for $APPDATA: data folder, database, override file
    /// and cache trees below it. Creates the data folder and the database, writes the client id
    /// rows when missing, restores persisted uploads and starts the upload queue.
    explicit Cache(const std::string& appDataFolder);
    /// Stops the upload queue (waiting for an upload in progress), then releases everything.
    ~Cache();
    Cache(const Cache&) = delete;
    Cache& operator=(const Cache&) = delete;

    // --- set-up and server session --------------------------------------------------------
    /// Logs in with the stored settings (ServerSession's steps), sets the drive's root and the
    /// account's cache tree; session().isConnected() tells the result, `message` why not.
    void setupServerConnection(std::string& message);
    /// The server session: login state, status and server kind, offline state, notices.
    ServerSession& session() { return *session_; }
    /// Before an operation that needs the server: logs in when never connected; when the
    /// server answered 401 since the last login (it restarted), logs in again on the same
    /// connector with the stored settings, keeping the listings and translation maps.
    void ensureSession();
    void setMounted(bool flag) { mounted = flag; }
    bool isMounted() const { return mounted; }
    void shutdown();
    bool isShuttingDown() const { return shuttingDown; }
    bool uploadInProgress();
    /// Stops the upload thread (waiting for the upload being sent); what is left stays in the
    /// journal for the next start. Called before the program's main returns, so no upload
    /// outlives it.
    void stopUploads();
    std::string uploadStatusText();

    // --- path translation -----------------------------------------------------------------
    /// Server paths to drive paths and back (corvanToDrive, driveToCorvan).
    PathTranslation& translation() { return *translation_; }
    /// The local copy of a drive path below the account's cache tree (native path).
    std::string localCopyPath(const std::string& drivePath) { return translation_->localCopyPath(drivePath); }
    /// Before a copy is read: removes the copy of `record` at `localPath` when it holds a version
    /// the server has since replaced (the listing shows another size or date than the copy was
    /// fetched at) and nothing of it waits to be sent, so that the reader fetches the current
    /// one. Covers a copy whose download ended after the listing that showed the new version, or
    /// that was in use when that listing came. True when the copy went.
    bool dropOutdatedCopy(const CorvanFile& record, const std::string& localPath);

    // --- folder listings --------------------------------------------------------------------
    /// The folder listings with their records, and the listings fetched ahead (FolderListings.h).
    FolderListings& listings() { return *listings_; }
    static std::chrono::milliseconds defaultListingFreshness();

    // --- file contents ----------------------------------------------------------------------
    /// Downloads the whole file into place (through a temporary file) unless a copy exists or
    /// force is set. False, with no copy left, when the download fails or its length differs
    /// from the size the server listed for the record (CorvanFile::getServerSize).
    bool cacheFile(const std::string& name, const std::string& nameWithPath,
                   const std::string& displayNameWithPath, std::string& localPath, bool force);
    /// cacheFile (never forced) for a reader: returns once the download has started, with
    /// `running` set to it, so the bytes can be read as they arrive (CopyDownload); `running`
    /// stays empty when the copy was in place already. False when no download could start.
    bool startCacheFile(const std::string& name, const std::string& nameWithPath,
                        const std::string& displayNameWithPath, std::string& localPath,
                        std::shared_ptr<CopyDownload>& running);

    // --- local changes to the server ------------------------------------------------------
    /// Files and folders made, deleted and renamed on the drive, and their uploads (LocalChanges.h).
    LocalChanges& changes() { return *changes_; }
    /// LocalChanges::noteLocalWrite and noteLocalBytes, for the records.
    void noteLocalWrite(const std::string& serverFolder, const std::string& localPath);
    void noteLocalBytes(const std::string& localPath, std::int64_t position, std::int64_t end);
    static bool isSyncableName(const std::string& name);
    /// How long the upload of a closed file named `name` waits before it may go: a moment for
    /// a name that may be a program's temporary one (rsync's ".name.XXXXXX" whose random part
    /// happens to look like a word, which isSyncableName cannot tell from a user's own
    /// ".env.sample"), so that the rename which usually follows sends it once, under its final
    /// name; 0 for every other name.
    static std::chrono::milliseconds uploadSettleDelay(const std::string& name);

    // --- remote change detection ----------------------------------------------------------
    /// Called with the cache lock held.
    void updateWithLocalCacheData(const std::string& folder);

    // --- times and modes set by the user --------------------------------------------------
    /// The modification times and permission bits set on the drive (KeptAttributes.h).
    KeptAttributes& kept() { return *kept_; }
    /// Edits on both sides: the check before an upload and the judging of server versions.
    ConflictCheck& conflicts() { return *conflicts_; }
    // --- clean-up -----------------------------------------------------------------------------
    void cleanup();
    void clearCacheContents();
    /// The administrator's wipe: waits (at most CORVANDRIVE_WIPE_WAIT_S seconds, default 60) for
    /// the upload queue while connected, then removes the account's whole cache tree and every
    /// upload request and kept time of it, sent or not, logging each file that never reached the
    /// server. Unlike clearCacheContents nothing is kept. Never called with the cache lock held.
    /// CacheWipe.cpp.
    void wipeCacheContents();

    // --- for the drive, the shell and tests ---------------------------------------------------
    UploadQueue& uploadQueue() { return *uploadQueue_; }
    std::shared_ptr<FsDB> database() const { return database_; }
    std::shared_ptr<CorvanConnector> connector() const;
    const std::string& dataDirectory() const { return dataDirectory_; }
    /// The account's cache tree ("" until a session computed it).
    std::string cacheDirectory();
    /// The local copies as files: open counts, last uses, the size bound (LocalCopies.h).
    LocalCopies& copies() { return *copies_; }
    /// LocalCopies::openCopy and releaseCopy, for the records.
    std::unique_ptr<std::fstream> openCopy(const std::string& localPath) {
        return copies_->openCopy(localPath);
    }
    void releaseCopy(const std::string& localPath) { copies_->releaseCopy(localPath); }

private:
    struct Listing;
    using RecordPtr = std::shared_ptr<CorvanFile>;

    void computeCacheDirectory();
    RecordPtr makeLocalRecord(const std::string& name, const std::string& drivePath,
                              const std::string& serverFolder, const std::string& localPath);
    // Downloads again, without the cache lock, the copies that reconciliation found changed on
    // the server (pendingRefresh), each only if it is still unused and has nothing unsent.
    void refreshStaleCopies();
    // The same on a thread of its own (one at a time, taking what piles up meanwhile): a slow
    // download of one changed file holds back neither the listing that found it nor the other
    // files of its folder. Only that file's own readers wait for it.
    void refreshStaleCopiesInBackground();
    // Runs `work` on a detached thread counted with the downloads (the cache's end waits for
    // them all). False, with nothing started, when no thread can be had.
    bool startCountedThread(std::function<void()> work);
    bool hasUnsentChanges(const std::string& drivePath, const std::string& localPath);
    // Whether the server's entry of `record`, from a listing requested at delivery number
    // `listedAt`, shows another version than its copy was made from (without a baseline,
    // another size than the copy's). Cache lock held.
    bool serverChanged(const CorvanFile& record, const std::string& localPath, std::int64_t localSize,
                       std::uint64_t listedAt);
    // The upload queue's delivery number when the listing of `key` was requested (the current
    // one for a listing that was not fetched here). Cache lock held.
    std::uint64_t listingFetchedAt(const std::string& key) const;
    // The drive path of the folder whose listing reconciliation of `folder` updates.
    std::string reconcileBase(const std::string& folder) const;
    // A file just made on the drive joins its folder's listing; the whole folder is reconciled
    // only when that listing is missing.
    void addLocalItem(const std::string& folder, const std::string& drivePath);
    // Reconciliation found a local item the server no longer lists and nothing of it unsent: its
    // copy and listing go, and the system is told about it and its folder. Cache lock held.
    void purgeRemovedItem(const std::string& item, const std::string& local);
    // Uploads at once: the stored setting "paralleluploads" (1 to 16), else 4.
    std::size_t parallelUploadsSetting();
    // True once the upload queue has nothing left to send, waiting at most `limit`.
    bool waitForUploadQueue(std::chrono::seconds limit);
    void removeUnprotected(const std::string& localFolder, const std::string& drivePath);
    // Whether the copy at `localPath` (of `drivePath`) may go: complete, closed, sent, shown by
    // the current listing. Cache lock held.
    bool evictable(const std::string& drivePath, const std::string& localPath, std::uintmax_t size);

    // Guarded by cacheLock. listings keeps the server's order per folder. Every record is held
    // in the listing of its own parent folder (cacheList refuses any other), so a drive path
    // lives in one listing only and the ordered scan over all listings would return the first
    // record with that path in that listing: index maps the drive path to exactly that record.
    std::map<std::string, std::vector<RecordPtr>> listingMap;
    RecordIndex index; // keyed by each record's own drive path (RecordIndex.h)
    // Records shown under another name than their path's last part, by folder and shown name.
    std::unordered_map<std::string, RecordPtr> shownNames;
    std::unordered_map<std::string, RecordPtr> retainedRecords;  // see retainBusyRecords
    std::map<std::string, std::shared_ptr<bool>> listingFetches; // folder -> its request's "done"
    std::condition_variable_any listingDone;                     // a listing request ended
    std::unordered_map<std::string, std::uint64_t> folderGenerations;
    std::uint64_t listingEpoch = 0;        // grows when every listing is dropped
    std::vector<RecordPtr> pendingRefresh; // see refreshStaleCopies
    bool refreshRunning = false;           // a refresh thread is at work (cache lock)
    using Baseline = ConflictCheck::Baseline;
    using SentVersion = ConflictCheck::SentVersion;
    std::unordered_map<std::string, Baseline> baselines;
    std::set<std::string> downloading; // local paths being downloaded (cacheFile)
    // Guarded by cacheLock: the running downloads that readers may join, by local path, and the
    // bytes of cut downloads kept to be resumed (their temp file and the server version).
    std::map<std::string, std::shared_ptr<CopyDownload>> activeDownloads;
    struct PartialCopy {
        std::string temp;
        std::int64_t size = -1;
        std::uint64_t time = 0;
    };
    std::map<std::string, PartialCopy> partialCopies;
    struct PendingDownload {
        std::string name, nameWithPath;
        std::int64_t serverSize = -1;
        std::uint64_t serverTime = 0;
        std::int64_t resumeAt = 0;
        bool force = false;
    };
    enum class DownloadStart { Present, Joined, Started, Failed };
    DownloadStart prepareDownload(std::unique_lock<CacheMutex>& lock, const std::string& name,
                                  const std::string& nameWithPath, const std::string& displayNameWithPath,
                                  std::string& localPath, bool force, std::shared_ptr<CopyDownload>& running,
                                  PendingDownload& job);
    // The temporary file a download of `localPath` writes into, in its folder's staging area:
    // the partial copy of an earlier cut download of this same server version (`resumeAt` its
    // length) or a new empty file. `temp` comes in empty. False (logged) when none can be made.
    // Cache lock held.
    bool stageDownload(const std::string& localPath, const std::string& name, const std::string& nameWithPath,
                       std::int64_t serverSize, std::uint64_t serverTime, std::string& temp,
                       std::int64_t& resumeAt);
    bool runDownload(std::unique_lock<CacheMutex>& lock, const std::shared_ptr<CopyDownload>& download,
                     const PendingDownload& job);
    // Downloads running on threads of their own (startCacheFile), and listings fetched on one for
    // a caller that may stop waiting (fetchListing); stopDownloads stops the downloads and waits
    // for the end of them all.
    void stopDownloads();
    std::mutex downloadThreadsMutex;
    std::condition_variable downloadThreadsEnded;
    int downloadThreads = 0;
    bool downloadsAbandoned = false; // guarded by downloadThreadsMutex
    std::string dataDirectory_;
    std::string appDataFolder_;
    std::string cacheDirectory_;
    std::set<std::string> staleFolders;
    std::set<std::string> pendingLocal;
    // Drive paths made on the drive (created files, folders whose server creation failed) that
    // the server has not held yet: set by createFile and a failed createFolder, carried by
    // renames, cleared by a listing that shows the name and by an accepted upload. A subset of
    // the pending items; it decides whether a delete or rename must ask the server at all.
    std::set<std::string> localOnly;
    // Per listing fetched from the server: the upload queue's delivery number read before the
    // request went out (uploads accepted later may not show in it).
    std::map<std::string, std::uint64_t> listingSeq;
    // Per folder: when the listing that the drive holds now was requested, and the folder's
    // generation when it was applied (isListingFresh).
    struct Freshness {
        std::chrono::steady_clock::time_point requestedAt;
        std::uint64_t generation = 0;
    };
    std::unordered_map<std::string, Freshness> listingFreshness;
    std::chrono::milliseconds listingFreshFor = defaultListingFreshness();
    // Per folder: when it was last enumerated (dropIdleListings).
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> listingUsedAt;
    std::chrono::milliseconds listingIdleLimit{std::chrono::minutes(5)};
    // Per folder: when its listing was last requested (CacheLookup.cpp).
    std::map<std::string, std::chrono::steady_clock::time_point> listingRequestedAt;
    CacheMutex cacheLock;

    std::shared_ptr<FsDB> database_;
    std::atomic<bool> cacheDirectoryReady{false};
    std::atomic<bool> mounted{false};
    std::atomic<bool> shuttingDown{false};
    bool uploadWasActive = false;
    // The administrator's wipe was ordered during a login made with the cache lock held (the
    // first one, from ensureSession): it runs once that lock is let go, since it closes open
    // copies and stops the upload workers, which take the lock themselves.
    std::atomic<bool> wipeWhenUnlocked{false};
    std::unique_ptr<ServerSession> session_; // after the lock and shuttingDown it refers to
    std::unique_ptr<PathTranslation> translation_;
    std::unique_ptr<LocalCopies> copies_;
    std::unique_ptr<LocalChanges> changes_;
    std::unique_ptr<FolderListings> listings_;

    std::unique_ptr<KeptAttributes> kept_;
    std::unique_ptr<ConflictCheck> conflicts_;
    std::unique_ptr<UploadQueue> uploadQueue_; // last: stopped first on destruction
};

} // namespace Corvan
