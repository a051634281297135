// CopyDownload: a whole-file download readable while it runs (see CopyDownload.h).

#include "cache/CopyDownload.h"

#include "kit/Interruption.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace Corvan {

CopyDownload::CopyDownload(std::string localPath, std::string tempPath, std::int64_t size)
    : localPath_(std::move(localPath)), tempPath_(std::move(tempPath)), size_(size) {
    fd_ = ::open(tempPath_.c_str(), O_RDONLY | O_CLOEXEC);
}

CopyDownload::~CopyDownload() {
    if (fd_ >= 0)
        ::close(fd_);
}

bool CopyDownload::held(std::int64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = bytes;
    changed_.notify_all();
    return !cancelled_;
}

void CopyDownload::finish(bool complete) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = complete ? State::Complete : State::Failed;
    if (complete && size_ >= 0)
        held_ = size_;
    changed_.notify_all();
}

void CopyDownload::cancel() {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
    changed_.notify_all(); // a reader waiting for bytes gives up: the program is ending
}

bool CopyDownload::waitEnd() {
    std::unique_lock<std::mutex> lock(mutex_);
    Kit::waitInterruptibly(
        changed_, lock, [&] { return state_ != State::Running; }, "the download of " + localPath_);
    return state_ == State::Complete;
}

bool CopyDownload::ended() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_ != State::Running;
}

bool CopyDownload::complete() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_ == State::Complete;
}

std::uint32_t CopyDownload::read(char* buffer, std::int64_t position, std::uint32_t count,
                                 const RangeFetch& direct) {
    std::unique_lock<std::mutex> lock(mutex_);
    // A size not listed is known only once the download is complete.
    if (size_ < 0)
        Kit::waitInterruptibly(
            changed_, lock, [&] { return state_ != State::Running; }, "the download of " + localPath_);
    const std::int64_t size = size_ >= 0 ? size_ : held_;
    if (position < 0 || position >= size || count == 0)
        return 0;
    const std::int64_t end = std::min<std::int64_t>(size, position + count);
    const auto n = static_cast<std::size_t>(end - position);

    if (state_ == State::Running && position > held_ + kFarAhead && direct) {
        // Far ahead of the download (a seek to the end of a large file): not worth waiting for.
        lock.unlock();
        std::vector<char> bytes;
        if (!direct(position, end - 1, bytes) || bytes.size() != n)
            throw std::runtime_error("the bytes " + std::to_string(position) + "-" + std::to_string(end - 1) +
                                     " of " + localPath_ + " could not be fetched");
        std::memcpy(buffer, bytes.data(), n);
        return static_cast<std::uint32_t>(n);
    }
    for (;;) {
        Kit::waitInterruptibly(
            changed_, lock, [&] { return held_ >= end || state_ != State::Running || cancelled_; },
            "the download of " + localPath_);
        if (held_ < end)
            throw std::runtime_error("the download of " + localPath_ + " ended after " +
                                     std::to_string(held_) + " bytes");
        if (fd_ < 0)
            throw std::runtime_error("the download of " + localPath_ + " cannot be read");
        std::size_t got = 0;
        while (got < n) {
            const ssize_t r = ::pread(fd_, buffer + got, n - got, static_cast<off_t>(position + got));
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0)
                throw std::runtime_error("reading the download of " + localPath_ + ": " +
                                         std::strerror(errno));
            if (r == 0)
                break;
            got += static_cast<std::size_t>(r);
        }
        if (got == n)
            return static_cast<std::uint32_t>(n);
        // Held, yet not in the file: it was replaced under a name we no longer hold. Never
        // served short; the held count says when the bytes are back.
        if (state_ != State::Running)
            throw std::runtime_error("the download of " + localPath_ + " holds fewer bytes than it said");
        held_ = std::min<std::int64_t>(held_, position + static_cast<std::int64_t>(got));
    }
}

} // namespace Corvan
