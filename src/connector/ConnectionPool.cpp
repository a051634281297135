/*
 * Hands out HTTP client sessions as leases and takes them back when the lease is destroyed, so a
 * later request can skip connecting. Idle sessions wait in one list per kind, for a single server
 * address at a time, together with the last TLS session for resuming. A generation number ties
 * each lease to the state it was taken under, so one that outlives a clear or an address change is
 * closed on return. The mutex guards lists, address, generation and counters, while sockets are
 * probed and closed outside it.
 */
#include "connector/ConnectionPool.h"

#include "connector/ReplyGuard.h"

#include <Poco/Exception.h>
#include <Poco/Net/Socket.h>
#include <Poco/Net/StreamSocket.h>

namespace Corvan {

namespace {
// Shared by every pool in the process. Switching it off closes nothing by itself: a pool empties
// its lists at its next take, and returned sessions are dropped from then on.
std::atomic<bool> keepingConnections{true};

// Whether a connection lying idle still looks usable: the server has neither closed it (its end
// of stream would be readable) nor sent anything unasked.
bool looksOpen(Poco::Net::HTTPClientSession& session) {
    try {
        if (!session.connected())
            return false;
        // The zero timeout makes this a probe that doesn't wait. An idle connection has no reply
        // due, so readable or in error means unusable.
        return !session.socket().poll(Poco::Timespan(0),
                                      Poco::Net::Socket::SELECT_READ | Poco::Net::Socket::SELECT_ERROR);
    } catch (const Poco::Exception&) {
        return false;
    }
}
} // namespace

void ConnectionPool::setKeepConnections(bool keep) {
    keepingConnections = keep;
}

bool ConnectionPool::keepConnections() {
    return keepingConnections;
}

// Shared ownership is required, because take calls shared_from_this so that each lease keeps the
// pool alive until its session is returned.
std::shared_ptr<ConnectionPool> ConnectionPool::create() {
    return std::shared_ptr<ConnectionPool>(new ConnectionPool());
}

ConnectionPool::Lease::Lease(std::shared_ptr<ConnectionPool> pool,
                             std::unique_ptr<Poco::Net::HTTPClientSession> session, Kind kind,
                             std::string url, std::uint64_t generation, bool reused)
    : pool_(std::move(pool)), session_(std::move(session)), kind_(kind), url_(std::move(url)),
      generation_(generation), reused_(reused) {}

ConnectionPool::Lease::~Lease() {
    if (pool_ && session_)
        pool_->giveBack(*this);
}

ConnectionPool::Lease ConnectionPool::take(const std::string& baseUrl, Kind kind, Clock::duration maxIdle,
                                           bool fresh) {
    const bool keeping = keepConnections();
    std::unique_ptr<Poco::Net::HTTPClientSession> found;
    std::deque<Idle> stale;
    std::size_t closed = 0; // idle too long or closed by the server
    Poco::Net::Session::Ptr resume;
    std::uint64_t gen = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (baseUrl != url) {
            clearLocked(stale);
            url = baseUrl;
        }
        // Read before the clear below, which raises the generation when keeping is off: such a
        // lease no longer matches and is closed on return even if keeping is switched on
        // meanwhile.
        gen = generation;
        auto& list = idle[static_cast<int>(kind)];
        const auto now = Clock::now();
        // The most recently used first: the one least likely to have been closed by the server.
        while (keeping && !fresh && !found && !list.empty()) {
            Idle candidate = std::move(list.back());
            list.pop_back();
            // The stricter limit wins. A candidate too old for this caller is discarded, not put
            // back, even if another caller with a longer maxIdle could have used it.
            if (now - candidate.since <= maxIdle && now - candidate.since <= kMaxIdle)
                found = std::move(candidate.session);
            else {
                stale.push_back(std::move(candidate));
                ++closed;
            }
        }
        if (!keeping)
            clearLocked(stale);
        resume = tls;
    }
    // Closing and checking sockets happens outside the lock.
    stale.clear();
    // Only one candidate is probed; if it fails, a new connection is opened instead of trying the
    // next idle one.
    if (found && !looksOpen(*found)) {
        found.reset();
        ++closed;
    }
    const bool reused = found != nullptr;
    if (!found)
        found = makeGuardedSession(baseUrl, keeping, keeping ? resume : nullptr);
    // A reused session may still carry the byte cap and deadline its previous user set on the
    // guard.
    replyGuard(*found).resetLimits();
    {
        std::lock_guard<std::mutex> lock(mutex);
        // With two idle sessions both too old, discarded grows by 2 and opened by 1.
        counters.discarded += closed;
        if (reused)
            ++counters.reused;
        else
            ++counters.opened;
    }
    return Lease(shared_from_this(), std::move(found), kind, baseUrl, gen, reused);
}

void ConnectionPool::giveBack(Lease& lease) {
    std::unique_ptr<Poco::Net::HTTPClientSession> session = std::move(lease.session_);
    ReplyGuard& guard = replyGuard(*session);
    const bool keepable = lease.keep_ && keepConnections() && guard.canCarryAnother();
    Poco::Net::Session::Ptr tlsNow = keepable ? guard.tlsSession() : nullptr;
    // Counted only for the lease that opened the connection, so reusing it doesn't count the same
    // resumption again.
    const bool resumed = !lease.reused_ && guard.tlsResumed();
    std::unique_ptr<Poco::Net::HTTPClientSession> surplus;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (resumed)
            ++counters.resumed;
        auto& list = idle[static_cast<int>(lease.kind_)];
        if (keepable && lease.generation_ == generation && lease.url_ == url) {
            if (tlsNow)
                tls = tlsNow;
            list.push_back({std::move(session), Clock::now()});
            ++counters.kept;
            // New arrivals go to the back and take pops from there, so the front has been idle
            // longest and is the one to drop.
            if (list.size() > kKeptPerKind) {
                surplus = std::move(list.front().session);
                list.pop_front();
                ++counters.discarded;
            }
        } else {
            ++counters.discarded;
        }
    }
    // `session` (when not kept) and `surplus` close here, outside the lock.
}

// The caller must hold the mutex and let `closing` outlive the lock. Discards are counted here, so
// callers must not add them again.
void ConnectionPool::clearLocked(std::deque<Idle>& closing) {
    ++generation;
    for (auto& list : idle) {
        counters.discarded += list.size();
        for (auto& i : list)
            closing.push_back(std::move(i));
        list.clear();
    }
    tls = nullptr;
}

void ConnectionPool::clear() {
    std::deque<Idle> closing;
    std::lock_guard<std::mutex> lock(mutex);
    clearLocked(closing);
    // `closing` is declared before the lock, so the connections close after it is released.
}

ConnectionPool::Stats ConnectionPool::stats() const {
    std::lock_guard<std::mutex> lock(mutex);
    return counters;
}

} // namespace Corvan
