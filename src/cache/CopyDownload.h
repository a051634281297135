#pragma once
// CopyDownload: the whole-file download of one local copy while it runs, readable as it arrives.
//
// Why: a large file opened on the drive would otherwise keep its reader waiting until the last
// byte is on disk. The download writes into a temporary file from its start onwards and says
// after each write how far the file is held (held); a read of bytes already held is answered
// from the temporary file at once, a read beyond them waits until they are there, and a read
// far ahead of the download asks the server for its bytes directly.
//
// States: running -> complete (every byte arrived, its length is the listed size and the copy is
// in place) or failed (cut, refused, wrong length, stopped). A failed download wakes every
// waiting read; what it held stays correct to read, anything beyond is an I/O error.
//
// The temporary file is opened for reading when the download is made and stays open, so the
// bytes remain readable after it is renamed into place or kept for a later resume.
//
// A wait of a reader gives up (Kit::RequestInterrupted) when the system calls off the request it
// serves; the download goes on for the other readers and for the copy.
//
// Locking: one mutex per download, a leaf: held while `held` moves and while a read copies from
// the file (so a download that restarts at 0 never truncates under a read), never while the
// server is asked.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace Corvan {

class CopyDownload {
public:
    /// A read further than this ahead of the bytes held asks the server for its range itself.
    static constexpr std::int64_t kFarAhead = 32 * 1024 * 1024;

    /// Fetches bytes [first, last] of the file from the server into `out`; false on failure.
    using RangeFetch = std::function<bool(std::int64_t first, std::int64_t last, std::vector<char>& out)>;

    /// `tempPath` must exist; `size` is the file's listed size (-1: not known).
    CopyDownload(std::string localPath, std::string tempPath, std::int64_t size);
    ~CopyDownload();
    CopyDownload(const CopyDownload&) = delete;
    CopyDownload& operator=(const CopyDownload&) = delete;

    const std::string& localPath() const { return localPath_; }
    const std::string& tempPath() const { return tempPath_; }
    std::int64_t size() const { return size_; }

    // --- the downloading side ------------------------------------------------------------------
    /// The temporary file holds its first `bytes` bytes. False once the download is to stop.
    bool held(std::int64_t bytes);
    /// The download ended: complete (the copy is in place) or not.
    void finish(bool complete);
    /// Asks the transfer to stop at its next write, and fails the reads waiting for bytes not
    /// held yet (shutdown).
    void cancel();

    // --- the reading side ----------------------------------------------------------------------
    /// Up to `count` bytes at `position` (never past the size), waiting for them while the
    /// download runs; `direct` serves a read far ahead of it. Throws std::runtime_error when the
    /// download failed before it reached them, Kit::RequestInterrupted when the calling request
    /// was called off meanwhile.
    std::uint32_t read(char* buffer, std::int64_t position, std::uint32_t count, const RangeFetch& direct);
    /// Waits for the end; true when complete. Kit::RequestInterrupted as for read.
    bool waitEnd();
    bool ended() const;
    bool complete() const;

private:
    enum class State { Running, Complete, Failed };

    const std::string localPath_;
    const std::string tempPath_;
    const std::int64_t size_;
    int fd_ = -1;

    mutable std::mutex mutex_; // guards the fields below
    std::condition_variable changed_;
    std::int64_t held_ = 0;
    State state_ = State::Running;
    bool cancelled_ = false;
};

} // namespace Corvan
