#pragma once
// ConnectionPool: the connector's kept HTTP/1.1 connections to one server.
//
// What it is for: a new connection costs a round trip before the request can go (two over
// HTTPS), which over a real network doubles the time of every small request. The pool keeps the
// connections of finished exchanges open and hands them to the next request, and offers the TLS
// session of the last connection to every new one so that its handshake is a resumption.
//
// How it is used (one request/reply exchange per lease):
//     ConnectionPool::Lease lease = pool->take(baseUrl, ConnectionPool::Kind::Metadata, maxIdle);
//     send on lease.session(), read the reply to its very end, then lease.keep();
//     the lease's end gives the connection back (kept) or closes it (anything else).
// A connection goes back only when the exchange said keep(): its reply was read to the end and
// the server did not end the connection. A reply left unread, a timeout, an error or a
// "Connection: close" all close it, so a kept connection never holds the rest of an old reply.
//
// Kinds: metadata requests (listings, status, commands, file operations, logins) and transfers
// (downloads, upload chunks) have connections of their own, so a small request never queues
// behind a large body. Each kind keeps at most kKeptPerKind idle connections; a request that
// finds none idle opens a new one at once (it never waits), and of the connections that come
// back beyond the bound the surplus is closed.
//
// A kept connection the server may have closed meanwhile: one that shows the end of its stream
// (or stray bytes) before reuse is closed and replaced; one idle longer than the caller allows
// (`maxIdle`: short for requests that must not be sent twice) is replaced too. What is left is
// the race of a server closing just as a request goes: the caller may send an idempotent request
// once more on a new connection (CorvanConnector::exchange says when).
//
// clear() empties the pool (a new login, a logout); a request for another base URL (the LAN
// address learnt at login) empties it too. Connections lent out before a clear are closed when
// they come back. With keeping off (setKeepConnections(false), the override file's
// `keepconnections`), every lease is a new connection that asks the server to close it after the
// reply, as a client without a pool does.
//
// Locking: `mutex` guards the idle lists, the base URL, the TLS session, the generation and the
// counters; it is held only while a list is changed, never during network I/O, and nothing else
// is locked while it is held (a leaf lock). A lease belongs to one thread at a time.

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/Session.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace Corvan {

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
public:
    enum class Kind { Metadata = 0, Transfer = 1 };
    using Clock = std::chrono::steady_clock;
    /// Idle connections kept per kind.
    static constexpr std::size_t kKeptPerKind = 4;
    /// The longest a connection is kept idle: below the keep-alive timeout of common servers
    /// (and of POCO's client session), so a kept connection is rarely one the server has closed.
    static constexpr std::chrono::seconds kMaxIdle{8};

    struct Stats {
        std::uint64_t opened = 0;    // new connections made
        std::uint64_t reused = 0;    // exchanges on a kept connection
        std::uint64_t kept = 0;      // connections given back for reuse
        std::uint64_t discarded = 0; // connections closed instead of kept
        std::uint64_t resumed = 0;   // new HTTPS connections whose handshake resumed a session
    };

    class Lease {
    public:
        Lease(Lease&& other) noexcept = default;
        Lease& operator=(Lease&&) = delete;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease();
        Poco::Net::HTTPClientSession& session() { return *session_; }
        /// The connection carried an earlier exchange (a failure before any reply may then be the
        /// server having closed it meanwhile).
        bool reused() const { return reused_; }
        /// The reply was read to its end: the connection may carry another exchange.
        void keep() { keep_ = true; }

    private:
        friend class ConnectionPool;
        Lease(std::shared_ptr<ConnectionPool> pool, std::unique_ptr<Poco::Net::HTTPClientSession> session,
              Kind kind, std::string url, std::uint64_t generation, bool reused);
        std::shared_ptr<ConnectionPool> pool_;
        std::unique_ptr<Poco::Net::HTTPClientSession> session_;
        Kind kind_;
        std::string url_;
        std::uint64_t generation_;
        bool reused_;
        bool keep_ = false;
    };

    static std::shared_ptr<ConnectionPool> create();

    /// A connection to `baseUrl` for one exchange: a kept one of `kind` that has been idle no
    /// longer than `maxIdle`, else a new one (`fresh` always makes a new one). Throws
    /// Poco::SyntaxException for a base URL that is not a URI. The session is guarded
    /// (ReplyGuard.h) with every limit lifted.
    Lease take(const std::string& baseUrl, Kind kind, Clock::duration maxIdle = kMaxIdle, bool fresh = false);
    /// Closes every idle connection; those lent out are closed when they come back. The TLS
    /// session is forgotten too.
    void clear();
    Stats stats() const;

    /// Process-wide: whether connections are kept at all (default true).
    static void setKeepConnections(bool keep);
    static bool keepConnections();

private:
    ConnectionPool() = default;
    struct Idle {
        std::unique_ptr<Poco::Net::HTTPClientSession> session;
        Clock::time_point since;
    };
    void giveBack(Lease& lease);
    // Moves every idle connection to `closing` (closed by the caller once the lock is released).
    void clearLocked(std::deque<Idle>& closing);

    mutable std::mutex mutex; // leaf lock; guards every field below
    std::string url;
    std::deque<Idle> idle[2];
    Poco::Net::Session::Ptr tls;
    std::uint64_t generation = 0;
    Stats counters;
};

} // namespace Corvan
