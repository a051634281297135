#pragma once
// UploadJournal: the upload queue's requests kept on disk, so that they survive a stop, a crash
// or SIGKILL. One row per local file in the table CORVAN_UPLOADS of the program's database
// (LOCALPATH, SERVERFOLDER, STATE), reached through a connection of its own.
//
// States: 0 waiting, 1 writing (the file was open for writing), 2 held (refused by the server).
// States 0 and 1 mean the same at the next start (the copy is sent as it is then), so a row that
// already says "to be sent" into the same folder is not written again: a small file costs one
// row written at its first write and one removal after its upload.
//
// Durability: write-ahead logging without a sync per change. A committed row is in the log file
// as soon as the commit returns, so it survives a crash or a kill of this program; only a crash
// of the whole machine can take the last rows, and then it takes the unsynced bytes of the
// written copies with them. Checkpoints still sync.
//
// Group commit: the removal of a delivered file's row may wait (removeLater) and is committed
// in one transaction with the next change, at flush (the queue calls it when it goes idle), or
// once kMaxPendingRemovals wait. A copy of many files then costs one transaction per file, not
// two. Only ever a removal waits: a row that says a file is still to be sent is committed before
// put returns. A crash in between leaves rows of files already delivered; they are sent once
// more at the next start.
//
// Locking: none of its own. The queue calls it under its queue lock only.
// On failure: a journal that cannot be opened or written is logged; the queue goes on in memory.

#include <cstddef>
#include <map>
#include <set>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace Corvan {

class UploadJournal {
public:
    enum State { Waiting = 0, Writing = 1, Held = 2 };
    struct Row {
        std::string serverFolder;
        int state = Waiting;
    };

    UploadJournal() = default;
    ~UploadJournal();
    UploadJournal(const UploadJournal&) = delete;
    UploadJournal& operator=(const UploadJournal&) = delete;

    /// Opens (creating it if needed) the journal in the database `file` and returns the rows left
    /// by the last run, by local path. Empty, with an error line, when it cannot be opened.
    std::map<std::string, Row> open(const std::string& file);
    /// Records that `localPath` is to be sent into `serverFolder` (or is held, state 2).
    void put(const std::string& localPath, const std::string& serverFolder, int state);
    /// The request of `localPath` is done or dropped.
    void remove(const std::string& localPath);
    /// The request of `localPath` was delivered: its row goes with the next commit.
    void removeLater(const std::string& localPath);
    /// Commits the removals still waiting.
    void flush();

private:
    static constexpr std::size_t kMaxPendingRemovals = 64;
    // Runs `change` (which steps statements of its own) in one transaction with the waiting
    // removals; false, with an error line, when the transaction failed.
    template <typename Change> bool commitWith(Change&& change);
    bool deleteRow(const std::string& localPath);
    // Steps `statement` once, logs a failure ("cannot <what> <localPath>"), and readies it again.
    bool stepOnce(sqlite3_stmt* statement, const char* what, const std::string& localPath);

    sqlite3* db = nullptr;
    // Prepared once: preparing each change anew cost more than the change itself.
    sqlite3_stmt* putRow = nullptr;
    sqlite3_stmt* removeRow = nullptr;
    std::map<std::string, Row> rows;       // what the table holds, by local path
    std::set<std::string> pendingRemovals; // rows still in the table, no longer in `rows`
};

} // namespace Corvan
