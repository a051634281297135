// UploadQueue: the background upload queue (see UploadQueue.h for its states and locks).

#include "uploads/UploadQueue.h"
#include "config/Logging.h"
#include "uploads/UploadsInternal.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <algorithm>
#include <filesystem>

namespace fs = std::filesystem;

namespace Corvan {

namespace {

const char* const kName = UploadsDetail::kQueueLogLabel;
using UploadsDetail::startsWith;

} // namespace

// Lets EarlySend look into the queue and lets its transfers show up there as flights. No method
// here takes queueLock, though each reads or changes maps that it guards, so the caller must hold
// it. The queue's own locking methods must not be called from here: the mutex is not recursive.
class UploadQueue::EarlySendHost final : public EarlySend::Host {
public:
    explicit EarlySendHost(UploadQueue& owner) : queue(owner) {}

    // Gives the target folder only while the file is still being written; null means no request or
    // one that is already closed. The pointer leads into the entry in `requests`, so it is good
    // only as long as the lock is held and that entry stays.
    const std::string* writingInto(const std::string& localPath) const override {
        auto r = queue.requests.find(localPath);
        return r != queue.requests.end() && r->second.writing ? &r->second.serverFolder : nullptr;
    }

    bool uploading(const std::string& localPath) const override { return queue.flights.count(localPath) > 0; }

    void sendStarts(const std::string& localPath, const std::string& serverFolder) override {
        // Counted as in flight: the file's own upload waits for it, and a change of the file
        // reaches it through markChanged like any upload's.
        Flight& flight = queue.flights[localPath];
        // Starts from a blank record, so that no flag of an earlier flight (changed, obsolete,
        // delivered) can stop or misdirect this one.
        flight = Flight{};
        flight.serverFolder = serverFolder;
        flight.presend = true;
    }

    // False on a stop, once markChanged has flagged the flight, or when the file is no longer
    // marked as being written. In the last case addUploadRequest has queued the whole file, and
    // nextReady holds that request back until this send has ended.
    bool sendMayGoOn(const std::string& localPath) const override {
        auto flight = queue.flights.find(localPath);
        return !queue.stopRequested && flight != queue.flights.end() && !flight->second.changed &&
               writingInto(localPath);
    }

    // Erasing the flight is what makes nextReady consider the file again. It can also be the last
    // thing waitUntilIdle was waiting for, hence both signals.
    void sendEnded(const std::string& localPath) override {
        queue.flights.erase(localPath);
        queue.idleSignal.notify_all();
        queue.workSignal.notify_all(); // the file's own upload may be taken now
    }

private:
    UploadQueue& queue;
};

// The host is handed to earlySend by reference, so it has to be built before it and outlive it.
// Members are built in the order of their declaration, not in the order of this list. No worker
// runs until start is called.
UploadQueue::UploadQueue(UploadFunction up, RemoteDeleteFunction del, const std::string& journalFile)
    : upload(std::move(up)), remoteDelete(std::move(del)),
      earlySendHost(std::make_unique<EarlySendHost>(*this)), earlySend(queueLock, *earlySendHost) {
    if (journalFile.empty())
        return;
    // The rows go into `restored`, not `requests`: nextReady looks only at `requests`, so nothing
    // is sent until releaseRestored moves them over. The row's state is not looked at, so an
    // upload that was held at the last run gets a fresh try as well.
    for (const auto& [local, row] : journal.open(journalFile)) {
        // A copy that was being written when the program ended is sent as it is now.
        Request r;
        r.serverFolder = row.serverFolder;
        restored[local] = r;
    }
    if (!restored.empty())
        cbfsLog().information(std::string(kName) + "CbfsActivity : " + std::to_string(restored.size()) +
                              " uploads restored from the journal");
}

// The worker threads use this object, so they must be joined before its members go away.
UploadQueue::~UploadQueue() {
    stopActivity();
}

// Queues the closed file as a whole. The new request replaces an older one for the same path,
// which also ends its "writing" state and sets its attempts, refusals and holds back to zero. If
// an older version is in flight, markChanged tells it to give up, and nextReady leaves this
// request alone until that flight is gone.
void UploadQueue::addUploadRequest(const std::string& serverFolder, const std::string& localPath,
                                   std::chrono::milliseconds settle) {
    std::lock_guard<std::mutex> lock(queueLock);
    Request r;
    r.serverFolder = serverFolder;
    // Each call counts the settle time anew. With 2000 ms, a file queued at second 0 and again at
    // second 1 is not taken before second 3.
    if (settle.count() > 0)
        r.notBefore = std::chrono::steady_clock::now() + settle;
    requests[localPath] = r;
    restored.erase(localPath);
    held.erase(localPath); // written again: worth another try
    markChanged(localPath, false, false);
    journal.put(localPath, serverFolder, UploadJournal::Waiting);
    if (cbfsLog().trace()) {
        std::size_t waiting = 0;
        for (const auto& q : requests)
            waiting += q.second.writing ? 0 : 1;
        cbfsLog().trace(std::string(kName) + "addUploadRequest : " + localPath + "==>" + serverFolder +
                        " : Queue size: " + std::to_string(waiting));
    }
    // One new request wants one worker; waking them all only makes them queue for the lock.
    workSignal.notify_one();
}

// The caller holds queueLock. Flags the flight of this path and, with `below`, those of files
// inside it; the slash in the prefix keeps "/m/ab" from matching "/m/a". The flags are only set
// here, never cleared: the upload sees `changed` through the check that uploadFile hands it, and
// settleFlight acts on `obsolete` at the end.
void UploadQueue::markChanged(const std::string& localPath, bool obsolete, bool below) {
    const std::string prefix = localPath + "/";
    for (auto& [key, flight] : flights)
        if (key == localPath || (below && startsWith(key, prefix))) {
            flight.changed = true;
            // Leading chunks never complete a file on the server: no name of theirs to delete.
            flight.obsolete = flight.obsolete || (obsolete && !flight.presend);
        }
    earlySend.wake();
}

// Marks the file as being written, so that no worker takes it until addUploadRequest replaces the
// request (or moveRequest clears the mark). If a request exists already, its own server folder is
// kept and the argument is not used.
void UploadQueue::noteWriting(const std::string& serverFolder, const std::string& localPath) {
    std::lock_guard<std::mutex> lock(queueLock);
    // Told before the bytes change: an upload of this file now running must not complete.
    markChanged(localPath, false, false);
    auto waiting = requests.find(localPath);
    if (waiting != requests.end()) {
        // Queued at a flush and written again: not to be taken until the next flush or close,
        // or a copy taken in between would be sent and then the rest.
        if (!waiting->second.writing) {
            // The journal is written only on the change from waiting to writing, so a long run of
            // writes to one file does not cost a row each.
            waiting->second.writing = true;
            journal.put(localPath, waiting->second.serverFolder, UploadJournal::Writing);
        }
        return;
    }
    if (restored.count(localPath))
        return; // already journalled; its close replaces it
    held.erase(localPath);
    Request r;
    r.serverFolder = serverFolder;
    r.writing = true;
    requests[localPath] = r;
    journal.put(localPath, serverFolder, UploadJournal::Writing);
}

// Counts what is still to be sent without anyone's help: restored and closed requests, including
// those waiting out a retry delay. Files being written, held uploads and flights are left out.
std::size_t UploadQueue::pendingCount() const {
    std::lock_guard<std::mutex> lock(queueLock);
    std::size_t n = restored.size();
    for (const auto& q : requests)
        n += q.second.writing ? 0 : 1;
    return n;
}

bool UploadQueue::isBusy() const {
    // pendingCount takes queueLock itself, so it has to return before the lock is taken here;
    // holding it across the call would deadlock.
    if (pendingCount() > 0)
        return true;
    std::lock_guard<std::mutex> lock(queueLock);
    return !flights.empty();
}

// A flight counts until its delivery is noted. There is no gap when an upload fails: settleFlight
// erases the flight and files the retry under one hold of the lock, so the path is found in one
// place or the other.
bool UploadQueue::hasUnsentChanges(const std::string& localPath) const {
    std::lock_guard<std::mutex> lock(queueLock);
    if (requests.count(localPath) || restored.count(localPath) || held.count(localPath))
        return true;
    auto flight = flights.find(localPath);
    return flight != flights.end() && !flight->second.delivered;
}

bool UploadQueue::isInFlight(const std::string& localPath) const {
    std::lock_guard<std::mutex> lock(queueLock);
    return flights.count(localPath) > 0;
}

bool UploadQueue::hasUnsentChangesUnder(const std::string& localFolder) const {
    std::lock_guard<std::mutex> lock(queueLock);
    const std::string prefix = localFolder + "/";
    for (const auto* m : {&requests, &restored, &held}) {
        // The maps are sorted, so the first key not below the prefix decides: if that one does not
        // start with it, no key does. For "/m/a/" the search passes over "/m/a" itself and stops
        // at "/m/a/x", if there is one.
        auto it = m->lower_bound(prefix);
        if (it != m->end() && startsWith(it->first, prefix))
            return true;
    }
    for (auto it = flights.lower_bound(prefix); it != flights.end() && startsWith(it->first, prefix); ++it)
        if (!it->second.delivered)
            return true;
    return false;
}

// Works out where a key goes when oldLocal is renamed; false when the rename does not touch it.
// For a file, newServerFolder is the folder it lies in; for a folder, it is that folder's own
// server path. Renaming folder "/m/A" to "/m/B" with server folder "S/B" turns "/m/A/x/f.txt" into
// "/m/B/x/f.txt" in "S/B/x", and "/m/A/f.txt" goes into "S/B".
bool UploadQueue::renamedTarget(const std::string& key, const std::string& oldLocal,
                                const std::string& newLocal, const std::string& newServerFolder,
                                bool isFolder, std::string& newKey, std::string& folder) {
    if (key == oldLocal && !isFolder) {
        newKey = newLocal;
        folder = newServerFolder;
        return true;
    }
    const std::string prefix = oldLocal + "/";
    if (!isFolder || !startsWith(key, prefix))
        return false;
    const std::string rel = key.substr(prefix.size());
    newKey = newLocal + "/" + rel;
    const auto slash = rel.rfind('/');
    folder = slash == std::string::npos ? newServerFolder : newServerFolder + "/" + rel.substr(0, slash);
    return true;
}

// Carries all that is queued or running under the old name over to the new one; returns whether
// there was anything to send. The work is done under one hold of the lock, so no worker sees the
// file renamed on disk but still queued under its old name.
bool UploadQueue::moveRequest(const std::string& oldLocal, const std::string& newLocal,
                              const std::string& newServerFolder, bool isFolder,
                              const std::function<void()>& renameLocal) {
    std::lock_guard<std::mutex> lock(queueLock);
    // Runs with queueLock held, so it must not call a locking method of the queue. If it throws,
    // the exception leaves before any request was touched, and the queue still matches the old
    // names.
    if (renameLocal)
        renameLocal();
    bool moved = false;
    auto target = [&](const std::string& key, std::string& newKey, std::string& folder) {
        return renamedTarget(key, oldLocal, newLocal, newServerFolder, isFolder, newKey, folder);
    };
    for (auto* m : {&requests, &restored, &held}) {
        // The moved entries are collected first and inserted after the scan, so that the loop over
        // `requests` cannot come across its own insertions.
        std::vector<std::pair<std::string, Request>> carried;
        for (auto it = m->begin(); it != m->end();) {
            std::string newKey, folder;
            if (target(it->first, newKey, folder)) {
                Request r = it->second;
                r.serverFolder = folder;
                // The new name starts with a clean record: no delay left over, and the refusals of
                // the old name do not count against it.
                r.attempts = 0;
                r.refusals = 0;
                r.holds = 0;
                r.notBefore = {};
                // The record that would have closed it keeps the old name and never will: what
                // was written so far goes out now, and a later close under the new name sends
                // the rest.
                r.writing = false;
                journal.remove(it->first);
                carried.emplace_back(newKey, r);
                it = m->erase(it);
            } else {
                ++it;
            }
        }
        for (auto& c : carried) {
            markChanged(c.first, false, false); // the new name holds other bytes now
            journal.put(c.first, c.second.serverFolder, UploadJournal::Waiting);
            requests[c.first] = c.second; // restored ones are carried as ordinary requests
            moved = true;
        }
    }
    earlySend.forget(oldLocal);
    // Files already being sent have left `requests`, so the loop above did not see them and they
    // need a request of their own for the new name.
    for (auto& [key, flight] : flights) {
        std::string newKey, folder;
        if (!target(key, newKey, folder))
            continue;
        if (flight.presend) {
            flight.changed = true; // the request itself was carried above
            continue;
        }
        // The upload stops before its next chunk (or, if the server has it all, the copy under
        // the old name is deleted afterwards); the renamed file goes out under its new name.
        flight.obsolete = true;
        flight.changed = true;
        // A request for the new name, such as a newer version carried over above, already sends
        // the current bytes and must not be overwritten.
        if (!requests.count(newKey)) {
            Request r;
            r.serverFolder = folder;
            requests[newKey] = r;
            journal.put(newKey, folder, UploadJournal::Waiting);
        }
        moved = true;
    }
    if (moved) {
        cbfsLog().trace(std::string(kName) + "moveRequest : " + oldLocal + " -> " + newLocal);
        workSignal.notify_all();
    }
    return moved;
}

// Unlike forgetRequest, this leaves waiting requests and their journal rows alone. It only makes a
// running upload of the old bytes give up and has earlySend forget the path.
void UploadQueue::noteReplacing(const std::string& localPath) {
    std::lock_guard<std::mutex> lock(queueLock);
    markChanged(localPath, false, false);
    earlySend.forget(localPath);
}

// Drops the path and everything below it, in the queue and in the journal. Flights cannot be
// dropped, so they are marked obsolete: settleFlight does not retry them, and if the server did
// get the file, it is deleted there.
void UploadQueue::forgetRequest(const std::string& localPath) {
    std::lock_guard<std::mutex> lock(queueLock);
    const std::string prefix = localPath + "/";
    for (auto* m : {&requests, &restored, &held})
        for (auto it = m->begin(); it != m->end();) {
            if (it->first == localPath || startsWith(it->first, prefix)) {
                journal.remove(it->first);
                it = m->erase(it);
            } else {
                ++it;
            }
        }
    markChanged(localPath, true, true);
    earlySend.forget(localPath);
    // Fewer requests may mean the queue is idle now, and no upload will end to say so.
    idleSignal.notify_all();
}

// True from the moment a flight becomes obsolete until it is claimed or settled. That includes the
// time when the upload may still stop short, so a true answer does not mean that the server has
// the file.
bool UploadQueue::awaitsRemoteDelete(const std::string& localPath) const {
    std::lock_guard<std::mutex> lock(queueLock);
    auto flight = flights.find(localPath);
    return flight != flights.end() && flight->second.obsolete && !flight->second.claimed;
}

// Goes with deliveredSince: read the number before asking for a listing, then pass it there. If 7
// was read and the file's delivery got 8, it came later; a delivery numbered 7 was already done.
std::uint64_t UploadQueue::deliverySeq() const {
    std::lock_guard<std::mutex> lock(queueLock);
    return deliveries;
}

// Compares the folder exactly, so requests for its subfolders do not count. Requests in a retry
// delay do; files being written, restored and held ones do not.
bool UploadQueue::hasWaitingFor(const std::string& serverFolder) const {
    std::lock_guard<std::mutex> lock(queueLock);
    for (const auto& entry : requests)
        if (!entry.second.writing && entry.second.serverFolder == serverFolder)
            return true;
    return false;
}

// A path with no mark gives false, which is also the answer for an old delivery whose mark
// countDelivery has dropped.
bool UploadQueue::deliveredSince(const std::string& localPath, std::uint64_t seq) const {
    std::lock_guard<std::mutex> lock(queueLock);
    auto it = lastDelivered.find(localPath);
    return it != lastDelivered.end() && it->second > seq;
}

// For a file the server already has while its flight is not yet settled. On true, settleFlight no
// longer deletes the old name, so what happens to it on the server is up to the caller. On false
// nothing has changed and the queue keeps that duty.
bool UploadQueue::claimDeliveredUpload(const std::string& localPath) {
    std::lock_guard<std::mutex> lock(queueLock);
    auto flight = flights.find(localPath);
    if (flight == flights.end() || !flight->second.delivered)
        return false;
    flight->second.claimed = true;
    return true;
}

// Called while the upload is still in flight. The `delivered` flag makes repeated calls harmless,
// and settleFlight passes it to countDelivery so that one delivery gets one number.
void UploadQueue::noteDelivered(const std::string& localFile) {
    std::lock_guard<std::mutex> lock(queueLock);
    auto flight = flights.find(localFile);
    if (flight != flights.end() && !flight->second.delivered) {
        flight->second.delivered = true;
        // Counted now, not when the upload's clean-up ends: from this moment the copy no
        // longer counts as unsent, so a listing requested before it must be known as older.
        lastDelivered[localFile] = ++deliveries;
    }
}

// Turns the restored uploads under the prefix into ordinary requests. The prefix is compared as
// plain text and no slash is added, so "/m/A" also matches "/m/AB/f"; to mean one folder, pass
// "/m/A/". The journal needs no change, since the rows are there already.
void UploadQueue::releaseRestored(const std::string& localPrefix) {
    std::lock_guard<std::mutex> lock(queueLock);
    for (auto it = restored.begin(); it != restored.end();) {
        if (!startsWith(it->first, localPrefix)) {
            ++it;
            continue;
        }
        // A request that is already there is newer than the last run's and wins.
        if (!requests.count(it->first))
            requests[it->first] = it->second;
        it = restored.erase(it);
    }
    workSignal.notify_all();
}

// Drops waiting, unfinished and restored uploads and returns their paths. Held uploads stay, and
// flights run on to their end. As in releaseRestored, the prefix is plain text.
std::vector<std::string> UploadQueue::discardUnder(const std::string& localPrefix) {
    std::lock_guard<std::mutex> lock(queueLock);
    earlySend.forgetUnder(localPrefix);
    std::vector<std::string> dropped;
    for (auto* m : {&requests, &restored})
        for (auto it = m->begin(); it != m->end();) {
            if (startsWith(it->first, localPrefix)) {
                journal.remove(it->first);
                dropped.push_back(it->first);
                it = m->erase(it);
            } else {
                ++it;
            }
        }
    idleSignal.notify_all();
    return dropped;
}

// Returns false if the time runs out first. Whoever removes a flight or a request must signal
// idleSignal, or the wait lasts until the timeout although the queue is idle.
bool UploadQueue::waitUntilIdle(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(queueLock);
    return idleSignal.wait_for(lock, timeout, [this] { return idleNow(); });
}

// The caller holds queueLock. Restored, held and still open files do not count, as no worker would
// take them now; a request in its retry delay does count.
bool UploadQueue::idleNow() const {
    if (!flights.empty())
        return false;
    for (const auto& q : requests)
        if (!q.second.writing)
            return false;
    return true;
}

// Applies from the next failure on; delays already set in notBefore stay as they are.
void UploadQueue::setRetryDelay(std::chrono::milliseconds first, std::chrono::milliseconds max) {
    std::lock_guard<std::mutex> lock(queueLock);
    retryDelay = first;
    maxRetryDelay = max;
}

void UploadQueue::setRefusalListener(RefusalListener listener) {
    std::lock_guard<std::mutex> lock(queueLock);
    refusalListener = std::move(listener);
}

// Ends the waits of all closed requests and held uploads; returns how many it found. A time of
// zero lies in the past, so releaseDueHeld finds each held upload due and moves it at once.
// `wakeAt` is needed only for the call.
std::size_t UploadQueue::retryNow() {
    std::size_t count = 0;
    {
        std::lock_guard<std::mutex> lock(queueLock);
        for (auto& entry : requests)
            if (!entry.second.writing) {
                entry.second.notBefore = {};
                ++count;
            }
        for (auto& entry : held)
            entry.second.notBefore = {};
        count += held.size();
        auto now = std::chrono::steady_clock::now();
        auto wakeAt = now;
        releaseDueHeld(now, wakeAt);
    }
    workSignal.notify_all();
    return count;
}

void UploadQueue::setHeldRetryDelay(std::chrono::milliseconds first, std::chrono::milliseconds max) {
    std::lock_guard<std::mutex> lock(queueLock);
    // A first delay of 0 would make a held file due again at once, and the refusing server would
    // be asked without pause. The maximum is never below the first delay: (5000, 1000) gives 5000
    // for both.
    heldRetryDelay = std::max(first, std::chrono::milliseconds(1));
    maxHeldRetryDelay = std::max(max, heldRetryDelay);
}

// The caller holds queueLock. Moves held uploads whose time has come back to `requests` and pulls
// `wakeAt` forward to the earliest of the others, so that the worker wakes for it. `holds` is
// kept, which is what makes the next wait longer.
void UploadQueue::releaseDueHeld(std::chrono::steady_clock::time_point now,
                                 std::chrono::steady_clock::time_point& wakeAt) {
    for (auto it = held.begin(); it != held.end();) {
        if (it->second.notBefore > now) {
            wakeAt = std::min(wakeAt, it->second.notBefore);
            ++it;
            continue;
        }
        if (!requests.count(it->first)) {
            Request r = it->second;
            r.notBefore = {};
            // One more refusal holds it again, for longer; a few quick ones in a row would only
            // ask a refusing server the same thing again.
            r.refusals = kMaxRefusals - 1;
            requests[it->first] = r;
            cbfsLog().information(std::string(kName) + "process : trying the held upload of " + it->first +
                                  " again");
        }
        it = held.erase(it);
    }
}

std::size_t UploadQueue::heldCount() const {
    std::lock_guard<std::mutex> lock(queueLock);
    return held.size();
}

void UploadQueue::setSessionCheck(SessionCheckFunction check) {
    std::lock_guard<std::mutex> lock(queueLock);
    sessionCheck = std::move(check);
}

// Returns a copy with one more attempt and a doubled delay. With a first delay of 1000 ms, the
// attempts 1, 2, 3 and 4 wait 1000, 2000, 4000 and 8000 ms, up to maxRetryDelay. The shift stops
// at 20, so that many attempts cannot overflow it.
UploadQueue::Request UploadQueue::backedOff(Request r) const {
    ++r.attempts;
    auto delay = retryDelay * (1LL << std::min(r.attempts - 1, 20));
    r.notBefore =
        std::chrono::steady_clock::now() + std::min<std::chrono::milliseconds>(delay, maxRetryDelay);
    return r;
}

// At least one, as with none the queue would never send. The number is read in start, so a change
// while workers run takes effect after the next stop and start.
void UploadQueue::setParallelUploads(std::size_t count) {
    std::lock_guard<std::mutex> lock(queueLock);
    parallelUploads = std::max<std::size_t>(count, 1);
}

// Does nothing while workers exist. `workers` is used here and in stopActivity without the lock,
// so the two must not run at the same time.
void UploadQueue::start() {
    if (!workers.empty())
        return;
    std::size_t count = 1;
    {
        std::lock_guard<std::mutex> lock(queueLock);
        stopRequested = false;
        count = parallelUploads;
    }
    for (std::size_t i = 0; i < count; ++i)
        workers.emplace_back([this] { mainloop(); });
}

// Waits for the workers, and so for uploads under way: their check looks at `changed`, not at
// stopRequested. The flag is set under the lock, so a worker cannot miss the signal between
// testing it and going to sleep. The lock is released before the join because each worker needs it
// to finish. The queue can be started again afterwards.
void UploadQueue::stopActivity() {
    {
        std::lock_guard<std::mutex> lock(queueLock);
        stopRequested = true;
    }
    workSignal.notify_all();
    earlySend.wake();
    for (std::thread& worker : workers)
        worker.join();
    workers.clear();
}

std::map<std::string, UploadQueue::Request>::iterator
UploadQueue::nextReady(std::chrono::steady_clock::time_point now,
                       std::chrono::steady_clock::time_point& wakeAt) {
    releaseDueHeld(now, wakeAt);
    for (auto it = requests.begin(); it != requests.end(); ++it) {
        // Still being written, or an older version of the same file is being sent: that one
        // ends first, so the server receives each file's versions and chunks in order.
        if (it->second.writing || flights.count(it->first))
            continue;
        if (it->second.notBefore <= now)
            return it;
        wakeAt = std::min(wakeAt, it->second.notBefore);
    }
    return requests.end();
}

// Body of each worker. The test for work and the wait happen under the same hold of the lock, so a
// request added in between cannot be slept through. An early wake-up just leads to another look;
// without any signal the loop looks again after 10 seconds at the latest.
void UploadQueue::mainloop() {
    std::unique_lock<std::mutex> lock(queueLock);
    while (!stopRequested) {
        const auto now = std::chrono::steady_clock::now();
        auto wakeAt = now + std::chrono::milliseconds(10000);
        if (nextReady(now, wakeAt) != requests.end() || earlySend.ready()) {
            // process takes the lock itself. Another worker may get there first, so process
            // searches again and simply returns if nothing is left.
            lock.unlock();
            cbfsLog().trace(std::string(kName) + "mainloop : Got work! ");
            try {
                // An exception that left the thread would end the whole program, so it is logged
                // here and the loop goes on.
                process();
            } catch (const std::exception& e) {
                cbfsLog().error(std::string(kName) + "mainloop : Caught Exception " + e.what());
            } catch (...) {
                cbfsLog().error(std::string(kName) + "mainloop : Caught unknown exception");
            }
            lock.lock();
            continue;
        }
        journal.flush(); // nothing to do: what waits to be committed goes now
        workSignal.wait_until(lock, wakeAt);
    }
    cbfsLog().trace(std::string(kName) + "mainloop : Exiting upload thread");
}

// Does one piece of work: a request that is due, or else an early send. The request goes from
// `requests` to `flights` under one hold of the lock, so no other worker can take the same file;
// only the transfer itself runs unlocked. Returns false if there was nothing to take.
bool UploadQueue::process() {
    cbfsLog().trace(std::string(kName) + "process : Initiating cbfs activity ");
    std::unique_lock<std::mutex> lock(queueLock);
    auto now = std::chrono::steady_clock::now();
    auto wakeAt = now;
    if (nextReady(now, wakeAt) == requests.end() && earlySend.ready()) {
        earlySend.run(lock);
        return true;
    }
    if (!sessionUsable(lock))
        return postponeNext();
    // The session check may have released the lock for a long time, so both the clock and the
    // choice of request are renewed.
    now = std::chrono::steady_clock::now();
    auto it = nextReady(now, wakeAt);
    if (it == requests.end())
        return false;
    // Copies, since erasing the entry ends the life of what `it` points to.
    const std::string local = it->first;
    const Request request = it->second;
    requests.erase(it);
    if (!takeFlight(local, request))
        return true;
    lock.unlock();
    const UploadResult result = sendFlight(local, request.serverFolder);
    lock.lock();
    settleFlight(lock, local, request, result);
    return true;
}

// Called and left with the lock held, but it may be released in between: iterators and references
// into the maps do not survive the call. The check is copied first, so that setSessionCheck can
// replace it meanwhile. With no check set, the session counts as usable; if the check throws, it
// does not.
bool UploadQueue::sessionUsable(std::unique_lock<std::mutex>& lock) {
    SessionCheckFunction check = sessionCheck;
    if (!check)
        return true;
    // The check may log in over the network: never under the queue's lock.
    lock.unlock();
    bool usable = false;
    try {
        usable = check();
    } catch (const std::exception& e) {
        cbfsLog().error(std::string(kName) + "process : session check : " + e.what());
    }
    lock.lock();
    return usable;
}

// Without a session, delays one due request as after a failed upload. It is searched for anew
// because the lock was released. Its refusals are not touched, as the server was not asked about
// the file.
bool UploadQueue::postponeNext() {
    auto now = std::chrono::steady_clock::now();
    auto wakeAt = now;
    auto it = nextReady(now, wakeAt);
    if (it == requests.end())
        return false;
    it->second = backedOff(it->second);
    it->second.lastError = "no server session";
    cbfsLog().error(std::string(kName) + "process : no server session for " + it->first + " (attempt " +
                    std::to_string(it->second.attempts) + "); retrying later");
    return true;
}

// The caller holds queueLock and has already erased the request. If the file is gone, its journal
// row goes too, or the next start would restore it. False means there is nothing to send.
bool UploadQueue::takeFlight(const std::string& local, const Request& request) {
    std::error_code ec;
    if (!fs::exists(local, ec)) {
        cbfsLog().error(std::string(kName) + "process : File " + local +
                        " not found! Ignoring and cleaning up");
        journal.remove(local);
        idleSignal.notify_all();
        return false;
    }
    Flight& taken = flights[local];
    taken = Flight{};
    taken.serverFolder = request.serverFolder;
    // Kept with the flight so that snapshot can show the attempt and the last error while the file
    // is being sent.
    taken.request = request;
    return true;
}

// Must run without queueLock, since the check passed to the upload takes it. Exceptions end here,
// so that settleFlight always runs and the flight does not stay behind, blocking the file for
// good.
UploadResult UploadQueue::sendFlight(const std::string& local, const std::string& serverFolder) {
    UploadResult result;
    try {
        result = uploadFile(local, serverFolder);
    } catch (const std::exception& e) {
        cbfsLog().error(std::string(kName) + "process : Caught Exception " + e.what());
        result.reason = e.what();
    } catch (...) {
        cbfsLog().error(std::string(kName) + "process : Caught unknown exception");
    }
    return result;
}

// Ends the flight and decides what comes next: done, dropped, left to a newer request, or retried
// or held. Called with the lock held and returns with it released. An obsolete flight is finished
// even if it failed, since nobody wants that name any more.
void UploadQueue::settleFlight(std::unique_lock<std::mutex>& lock, const std::string& local,
                               const Request& request, const UploadResult& result) {
    const bool ok = result.kind == UploadResult::Kind::Sent;
    Flight* flight = &flights[local];
    const bool obsolete = flight->obsolete;
    if (ok && obsolete && !flight->claimed && remoteDelete) {
        deleteOldName(lock, local, request.serverFolder);
        // The lock was released during the delete, so the flags are read only now, in case they
        // changed meanwhile.
        flight = &flights[local];
    }
    const bool deliveryNoted = flight->delivered;
    const bool changed = flight->changed;
    flights.erase(local);
    // With a newer request for the same path, the journal row belongs to that request: removing it
    // would lose the file in a crash, and a retry would overwrite the newer request.
    const bool newer = requests.count(local) > 0;
    if (ok)
        countDelivery(local, deliveryNoted);
    RefusalListener tell;
    if (ok || obsolete) {
        // Committed with the next change, or below once nothing else is under way.
        if (!newer)
            journal.removeLater(local);
    } else if (changed && newer) {
        // Stopped because the file changed: its newer request sends it again, without delay.
    } else if (!newer) {
        tell = retryOrHold(local, request, result);
    }
    if (idleNow())
        journal.flush();
    idleSignal.notify_all();
    workSignal.notify_one(); // a newer request of this file may be taken now
    // The listener is called without the lock, so it may call the queue itself.
    lock.unlock();
    if (tell)
        tell(local, result.reason);
}

// Releases the lock for the network call and takes it again. A failed delete is logged and not
// repeated.
void UploadQueue::deleteOldName(std::unique_lock<std::mutex>& lock, const std::string& local,
                                const std::string& serverFolder) {
    // Renamed or deleted on the drive after the server had it all: the old name must not stay.
    const std::string name = fs::path(local).filename().string();
    lock.unlock();
    try {
        remoteDelete(serverFolder, name);
    } catch (const std::exception& e) {
        cbfsLog().error(std::string(kName) + "process : Caught Exception " + e.what());
    }
    lock.lock();
}

// `counted` is true if noteDelivered has already given this delivery its number.
void UploadQueue::countDelivery(const std::string& local, bool counted) {
    if (!counted)
        lastDelivered[local] = ++deliveries;
    // Only recent deliveries matter (a listing in progress); old marks are dropped in bulk.
    constexpr std::uint64_t kRemembered = 4096;
    // Cleans up only above 8192 marks, so that not every delivery pays for a full pass. At
    // delivery 10000, marks numbered below 5904 go; 5904 itself stays.
    if (lastDelivered.size() > 2 * kRemembered)
        for (auto d = lastDelivered.begin(); d != lastDelivered.end();)
            d = d->second + kRemembered < deliveries ? lastDelivered.erase(d) : std::next(d);
}

// Puts a failed upload back in `requests` or into `held`. The caller holds queueLock and has made
// sure that no newer request exists. Returns the listener only for the first hold; later ones
// return an empty function, so the user is not told again until a new request starts the count
// afresh.
UploadQueue::RefusalListener UploadQueue::retryOrHold(const std::string& local, const Request& request,
                                                      const UploadResult& result) {
    Request retry = backedOff(request);
    const bool refused = result.kind != UploadResult::Kind::Failed;
    // Only refusals in a row count: one attempt that fails for another reason sets the number back
    // to zero.
    retry.refusals = refused ? request.refusals + 1 : 0;
    retry.lastError = !result.reason.empty() ? result.reason
                      : refused              ? "refused by the server"
                                             : "the upload did not reach the server";
    if (result.kind == UploadResult::Kind::RefusedForGood || retry.refusals >= kMaxRefusals) {
        // Retrying at once would not help: keep the file, ask again after a long and growing
        // delay (a "no" now may be a server's bad minute), and say why once.
        retry.holds = request.holds + 1;
        // The wait doubles with each hold: with a first delay of 60 s, the holds 1, 2 and 3 wait
        // 60, 120 and 240 s, up to the maximum.
        auto delay = heldRetryDelay * (1LL << std::min(retry.holds - 1, 20));
        const auto wait = std::min<std::chrono::milliseconds>(delay, maxHeldRetryDelay);
        retry.notBefore = std::chrono::steady_clock::now() + wait;
        // The seconds in the message are rounded up: 1500 ms is shown as 2 s, and a short wait
        // never as 0.
        cbfsLog().error(std::string(kName) + "process : upload of " + local + " refused by the server (" +
                        result.reason + "); kept here, tried again in " +
                        std::to_string((wait.count() + 999) / 1000) + " s or when the file changes");
        held[local] = retry;
        journal.put(local, request.serverFolder, UploadJournal::Held);
        return request.holds == 0 ? refusalListener : RefusalListener();
    }
    cbfsLog().error(std::string(kName) + "process : upload of " + local + " failed (attempt " +
                    std::to_string(retry.attempts) + "); retrying later");
    requests[local] = retry;
    return {};
}

void UploadQueue::setPresend(PresendFunction send, std::int64_t threshold) {
    earlySend.configure(std::move(send), threshold);
}

// A worker is woken only if earlySend asks for it, not at each write; mainloop then finds the work
// through earlySend.ready.
void UploadQueue::noteWrite(const std::string& localPath, std::int64_t position, std::int64_t end) {
    if (earlySend.noteWrite(localPath, position, end))
        workSignal.notify_one();
}

std::int64_t UploadQueue::takePresent(const std::string& localPath) {
    return earlySend.takePresent(localPath);
}

// A copy of the queue's state, taken under one hold of the lock. Obsolete flights and files still
// being written are left out. A file whose newer version waits for a running upload appears twice,
// once as sending and once as waiting.
std::vector<UploadQueue::Entry> UploadQueue::snapshot() const {
    std::lock_guard<std::mutex> lock(queueLock);
    std::vector<Entry> entries;
    for (const auto& [local, flight] : flights) {
        if (flight.obsolete)
            continue;
        Entry e;
        e.localPath = local;
        e.serverFolder = flight.serverFolder;
        e.state = Entry::State::Sending;
        // `attempts` counts the tries that failed, so the one under way is one more.
        e.attempts = flight.request.attempts + 1;
        e.lastError = flight.request.lastError;
        entries.push_back(std::move(e));
    }
    const std::pair<const std::map<std::string, Request>*, Entry::State> kinds[] = {
        {&requests, Entry::State::Waiting},
        {&restored, Entry::State::Restored},
        {&held, Entry::State::Refused}};
    for (const auto& kind : kinds)
        for (const auto& q : *kind.first) {
            if (q.second.writing)
                continue;
            Entry e;
            e.localPath = q.first;
            e.serverFolder = q.second.serverFolder;
            e.state = kind.second;
            e.attempts = q.second.attempts;
            e.lastError = q.second.lastError;
            if (kind.second != Entry::State::Restored)
                e.nextAttempt = q.second.notBefore;
            entries.push_back(std::move(e));
        }
    return entries;
}

// Hands the upload a check to ask whether it may go on. It turns false once the file changes or
// the flight is gone. It takes queueLock, so the upload must not call it with that lock held. With
// no upload function set, the result is a failure and the file is retried later.
UploadResult UploadQueue::uploadFile(const std::string& local, const std::string& serverFolder) {
    cbfsLog().trace(std::string(kName) + "uploadFile : " + local + " ==> " + serverFolder);
    const UnchangedCheck unchanged = [this, local] {
        std::lock_guard<std::mutex> lock(queueLock);
        auto flight = flights.find(local);
        return flight != flights.end() && !flight->second.changed;
    };
    return upload ? upload(serverFolder, local, unchanged) : UploadResult::failed();
}

} // namespace Corvan
