// Interruption: whether the system has called off the request that the calling thread serves.
//
// What it is for: a kit request waits for the server on its caller's behalf (a listing, a
// download). When that caller is killed or gets a signal, the system calls the request off; the
// caller cannot go away (it is left in uninterruptible sleep) until the request is answered. So
// every wait that may last as long as the server takes asks here, at least every
// kInterruptPoll, and gives up by throwing RequestInterrupted, which the kit answers with EINTR.
// Whatever the wait was for goes on for everybody else: only this request stops waiting.
//
// How it is used: waitInterruptibly() in place of condition_variable::wait, or
// throwIfInterrupted() between steps. On a thread that serves no kit request (the cache's own
// threads, the upload workers, tests) nothing is ever interrupted and both behave as plain
// waits; interruptible() says which case applies, so that work can be moved off a thread that
// could be interrupted and waited for there.
//
// Header only, so that the layers above the kit use it without linking the kit: the kit sets
// the per-thread check for the duration of each request (InterruptionScope).
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>

namespace Corvan::Kit {

/// A wait gave up because the request it served was called off. Never a failure of what was
/// waited for.
class RequestInterrupted : public std::runtime_error {
public:
    explicit RequestInterrupted(const std::string& what) : std::runtime_error(what) {}
};

/// How long a wait goes without looking whether its request was called off.
inline constexpr std::chrono::milliseconds kInterruptPoll{100};

namespace InterruptionDetail {
using Check = bool (*)();
inline thread_local Check tCheck = nullptr;
} // namespace InterruptionDetail

/// True when the calling thread serves a request that can be called off.
inline bool interruptible() {
    return InterruptionDetail::tCheck != nullptr;
}

/// True when the request the calling thread serves has been called off.
inline bool requestInterrupted() {
    const InterruptionDetail::Check check = InterruptionDetail::tCheck;
    return check != nullptr && check();
}

inline void throwIfInterrupted(const std::string& what) {
    if (requestInterrupted())
        throw RequestInterrupted("request called off while waiting for " + what);
}

/// condition_variable(_any)::wait(lock, predicate), except that it throws RequestInterrupted (with
/// the lock held again, as after any wait) once the calling request is called off. `what` names
/// what was waited for, for the log.
template <typename Condition, typename Lock, typename Predicate>
void waitInterruptibly(Condition& condition, Lock& lock, Predicate predicate, const std::string& what) {
    if (!interruptible()) {
        condition.wait(lock, predicate);
        return;
    }
    while (!predicate()) {
        if (requestInterrupted())
            throw RequestInterrupted("request called off while waiting for " + what);
        condition.wait_for(lock, kInterruptPoll, predicate);
    }
}

/// Set by the kit around one request on the thread that serves it.
class InterruptionScope {
public:
    explicit InterruptionScope(InterruptionDetail::Check check) : previous(InterruptionDetail::tCheck) {
        InterruptionDetail::tCheck = check;
    }
    ~InterruptionScope() { InterruptionDetail::tCheck = previous; }
    InterruptionScope(const InterruptionScope&) = delete;
    InterruptionScope& operator=(const InterruptionScope&) = delete;

private:
    InterruptionDetail::Check previous;
};

} // namespace Corvan::Kit
