#pragma once
// RateLimiter: a token bucket that holds the connector's transfers to a rate the user chose.
//
// What it is for: the drive can share a slow line with everything else on the machine; a user
// who sets an upload or download limit (KiB/s) expects every transfer of that direction - whole
// downloads, ranged reads, chunked uploads - to keep to it together, not each on its own.
//
// How it is used: the process has one limiter per direction (uploads(), downloads()). The
// settings set their rate (setRateKiBps; 0 means no limit, the default). A transfer calls
// consume(n) after moving n bytes; consume sleeps until the bucket holds enough tokens. The
// bucket holds at most a quarter of a second's worth, so a transfer that was idle does not burst
// far above the rate afterwards.
//
// Thread safety: every member may be called from any thread; the lock is a leaf (nothing else is
// taken while it is held) and is never held while sleeping. A rate changed while a transfer
// sleeps takes effect at its next call.

#include <chrono>
#include <cstdint>
#include <mutex>

namespace Corvan {

class RateLimiter {
public:
    RateLimiter() = default;
    RateLimiter(const RateLimiter&) = delete;
    RateLimiter& operator=(const RateLimiter&) = delete;

    /// The process's limiter for data sent to the server.
    static RateLimiter& uploads();
    /// The process's limiter for data received from the server.
    static RateLimiter& downloads();

    /// KiB per second; 0 lifts the limit.
    void setRateKiBps(std::uint64_t kibps);
    std::uint64_t rateKiBps() const;
    /// Accounts for `bytes` just moved, sleeping as long as the rate requires.
    void consume(std::uint64_t bytes);

private:
    mutable std::mutex lock; // leaf lock
    double bytesPerSecond = 0;
    double tokens = 0;
    std::chrono::steady_clock::time_point last{};
};

} // namespace Corvan
