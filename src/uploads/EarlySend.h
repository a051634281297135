#pragma once
// EarlySend: sends the leading chunks of a large file while it is still being written, so that a
// copy of a big file into the drive reaches the server about when the copy ends, instead of
// starting only at its close.
//
// How it is used: the upload queue owns one and shares its own lock with it; the queue answers
// the early send's questions about a file (is it still written, is a whole upload of it under
// way, may a send go on) through the Host interface.
//   early.configure(send, threshold);             // 0: never
//   if (early.noteWrite(local, position, end))    // after every write or truncation of a file
//       wake a worker;                            // a send waits for a thread
//   if (early.ready()) early.run(lock);           // on a worker, the shared lock held
//   resumeAt = early.takePresent(local);          // when the upload after the close starts
//
// The rules:
// - Once a file being written holds more than the threshold, its leading whole chunks are sent
//   as its bytes arrive (the send function asks mayRead(end) before each chunk), never the last
//   one: a chunk is only read while more bytes than its end are written. The upload after the
//   close sends the rest, so the server never sees a file completed that the user still writes.
// - A write or truncation that reaches below what was read for sending spoils it: takePresent
//   then gives 0 and the upload after the close starts from byte 0, which the server takes as a
//   new start. A send that fails spoils it too; it is not tried again while the file is written.
// - The close, a rename, a delete or a stop ends the send (the host says it may not go on), and
//   forget drops what a renamed or deleted file had sent: the new name is sent whole.
// - One file at a time is sent this way. Nothing of it is journalled: after a restart the file
//   is sent whole.
//
// Locking: every field is guarded by the lock the owner passes in (the upload queue's lock),
// except the threshold and whether any mark exists, which noteWrite reads first without it so
// that the many small writes take no lock at all. ready, run, forget, forgetUnder and wake are
// called with that lock held; configure, noteWrite and takePresent take it themselves. The send
// function is called without it. The host is asked with the lock held and must not take it.
//
// On failure: whatever the send function throws ends that send as a failed one (logged); the
// file is then sent whole after its close.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace Corvan {

class EarlySend {
public:
    /// Sends the leading chunks of a file still being written into `serverFolder`, asking
    /// `mayRead(end)` before each and telling `sent(end)` after each accepted one (the cache:
    /// the connector's sendLeadingChunks). True when it stopped because `mayRead` said so.
    using SendFunction = std::function<bool(const std::string& serverFolder, const std::string& localFile,
                                            const std::function<bool(std::int64_t)>& mayRead,
                                            const std::function<void(std::int64_t)>& sent)>;

    /// What the owner knows of a file. Asked with the shared lock held; must not take it.
    class Host {
    public:
        /// The server folder of `localPath` while it is written and not yet closed; null otherwise.
        /// The text stays valid while the lock is held.
        virtual const std::string* writingInto(const std::string& localPath) const = 0;
        /// True while any upload of `localPath` is being sent (an early send included).
        virtual bool uploading(const std::string& localPath) const = 0;
        /// The early send of `localPath` starts: from now on it counts as being sent.
        virtual void sendStarts(const std::string& localPath, const std::string& serverFolder) = 0;
        /// False once the send must stop: the file was closed, changed under another name,
        /// renamed or deleted since the send started, or the owner is stopping.
        virtual bool sendMayGoOn(const std::string& localPath) const = 0;
        /// The early send of `localPath` ended (the file's own upload may be taken now).
        virtual void sendEnded(const std::string& localPath) = 0;

    protected:
        ~Host() = default;
    };

    EarlySend(std::mutex& sharedLock, Host& host);
    EarlySend(const EarlySend&) = delete;
    EarlySend& operator=(const EarlySend&) = delete;

    /// Files written beyond `threshold` bytes are sent early through `send` (0: never).
    void configure(SendFunction send, std::int64_t threshold);
    /// `localPath` was written at [position, end), or truncated to `position` (end == position).
    /// Called after every change of the bytes, under the file's own mutex (the only place a mark
    /// is made, so none appears between the quick test and the write it is for). True when a
    /// send of this file now waits for a thread to run it.
    bool noteWrite(const std::string& localPath, std::int64_t position, std::int64_t end);
    /// How many leading bytes of `localPath` the server already holds from an early send, still
    /// the same as the copy's (0: none); the mark is used up.
    std::int64_t takePresent(const std::string& localPath);

    // --- with the shared lock held -----------------------------------------------------------
    /// A file waits for its early send and no such send runs.
    bool ready() const;
    /// Runs the send of the waiting file; the lock is released while it runs and held again on
    /// return.
    void run(std::unique_lock<std::mutex>& lock);
    /// Drops the marks of `localPath` and, for a folder, of everything below it (renamed or
    /// deleted): what they sent no longer counts.
    void forget(const std::string& localPath);
    /// Drops the marks of every local path starting with `localPrefix`.
    void forgetUnder(const std::string& localPrefix);
    /// Something a running send waits on may have changed (a write, the close, a rename, a stop).
    void wake();

private:
    // The leading chunks of one file sent while it is written.
    struct Mark {
        std::string serverFolder;
        std::int64_t written = 0; // the furthest byte written since it was noticed
        std::int64_t claimed = 0; // end of the chunks sent or being read to be sent
        std::int64_t sent = 0;    // end of the chunks the server accepted
        bool valid = true;        // no write or truncation reached below `claimed`
    };

    // Waits until `localPath` holds more than `end` written bytes (true) or the send must stop.
    bool mayRead(const std::string& localPath, std::int64_t end);

    std::mutex& sharedLock;
    Host& host;
    SendFunction send;
    // Written under the lock, read without it by noteWrite's quick test.
    std::atomic<std::int64_t> threshold{0};
    std::atomic<bool> anyMark{false};  // marks is not empty
    std::map<std::string, Mark> marks; // by local path
    std::string wanted;                // the file whose leading chunks wait to be sent
    bool running = false;
    std::condition_variable changeSignal; // written, closed, renamed, deleted or stopping
};

} // namespace Corvan
