#pragma once
// KeptAttributes: the modification times and permission bits set by the user on the drive.
//
// What it is for: the server keeps no time a user sets (touch, cp -p, rsync -t) and no mode
// (chmod); the drive keeps them on this computer (KeptTimes, in the program's database) and shows
// a kept time for as long as the server's copy is the version it was set on. A rename carries
// them, a delete drops them, a write ends a kept time (new contents, a new time).
//
// How it is used: the cache makes one and reaches it as `cache.kept()`; the drive's handlers call
// keepWriteTime, keepMode, moveKeptTime and the forget calls, and show shownWriteTime and
// shownMode; a listing reports each file's server version (noteListedTime).
//
// Locking: KeptTimes has its own lock and database connection; the cache lock is taken only to
// ask whether a file has unsent changes. Called with or without the cache lock held.
//
// On failure: a drive path that cannot name a local copy, or a cache tree not set up yet, keeps
// nothing (the server's time shows); the database's failures are logged by KeptTimes.

#include <cstdint>
#include <memory>
#include <string>

namespace Corvan {

class Cache;
class CorvanFile;
class KeptTimes;

class KeptAttributes {
public:
    /// Opens the kept times of the database file `dbFile`.
    KeptAttributes(Cache& cache, const std::string& dbFile);
    ~KeptAttributes();
    KeptAttributes(const KeptAttributes&) = delete;
    KeptAttributes& operator=(const KeptAttributes&) = delete;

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
    // A listing showed the file whose local copy is `local` with (serverTime, serverSize): a
    // kept time is bound to that version or dropped. Cache lock held.
    void noteListedTime(const std::string& local, std::uint64_t serverTime, std::int64_t serverSize);
    void forgetKeptTimesUnder(const std::string& localFolder);

private:
    Cache& cache_;
    std::unique_ptr<KeptTimes> keptTimes_;
};

} // namespace Corvan
