#pragma once
// CorvanFile: the record of one drive item (file or folder), and for an open file the owner of
// the stream on its local copy.
//
// What it is for: the cache makes one record per listing entry (Cache::cacheList) and keeps it
// in the folder's listing; the drive's handlers find it by drive path (Cache::findRecord) and
// ask it for information, bytes and size changes. Ownership is shared (std::shared_ptr): the
// listing and any handler that is using the record.
//
// How it is used (file records):
//   auto r = cache.findRecord("\\Docs\\a.txt");
//   r->openLocalStream();              // downloads the copy on first use (Cache::cacheFile)
//   r->Read(buf, pos, n, done);        // reads and writes go to the local copy
//   r->Write(buf, pos, n, done);       // marks the record modified
//   r->flushed();                      // fsync: a modified copy is queued; the copy stays open
//   r->released(writing);              // the last writer queues a modified copy; the last
//                                      // handle of any kind closes it
// States: not cached (localPath empty) -> [downloading, read as it arrives (incoming)] ->
// cached and open (stream present) -> closed (stream absent, localPath kept) -> open again on
// the next read or write, without downloading.
//
// The system's handles are counted (opened/released), writers apart: the file is sent when its
// last writer is released, never while one is still open, so the server never receives a state
// the user did not leave the file in (a shell's `cat new > f` empties f, closes one descriptor
// and writes through another). A sync (flushed) sends at once. Only the last release of any
// handle closes the copy. While a handle is open, the stream is open, or a change is not yet
// queued, the record is busy: listings keep it as it is.
//
// Every name is kept once, in UTF-8 (the cache's and server's form, the server's bytes exactly);
// the UTF-16 getters (the kit's form) convert on each call. A folder of 100 000 entries holds
// 100 000 records, so what a record carries is kept small: the state of a local copy (its
// stream, path, download and the record's mutex) is made only when the record is first opened,
// written or sent, and the shown name is kept apart only where it differs from the name.
//
// Locking: every public operation that touches the stream, the local copy or the modified flag
// runs under the record's own recursive mutex, so calls on one record from several kit threads
// never interleave (a seek of one call can never fall between the seek and the transfer of
// another). The order against the other locks: docs/locks.md. The plain field getters read
// fields that are written only while the record is being made.
//
// On failure: a missing name (never set) and null buffers raise std::logic_error naming the
// field or parameter; a local copy that cannot be opened raises the file layer's exception to
// the caller (the kit turns it into an I/O error). Stream errors show only in `done`.

#include "cache/Outcome.h"

#include <atomic>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

namespace Corvan {

class Cache;
class CopyDownload;

class CorvanFile {
public:
    /// The four names (UTF-16); none may be null (logic_error naming the parameter).
    CorvanFile(const char16_t* Name, const char16_t* NameWithPath, const char16_t* DisplayName,
               const char16_t* DisplayNameWithPath);
    CorvanFile(const std::u16string& Name, const std::u16string& NameWithPath,
               const std::u16string& DisplayName, const std::u16string& DisplayNameWithPath);
    /// Convenience for the cache: the same from UTF-8 texts.
    static std::shared_ptr<CorvanFile> fromUtf8(const std::string& name, const std::string& nameWithPath,
                                                const std::string& displayName,
                                                const std::string& displayNameWithPath);
    /// A modified record that is not noUpload queues its upload before it goes.
    ~CorvanFile();
    CorvanFile(const CorvanFile&) = delete;
    CorvanFile& operator=(const CorvanFile&) = delete;

    /// The cache the record downloads through and queues uploads with. Records made by a cache
    /// carry it; a record without one uses Cache::instance().
    void setCache(Cache* cache) { mCache = cache; }

    // --- names (getters raise logic_error "mName", ... when the name was never set) ---------
    std::u16string getName() const;
    const std::string& getNameUtf8() const;
    std::u16string getNameWithPath() const;
    const std::string& getNameWithPathUtf8() const { return mNameWithPath8; }
    std::u16string getDisplayName() const;
    const std::string& getDisplayNameUtf8() const;
    std::u16string getDisplayNameWithPath() const;
    const std::string& getDisplayNameWithPathUtf8() const;
    std::u16string getRemoteFolderPath() const;
    const std::string& getRemoteFolderPathUtf8() const;

    void setName(const std::u16string& name);
    void setNameWithPath(const std::u16string& nameWithPath);
    void setRemoteFolderPath(const std::u16string& remoteFolderPath);
    void setNameUtf8(const std::string& name);
    void setNameWithPathUtf8(const std::string& nameWithPath);
    void setRemoteFolderPathUtf8(const std::string& remoteFolderPath);
    /// The same with a text shared by the records of one listing (they all have one folder).
    void setRemoteFolderPathShared(std::shared_ptr<const std::string> remoteFolderPath);

    // --- numbers and flags -------------------------------------------------------------------
    std::int64_t getSize() const { return size; }
    std::int64_t getAllocationSize() const { return allocationSize; }
    /// Never known for a drive item (the server reports one time): always 0.
    std::uint64_t getCreationTime() const { return 0; }
    std::uint64_t getLastAccessTime() const { return 0; }
    std::uint64_t getLastWriteTime() const { return lastWriteTime; }
    bool isDirectory() const { return directory; }
    bool isModified() const;
    bool isNoUpload() const { return noUpload; }
    bool isReadOnly() const { return readOnly; }
    std::string getLocalPath() const;
    /// True while the local copy's stream is open.
    bool isOpen() const;

    void setDirectory(bool value) { directory = value; }
    void setReadOnly(bool value) { readOnly = value; }
    void setLastWriteTime(std::uint64_t fileTime) { lastWriteTime = fileTime; }
    void setSize(std::int64_t value) { size = value; }
    /// The file's size as the server last reported it (its listing, or an upload it accepted);
    /// -1 while the server has reported none (a file made on the drive). Writes and
    /// set_EndOfFile never change it, so a whole download can be checked against it.
    std::int64_t getServerSize() const { return serverSize; }
    void setServerSize(std::int64_t value) { serverSize = value; }
    /// Never cleared again: the item lives only in the local copy.
    void setNoUpload() { noUpload = true; }

    // --- the local copy --------------------------------------------------------------------------
    /// Makes sure the stream on the local copy is open, downloading the copy first when the
    /// record has none yet. Raises std::runtime_error when the copy cannot be opened.
    void openLocalStream();
    /// For a reader: like openLocalStream, but the download of a copy of kStreamFrom bytes or
    /// more is only started; reads then take its bytes as they arrive. Raises
    /// std::runtime_error when no download can start, and Kit::RequestInterrupted when the
    /// calling request is called off while a small copy arrives (the download goes on).
    void openForReading();
    static constexpr std::int64_t kStreamFrom = 1024 * 1024;
    /// Closes the stream; a modified (or new, never sent) copy is handed to the upload queue and
    /// modified cleared.
    void Close();
    /// A handle of the system was opened on the item (`writing`: it may write).
    void opened(bool writing);
    /// A handle was released (`writing` as at its open). With no writer left, a modified (or
    /// new) copy is queued; the last handle of any kind closes the copy (Close).
    void released(bool writing);
    /// A handle opened on this record now belongs to the record of the name the file was renamed
    /// to: counted off here (the last one closes the copy; what was written went with the
    /// rename). True when this record held changes not yet handed to the queue, which the new
    /// record must then send.
    bool handedOver(bool writing);
    /// Before the file is deleted on the drive: while handles are open, its copy is kept under a
    /// name of its own (returned; "" when there is nothing to keep), so that they can go on
    /// reading, writing and truncating it, as on a local disk.
    std::string keepCopyWhileOpen();
    /// After the delete: `done` false (refused) drops the kept copy again; true marks the record
    /// removed: nothing of it is journalled or sent any more, and the kept copy goes with its
    /// last handle.
    void removalDone(bool done, const std::string& keptCopy);
    bool isRemoved() const { return removed; }
    /// An fsync: a modified copy is queued now, but stays open for further writes (a later
    /// write turns the queued request back into "writing").
    void flushed();
    /// Made on the drive: sent at its close even when nothing is written into it.
    void markNew();
    /// Handles open, stream open, or a change not yet handed to the queue.
    bool isBusy() const;
    /// The server's modification time of the version this record describes (0: none known).
    /// Kept apart from the shown time, which a user's `touch` may change.
    std::uint64_t getServerWriteTime() const { return serverWriteTime; }
    void setServerWriteTime(std::uint64_t fileTime) { serverWriteTime = fileTime; }
    /// Reads up to `count` bytes at `position`, never past `size`. done = bytes delivered. While
    /// the copy downloads, waits for the bytes it has not reached yet (another read of the same
    /// record goes on meanwhile); raises std::runtime_error when that download fails first.
    void Read(char* ReadBuf, std::int64_t position, std::uint32_t count, std::uint32_t& done);
    /// Writes `count` bytes at `position`, growing the file first when needed; done = count,
    /// or 0 on a stream error, which is logged with the system's reason (also put in
    /// `systemError` when given); the size then follows what the copy really holds. A read-only
    /// record logs and leaves `done` untouched.
    void Write(const char* WriteBuf, std::int64_t position, std::uint32_t count, std::uint32_t& done,
               int* systemError = nullptr);
    /// New end of file: resizes the local copy (fetching it first when it holds bytes to keep)
    /// and marks the change. Without an open writer the change is queued at once; otherwise
    /// the last writer's release sends it. A change the drive cannot make (the copy cannot be
    /// fetched, the disk refuses) changes nothing, not even the size, and is the failed outcome
    /// with its errno.
    Outcome set_EndOfFile(std::int64_t newSize);

    /// Lets a caller that holds the cache lock use the record only if nobody else is using it.
    std::unique_lock<std::recursive_mutex> tryLock();

private:
    // The local copy's state and what is done with it (CorvanFile.cpp): made on first use (an
    // open, a write, a truncate, an upload), so that the many records of a big listing that are
    // only shown carry one pointer instead.
    struct LocalCopy;
    // Owns the record's LocalCopy, made once by whichever thread needs it first.
    class LocalCopySlot {
    public:
        LocalCopySlot() = default;
        ~LocalCopySlot();
        LocalCopy& get() const; // made on first use
        LocalCopy* ifAny() const { return made.load(std::memory_order_acquire); }

    private:
        mutable std::atomic<LocalCopy*> made{nullptr};
    };

    // mDisplayNameWithPath8 never changes once the record is made: the cache's index keys on a
    // view of it (cache/RecordIndex.h). Giving a record another path would mean taking it out of
    // the index first and inserting it again afterwards.
    std::string mName8, mNameWithPath8, mDisplayNameWithPath8;
    // The server folder, one text for all the records of a listing; null: "".
    std::shared_ptr<const std::string> mRemoteFolderPath;
    // The shown name, only where it differs from mName8 (seldom): null means "the same".
    std::unique_ptr<std::string> mDisplayNameOwn;

    // Atomic: the cache reads them (reconciliation, listings) while a kit thread writes.
    std::atomic<std::int64_t> size{0};
    std::atomic<std::int64_t> allocationSize{0};
    std::atomic<std::int64_t> serverSize{-1};
    std::atomic<std::uint64_t> serverWriteTime{0};
    std::uint64_t lastWriteTime = 0;
    Cache* mCache = nullptr;
    LocalCopySlot mLocal;
    std::atomic<int> handles{0};
    std::atomic<int> writers{0};       // the handles among them that may write
    std::atomic<bool> isNew{false};    // made on the drive and not yet queued
    std::atomic<bool> removed{false};  // deleted on the drive; only open handles still use it
    std::atomic<bool> modified{false}; // guarded by the copy's mutex; also read without it (isModified)
    bool nameSet = false, displayNameSet = false, displayPathSet = false, remoteFolderSet = false;
    bool directory = false;
    bool noUpload = false;
    bool readOnly = false;
};

using CorvanFilePtr = std::shared_ptr<CorvanFile>;

} // namespace Corvan
