// UploadJournal: the upload queue's requests on disk (see UploadJournal.h).

#include "uploads/UploadJournal.h"
#include "config/Logging.h"
#include "config/SqliteStatement.h"
#include "uploads/UploadsInternal.h"

#include <Poco/Logger.h>

#include <sqlite3.h>

namespace Corvan {

namespace {
const char* const kName = UploadsDetail::kQueueLogLabel;
}

// Waiting removals are written first, while removeRow and the database are still usable. The
// statements are finalized before the close because sqlite3_close refuses while any remain.
UploadJournal::~UploadJournal() {
    flush();
    sqlite3_finalize(putRow);
    sqlite3_finalize(removeRow);
    if (db)
        sqlite3_close(db);
}

std::map<std::string, UploadJournal::Row> UploadJournal::open(const std::string& file) {
    // Where the file system cannot share memory for the write-ahead log, SQLite keeps its
    // default mode.
    std::string why;
    db = openSqliteTable(file, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;",
                         "CREATE TABLE IF NOT EXISTS CORVAN_UPLOADS (LOCALPATH TEXT PRIMARY KEY NOT NULL, "
                         "SERVERFOLDER TEXT NOT NULL, STATE INTEGER NOT NULL DEFAULT 0);",
                         why);
    if (!db) {
        cbfsLog().error(std::string(kName) + "CbfsActivity : upload journal " + why);
        return {};
    }
    SqliteStatement q(db, "SELECT LOCALPATH, SERVERFOLDER, STATE FROM CORVAN_UPLOADS;");
    while (q.stmt && sqlite3_step(q.stmt) == SQLITE_ROW) {
        const char* local = reinterpret_cast<const char*>(sqlite3_column_text(q.stmt, 0));
        const char* folder = reinterpret_cast<const char*>(sqlite3_column_text(q.stmt, 1));
        rows[local ? local : ""] = Row{folder ? folder : "", sqlite3_column_int(q.stmt, 2)};
    }
    // A statement that fails to prepare stays null; put or removeLater then returns without doing
    // anything.
    sqlite3_prepare_v2(
        db, "INSERT OR REPLACE INTO CORVAN_UPLOADS (LOCALPATH, SERVERFOLDER, STATE) VALUES (?, ?, ?);", -1,
        &putRow, nullptr);
    sqlite3_prepare_v2(db, "DELETE FROM CORVAN_UPLOADS WHERE LOCALPATH = ?;", -1, &removeRow, nullptr);
    return rows;
}

// Writes the waiting removals and the given change in one transaction, so a batch of deletes costs
// one commit. With nothing waiting, the change runs alone and SQLite commits it by itself. When
// BEGIN or COMMIT fails, pendingRemovals is kept and the next call tries them again.
template <typename Change> bool UploadJournal::commitWith(Change&& change) {
    const bool grouped = !pendingRemovals.empty();
    if (grouped && sqlite3_exec(db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) != SQLITE_OK) {
        cbfsLog().error(std::string(kName) + "journal : cannot begin : " + sqlite3_errmsg(db));
        return false;
    }
    bool ok = true;
    for (const std::string& local : pendingRemovals)
        ok = deleteRow(local) && ok;
    ok = change() && ok;
    if (grouped && sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) != SQLITE_OK) {
        cbfsLog().error(std::string(kName) + "journal : cannot commit : " + sqlite3_errmsg(db));
        // Ends the failed transaction; left open, it would make the next BEGIN fail.
        sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
        return false;
    }
    pendingRemovals.clear();
    return ok;
}

bool UploadJournal::stepOnce(sqlite3_stmt* statement, const char* what, const std::string& localPath) {
    const bool done = sqlite3_step(statement) == SQLITE_DONE;
    if (!done)
        cbfsLog().error(std::string(kName) + "journal : cannot " + what + " " + localPath + " : " +
                        sqlite3_errmsg(db));
    // The error text is read before this reset. Clearing the bindings drops the pointers to the
    // caller's strings, which were bound as SQLITE_STATIC and so not copied.
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    return done;
}

bool UploadJournal::deleteRow(const std::string& localPath) {
    sqlite3_bind_text(removeRow, 1, localPath.data(), int(localPath.size()), SQLITE_STATIC);
    return stepOnce(removeRow, "forget", localPath);
}

void UploadJournal::put(const std::string& localPath, const std::string& serverFolder, int state) {
    if (!putRow)
        return;
    // Putting the same file again costs no disk write while its folder is unchanged and neither
    // state is Held. A removed path is no longer in rows, so its put goes on to cancel the waiting
    // delete and write the row.
    auto row = rows.find(localPath);
    if (row != rows.end() && row->second.serverFolder == serverFolder && state != Held &&
        row->second.state != Held)
        return;                       // its row already says "to be sent" there
    pendingRemovals.erase(localPath); // replaced below: no need to delete it first
    const bool recorded = commitWith([&] {
        sqlite3_bind_text(putRow, 1, localPath.data(), int(localPath.size()), SQLITE_STATIC);
        sqlite3_bind_text(putRow, 2, serverFolder.data(), int(serverFolder.size()), SQLITE_STATIC);
        sqlite3_bind_int(putRow, 3, state);
        return stepOnce(putRow, "record", localPath);
    });
    // Changed only after the write succeeded, so that the test above does not take a failed put
    // for a recorded one next time.
    if (recorded)
        rows[localPath] = Row{serverFolder, state};
}

void UploadJournal::remove(const std::string& localPath) {
    removeLater(localPath);
    flush();
}

void UploadJournal::removeLater(const std::string& localPath) {
    if (!removeRow)
        return;
    // The path leaves rows at once but the table only at the next commit; if the process dies in
    // between, open gives the row back.
    rows.erase(localPath);
    pendingRemovals.insert(localPath);
    if (pendingRemovals.size() >= kMaxPendingRemovals)
        flush();
}

void UploadJournal::flush() {
    // The empty change makes commitWith write just the removals.
    if (removeRow && !pendingRemovals.empty())
        commitWith([] { return true; });
}

} // namespace Corvan
