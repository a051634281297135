#pragma once
// ConflictCheck: edits made on both sides, found before an upload.
//
// What it is for: each local copy remembers the server's version it was made from (its
// baseline: size and time, and the versions it sent itself). Before an upload, the server folder
// is listed once for the burst of uploads to it; when the server's file changed since the copy
// was made (someone else edited it), ours goes up under a conflict name ("report (conflict
// 2026-12-16 031502).txt") beside theirs, the user is told once, and the copy's next edits
// follow it there. A version the server shows that this copy sent itself is never a conflict.
//
// How it is used: the cache makes one and reaches it as `cache.conflicts()`; the upload path
// (LocalChanges::writeRemoteFile) asks uploadOnConflict first and ends the burst afterwards;
// listings and downloads judge a server version against a baseline (judgeServerVersion).
//
// Locking: the baselines and the burst's listings are guarded by the cache lock (it is the
// cache's friend for that); each step says whether it is called with the lock held. No request
// is sent under it: the listing and the conflict copy's upload go with it let go.
//
// On failure: when the server's version cannot be told (no listing), the upload goes as usual;
// a conflict copy that cannot be sent leaves the request to be retried by the queue.

#include "uploads/UploadQueue.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace Corvan {

class Cache;

class ConflictCheck {
public:
    explicit ConflictCheck(Cache& cache);
    ConflictCheck(const ConflictCheck&) = delete;
    ConflictCheck& operator=(const ConflictCheck&) = delete;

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
    struct ConflictUpload;

    // Before an upload of the local copy `localFile` to `serverFolder`: when the
    // server's file changed since the copy was made, ours goes up under a conflict name and
    // true is returned with `result` set; false: upload as usual (CacheConflict.cpp).
    bool uploadOnConflict(const std::string& serverFolder, const std::string& localFile,
                          const std::function<bool()>& unchanged, UploadResult& result);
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
    // Our upload of `name` (`sent` bytes, delivery number `seq`) is the server's version in the
    // burst's listing of `serverFolder`, if one is kept. Cache lock held.
    void noteSentInBurst(const std::string& serverFolder, const std::string& name, std::int64_t sent,
                         std::uint64_t seq);
    // What the conflict check listed no longer holds (a rename or delete changed the folders).
    // Cache lock held.
    void forgetBursts() { conflictListings.clear(); }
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

    // One upload that uploadOnConflict checks.
    struct ConflictUpload {
        std::string name;             // the file's name, here and on the server
        std::string drivePath, local; // where the drive shows it and its local copy
        Baseline base;                // the version the copy was made from
        bool again = false;           // goes up as the conflict copy of an earlier upload
        std::string copyName;         // the name ours goes up under
    };

private:
    Cache& cache_;
    // Guarded by the cache lock: the server's entries of a folder as listed for the conflict check of
    // the current burst of uploads to it (server folder -> name -> size and server time).
    std::map<std::string, std::map<std::string, Baseline>> conflictListings;
};

} // namespace Corvan
