#pragma once
// Cache: the one object through which the drive and the shell reach the server.
//
// What it is for: it owns the server session (CorvanConnector), the server status, the local
// database, the upload queue (UploadQueue), the translation between server paths and drive
// paths, the folder listings with their CorvanFile records, and the local copies of file
// contents below the account's cache tree (<data folder>/<profile>/Cache, or the override
// file's cachelocation instead of the data folder).
//
// How it is used:
//   Cache& c = Cache::instance();             // the process's cache ($APPDATA/CorvanDrive/data)
//   std::string message;
//   c.setupServerConnection(message);         // log in; c.isConnected() tells the result
//   auto r = c.enumerateFolder("\\", "*", true, 0);   // list a folder (kit threads)
//   auto f = c.findRecord("\\Docs\\a.txt");   // indexed lookup by drive path
//   c.createFile(...), c.deleteFile(f), c.renameFile(...);   // local changes to the server
//   c.shutdown();                             // file operations refuse from then on
// Tests make their own: Cache c("/tmp/x/appdata") uses that folder in place of $APPDATA.
// One source file per concern: CacheSession.cpp (set-up, session, status), CacheTranslation.cpp,
// CacheListing.cpp, CacheLookup.cpp (refreshing a listing that lacks a looked-up name),
// CacheContent.cpp, CacheChanges.cpp, CacheReconcile.cpp, CacheCleanup.cpp, CacheWipe.cpp (the
// administrator's wipe), CacheTimes.cpp (times and modes set by the user, see KeptTimes.h),
// CacheEviction.cpp (the size limit), CacheConflict.cpp (edits on both sides), CacheOnline.cpp
// (the offline state).
//
// Locking: docs/locks.md is the map of every lock, what it guards and the order. In short:
// cacheLock guards the listings, index, translations and marks, and no server request starts
// under it except the very first login.
//
// On failure: operations return false or an empty pointer and log with their qualified name
// ("Corvan::Cache::cacheFile ..."); a translation of a path whose parent was never listed
// raises std::runtime_error (the kit turns it into an error of that request). Nothing the server
// sends can make the cache read, write or delete outside its own tree: entries whose name could
// not be one path component are skipped with a log line.

#include "cache/CacheMutex.h"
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
    /// True while a listing request of the folder (drive path) is on its way to the server.
    bool isListing(const std::string& folder);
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
    static std::chrono::milliseconds defaultListingFreshness();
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
    /// Makes the empty local copy of a new file (an existing copy stays) and its record. False,
    /// with nothing made and the system's error in `systemError` when given, when the copy
    /// cannot be made (a full disk among others): the caller refuses the new file at once.
    bool createFile(const std::string& drivePath, int* systemError = nullptr);
    bool createFolder(const std::string& drivePath);
    /// Sends the local copy `localFile` into `serverFolder`; `unchanged` (when given) is asked
    /// before each chunk goes and stops the upload once the copy changed.
    UploadResult writeRemoteFile(const std::string& serverFolder, const std::string& localFile,
                                 const std::function<bool()>& unchanged = {});
    bool deleteFile(std::shared_ptr<CorvanFile> record);
    bool renameFile(const std::string& oldDrivePath, const std::string& newDrivePath,
                    std::shared_ptr<CorvanFile> record);
    static bool isSyncableName(const std::string& name);
    /// How long the upload of a closed file named `name` waits before it may go: a moment for
    /// a name that may be a program's temporary one (rsync's ".name.XXXXXX" whose random part
    /// happens to look like a word, which isSyncableName cannot tell from a user's own
    /// ".env.sample"), so that the rename which usually follows sends it once, under its final
    /// name; 0 for every other name.
    static std::chrono::milliseconds uploadSettleDelay(const std::string& name);
    /// True when the item at `drivePath` can be kept in the cache: its name fits a file system
    /// name (255 bytes) and its local copy's path, with room for the copy's staging name beside
    /// it, fits a system path (4096 bytes). Otherwise creating it fails with "name too long".
    bool canStoreName(const std::string& drivePath);

    // --- remote change detection ----------------------------------------------------------
    /// Called with the cache lock held.
    void updateWithLocalCacheData(const std::string& folder);

    // --- times set by the user (CacheTimes.cpp, KeptTimes.h) ------------------------------
    /// The user set the modification time (Windows file time) of the item at `drivePath`.
    void keepWriteTime(const std::string& drivePath, std::uint64_t fileTime);
    /// The modification time to show for `record`: a kept one while it applies, else the record's.
    std::uint64_t shownWriteTime(const CorvanFile& record);
    /// The file was written on the drive: a time kept for it no longer applies.
    void forgetKeptTime(const std::string& drivePath);
    /// The item was deleted on the drive: what was kept for it (and below it) goes.
    void forgetKeptAttributes(const std::string& drivePath);
    /// chmod: the permission bits (0777) are kept locally and shown from now on.
    void keepMode(const std::string& drivePath, int mode);
    /// The kept permission bits of `record`, -1 when none.
    int shownMode(const CorvanFile& record);
    /// The item was renamed or moved on the drive: kept times go with it.
    void moveKeptTime(const std::string& oldDrivePath, const std::string& newDrivePath);
    // --- clean-up -----------------------------------------------------------------------------
    void cleanup();
    void clearCacheContents();
    /// The administrator's wipe: waits (at most CORVANDRIVE_WIPE_WAIT_S seconds, default 60) for
    /// the upload queue while connected, then removes the account's whole cache tree and every
    /// upload request and kept time of it, sent or not, logging each file that never reached the
    /// server. Unlike clearCacheContents nothing is kept. CacheWipe.cpp.
    void wipeCacheContents();

    // --- for the drive, the shell and tests ---------------------------------------------------
    UploadQueue& uploadQueue() { return *uploadQueue_; }
    std::shared_ptr<FsDB> database() const { return database_; }
    std::shared_ptr<CorvanConnector> connector() const;
    const std::string& dataDirectory() const { return dataDirectory_; }
    /// The account's cache tree ("" until a session computed it).
    std::string cacheDirectory();
    bool isPendingLocal(const std::string& drivePath);
    /// Called by a record on its first write since its last upload request.
    void noteLocalWrite(const std::string& serverFolder, const std::string& localPath);
    /// Called by a record after every write of [position, end) of its copy, and after a
    /// truncation to `position` (end == position).
    void noteLocalBytes(const std::string& localPath, std::int64_t position, std::int64_t end);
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
    RecordPtr makeRecord(const std::string& name, const std::string& serverPath, const std::string& shownName,
                         const std::string& drivePath);
    RecordPtr makeLocalRecord(const std::string& name, const std::string& drivePath,
                              const std::string& serverFolder, const std::string& localPath);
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
    void putListing(const std::string& folder, std::vector<RecordPtr> records);
    void eraseListing(const std::string& folder);
    void appendToListing(const std::string& folder, const RecordPtr& record);
    bool hasUnsentChanges(const std::string& drivePath, const std::string& localPath);
    // Whether the server's entry of `record`, from a listing requested at delivery number
    // `listedAt`, shows another version than its copy was made from (without a baseline,
    // another size than the copy's). Cache lock held.
    bool serverChanged(const CorvanFile& record, const std::string& localPath, std::int64_t localSize,
                       std::uint64_t listedAt);
    // The upload queue's delivery number when the listing of `key` was requested (the current
    // one for a listing that was not fetched here). Cache lock held.
    std::uint64_t listingFetchedAt(const std::string& key) const;
    // A name looked up in folder `key` is missing from a listing that is old enough to be
    // outdated: true (and the attempt counted, whatever its outcome) at most once per folder per
    // kListingRefreshInterval. Cache lock held.
    bool missingNameWarrantsRefresh(const std::string& key, const std::string& name);
    // The record `name` of the listing of folder `key` (a folder path without its trailing
    // separator), or null. Under cacheLock.
    RecordPtr listedRecord(const std::string& key, const std::string& name) const;
    // Adds a record to, or takes it from, the lookups by path and by shown name. Under cacheLock.
    void indexRecord(const RecordPtr& record);
    // Drops the listings of `folders` and of every folder in or below `trees` (drive paths
    // without trailing separators), the ones a rename changes; the rest stay. Under cacheLock.
    void dropListingsOf(const std::vector<std::string>& folders, const std::vector<std::string>& trees);
    void unindexRecord(const RecordPtr& record);
    // A listing of `key` is being requested now. Cache lock held.
    void noteListingRequest(const std::string& key);
    // The drive path of the folder whose listing reconciliation of `folder` updates.
    std::string reconcileBase(const std::string& folder) const;
    // A file just made on the drive joins its folder's listing; the whole folder is reconciled
    // only when that listing is missing.
    void addLocalItem(const std::string& folder, const std::string& drivePath);
    // Reconciliation found a local item the server no longer lists and nothing of it unsent: its
    // copy and listing go, and the system is told about it and its folder. Cache lock held.
    void purgeRemovedItem(const std::string& item, const std::string& local);
    UploadResult uploadDirect(const std::string& serverFolder, const std::string& localFile,
                              const std::function<bool()>& unchanged, std::int64_t* sentSize = nullptr,
                              std::int64_t resumeAt = 0);
    // Lets the upload queue send the leading chunks of a large file while it is still written.
    void enableSendWhileWritten();
    // Uploads at once: the stored setting "paralleluploads" (1 to 16), else 4.
    std::size_t parallelUploadsSetting();
    bool deleteStale(const std::string& serverFolder, const std::string& name);
    // A folder operation (create, delete, rename) sends its request with the cache lock let go;
    // the names it changes are claimed meanwhile, so a second operation on one of them (or on
    // an item above or below one) waits for the first and the server sees them in the user's
    // order. Lookups and reads never look at the claims. Taken with `lock` (on the cache lock,
    // held once by this thread) held; waits with it released. Released on destruction.
    class NameClaim {
    public:
        NameClaim(Cache& cache, std::unique_lock<CacheMutex>& lock, std::vector<std::string> names);
        ~NameClaim();
        NameClaim(const NameClaim&) = delete;
        NameClaim& operator=(const NameClaim&) = delete;
        // Whether another operation held one of the names and this one waited for it.
        bool waited() const { return waited_; }

    private:
        Cache& cache_;
        std::vector<std::string> names_;
        bool waited_ = false;
    };
    bool nameClaimed(const std::string& name) const;
    // How fresh a folder's listing was before a folder operation changed the folder: taken
    // under the lock as the operation starts (the folder's generation moves on, so a listing on
    // its way, which may predate the change, is not applied), and passed to listingMended once
    // the answer was applied to the listing in place. A listing that was fresh stays fresh then,
    // unless something else changed the folder meanwhile. Cache lock held for both.
    struct FreshMark {
        std::string key;
        bool wasFresh = false;
        std::uint64_t generation = 0; // the folder's after the operation's own change
    };
    FreshMark folderChanging(const std::string& folder);
    void listingMended(const FreshMark& mark);
    // The listing of a folder the server accepted to make just now: known empty.
    void putEmptyListing(const std::string& key);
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
    bool serverLacks(const std::string& serverFolder, const std::string& name);
    // An upload was refused: when the server no longer holds its target folder (renamed or
    // deleted elsewhere while this drive still shows it), makes it again, and its missing
    // parents, so that the file lands where the drive shows it. True when the upload is worth
    // sending again now (the folder was made, by this call or by another upload's a moment ago).
    bool restoreTargetFolder(const std::string& serverFolder);
    // 1: the server lists `name` in `serverFolder`; 0: it answered without it; -1: no answer.
    int serverHolds(const std::string& serverFolder, const std::string& name);
    // The same for a drive folder, its parents asked in turn when a listing fails (1, 0, -1).
    int serverHoldsFolder(const std::string& driveFolder, int depth);
    bool makeServerFolder(const std::string& driveFolder, int depth);
    bool renameOnServer(const std::string& oldDrivePath, const std::string& newDrivePath);
    // What one rename will do, worked out under the cache lock before anything changes
    // (renameFile: plan, then apply; CacheChanges.cpp).
    struct RenamePlan {
        std::string oldDrivePath, newDrivePath; // as the drive asked
        std::string recordPath;                 // the item's own drive path (its record's)
        std::string oldParent, oldName, newParent, newName;
        std::string oldLocal, newLocal; // its local copy before and after
        RecordPtr found;                // the record of the old name
        bool isFolder = false;
        bool isMove = false;        // into another folder
        bool pending = false;       // holds changes the server has not received yet
        bool neverOnServer = false; // made here and never sent
        bool targetOnServer = false;
        bool oldSync = false, newSync = false; // isSyncableName of each name
        bool targetBusy = false;               // an upload of the new name waits or is being sent
        bool serverFirst = false;              // renamed on the server before anything here
        // Set while the plan is carried out (renameLocalCopy):
        std::string newServerFolder; // the new parent's server path, "" when untranslatable
        bool carried = false;        // the queue moved a waiting upload to the new name
    };
    // Works the plan out; false (with a log line) when the rename is refused. It marks the old
    // folder stale and claims an upload just delivered, as the rest relies on both. Cache lock held.
    bool planRename(const std::string& oldDrivePath, const std::string& newDrivePath,
                    const CorvanFile& record, RenamePlan& plan);
    // Pending and local-only marks follow the item (and what is below it). Cache lock held.
    void moveRenameMarks(const RenamePlan& plan);
    // Renames the local copy, with a waiting upload carried along so the queue never sees one
    // without the other. Cache lock held.
    void renameLocalCopy(RenamePlan& plan);
    // Brings the server in line with the rename: by its own rename, an upload under the new name
    // or a delete of a name that stops being sent. Called without the cache lock (both names
    // are claimed).
    void renameRemotely(const RenamePlan& plan, const CorvanFile& record);
    // renameRemotely for two names the server keeps. Without the cache lock.
    void renameSyncedItem(const RenamePlan& plan, const CorvanFile& record,
                          const std::shared_ptr<CorvanConnector>& conn, bool isFile);
    // Queues the renamed file's upload under its new name, when that name goes to the server.
    void uploadRenamedFile(const RenamePlan& plan, bool isFile);
    // The server's rename cannot serve: the new name is uploaded and the old name's copy on the
    // server deleted, so no older copy stays behind. Without the cache lock.
    void uploadInsteadOfRename(const RenamePlan& plan, const std::shared_ptr<CorvanConnector>& conn,
                               bool isFile);
    // The records and listings of the old names go (the caller lists the folders again), so
    // that nothing keeps standing for whatever takes those names next. Cache lock held.
    void forgetOldNames(const RenamePlan& plan);
    // Busy records kept aside under the renamed item's old name go. Cache lock held.
    void forgetRetainedUnder(const std::string& recordPath);
    // After the server renamed the item as asked: the old name leaves its folder's listing and
    // the new name joins the new folder's, in place; listings inside a renamed folder go. False
    // when the new name's server path is unknown (the caller lists the folders again). Cache
    // lock held.
    bool mendRenamedListings(const RenamePlan& plan);
    // Offline: the listings of a rename's two folders mended in place, none can be fetched.
    // Under cacheLock.
    void mendListingsOffline(const RenamePlan& plan);
    void dropRecord(const std::string& drivePath);
    // A listing showed the file whose local copy is `local` with (serverTime, serverSize): a
    // kept time is bound to that version or dropped. Cache lock held.
    void noteListedTime(const std::string& local, std::uint64_t serverTime, std::int64_t serverSize);
    void forgetKeptTimesUnder(const std::string& localFolder);
    // True once the upload queue has nothing left to send, waiting at most `limit`.
    bool waitForUploadQueue(std::chrono::seconds limit);
    void removeUnprotected(const std::string& localFolder, const std::string& drivePath);
    // Whether the copy at `localPath` (of `drivePath`) may go: complete, closed, sent, shown by
    // the current listing. Cache lock held.
    bool evictable(const std::string& drivePath, const std::string& localPath, std::uintmax_t size);
    // Before an upload of the local copy `localFile` to `serverFolder`: when the
    // server's file changed since the copy was made, ours goes up under a conflict name and
    // true is returned with `result` set; false: upload as usual (CacheConflict.cpp).
    bool uploadOnConflict(const std::string& serverFolder, const std::string& localFile,
                          const std::function<bool()>& unchanged, UploadResult& result);
    // One upload that uploadOnConflict checks (CacheConflict.cpp).
    struct ConflictUpload;
    // Lists the server folder once for the burst (conflictListings); false when neither that
    // listing nor the one the drive holds tells the server's version: upload as usual. Called
    // without the cache lock (it sends the listing request), which it takes to keep the answer.
    bool listForConflictCheck(const std::string& serverFolder, const ConflictUpload& job);
    // Whether the server's version differs from the copy's baseline; if so, picks a conflict
    // name no listed file has. Takes the cache lock.
    bool pickConflictName(const std::string& serverFolder, ConflictUpload& job);
    // Sends the copy under `copyName` through a staged link, leaving nothing staged behind.
    // Called without the cache lock.
    UploadResult sendConflictCopy(const std::string& serverFolder, const std::string& localFile,
                                  const std::string& copyName, const std::function<bool()>& unchanged);
    // The conflict copy reached the server: the request is done, the user told once, and the
    // copy marked so that its next edits follow it. Called without the cache lock (the folder is
    // listed again), which it takes to mark the copy.
    void noteConflictCopySent(const std::string& serverFolder, const std::string& localFile,
                              const ConflictUpload& job);
    // The burst of uploads to `serverFolder` ended: its conflict listing is forgotten.
    void endConflictBurst(const std::string& serverFolder);

    // Guarded by cacheLock. listings keeps the server's order per folder. Every record is held
    // in the listing of its own parent folder (cacheList refuses any other), so a drive path
    // lives in one listing only and the ordered scan over all listings would return the first
    // record with that path in that listing: index maps the drive path to exactly that record.
    std::map<std::string, std::vector<RecordPtr>> listings;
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
    // The server's version each local copy was made from (by its download, or by our upload
    // the server accepted), keyed by local path. A listing that shows another size or time
    // means someone else changed the file. time 0: not known yet (an accepted upload: the
    // first listing requested after it tells it).
    struct SentVersion {
        std::int64_t size = -1;
        std::uint64_t time = 0; // 0 until a listing requested after its delivery dated it
        std::uint64_t seq = 0;  // the upload queue's delivery number when the server took it
    };
    struct Baseline {
        std::int64_t size = -1;
        std::uint64_t time = 0;
        // Our own upload: the upload queue's delivery number read once the server had taken it;
        // a listing requested before that may show the version it replaced. In a conflict
        // check's listing: the delivery number read before the listing was requested. 0: none.
        std::uint64_t seq = 0;
        // Set when this copy's upload met a change on the server and went up under this name
        // while the copy stayed in use: its further uploads go there too (CacheConflict.cpp).
        std::string conflictCopy;
        // The last few versions this copy sent (newest last): the server showing one of them
        // is our own write, never someone else's change.
        std::vector<SentVersion> sent;
    };
    enum class Verdict { Same, Changed, Undecided };
    // Judges the server's (size, time), as a listing requested at delivery number `listedAt`
    // shows it, against the version `base` was made from. Our own upload not dated yet takes
    // the time of the first listing requested after it; an older listing is Undecided (it may
    // show what our upload replaced). Changed only when the server's entry differs from the
    // baseline and from every version this copy sent. A server time of 0 is not known: the size
    // alone decides. Cache lock held.
    static Verdict judgeServerVersion(Baseline& base, std::int64_t size, std::uint64_t time,
                                      std::uint64_t listedAt);
    // The server took our upload of `sent` bytes at delivery number `seq`: the copy's baseline
    // is that version, dated by the next listing. Cache lock held.
    void noteSentVersion(const std::string& local, std::int64_t sent, std::uint64_t seq);
    std::unordered_map<std::string, Baseline> baselines;
    struct ConflictUpload {
        std::string name;             // the file's name, here and on the server
        std::string drivePath, local; // where the drive shows it and its local copy
        Baseline base;                // the version the copy was made from
        bool again = false;           // goes up as the conflict copy of an earlier upload
        std::string copyName;         // the name ours goes up under
    };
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
    // Guarded by cacheLock: the server's entries of a folder as listed for the conflict check of
    // the current burst of uploads to it (server folder -> name -> size and server time).
    std::map<std::string, std::map<std::string, Baseline>> conflictListings;
    std::string dataDirectory_;
    std::string appDataFolder_;
    std::string cacheDirectory_;
    std::set<std::string> staleFolders;
    // Guarded by cacheLock: the names folder operations are sending to the server (NameClaim),
    // and the signal that one was released.
    std::set<std::string> claimedNames;
    std::condition_variable_any nameReleased;
    // Guarded by cacheLock: the subfolders waiting to be listed ahead (first in, first out),
    // the workers listing them, when each was last queued (once per freshness window), and the
    // listings fetched ahead that no enumeration has used yet (dropped sooner when idle).
    std::deque<PrefetchJob> prefetchQueue;
    int prefetchWorkers = 0;
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> prefetchQueuedAt;
    std::set<std::string> prefetchedUnused;
    std::size_t prefetchParallel = 8;
    std::size_t prefetchMaxFolders = defaultPrefetchFolders();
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
    bool listingDroppable(const std::string& folder, const std::vector<RecordPtr>& records);
    // Per folder: when its listing was last requested (CacheLookup.cpp).
    std::map<std::string, std::chrono::steady_clock::time_point> listingRequestedAt;
    CacheMutex cacheLock;

    // Server folders this drive made again for uploads whose target had gone, and when; the
    // user is told once per folder. Guarded by restoredFoldersMutex, a leaf.
    std::mutex restoredFoldersMutex;
    std::map<std::string, std::chrono::steady_clock::time_point> restoredFolders;
    std::set<std::string> restoredFoldersTold;

    std::shared_ptr<FsDB> database_;
    std::atomic<bool> cacheDirectoryReady{false};
    std::atomic<bool> mounted{false};
    std::atomic<bool> shuttingDown{false};
    bool uploadWasActive = false;
    std::unique_ptr<ServerSession> session_; // after the lock and shuttingDown it refers to
    std::unique_ptr<PathTranslation> translation_;
    std::unique_ptr<LocalCopies> copies_;

    std::unique_ptr<KeptTimes> keptTimes_;
    std::unique_ptr<UploadQueue> uploadQueue_; // last: stopped first on destruction
};

} // namespace Corvan
