/*
 * Keeps the user's modification times and modes in an ordered map keyed by local copy path, with a
 * row in an SQLite table for each entry so that they outlast the run. The constructor loads the
 * table; from then on questions are answered from the map, and changes pass through store and
 * erase, which update map and table together. A file's time is either pending or bound to one
 * server version (time and size), and listings reported by the caller bind it, move it or drop it.
 * The mutex is not recursive: the public methods take it, while store, erase and dropTime rely on
 * their caller holding it, so a public method must not call another.
 */
#include "cache/KeptTimes.h"

#include "cache/CacheInternal.h"
#include "config/SqliteStatement.h"

#include <sqlite3.h>

#include <vector>

namespace Corvan {

using namespace CacheDetail;

namespace {

const char* const kName = "Corvan::KeptTimes::";

using Statement = SqliteStatement;

// True only for paths strictly inside the folder. The separator test keeps siblings out: for
// "/a/b", "/a/b/c" passes but "/a/bc" does not. The size test comes first so that the index stays
// in range.
bool below(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == '/';
}

} // namespace

KeptTimes::KeptTimes(const std::string& databaseFile) {
    if (databaseFile.empty())
        return;
    // One row per touched file: copying a tree with its times (cp -p, rsync -a) writes thousands.
    // A power cut may lose the last few, which costs no data, only one more transfer of them.
    std::string why;
    db = openSqliteTable(databaseFile, "PRAGMA synchronous=NORMAL;",
                         "CREATE TABLE IF NOT EXISTS CORVAN_TIMES (LOCALPATH TEXT PRIMARY KEY NOT NULL, "
                         "HASTIME INTEGER NOT NULL, WRITETIME INTEGER NOT NULL, SERVERTIME INTEGER NOT NULL, "
                         "SERVERSIZE INTEGER NOT NULL, BOUND INTEGER NOT NULL, FOLDER INTEGER NOT NULL, "
                         "MODE INTEGER NOT NULL);",
                         why);
    if (!db) {
        error(std::string(kName) + "KeptTimes : " + why + "; times are kept for this run only");
        return;
    }
    // The columns are read by position below, in this order and not the table's, so the list and
    // the indexes must change together. The delivery number has no column; a reloaded entry starts
    // with Entry's initial value.
    Statement q(db, "SELECT LOCALPATH, WRITETIME, SERVERTIME, SERVERSIZE, BOUND, FOLDER, HASTIME, MODE "
                    "FROM CORVAN_TIMES;");
    while (q.stmt && sqlite3_step(q.stmt) == SQLITE_ROW) {
        const char* local = reinterpret_cast<const char*>(sqlite3_column_text(q.stmt, 0));
        // A std::string cannot be made from a null pointer, so a row without readable text is
        // skipped.
        if (!local)
            continue;
        Entry e;
        e.writeTime = static_cast<std::uint64_t>(sqlite3_column_int64(q.stmt, 1));
        e.serverTime = static_cast<std::uint64_t>(sqlite3_column_int64(q.stmt, 2));
        e.serverSize = sqlite3_column_int64(q.stmt, 3);
        e.bound = sqlite3_column_int(q.stmt, 4) != 0;
        e.folder = sqlite3_column_int(q.stmt, 5) != 0;
        e.hasTime = sqlite3_column_int(q.stmt, 6) != 0;
        e.mode = sqlite3_column_int(q.stmt, 7);
        entries[local] = e;
    }
}

KeptTimes::~KeptTimes() {
    std::lock_guard<std::mutex> lock(mutex);
    // Closing a null handle does nothing, so this also holds when no database was opened.
    sqlite3_close(db);
    db = nullptr;
}

// The map is changed first, so without a database, or after a failed write, the entry still
// applies for this run. LOCALPATH is the primary key, so REPLACE keeps one row per path.
void KeptTimes::store(const std::string& local, const Entry& e) {
    entries[local] = e;
    Statement s(db,
                "INSERT OR REPLACE INTO CORVAN_TIMES (LOCALPATH, WRITETIME, SERVERTIME, SERVERSIZE, BOUND, "
                "FOLDER, HASTIME, MODE) VALUES (?, ?, ?, ?, ?, ?, ?, ?);");
    if (!s.stmt)
        return;
    s.bind(1, local);
    // SQLite integers are signed; the cast back in the constructor restores the same 64 bits.
    s.bind(2, static_cast<std::int64_t>(e.writeTime));
    s.bind(3, static_cast<std::int64_t>(e.serverTime));
    s.bind(4, e.serverSize);
    s.bind(5, std::int64_t(e.bound ? 1 : 0));
    s.bind(6, std::int64_t(e.folder ? 1 : 0));
    s.bind(7, std::int64_t(e.hasTime ? 1 : 0));
    s.bind(8, std::int64_t(e.mode));
    if (sqlite3_step(s.stmt) != SQLITE_DONE)
        error(std::string(kName) + "store : cannot record the time of " + local + " : " + sqlite3_errmsg(db));
}

// `local` must not refer to the map's own key: the first line frees that key, and the statement
// still needs the text. Callers that walk the map pass copies.
void KeptTimes::erase(const std::string& local) {
    entries.erase(local);
    Statement s(db, "DELETE FROM CORVAN_TIMES WHERE LOCALPATH = ?;");
    if (!s.stmt)
        return;
    s.bind(1, local);
    if (sqlite3_step(s.stmt) != SQLITE_DONE)
        error(std::string(kName) + "erase : cannot forget the time of " + local + " : " + sqlite3_errmsg(db));
}

bool KeptTimes::has(const std::string& local) const {
    std::lock_guard<std::mutex> lock(mutex);
    return entries.count(local) > 0;
}

bool KeptTimes::any() const {
    std::lock_guard<std::mutex> lock(mutex);
    return !entries.empty();
}

void KeptTimes::set(const std::string& local, std::uint64_t writeTime, bool folder, bool bindNow,
                    std::uint64_t serverTime, std::int64_t serverSize, std::uint64_t seq) {
    std::lock_guard<std::mutex> lock(mutex);
    // Starts from a new entry and carries over only the mode, so an earlier binding is gone and
    // the time is pending unless it is bound below.
    Entry e;
    auto it = entries.find(local);
    if (it != entries.end())
        e.mode = it->second.mode;
    e.hasTime = true;
    e.writeTime = writeTime;
    e.folder = folder;
    // Folders stay unbound: their time is shown whatever version the server reports, and
    // serverListed passes them over.
    if (bindNow && !folder) {
        e.bound = true;
        e.boundSeq = seq;
        e.serverTime = serverTime;
        e.serverSize = serverSize;
    }
    store(local, e);
}

void KeptTimes::setMode(const std::string& local, int mode, bool folder) {
    std::lock_guard<std::mutex> lock(mutex);
    Entry e;
    auto it = entries.find(local);
    // Copies the whole entry, so a kept time and its binding survive a chmod.
    if (it != entries.end())
        e = it->second;
    e.mode = mode;
    e.folder = folder;
    store(local, e);
}

int KeptTimes::modeOf(const std::string& local) const {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = entries.find(local);
    return it == entries.end() ? -1 : it->second.mode;
}

// A negative mode means none is kept, so the entry has nothing left and goes. Otherwise it stays
// for its mode, with the time switched off.
void KeptTimes::dropTime(const std::string& local) {
    auto it = entries.find(local);
    if (it == entries.end())
        return;
    if (it->second.mode < 0) {
        erase(local);
        return;
    }
    Entry e = it->second;
    e.hasTime = false;
    e.bound = false;
    store(local, e);
}

void KeptTimes::forgetTime(const std::string& local) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = entries.find(local);
    // An entry that holds only a mode is left alone, which saves rewriting its row.
    if (it != entries.end() && it->second.hasTime)
        dropTime(local);
}

// `seq` is written only when the result is true.
bool KeptTimes::boundSeq(const std::string& local, std::uint64_t& seq) const {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = entries.find(local);
    if (it == entries.end() || !it->second.hasTime || !it->second.bound)
        return false;
    seq = it->second.boundSeq;
    return true;
}

// Take a time bound to (500, 10) and a listing of (600, 10): it moves to the new version if our
// upload was delivered since and the local copy has 10 bytes, otherwise it is dropped. A pending
// time is bound to the listed version unless the local size is known and differs.
void KeptTimes::serverListed(const std::string& local, std::uint64_t serverTime, std::int64_t serverSize,
                             std::int64_t localSize, bool ownUpload, std::uint64_t seq) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = entries.find(local);
    if (it == entries.end() || it->second.folder || !it->second.hasTime)
        return;
    Entry e = it->second;
    if (e.bound && e.serverTime == serverTime && e.serverSize == serverSize)
        return;
    // Bound, and another version listed: someone changed the file on the server, unless the new
    // version is our own upload of the same bytes (a rename followed by the upload of the new
    // name, for instance), which the time moves to.
    if (e.bound && !(ownUpload && localSize == serverSize)) {
        debug(std::string(kName) + "serverListed : " + local +
              " changed on the server; its kept time is dropped");
        dropTime(local);
        return;
    }
    // Pending: the listing shows our version once the upload went through (the caller lists only
    // files without unsent changes). Another size is someone else's version.
    if (localSize >= 0 && localSize != serverSize) {
        debug(std::string(kName) + "serverListed : " + local +
              " is another version on the server; its kept time is dropped");
        dropTime(local);
        return;
    }
    // Reached by a pending time or by our own upload. The user's time stays as it was; only the
    // version it belongs to changes, with a new delivery number to count from.
    e.bound = true;
    e.boundSeq = seq;
    e.serverTime = serverTime;
    e.serverSize = serverSize;
    store(local, e);
}

bool KeptTimes::shownTime(const std::string& local, std::uint64_t serverTime, std::int64_t serverSize,
                          std::uint64_t& shown) const {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = entries.find(local);
    if (it == entries.end())
        return false;
    const Entry& e = it->second;
    if (!e.hasTime)
        return false;
    // A pending time is shown for any version. A bound one needs both values to match; a mismatch
    // only hides it here, and removing it is left to serverListed.
    if (e.bound && !e.folder && (e.serverTime != serverTime || e.serverSize != serverSize))
        return false;
    shown = e.writeTime;
    return true;
}

void KeptTimes::forget(const std::string& local, bool tree) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> gone;
    // Keys starting with `local` are adjacent in the map's order, but siblings can sit among them:
    // "/a/b-x" sorts between "/a/b" and "/a/b/c". The walk therefore steps over such a key and
    // stops only where the prefix ends.
    for (auto it = entries.lower_bound(local); it != entries.end(); ++it) {
        if (it->first == local)
            gone.push_back(it->first);
        else if (tree && below(it->first, local))
            gone.push_back(it->first);
        else if (it->first.compare(0, local.size(), local) != 0)
            break;
    }
    // Erased after the walk, since erasing during it would invalidate the iterator and the key
    // being read.
    for (const std::string& g : gone)
        erase(g);
}

void KeptTimes::move(const std::string& oldLocal, const std::string& newLocal) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::pair<std::string, Entry>> carried;
    for (auto it = entries.lower_bound(oldLocal); it != entries.end(); ++it) {
        if (it->first == oldLocal)
            carried.emplace_back(newLocal, it->second);
        else if (below(it->first, oldLocal))
            carried.emplace_back(newLocal + it->first.substr(oldLocal.size()), it->second);
        else if (it->first.compare(0, oldLocal.size(), oldLocal) != 0)
            break;
    }
    if (carried.empty())
        return;
    for (auto it = entries.lower_bound(oldLocal); it != entries.end();) {
        if (it->first == oldLocal || below(it->first, oldLocal)) {
            // The key is copied and the iterator advanced before the erase, which destroys both
            // the element and its key.
            const std::string key = it->first;
            ++it;
            erase(key);
        } else if (it->first.compare(0, oldLocal.size(), oldLocal) != 0) {
            break;
        } else {
            ++it;
        }
    }
    // Stored last, so the erasing walk cannot meet the new entries even if the new path lies below
    // the old one. Each entry keeps its mode and binding and replaces one already kept at its new
    // path.
    for (const auto& c : carried)
        store(c.first, c.second);
}

} // namespace Corvan
