#pragma once
// UploadQueue: the background upload queue. Files written on the drive reach the server through
// it, a few at a time (setParallelUploads, default 4) on threads of its own, so that closing a
// file never waits for the network. One file is never sent twice at once: a newer request for a
// file being sent waits until that upload ends, so each file's chunks go in order.
//
// How it is used: the cache makes exactly one, hands it the upload and remote-delete functions
// (Cache::writeRemoteFile and the connector's delete) and the journal file, and calls start();
// records call addUploadRequest when a written copy is closed (CorvanFile::Close);
// Cache::~Cache calls stopActivity().
//
// One request per local file: a newer request for the same local path replaces the waiting one.
// Requests are taken in ascending byte order of the local path. Each is sent from the local copy
// itself, not from a copy of it: every change of a file goes through the queue first (noteWriting,
// addUploadRequest, moveRequest, forgetRequest, all before the bytes or the name change), and a
// change while the file is being sent marks that upload changed. The upload asks after reading
// each chunk and before sending it (the unchanged check), so a file changed mid-upload is never
// completed on the server; its newer request sends it again from the start.
//
// Request states:
//
//   writing --close--> waiting --taken--> in flight --ok--> done (journal row removed)
//      (first write of a          ^            |
//       record, journalled)       +--retry-----+  failed or refused: back to waiting with a
//                                                 growing delay (retryDelay doubled per attempt,
//                                                 at most maxRetryDelay), unless a newer request
//                                                 for the same file arrived meanwhile
//   restored (read from the journal at start) --releaseRestored()--> waiting
//   in flight --refused for good, or refused kMaxRefusals times--> held (journal state 2; counts
//     as unsent, not as busy)
//   held --its hold delay ends, retryNow(), written or renamed--> waiting (one more refusal holds
//     it again, for twice as long: heldRetryDelay, doubled per hold, at most maxHeldRetryDelay;
//     a server that refuses for a minute costs a few requests, and the file still gets there)
//   held --the program ends--> restored at the next start
//
// A large file is sent while it is still written (setPresend): once a file being written holds
// more than the threshold, one queue thread sends its leading whole chunks (complete=0) as its
// bytes arrive, never the last one, and stops at the close, a rename, a delete or a stop. The
// queue hands that to its EarlySend (EarlySend.h), which shares the queue's lock; while such a
// send runs it counts as an upload in flight of the file. The upload after the close goes on
// where a still good send ended (takePresent), otherwise from byte 0.
//
// Before each upload the queue asks the session check, when one is set (the cache logs in again
// there when the server has forgotten the session). A check that fails counts as a failed
// attempt: the request waits its growing delay, so a server that stays away is asked once per
// retry, never in a loop.
//
// A local file that is gone when its turn comes is dropped (error line). Every request that is
// writing, waiting, in flight or restored counts as "unsent changes" (hasUnsentChanges), so
// that reconciliation and clearing never discard that local copy.
//
// Persistence: every request is a row of the upload journal (UploadJournal.h). A row is written
// before addUploadRequest returns and removed only after the upload was accepted, so requests
// survive a stop, a crash or SIGKILL; the next start restores them and sends them after the next
// successful connection (releaseRestored).
//
// Renames and deletes of files whose upload waits: moveRequest carries the request to the new
// name (a "writing" one becomes waiting, since the record that would close it keeps the old
// name); forgetRequest drops it. When the file was already in flight, its upload is let finish
// and the server copy under the old name is deleted afterwards, so no stale name is left
// (awaitsRemoteDelete tells the cache to keep that name out of listings meanwhile). If the
// server had already accepted the upload when the cache renames or deletes it on the server
// itself (claimDeliveredUpload), that later delete is skipped: it would race the cache's request.
//
// Locking: queueLock guards the request maps, the in-flight uploads, the journal and the early
// send's state (it shares the lock); it is held while a request is added or taken, never during
// the upload.
// It is taken after the cache lock and after a record's mutex, never before them, and nothing
// that locks them is called while it is held.
//
// On failure: the threads survive any failure of one request (exceptions from the upload) and go
// on with the next; a journal that cannot be opened or written is logged and the queue keeps
// working in memory.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "uploads/EarlySend.h"
#include "uploads/UploadJournal.h"

namespace Corvan {

/// How one upload attempt ended.
struct UploadResult {
    enum class Kind {
        Sent,          // the server has the file
        Failed,        // not reached, or broken off: tried again after a growing delay
        Refused,       // the server answered no, with a reason: held after a few attempts
        RefusedForGood // the server answered no in a way no retry changes: held at once
    };
    Kind kind = Kind::Failed;
    std::string reason; // the server's, for the refusals
    static UploadResult sent() { return {Kind::Sent, {}}; }
    static UploadResult failed() { return {Kind::Failed, {}}; }
};

class UploadQueue {
public:
    /// False once the file being sent changed since its upload began.
    using UnchangedCheck = std::function<bool()>;
    /// Uploads the local file into the server folder, asking `unchanged` before each chunk goes.
    using UploadFunction = std::function<UploadResult(
        const std::string& serverFolder, const std::string& localFile, const UnchangedCheck& unchanged)>;
    /// Told once per hold, on the queue's thread without its lock: the local file and the reason.
    using RefusalListener = std::function<void(const std::string& localPath, const std::string& reason)>;
    /// Refusals with a reason that are retried before the request is held.
    static constexpr int kMaxRefusals = 3;
    /// Deletes the server item `name` in `serverFolder` (stale name after a rename or delete).
    using RemoteDeleteFunction =
        std::function<bool(const std::string& serverFolder, const std::string& name)>;
    /// Makes the server session usable before an upload; false when it is not (yet).
    using SessionCheckFunction = std::function<bool()>;

    /// `journalFile`: the SQLite database file holding the persisted requests ("" = memory only).
    /// Requests found there become "restored" requests.
    UploadQueue(UploadFunction upload, RemoteDeleteFunction remoteDelete, const std::string& journalFile);
    /// Stops the threads (waiting for the uploads in progress) and closes the journal.
    ~UploadQueue();
    UploadQueue(const UploadQueue&) = delete;
    UploadQueue& operator=(const UploadQueue&) = delete;

    /// Queues (or replaces) the upload of `localPath` into `serverFolder`, to be taken no sooner
    /// than `settle` from now (a file likely to be renamed at once goes under its final name).
    void addUploadRequest(const std::string& serverFolder, const std::string& localPath,
                          std::chrono::milliseconds settle = std::chrono::milliseconds(0));
    /// Waiting requests (restored and retrying ones included); not the ones in flight.
    std::size_t pendingCount() const;
    /// True while a request waits or an upload is being sent.
    bool isBusy() const;
    /// How many uploads may run at once (at least 1); takes effect at the next start().
    void setParallelUploads(std::size_t count);
    void start();
    /// Stops taking requests and waits until the uploads in progress, if any, have ended.
    /// Waiting requests stay in the journal for the next start.
    void stopActivity();

    // --- what the cache needs to keep unsent changes safe --------------------------------------
    /// A record got its first write since its last upload request: journalled as "writing" so
    /// that a crash before the close still keeps (and later sends) the copy.
    void noteWriting(const std::string& serverFolder, const std::string& localPath);
    /// True while `localPath` is writing, waiting, restored or in flight.
    bool hasUnsentChanges(const std::string& localPath) const;
    /// True while the upload of `localPath` is being sent (accepted by the server or not).
    bool isInFlight(const std::string& localPath) const;
    /// True when any such request lies at or below the local folder.
    bool hasUnsentChangesUnder(const std::string& localFolder) const;
    /// Carries the request of `oldLocal` (and, for a folder, of everything below it) to
    /// `newLocal`, into `newServerFolder` (for a folder: the new server path of the folder
    /// itself, children keep their relative folders). True when something was carried.
    /// `renameLocal`, when given, renames the local copy under the queue's lock, so the queue
    /// never finds the file gone from the old name before its request reaches the new one.
    bool moveRequest(const std::string& oldLocal, const std::string& newLocal,
                     const std::string& newServerFolder, bool isFolder,
                     const std::function<void()>& renameLocal = nullptr);
    /// Another file is about to take the name `localPath` (a rename onto it): an upload of it in
    /// flight must not complete with bytes read after that.
    void noteReplacing(const std::string& localPath);
    /// The local file was deleted on the drive: its request is dropped; one in flight is
    /// finished and its server copy deleted afterwards.
    void forgetRequest(const std::string& localPath);
    /// True while `localPath` is being sent and its server copy is to be deleted once the upload
    /// ends (the file was renamed or deleted meanwhile). Whatever takes that name next must be
    /// queued after it, or the deferred delete would remove it from the server.
    bool awaitsRemoteDelete(const std::string& localPath) const;
    /// A number that grows with every upload the server accepts. A listing fetched after
    /// reading it knows of every upload accepted up to it.
    std::uint64_t deliverySeq() const;
    /// True when another closed file waits to be sent into `serverFolder`: a listing of that
    /// folder taken now would be outdated by its upload anyway.
    bool hasWaitingFor(const std::string& serverFolder) const;
    /// True when an upload of `localPath` was accepted after `seq` was read: a listing fetched
    /// then may still show the server's previous version of the file.
    bool deliveredSince(const std::string& localPath, std::uint64_t seq) const;
    /// Called by the cache before it deletes or renames on the server the name of `localPath`.
    /// True when `localPath` is in flight and the server has already accepted it: the server
    /// holds the name, and the cache's own request takes care of it, so no delete follows the
    /// upload (it would race with that request). False otherwise: an upload still being sent is
    /// followed by the delete as usual.
    bool claimDeliveredUpload(const std::string& localPath);
    /// The server accepted the in-flight upload of `localFile`: the copy no longer counts as
    /// unsent (unless a newer request waits), even while the upload's bookkeeping runs.
    void noteDelivered(const std::string& localFile);
    /// Restored requests whose local path starts with `localPrefix` (the tree of the account
    /// that just logged in; "" = all) join the waiting ones; the others stay held, so one
    /// account's leftovers never go to another account's server.
    void releaseRestored(const std::string& localPrefix = "");
    /// Drops every request (writing, waiting, retrying, restored) whose local path starts with
    /// `localPrefix`, with its journal row, and returns their local paths. For the administrator's
    /// wipe: call it with the activity stopped, so that no upload is in flight.
    std::vector<std::string> discardUnder(const std::string& localPrefix);
    /// Waits until no request is waiting (restored ones excepted) or in flight, at most `timeout`.
    bool waitUntilIdle(std::chrono::milliseconds timeout);
    /// Retry delays after a failed upload: first, doubled per attempt, capped at max.
    void setRetryDelay(std::chrono::milliseconds first, std::chrono::milliseconds max);
    /// Called on the queue's thread, without the queue's lock, before each upload is taken.
    void setSessionCheck(SessionCheckFunction check);
    /// Every waiting and held request may be tried now (the server is back, or the user asked):
    /// their delays are dropped. Returns how many requests that concerned.
    std::size_t retryNow();
    /// Delays before a held request is tried again: first, doubled per hold, capped at max.
    void setHeldRetryDelay(std::chrono::milliseconds first, std::chrono::milliseconds max);
    /// Told when a request is held because the server refused it.
    void setRefusalListener(RefusalListener listener);
    /// Requests held after refusals (they stay unsent, and go again after their hold delay, on
    /// retryNow, when their file is written or renamed, or at the next start).
    std::size_t heldCount() const;

    // --- sending a large file while it is still written ---------------------------------------
    /// Sends the leading chunks of a file still being written into `serverFolder`, asking
    /// `mayRead(end)` before each and telling `sent(end)` after each accepted one (the cache:
    /// the connector's sendLeadingChunks). True when it stopped because `mayRead` said so.
    using PresendFunction = EarlySend::SendFunction;
    /// A file written beyond `threshold` bytes has its leading chunks sent while it is still
    /// written, one such file at a time, on one of the queue's threads (0: never). The upload
    /// after its close then resumes where they end (takePresent), unless a write or truncation
    /// reached below them meanwhile, in which case it starts over from byte 0.
    void setPresend(PresendFunction presend, std::int64_t threshold);
    /// `localPath` was written at [position, end), or truncated to `position` (end == position).
    /// Called after every change of the bytes, with the record's mutex held.
    void noteWrite(const std::string& localPath, std::int64_t position, std::int64_t end);
    /// How many leading bytes of `localPath` the server already holds from a send while it was
    /// written, still the same as the copy's (0: none); the mark is used up.
    std::int64_t takePresent(const std::string& localPath);

    /// One queued upload as the status report and the tray's queue window show it.
    struct Entry {
        enum class State {
            Waiting,  // waits its turn (or its retry delay)
            Sending,  // in flight
            Restored, // from the last run: sent after the next login
            Refused   // held after the server's refusals: tried again after its hold delay
        };
        std::string localPath;
        std::string serverFolder;
        State state = State::Waiting;
        int attempts = 0;      // uploads tried, the one being sent included
        std::string lastError; // why the last failed attempt failed ("" when none did)
        // When the next attempt may start, for a request that waits a delay; {} when it waits
        // for nothing but its turn (or, restored, for the next login).
        std::chrono::steady_clock::time_point nextAttempt{};
    };
    /// A consistent copy of the requests that are waiting, restored, refused or being sent, the
    /// ones being sent first, then in the order they will be taken. Files still open for writing
    /// are not queued yet and are left out.
    std::vector<Entry> snapshot() const;

private:
    struct Request {
        std::string serverFolder;
        int attempts = 0;
        std::chrono::steady_clock::time_point notBefore{};
        bool writing = false;  // written but not yet closed: not taken
        int refusals = 0;      // answered "no" with a reason, in a row
        int holds = 0;         // times held since the file last changed
        std::string lastError; // reason of the last failed attempt, for the status
    };

    // One upload being sent.
    struct Flight {
        std::string serverFolder;
        Request request;        // what it was before it was taken
        bool obsolete = false;  // renamed or deleted while in flight
        bool delivered = false; // the server has accepted it
        bool claimed = false;   // the cache renames or deletes the delivered copy itself
        bool changed = false;   // written, truncated, renamed or deleted since it was taken
        bool presend = false;   // leading chunks of a file still written; never completes it
    };

    void mainloop();
    // Takes the next ready request and sends it; false when none was ready.
    bool process();
    // Runs the session check, if any, with the lock released; true when uploads may go.
    bool sessionUsable(std::unique_lock<std::mutex>& lock);
    // No session: the next ready request waits its growing delay; false when none was ready.
    bool postponeNext();
    // Makes `local` in flight (queueLock held); false, with the request dropped, when the file
    // is gone.
    bool takeFlight(const std::string& local, const Request& request);
    // Nothing sent and nothing ready to send (files being written aside); under queueLock.
    bool idleNow() const;
    // Sends the file without the lock; whatever it throws is a failed attempt.
    UploadResult sendFlight(const std::string& local, const std::string& serverFolder);
    UploadResult uploadFile(const std::string& local, const std::string& serverFolder);
    // Ends the flight of `local` with `result`: journal, delivery count, retry or hold; tells the
    // refusal listener after releasing the lock.
    void settleFlight(std::unique_lock<std::mutex>& lock, const std::string& local, const Request& request,
                      const UploadResult& result);
    // Deletes the server copy under the name `local` had before a rename or delete (lock released
    // meanwhile).
    void deleteOldName(std::unique_lock<std::mutex>& lock, const std::string& local,
                       const std::string& serverFolder);
    // An accepted upload (`counted`: already counted when the server accepted it).
    void countDelivery(const std::string& local, bool counted);
    // A failed or refused attempt: waits to be retried, or is held; returns the listener to tell.
    RefusalListener retryOrHold(const std::string& local, const Request& request, const UploadResult& result);
    Request backedOff(Request r) const; // one more attempt, its delay grown (queueLock held)
    // Held requests whose hold delay has ended wait again; `wakeAt` gets the end of the
    // earliest hold still running (queueLock held).
    void releaseDueHeld(std::chrono::steady_clock::time_point now,
                        std::chrono::steady_clock::time_point& wakeAt);
    std::map<std::string, Request>::iterator nextReady(std::chrono::steady_clock::time_point now,
                                                       std::chrono::steady_clock::time_point& wakeAt);
    // Where the request of `key` goes when `oldLocal` (a file, or a folder with `key` below it)
    // becomes `newLocal` in `newServerFolder`: its new local path and server folder; false when
    // the rename does not concern it.
    static bool renamedTarget(const std::string& key, const std::string& oldLocal,
                              const std::string& newLocal, const std::string& newServerFolder, bool isFolder,
                              std::string& newKey, std::string& folder);
    // The in-flight upload of `localPath` (or of a file below it, for a folder) changed.
    void markChanged(const std::string& localPath, bool obsolete, bool below);

    UploadFunction upload;
    RemoteDeleteFunction remoteDelete;

    // queueLock guards every field below (order: docs/locks.md).
    mutable std::mutex queueLock;
    std::condition_variable workSignal;
    std::condition_variable idleSignal; // an upload ended or a request went away
    bool stopRequested = false;
    std::map<std::string, Request> requests; // key: local path
    std::map<std::string, Request> restored; // from the journal, held until releaseRestored
    std::map<std::string, Request> held;     // refused by the server: kept, not retried
    RefusalListener refusalListener;
    std::map<std::string, Flight> flights;              // uploads being sent, by local path
    std::uint64_t deliveries = 0;                       // uploads accepted so far
    std::map<std::string, std::uint64_t> lastDelivered; // local path -> its last accepted upload
    std::chrono::milliseconds retryDelay{1000}, maxRetryDelay{60000};
    std::chrono::milliseconds heldRetryDelay{60000}, maxHeldRetryDelay{3600000};
    SessionCheckFunction sessionCheck;
    UploadJournal journal;
    std::size_t parallelUploads = 4;
    // Tells the early send what the requests and flights say of a file (queueLock held).
    class EarlySendHost;
    std::unique_ptr<EarlySendHost> earlySendHost;
    EarlySend earlySend; // guarded by queueLock too

    std::vector<std::thread> workers; // started and joined by the caller's thread only
};

} // namespace Corvan
