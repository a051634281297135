#pragma once
// CacheMutex: the cache's recursive lock, which also knows whether the calling thread holds it.
// Server requests must never start while it is held (one slow answer would stall every other
// caller of the drive); the cache asks heldByThisThread() before it sends one, and waits for
// another thread's request only when it holds the lock at no level itself.

#include <mutex>

namespace Corvan {

class CacheMutex {
public:
    void lock() {
        mutex.lock();
        ++depth();
    }
    bool try_lock() {
        if (!mutex.try_lock())
            return false;
        ++depth();
        return true;
    }
    void unlock() {
        --depth();
        mutex.unlock();
    }
    /// True when the calling thread holds the lock (at any level of recursion).
    bool heldByThisThread() const { return depth() > 0; }

private:
    // Per thread. The process has one cache whose lock the drive's threads take; tests that make
    // more than one never nest their locks on one thread.
    static int& depth() {
        thread_local int held = 0;
        return held;
    }
    std::recursive_mutex mutex;
};

} // namespace Corvan
