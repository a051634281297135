// Token bucket for the transfer limits: tokens (bytes) flow in at the rate, a transfer takes
// what it moved and, when the bucket runs dry, waits until the debt is paid back.

#include "connector/RateLimiter.h"

#include <algorithm>
#include <thread>

namespace Corvan {

namespace {
// How much an idle bucket may save up, in seconds of the rate.
constexpr double kBurstSeconds = 0.25;
} // namespace

RateLimiter& RateLimiter::uploads() {
    static RateLimiter limiter;
    return limiter;
}

RateLimiter& RateLimiter::downloads() {
    static RateLimiter limiter;
    return limiter;
}

void RateLimiter::setRateKiBps(std::uint64_t kibps) {
    std::lock_guard<std::mutex> guard(lock);
    bytesPerSecond = static_cast<double>(kibps) * 1024.0;
    tokens = 0;
    last = std::chrono::steady_clock::now();
}

std::uint64_t RateLimiter::rateKiBps() const {
    std::lock_guard<std::mutex> guard(lock);
    return static_cast<std::uint64_t>(bytesPerSecond / 1024.0);
}

void RateLimiter::consume(std::uint64_t bytes) {
    std::chrono::duration<double> wait{0};
    {
        std::lock_guard<std::mutex> guard(lock);
        if (bytesPerSecond <= 0)
            return;
        const auto now = std::chrono::steady_clock::now();
        const double elapsed = std::chrono::duration<double>(now - last).count();
        last = now;
        tokens = std::min(tokens + elapsed * bytesPerSecond, bytesPerSecond * kBurstSeconds);
        // The bytes are gone already: take them even into debt, and let the caller sleep it off.
        // Several transfers share the debt, so together they keep to the rate.
        tokens -= static_cast<double>(bytes);
        if (tokens < 0)
            wait = std::chrono::duration<double>(-tokens / bytesPerSecond);
    }
    if (wait.count() > 0)
        std::this_thread::sleep_for(wait);
}

} // namespace Corvan
