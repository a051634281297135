#pragma once
// KeptTimes: modification times and modes that the user set on the drive (touch -d, cp -p,
// rsync -a, tar, chmod), which the server cannot store. Modes are simply kept until the item is
// deleted; the rest of this comment is about times.
//
// What it is for: the server stamps every file with the time it received it. Tools that compare
// times (rsync, make, backup programs) need to see the time they set, or they take every file
// for changed. A kept time is shown instead of the server's for as long as the server's copy is
// the version it was set on; any other version on the server (another size or time) means the
// file changed there, and the kept time is dropped.
//
// States of one entry (key: the file's local copy path, which names account and drive path):
//
//   pending --the server lists our version--> bound to the server's (time, size)
//     |                                          |
//     +--a listing shows another size--> gone    +--a listing shows another (time, size)--> gone
//
// "pending" is set while the file's own changes have not reached the server (its upload is
// queued); set on a file the server already holds unchanged, the entry is bound at once.
// Folders have no version the server reports: their kept time stays until the folder goes.
// Writing to the file drops its time; deleting it or wiping the cache drops the entry; renaming
// carries it.
//
// Persistence: every entry is a row of CORVAN_TIMES in the program's database (own SQLite
// connection), so the times survive a restart.
//
// Locking: one mutex of its own, a leaf: nothing else is locked while it is held.
//
// On failure: a database that cannot be opened or written is logged; the times are then kept
// in memory for this run only.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

struct sqlite3;

namespace Corvan {

class KeptTimes {
public:
    /// `databaseFile`: the SQLite file holding the table ("" = memory only).
    explicit KeptTimes(const std::string& databaseFile);
    ~KeptTimes();
    KeptTimes(const KeptTimes&) = delete;
    KeptTimes& operator=(const KeptTimes&) = delete;

    bool has(const std::string& local) const;
    bool any() const;
    /// The user set `writeTime` (Windows file time) on the item at `local`.
    /// `bindNow`: the server already holds this version of a file, with (serverTime, serverSize).
    /// `seq`: the upload queue's delivery number now (see serverListed).
    void set(const std::string& local, std::uint64_t writeTime, bool folder, bool bindNow,
             std::uint64_t serverTime, std::int64_t serverSize, std::uint64_t seq);
    /// A listing of the server shows the file at `local` with (serverTime, serverSize); the
    /// local copy has `localSize` bytes (-1: none).
    /// `ownUpload`: an upload of this file was accepted since the entry was bound (boundSeq):
    /// the new version is ours, and the time moves to it when the sizes agree. `seq`: the
    /// delivery number now.
    void serverListed(const std::string& local, std::uint64_t serverTime, std::int64_t serverSize,
                      std::int64_t localSize, bool ownUpload, std::uint64_t seq);
    /// The delivery number when the entry of `local` was bound; false when it is not bound.
    bool boundSeq(const std::string& local, std::uint64_t& seq) const;
    /// The time to show for the item at `local` whose record holds (serverTime, serverSize):
    /// true with `shown` set when a kept time applies.
    bool shownTime(const std::string& local, std::uint64_t serverTime, std::int64_t serverSize,
                   std::uint64_t& shown) const;
    /// chmod: the permission bits (0777) to show for the item at `local` from now on. A mode is
    /// kept until the item is deleted, whatever happens to its contents.
    void setMode(const std::string& local, int mode, bool folder);
    /// The kept permission bits of `local`, -1 when none.
    int modeOf(const std::string& local) const;
    /// The file was written: its kept time no longer applies (its mode stays).
    void forgetTime(const std::string& local);
    /// Drops the entry of `local`, and with `tree` every entry below it as well.
    void forget(const std::string& local, bool tree);
    /// Carries the entry of `oldLocal` and every entry below it to `newLocal`.
    void move(const std::string& oldLocal, const std::string& newLocal);

private:
    struct Entry {
        bool hasTime = false;
        std::uint64_t writeTime = 0;
        std::uint64_t serverTime = 0;
        std::int64_t serverSize = -1;
        bool bound = false;
        std::uint64_t boundSeq = 0; // not stored: 0 after a restart (any upload of this run counts)
        bool folder = false;
        int mode = -1; // permission bits set with chmod, -1: none
    };
    void dropTime(const std::string& local); // mutex held
    void store(const std::string& local, const Entry& e);
    void erase(const std::string& local);

    mutable std::mutex mutex; // guards everything below; a leaf lock
    std::map<std::string, Entry> entries;
    sqlite3* db = nullptr;
};

} // namespace Corvan
