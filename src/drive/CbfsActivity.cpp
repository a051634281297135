// CbfsActivity: the background upload queue (see CbfsActivity.h for its states and locks).

#include "drive/CbfsActivity.h"

#include "cache/PathUtil.h"
#include "cache/SqliteStatement.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>

namespace fs = std::filesystem;

namespace Corvan {

namespace {

// Keeps files waiting to be sent to the server and sends them one at a time on a worker thread, so
// callers only queue a path and return. A path waits in one map, or rests in another after a
// restart or a refusal, and the worker takes ready ones, copies the file aside and uploads the
// copy without holding the lock. One mutex guards the maps, the in-flight marks and, once
// construction is over, the SQLite journal, which mirrors the queue so that unsent files survive a
// restart. Renames and deletions during an upload only mark it obsolete, and the worker settles
// the rest when the upload ends. Sending begins with start().
Poco::Logger& log() {
    return Poco::Logger::get("corvancbfs");
}
const char* const kName = "Corvan::CbfsActivity::";

// Compares bytes and knows nothing of path separators: "/c/ab" starts with "/c/a". Callers that
// mean a folder add the "/" themselves. An empty prefix matches every string.
bool startsWith(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

using Statement = SqliteStatement;

} // namespace

// Restores the journalled uploads but sends nothing: that takes start(), and for restored files
// releaseRestored() as well. With an empty file name no journal is opened.
CbfsActivity::CbfsActivity(UploadFunction up, RemoteDeleteFunction del, const std::string& journalFile)
    : upload(std::move(up)), remoteDelete(std::move(del)), activity(this, &CbfsActivity::mainloop) {
    if (!journalFile.empty())
        journalOpen(journalFile);
}

// The worker must be gone before the journal is closed, since process() writes to it after each
// upload.
CbfsActivity::~CbfsActivity() {
    stopActivity();
    std::lock_guard<std::mutex> lock(queueLock);
    if (journal)
        sqlite3_close(journal);
    journal = nullptr;
}

// Runs from the constructor, before another thread can know the object, and so takes no lock. If
// the journal cannot be opened, the error is logged and the queue still works, but in memory only.
void CbfsActivity::journalOpen(const std::string& file) {
    // Write-ahead logging: each change of the journal costs one flush to disk instead of several,
    // and stays just as durable (synchronous FULL). Copying a thousand files into the drive
    // records three changes per file. Where the file system cannot share memory for it, SQLite
    // keeps its default mode.
    std::string why;
    journal =
        openSqliteTable(file, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;",
                        "CREATE TABLE IF NOT EXISTS CORVAN_UPLOADS (LOCALPATH TEXT PRIMARY KEY NOT NULL, "
                        "SERVERFOLDER TEXT NOT NULL, STATE INTEGER NOT NULL DEFAULT 0);",
                        why);
    if (!journal) {
        log().error(std::string(kName) + "CbfsActivity : upload journal " + why);
        return;
    }
    // STATE is not read: rows waiting (0), still being written (1) and refused (2) all come back
    // as restored, so a refused file gets a new chance after a restart, with its counters at their
    // starting values.
    Statement q(journal, "SELECT LOCALPATH, SERVERFOLDER FROM CORVAN_UPLOADS;");
    while (q.stmt && sqlite3_step(q.stmt) == SQLITE_ROW) {
        const char* local = reinterpret_cast<const char*>(sqlite3_column_text(q.stmt, 0));
        const char* folder = reinterpret_cast<const char*>(sqlite3_column_text(q.stmt, 1));
        Request r;
        r.serverFolder = folder ? folder : "";
        // A copy that was being written when the program ended is sent as it is now.
        restored[local ? local : ""] = r;
    }
    if (!restored.empty())
        log().information(std::string(kName) + "CbfsActivity : " + std::to_string(restored.size()) +
                          " uploads restored from the journal");
}

// Needs queueLock. The path is the primary key, so a file has one row and a later state replaces
// the earlier: 0 for waiting, 1 for being written, 2 for refused. A failed write is only logged;
// the upload goes on from memory.
void CbfsActivity::journalPut(const std::string& localPath, const std::string& serverFolder, int state) {
    Statement s(journal,
                "INSERT OR REPLACE INTO CORVAN_UPLOADS (LOCALPATH, SERVERFOLDER, STATE) VALUES (?, ?, ?);");
    if (!s.stmt)
        return;
    s.bind(1, localPath);
    s.bind(2, serverFolder);
    sqlite3_bind_int(s.stmt, 3, state);
    if (sqlite3_step(s.stmt) != SQLITE_DONE)
        log().error(std::string(kName) + "journal : cannot record " + localPath + " : " +
                    sqlite3_errmsg(journal));
}

// Needs queueLock. Deleting a path that has no row is no error, so callers need not check first.
void CbfsActivity::journalRemove(const std::string& localPath) {
    Statement s(journal, "DELETE FROM CORVAN_UPLOADS WHERE LOCALPATH = ?;");
    if (!s.stmt)
        return;
    s.bind(1, localPath);
    if (sqlite3_step(s.stmt) != SQLITE_DONE)
        log().error(std::string(kName) + "journal : cannot forget " + localPath + " : " +
                    sqlite3_errmsg(journal));
}

// The fresh Request replaces whatever was known of the path, so old attempts, delays and the
// writing mark are gone and the file is ready at once. If the same path is being sent right now,
// this entry waits beside it and process() recognises it as the newer content.
void CbfsActivity::addUploadRequest(const std::string& serverFolder, const std::string& localPath) {
    std::lock_guard<std::mutex> lock(queueLock);
    Request r;
    r.serverFolder = serverFolder;
    requests[localPath] = r;
    restored.erase(localPath);
    held.erase(localPath); // written again: worth another try
    journalPut(localPath, serverFolder, 0);
    // Files still being written are left out of the logged size, as the worker will not take them
    // yet.
    std::size_t waiting = 0;
    for (const auto& q : requests)
        waiting += q.second.writing ? 0 : 1;
    log().trace(std::string(kName) + "addUploadRequest : " + localPath + "==>" + serverFolder +
                " : Queue size: " + std::to_string(waiting));
    workSignal.notify_all();
}

// Records a file as changed but not ready to send. The journal row is written at this point, so
// that a program that ends before the file is closed still finds it at the next start. No signal
// is given, as there is nothing for the worker to take.
void CbfsActivity::noteWriting(const std::string& serverFolder, const std::string& localPath) {
    std::lock_guard<std::mutex> lock(queueLock);
    auto waiting = requests.find(localPath);
    if (waiting != requests.end()) {
        // Queued at a flush and written again: not to be taken until the next flush or close,
        // or a copy taken in between would be sent and then the rest.
        if (!waiting->second.writing) {
            waiting->second.writing = true;
            journalPut(localPath, waiting->second.serverFolder, 1);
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
    journalPut(localPath, serverFolder, 1);
}

// Counts restored files, which nobody may have released yet, and waiting ones, including those
// sitting out a retry delay. Files being written, refused files and the one in flight are not
// counted.
std::size_t CbfsActivity::pendingCount() const {
    std::lock_guard<std::mutex> lock(queueLock);
    std::size_t n = restored.size();
    for (const auto& q : requests)
        n += q.second.writing ? 0 : 1;
    return n;
}

bool CbfsActivity::isBusy() const {
    // pendingCount() locks queueLock itself and the mutex is not recursive, so it has to be called
    // before the lock is taken here.
    if (pendingCount() > 0)
        return true;
    std::lock_guard<std::mutex> lock(queueLock);
    return inFlight;
}

// Files being written and refused files count too, as their local content is not on the server.
// The one in flight stops counting once noteDelivered() has marked it, even though process() is
// still cleaning up.
bool CbfsActivity::hasUnsentChanges(const std::string& localPath) const {
    std::lock_guard<std::mutex> lock(queueLock);
    return requests.count(localPath) || restored.count(localPath) || held.count(localPath) ||
           (inFlight && !inFlightDelivered && inFlightLocal == localPath);
}

bool CbfsActivity::isInFlight(const std::string& localPath) const {
    std::lock_guard<std::mutex> lock(queueLock);
    return inFlight && inFlightLocal == localPath;
}

bool CbfsActivity::hasUnsentChangesUnder(const std::string& localFolder) const {
    std::lock_guard<std::mutex> lock(queueLock);
    const std::string prefix = localFolder + "/";
    for (const auto* m : {&requests, &restored, &held}) {
        // The maps are sorted by path, so if any key begins with the prefix, the first key not
        // less than the prefix does. One lookup for each map is enough. The trailing "/" keeps
        // "/c/ab" from counting as inside "/c/a".
        auto it = m->lower_bound(prefix);
        if (it != m->end() && startsWith(it->first, prefix))
            return true;
    }
    return inFlight && !inFlightDelivered && startsWith(inFlightLocal, prefix);
}

// Carries every queued upload of a renamed file or folder to its new path, and returns whether
// there was one. For a file newServerFolder is the folder that holds it; for a folder it is the
// renamed folder itself.
bool CbfsActivity::moveRequest(const std::string& oldLocal, const std::string& newLocal,
                               const std::string& newServerFolder, bool isFolder,
                               const std::function<void()>& renameLocal) {
    std::lock_guard<std::mutex> lock(queueLock);
    // Renaming under queueLock keeps the disk and the queue in step: process() also copies under
    // this lock, so it cannot look for the old path after the file has moved and drop the request
    // as missing. The callback must not call back into this class, or it would deadlock.
    if (renameLocal)
        renameLocal();
    bool moved = false;
    const std::string prefix = oldLocal + "/";
    auto target = [&](const std::string& key, std::string& newKey, std::string& folder) {
        if (key == oldLocal && !isFolder) {
            newKey = newLocal;
            folder = newServerFolder;
            return true;
        }
        if (isFolder && startsWith(key, prefix)) {
            // Moving folder "/c/A" to "/c/B" with server folder "S/B": the key "/c/A/x/f.txt"
            // gives rel "x/f.txt", the new key "/c/B/x/f.txt" and the folder "S/B/x". A file
            // directly inside has no slash in rel and goes to "S/B".
            const std::string rel = key.substr(prefix.size());
            newKey = newLocal + "/" + rel;
            const auto slash = rel.rfind('/');
            folder =
                slash == std::string::npos ? newServerFolder : newServerFolder + "/" + rel.substr(0, slash);
            return true;
        }
        return false;
    };
    for (auto* m : {&requests, &restored, &held}) {
        // Moved entries are collected first and inserted after the loop, so the loop does not meet
        // its own insertions.
        std::vector<std::pair<std::string, Request>> carried;
        for (auto it = m->begin(); it != m->end();) {
            std::string newKey, folder;
            if (target(it->first, newKey, folder)) {
                Request r = it->second;
                r.serverFolder = folder;
                // The new name is a new question to the server: earlier failures and refusals no
                // longer count, and a refused file returns to the queue.
                r.attempts = 0;
                r.refusals = 0;
                r.notBefore = {};
                // The record that would have closed it keeps the old name and never will: what
                // was written so far goes out now, and a later close under the new name sends
                // the rest.
                r.writing = false;
                journalRemove(it->first);
                carried.emplace_back(newKey, r);
                it = m->erase(it);
            } else {
                ++it;
            }
        }
        for (auto& c : carried) {
            journalPut(c.first, c.second.serverFolder, 0);
            requests[c.first] = c.second; // restored ones are carried as ordinary requests
            moved = true;
        }
    }
    std::string newKey, folder;
    if (inFlight && target(inFlightLocal, newKey, folder)) {
        // Let the upload finish; the server copy under the old name is deleted afterwards and
        // the renamed file goes out under its new name.
        inFlightObsolete = true;
        // An entry already there, carried over by the loop above, stands for the newer content and
        // must not be replaced.
        if (!requests.count(newKey)) {
            Request r;
            r.serverFolder = folder;
            requests[newKey] = r;
            journalPut(newKey, folder, 0);
        }
        moved = true;
    }
    if (moved) {
        log().trace(std::string(kName) + "moveRequest : " + oldLocal + " -> " + newLocal);
        workSignal.notify_all();
    }
    return moved;
}

// Drops a deleted file, or everything below a deleted folder. An upload already running is not
// interrupted: marked obsolete, it has its server copy removed by process() afterwards, and its
// journal row goes then.
void CbfsActivity::forgetRequest(const std::string& localPath) {
    std::lock_guard<std::mutex> lock(queueLock);
    const std::string prefix = localPath + "/";
    for (auto* m : {&requests, &restored, &held})
        for (auto it = m->begin(); it != m->end();) {
            if (it->first == localPath || startsWith(it->first, prefix)) {
                journalRemove(it->first);
                it = m->erase(it);
            } else {
                ++it;
            }
        }
    if (inFlight && (inFlightLocal == localPath || startsWith(inFlightLocal, prefix)))
        inFlightObsolete = true;
    // Dropping entries may have left the queue idle, and waitUntilIdle() looks again only when
    // signalled or when its time is up.
    idleSignal.notify_all();
}

// True from the moment a running upload is made obsolete until process() has finished with it,
// including the time the remote delete takes, unless claimDeliveredUpload() took the copy over.
bool CbfsActivity::awaitsRemoteDelete(const std::string& localPath) const {
    std::lock_guard<std::mutex> lock(queueLock);
    return inFlight && inFlightObsolete && !inFlightClaimed && inFlightLocal == localPath;
}

// A caller notes this number before starting something slow and later hands it to
// deliveredSince(), which tells whether the file was delivered in between. With 7 noted, a
// delivery numbered 8 counts as since and 7 does not.
std::uint64_t CbfsActivity::deliverySeq() const {
    std::lock_guard<std::mutex> lock(queueLock);
    return deliveries;
}

// Sees files waiting in exactly this folder, including those in a retry delay. Subfolders,
// restored files and the upload in flight are not looked at.
bool CbfsActivity::hasWaitingFor(const std::string& serverFolder) const {
    std::lock_guard<std::mutex> lock(queueLock);
    for (const auto& entry : requests)
        if (!entry.second.writing && entry.second.serverFolder == serverFolder)
            return true;
    return false;
}

bool CbfsActivity::deliveredSince(const std::string& localPath, std::uint64_t seq) const {
    std::lock_guard<std::mutex> lock(queueLock);
    auto it = lastDelivered.find(localPath);
    return it != lastDelivered.end() && it->second > seq;
}

// Lets the caller take charge of a copy that has reached the server while process() is still
// finishing. After a true result process() no longer deletes that copy, even if the upload is
// obsolete. Before delivery is noted there is nothing to claim, and the answer is false.
bool CbfsActivity::claimDeliveredUpload(const std::string& localPath) {
    std::lock_guard<std::mutex> lock(queueLock);
    if (!(inFlight && inFlightDelivered && inFlightLocal == localPath))
        return false;
    inFlightClaimed = true;
    return true;
}

// Can be called from within the upload function, because process() does not hold the lock while it
// runs. It is matched by staging path, the only local path that function is given. A second call
// for the same upload changes nothing, so one delivery gets one number.
void CbfsActivity::noteDelivered(const std::string& stagingFile) {
    std::lock_guard<std::mutex> lock(queueLock);
    if (inFlight && Util::stagingPath(inFlightLocal) == stagingFile && !inFlightDelivered) {
        inFlightDelivered = true;
        // Counted now, not when the upload's clean-up ends: from this moment the copy no
        // longer counts as unsent, so a listing requested before it must be known as older.
        lastDelivered[inFlightLocal] = ++deliveries;
    }
}

// Makes restored files available to the worker, which looks only in requests. The prefix is
// compared as it stands, so an empty one releases everything and a folder needs its trailing "/".
void CbfsActivity::releaseRestored(const std::string& localPrefix) {
    std::lock_guard<std::mutex> lock(queueLock);
    for (auto it = restored.begin(); it != restored.end();) {
        if (!startsWith(it->first, localPrefix)) {
            ++it;
            continue;
        }
        // A request made since the start is newer than the journalled one and wins.
        if (!requests.count(it->first))
            requests[it->first] = it->second;
        it = restored.erase(it);
    }
    workSignal.notify_all();
}

// Drops waiting and restored uploads and returns their paths, leaving the files themselves alone.
// Refused entries and an upload in flight are not touched. The prefix is taken literally, as in
// releaseRestored().
std::vector<std::string> CbfsActivity::discardUnder(const std::string& localPrefix) {
    std::lock_guard<std::mutex> lock(queueLock);
    std::vector<std::string> dropped;
    for (auto* m : {&requests, &restored})
        for (auto it = m->begin(); it != m->end();) {
            if (startsWith(it->first, localPrefix)) {
                journalRemove(it->first);
                dropped.push_back(it->first);
                it = m->erase(it);
            } else {
                ++it;
            }
        }
    idleSignal.notify_all();
    return dropped;
}

// Returns false if the time runs out first. Files in a retry delay keep the queue from being idle;
// restored, refused and still open files do not.
bool CbfsActivity::waitUntilIdle(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(queueLock);
    return idleSignal.wait_for(lock, timeout, [this] {
        if (inFlight)
            return false;
        for (const auto& q : requests)
            if (!q.second.writing)
                return false;
        return true;
    });
}

void CbfsActivity::setRetryDelay(std::chrono::milliseconds first, std::chrono::milliseconds max) {
    std::lock_guard<std::mutex> lock(queueLock);
    retryDelay = first;
    maxRetryDelay = max;
}

void CbfsActivity::setRefusalListener(RefusalListener listener) {
    std::lock_guard<std::mutex> lock(queueLock);
    refusalListener = std::move(listener);
}

// Ends the current delays but keeps the attempt counts, so a further failure goes on with the
// longer delay. Refused files stay where they are.
void CbfsActivity::retryNow() {
    {
        std::lock_guard<std::mutex> lock(queueLock);
        for (auto& entry : requests)
            entry.second.notBefore = {};
    }
    workSignal.notify_all();
}

std::size_t CbfsActivity::heldCount() const {
    std::lock_guard<std::mutex> lock(queueLock);
    return held.size();
}

void CbfsActivity::setSessionCheck(SessionCheckFunction check) {
    std::lock_guard<std::mutex> lock(queueLock);
    sessionCheck = std::move(check);
}

// Doubles the delay with each attempt up to maxRetryDelay. With a first delay of 5 s, attempts 1,
// 2 and 3 wait 5, 10 and 20 s. The shift stops at 20, so a long row of failures cannot push it
// past the width of the integer.
CbfsActivity::Request CbfsActivity::backedOff(Request r) const {
    ++r.attempts;
    auto delay = retryDelay * (1LL << std::min(r.attempts - 1, 20));
    r.notBefore =
        std::chrono::steady_clock::now() + std::min<std::chrono::milliseconds>(delay, maxRetryDelay);
    return r;
}

void CbfsActivity::start() {
    {
        std::lock_guard<std::mutex> lock(queueLock);
        // Cleared before the thread starts, or mainloop() would leave at once after an earlier
        // stop.
        stopRequested = false;
    }
    activity.start(pool);
}

// Blocks until the worker has ended, so an upload that is running is waited for, however long it
// takes. Must not be called from the worker itself.
void CbfsActivity::stopActivity() {
    activity.stop();
    {
        // mainloop() holds this lock from its check of stopRequested until it waits. Setting the
        // flag under the same lock means the worker either sees it or is already waiting when the
        // signal comes, so the wake-up cannot be lost.
        std::lock_guard<std::mutex> lock(queueLock);
        stopRequested = true;
    }
    workSignal.notify_all();
    while (activity.isRunning()) {
        try {
            activity.wait(10000);
        } catch (const Poco::TimeoutException& e) {
            log().trace(std::string(kName) + "stopActivity : " + e.displayText());
        }
    }
    pool.joinAll(); // the activity's thread has left run() entirely
}

// Needs queueLock, and the iterator holds only while the lock is kept. Picks the first ready entry
// in path order, not in order of arrival. If none is ready, wakeAt has been lowered to the
// earliest retry time: with a retry due in 3 s, the worker sleeps 3 s instead of 10.
std::map<std::string, CbfsActivity::Request>::iterator
CbfsActivity::nextReady(std::chrono::steady_clock::time_point now,
                        std::chrono::steady_clock::time_point& wakeAt) {
    for (auto it = requests.begin(); it != requests.end(); ++it) {
        if (it->second.writing)
            continue;
        if (it->second.notBefore <= now)
            return it;
        wakeAt = std::min(wakeAt, it->second.notBefore);
    }
    return requests.end();
}

void CbfsActivity::mainloop() {
    while (!activity.isStopped()) {
        std::unique_lock<std::mutex> lock(queueLock);
        if (stopRequested)
            break;
        const auto now = std::chrono::steady_clock::now();
        auto wakeAt = now + std::chrono::milliseconds(10000);
        if (nextReady(now, wakeAt) != requests.end()) {
            // process() takes the lock itself and picks its entry anew, since the queue may change
            // in between.
            lock.unlock();
            if (activity.isStopped())
                break;
            log().trace(std::string(kName) + "mainloop : Got work! ");
            // An exception that left this loop would end the worker, and nothing more would be
            // sent.
            try {
                process();
            } catch (const std::exception& e) {
                log().error(std::string(kName) + "mainloop : Caught Exception " + e.what());
            } catch (...) {
                log().error(std::string(kName) + "mainloop : Caught unknown exception");
            }
            continue;
        }
        workSignal.wait_until(lock, wakeAt);
    }
    log().trace(std::string(kName) + "mainloop : Exiting main activity run loop");
}

// Handles at most one request. Returns false if none was ready, true if one was sent, put off or
// dropped.
bool CbfsActivity::process() {
    log().trace(std::string(kName) + "process : Initiating cbfs activity ");
    std::unique_lock<std::mutex> lock(queueLock);
    SessionCheckFunction check = sessionCheck;
    if (check) {
        // The check may log in over the network: never under the queue's lock.
        lock.unlock();
        bool usable = false;
        try {
            usable = check();
        } catch (const std::exception& e) {
            log().error(std::string(kName) + "process : session check : " + e.what());
        }
        lock.lock();
        if (!usable) {
            auto now = std::chrono::steady_clock::now();
            auto wakeAt = now;
            // Searched only now, as the queue was unlocked during the check. One entry is put off
            // for each failed check; the others stay ready and have their turn in the next rounds.
            auto it = nextReady(now, wakeAt);
            if (it == requests.end())
                return false;
            it->second = backedOff(it->second);
            it->second.lastError = "no server session";
            log().error(std::string(kName) + "process : no server session for " + it->first + " (attempt " +
                        std::to_string(it->second.attempts) + "); retrying later");
            return true;
        }
    }
    auto now = std::chrono::steady_clock::now();
    auto wakeAt = now;
    auto it = nextReady(now, wakeAt);
    if (it == requests.end())
        return false;
    const std::string local = it->first;
    // Copied because the entry is erased before the upload, while a retry needs its folder and
    // counters.
    Request request = it->second;
    const std::string staging = Util::stagingPath(local);
    auto backoff = [this](const Request& r) { return backedOff(r); };

    std::error_code ec;
    if (!fs::exists(local, ec)) {
        log().error(std::string(kName) + "process : File " + local + " not found! Ignoring and cleaning up");
        requests.erase(it);
        journalRemove(local);
        idleSignal.notify_all();
        return true;
    }
    // Copied under the lock, so no rename or removal through this class can come between the copy
    // and the in-flight marks. The upload reads this copy, and later writes to the local file
    // cannot alter what is being sent.
    try {
        fs::create_directories(fs::path(staging).parent_path());
        fs::copy_file(local, staging, fs::copy_options::overwrite_existing);
    } catch (const std::exception& e) {
        // The copy cannot be read or written right now (disk full, file busy): try again later.
        log().error(std::string(kName) + "process : cannot stage " + local + " : " + e.what());
        it->second = backoff(request);
        it->second.lastError = std::string("cannot copy the file for sending: ") + e.what();
        return true;
    }
    // Leaving the queue and becoming in flight happen under one lock, so hasUnsentChanges() has no
    // gap in between. The journal row stays: if the program ends during the upload, the file is
    // restored.
    requests.erase(it);
    inFlight = true;
    inFlightLocal = local;
    inFlightServerFolder = request.serverFolder;
    inFlightRequest = request;
    inFlightObsolete = false;
    inFlightDelivered = false;
    inFlightClaimed = false;
    lock.unlock();

    UploadResult result;
    try {
        result = uploadFile(staging, request.serverFolder);
    } catch (const std::exception& e) {
        log().error(std::string(kName) + "process : Caught Exception " + e.what());
        result.reason = e.what();
    } catch (...) {
        log().error(std::string(kName) + "process : Caught unknown exception");
    }
    const bool ok = result.kind == UploadResult::Kind::Sent;
    fs::remove(staging, ec);
    if (ec)
        log().error(std::string(kName) + "process : Caught Exception " + ec.message());
    // The staging folder stays: a download may be putting its temporary file there right now.

    lock.lock();
    const bool obsolete = inFlightObsolete;
    // Only an upload that arrived leaves something to delete. inFlight stays set while the delete
    // runs, so awaitsRemoteDelete() goes on reporting it.
    if (ok && obsolete && !inFlightClaimed && remoteDelete) {
        // Renamed or deleted on the drive while it was being sent: the old name must not stay.
        const std::string name = Util::splitLocalPath(local).second;
        lock.unlock();
        try {
            remoteDelete(request.serverFolder, name);
        } catch (const std::exception& e) {
            log().error(std::string(kName) + "process : Caught Exception " + e.what());
        }
        lock.lock();
    }
    // Read before the marks are cleared, so that a delivery already numbered by noteDelivered() is
    // not counted twice.
    const bool deliveryNoted = inFlightDelivered;
    inFlight = false;
    inFlightObsolete = false;
    inFlightDelivered = false;
    inFlightClaimed = false;
    // The path was queued or written again during the upload. The journal row now belongs to that
    // newer entry and must stay, and a failed upload need not be repeated, as the newer entry
    // covers it.
    const bool newer = requests.count(local) > 0;
    if (ok) {
        if (!deliveryNoted)
            lastDelivered[local] = ++deliveries;
        // Only recent deliveries matter (a listing in progress); old marks are dropped in bulk.
        constexpr std::uint64_t kRemembered = 4096;
        // Cleaning starts above 8192 marks. At delivery 10000 the marks below 5904 go, which
        // leaves at most 4097, so the whole map is not walked again at the next delivery.
        if (lastDelivered.size() > 2 * kRemembered)
            for (auto d = lastDelivered.begin(); d != lastDelivered.end();)
                d = d->second + kRemembered < deliveries ? lastDelivered.erase(d) : std::next(d);
    }
    RefusalListener tell;
    if (ok || obsolete) {
        if (!newer)
            journalRemove(local);
    } else if (!newer) {
        Request retry = backoff(request);
        const bool refused = result.kind != UploadResult::Kind::Failed;
        // Counts refusals in a row: a failure of another kind sets it back to 0, so refused,
        // failed, refused counts as 1.
        retry.refusals = refused ? request.refusals + 1 : 0;
        retry.lastError = !result.reason.empty() ? result.reason
                          : refused              ? "refused by the server"
                                                 : "the upload did not reach the server";
        if (result.kind == UploadResult::Kind::RefusedForGood || retry.refusals >= kMaxRefusals) {
            // Retrying cannot help: keep the file, stop asking, and say why once.
            log().error(std::string(kName) + "process : upload of " + local + " refused by the server (" +
                        result.reason +
                        "); kept here, sent again when the file changes or at the next start");
            // nextReady() does not look in held, so the file rests until it is written, queued or
            // moved again. State 2 keeps the row in the journal for the next start.
            held[local] = retry;
            journalPut(local, request.serverFolder, 2);
            tell = refusalListener;
        } else {
            log().error(std::string(kName) + "process : upload of " + local + " failed (attempt " +
                        std::to_string(retry.attempts) + "); retrying later");
            // The journal needs no change here, because the file's row was not removed when the
            // upload began.
            requests[local] = retry;
        }
    }
    // Signalled after the marks are cleared and a retry is back in the queue, so waitUntilIdle()
    // does not take a failed upload for an idle queue.
    idleSignal.notify_all();
    lock.unlock();
    // Called without the lock, so the listener may use this class. It is set only when a file has
    // just been put in held.
    if (tell)
        tell(local, result.reason);
    return true;
}

// The upload in flight comes first, and a path written again and queued meanwhile appears a second
// time as waiting. Files still being written and an obsolete upload are left out.
std::vector<CbfsActivity::Entry> CbfsActivity::snapshot() const {
    std::lock_guard<std::mutex> lock(queueLock);
    std::vector<Entry> entries;
    if (inFlight && !inFlightObsolete) {
        Entry e;
        e.localPath = inFlightLocal;
        e.serverFolder = inFlightServerFolder;
        e.state = Entry::State::Sending;
        // The attempt under way is counted too: after one failure the stored count is 1 and the
        // entry shows 2.
        e.attempts = inFlightRequest.attempts + 1;
        e.lastError = inFlightRequest.lastError;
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
            entries.push_back(std::move(e));
        }
    return entries;
}

// Called without queueLock, as the upload may take long. Without an upload function the result is
// a failure, and the file is kept.
UploadResult CbfsActivity::uploadFile(const std::string& staging, const std::string& serverFolder) {
    log().trace(std::string(kName) + "uploadFile : " + staging + " ==> " + serverFolder);
    return upload ? upload(serverFolder, staging) : UploadResult::failed();
}

} // namespace Corvan
