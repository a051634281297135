#pragma once
// What the connector allows one reply of the server, and the sessions that keep to it.
//
// What it is for: a server (or something between it and us) may answer with more than a reply
// should ever hold, or drip it a byte at a time. Every session the connector opens is a guarded
// one, and each request says what it allows its reply:
//   - a byte cap: replies read into memory (login, status, commands, upload results) stop with
//     ReplyTooLargeException past kInMemoryReplyCap instead of growing without bound;
//   - a deadline: the whole exchange must be over by then. Each wait for the server is shortened
//     to what is left, and a read after it throws Poco::TimeoutException, so a reply that arrives
//     one byte a second cannot keep a caller waiting past it.
//   - a pace: a transfer, which may take as long as the file needs, fails when a window of time
//     brings fewer bytes than even a very slow line carries (a drip).
// Without any, a session behaves as the library's own (only the per-wait timeout).
//
// How it is used:
//     auto session = makeGuardedSession(url);     // plain HTTP or HTTPS by the scheme
//     ReplyGuard& guard = replyGuard(*session);
//     guard.setDeadline(10, 8);                    // over in 10 s, no single wait above 8 s
//     guard.limitBytes(ReplyGuard::kInMemoryReplyCap);
//     session->sendRequest(...); session->receiveResponse(...); read the body
// The limits may be changed between the steps (an upload allows its chunk to take its time, then
// gives the reply a deadline of its own). A guard serves the one session it belongs to, on one
// thread at a time, like the session itself.
//
// What is not covered: the bytes of the reply's header go through the library's own buffer, so
// a header dripped byte by byte is bounded by each wait and by the library's header size limits,
// not by the deadline; the deadline is checked again as soon as the body is read.

#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/Session.h>
#include <Poco/Timespan.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace Corvan {

POCO_DECLARE_EXCEPTION(, ReplyTooLargeException, Poco::DataException)

class ReplyGuard {
public:
    using Clock = std::chrono::steady_clock;
    // The most a reply read into memory may hold.
    static constexpr std::uint64_t kInMemoryReplyCap = 64 * 1024;
    // The most of a reply body one log line carries.
    static constexpr std::size_t kLoggedBodyCap = 1024;
    // log2 of the body bytes that buy a growing deadline one more second.
    static constexpr int kBytesPerExtraSecondShift = 16;

    virtual ~ReplyGuard() = default;

    // Body bytes past `maxBytes` from now on throw ReplyTooLargeException; 0 lifts the cap. The
    // count starts again at 0.
    void limitBytes(std::uint64_t maxBytes);
    // The exchange must be over `seconds` from now; no single wait for the server is longer than
    // `waitSeconds`. 0 seconds: no deadline (each wait keeps the session's timeout). With
    // `growsWithBody`, each whole 64 KiB of body received moves the deadline one second later: a
    // large reply that keeps arriving may finish, even to a slow reader (a loaded machine, a
    // sanitizer build), while one that drips cannot outlast `seconds`.
    void setDeadline(int seconds, int waitSeconds, bool growsWithBody = false);
    // A transfer has no deadline, but a server that sends a byte now and then would keep it alive
    // for ever: from the first body byte on, each `seconds` must bring at least `minBytes` body
    // bytes, else the next read throws Poco::TimeoutException. 0 seconds lifts the rule.
    void requirePace(std::uint64_t minBytes, int seconds);
    std::uint64_t bytesRead() const { return read_; }
    // Lifts every limit: a kept connection starts each new exchange as a new session would.
    void resetLimits();

    // --- what a pool of kept connections asks of the session (ConnectionPool.h) ---------------
    // True while the connection is open and the last reply did not end it (no "Connection:
    // close", no reply without a length): another request may follow on it.
    virtual bool canCarryAnother() = 0;
    // The TLS session of the open connection, to resume on the next one (null over plain HTTP or
    // before a handshake). Asked after a reply, when TLS 1.3 has delivered its ticket.
    virtual Poco::Net::Session::Ptr tlsSession() = 0;
    // True when the connection's handshake resumed an earlier TLS session.
    virtual bool tlsResumed() = 0;

protected:
    // Before each wait for the server's bytes: throws Poco::TimeoutException past the deadline,
    // else makes the socket's wait no longer than what is left (`sessionWait` without a deadline:
    // a kept connection must not keep the shorter wait of the exchange before).
    void beforeWait(Poco::Net::StreamSocket& socket, Poco::Timespan sessionWait);
    // Called inside the handler of a wait's Poco::TimeoutException: throws it again, saying so
    // when it was the deadline that ended the wait.
    [[noreturn]] void waitTimedOut() const;
    // After `n` body bytes were read: throws ReplyTooLargeException past the cap.
    void counted(int n);

private:
    std::uint64_t cap_ = 0;
    std::uint64_t read_ = 0;
    // The deadline as it stands now, and its length in whole seconds.
    Clock::time_point currentDeadline() const;
    int currentSeconds() const;

    bool hasDeadline_ = false;
    bool growsWithBody_ = false;
    int deadlineSeconds_ = 0;
    Clock::time_point deadline_{};
    Poco::Timespan wait_;

    int paceSeconds_ = 0;
    bool paceStarted_ = false;
    std::uint64_t paceBytes_ = 0;
    std::uint64_t windowStartRead_ = 0;
    Clock::time_point windowStart_{};
    void checkPace();
};

// A session on the URL's host and port, HTTPS when the scheme is exactly "https" (verified by
// the process's default client context), plain HTTP otherwise; guarded, with no limit set yet.
// `keepAlive` asks the server to keep the connection open after the reply; `resume`, over
// HTTPS, is an earlier TLS session offered for resumption.
// Throws Poco::SyntaxException for a URL that is not a URI.
std::unique_ptr<Poco::Net::HTTPClientSession>
makeGuardedSession(const std::string& url, bool keepAlive = false, Poco::Net::Session::Ptr resume = nullptr);
// The guard of a session made by makeGuardedSession; throws Poco::BadCastException for another.
ReplyGuard& replyGuard(Poco::Net::HTTPClientSession& session);
// `body` as a log line may carry it: its first kLoggedBodyCap bytes with control characters as
// spaces, then how long it was when it was longer.
std::string bodyExcerpt(const std::string& body);

} // namespace Corvan
