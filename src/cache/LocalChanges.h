#pragma once
// LocalChanges: what the user changes on the drive, carried to the server.
//
// What it is for: a new file or folder, a delete, a rename or a move made on the drive. A new
// file makes only its local copy and record (its contents go later through the upload queue,
// which calls writeRemoteFile); a folder, a delete and a rename ask the server themselves. It
// also brings back a server folder an upload needs that was renamed or deleted elsewhere
// (restoreTargetFolder), and lets the queue send the leading chunks of a large file while it is
// still being written.
//
// How it is used: the cache makes one and reaches it as `cache.changes()`; the drive's handlers
// call createFile, createFolder, deleteFile and renameFile; the records report their writes
// through the cache (noteLocalWrite, noteLocalBytes).
//
// A rename goes in two steps: planRename works out, under the cache lock, what the rename will
// do (RenamePlan); renameFile then applies it locally (marks, local copy, waiting upload), lets
// the lock go to bring the server in line (renameRemotely), and takes it again to mend the
// listings of both folders (or drop them to be listed again).
//
// Locking: it works on the cache's records, listings and marks under the cache lock (it is the
// cache's friend for that). A folder operation decides under the lock, claims the names it
// changes (NameClaim, guarded by the cache lock), sends its request with the lock let go, and
// takes it again to apply the answer. restoredFoldersMutex, a leaf, guards the folders made again.
//
// On failure: operations return false (a new file: with the system's error) and log with their
// qualified name ("Corvan::Cache::renameFile ..."); nothing unsent is lost.

#include "cache/CacheMutex.h"
#include "uploads/UploadQueue.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace Corvan {

class Cache;
class CorvanConnector;
class CorvanFile;

class LocalChanges {
public:
    explicit LocalChanges(Cache& cache);
    LocalChanges(const LocalChanges&) = delete;
    LocalChanges& operator=(const LocalChanges&) = delete;
    using RecordPtr = std::shared_ptr<CorvanFile>;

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
    /// True when the item at `drivePath` can be kept in the cache: its name fits a file system
    /// name (255 bytes) and its local copy's path, with room for the copy's staging name beside
    /// it, fits a system path (4096 bytes). Otherwise creating it fails with "name too long".
    bool canStoreName(const std::string& drivePath);
    /// Called by a record on its first write since its last upload request.
    void noteLocalWrite(const std::string& serverFolder, const std::string& localPath);
    /// Called by a record after every write of [position, end) of its copy, and after a
    /// truncation to `position` (end == position).
    void noteLocalBytes(const std::string& localPath, std::int64_t position, std::int64_t end);

private:
    // The steps of the operations above, and what the cache and the conflict check call of them.
    friend class Cache;
    friend class ConflictCheck;
    friend class FolderListings;

    UploadResult uploadDirect(const std::string& serverFolder, const std::string& localFile,
                              const std::function<bool()>& unchanged, std::int64_t* sentSize = nullptr,
                              std::int64_t resumeAt = 0);
    // Lets the upload queue send the leading chunks of a large file while it is still written.
    void enableSendWhileWritten();
    bool deleteStale(const std::string& serverFolder, const std::string& name);
    // A folder operation (create, delete, rename) sends its request with the cache lock let go;
    // the names it changes are claimed meanwhile, so a second operation on one of them (or on
    // an item above or below one) waits for the first and the server sees them in the user's
    // order. Lookups and reads never look at the claims. Taken with `lock` (on the cache lock,
    // held once by this thread) held; waits with it released. Released on destruction.
    class NameClaim {
    public:
        NameClaim(LocalChanges& cache, std::unique_lock<CacheMutex>& lock, std::vector<std::string> names);
        ~NameClaim();
        NameClaim(const NameClaim&) = delete;
        NameClaim& operator=(const NameClaim&) = delete;
        // Whether another operation held one of the names and this one waited for it.
        bool waited() const { return waited_; }

    private:
        LocalChanges& cache_;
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
    // The server renames the item before anything changes here (plan.serverFirst); false (logged,
    // the new folder marked stale) when it refuses. Called with `lock` held, let go meanwhile.
    bool renameOnServerFirst(std::unique_lock<CacheMutex>& lock, RenamePlan& plan);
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
    // Drops the listings of `folders` and of every folder in or below `trees` (drive paths
    // without trailing separators), the ones a rename changes; the rest stay. Under cacheLock.
    void dropListingsOf(const std::vector<std::string>& folders, const std::vector<std::string>& trees);

    Cache& cache_;
    // Guarded by cacheLock: the names folder operations are sending to the server (NameClaim),
    // and the signal that one was released.
    std::set<std::string> claimedNames;
    std::condition_variable_any nameReleased;
    // Server folders this drive made again for uploads whose target had gone, and when; the
    // user is told once per folder. Guarded by restoredFoldersMutex, a leaf.
    std::mutex restoredFoldersMutex;
    std::map<std::string, std::chrono::steady_clock::time_point> restoredFolders;
    std::set<std::string> restoredFoldersTold;
};

} // namespace Corvan
