// The one request skeleton every XML operation fills in, and the conventions every request of
// the connector follows.

#include "connector/ServerExchange.h"
#include "connector/ReplyGuard.h"
#include "connector/XmlParser.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Timespan.h>

#include <algorithm>
#include <cstring>

namespace Corvan {

// The login state is held by reference, so the LoginState passed in must outlive this object; the
// agent string is copied.
ServerExchange::ServerExchange(const std::string& agent, LoginState& state)
    : logger(Poco::Logger::get("root")), userAgent(agent), login(state),
      connections(ConnectionPool::create()) {}

void ServerExchange::log(int priority, const std::string& text) const {
    auto prio = static_cast<Poco::Message::Priority>(priority);
    // The level is tested before the message is built, so a filtered line costs no Poco::Message.
    if (logger.is(prio))
        logger.log(Poco::Message(logger.name(), text, prio));
}

// Looks at the local login state only, so true does not rule out a 401 from the server; parseXml
// deals with that when the reply comes.
bool ServerExchange::checkAuthenticated(const std::string& notAuthenticatedLine) const {
    if (login.isAuthenticated())
        return true;
    log(Poco::Message::PRIO_ERROR, notAuthenticatedLine);
    return false;
}

void ServerExchange::noteUnauthorized(const SessionSnapshot& sent) {
    // Only the first 401 of the current login counts; one of an older login says nothing
    // about the session that replaced it.
    if (!login.loseLogin(sent))
        return;
    // A warning: the request that met the 401 logs its own error line.
    log(Poco::Message::PRIO_WARNING,
        "Corvan::CorvanConnector : the server no longer knows this session (401); it must log in again");
}

std::unique_ptr<Poco::Net::HTTPClientSession> ServerExchange::sessionFor(const std::string& baseUrl) {
    return makeGuardedSession(baseUrl);
}

// A request that copied the old check just before this swap may still call it after this returns,
// so whatever the old callback refers to must stay alive until then.
void ServerExchange::setRequestCheck(RequestCheck check) {
    std::lock_guard<std::mutex> lock(checkMutex);
    requestCheck = std::move(check);
}

void ServerExchange::prepareRequest(const std::string& method, const std::string& path,
                                    const std::vector<Poco::Net::HTTPCookie>& sendCookies,
                                    Poco::Net::HTTPRequest& request) const {
    RequestCheck check;
    {
        // Only the copy is made under the lock. The check then runs unlocked and may itself call
        // setRequestCheck, which would deadlock on this non-recursive mutex otherwise.
        std::lock_guard<std::mutex> lock(checkMutex);
        check = requestCheck;
    }
    // Runs before anything is filled in or sent, so an exception from the check stops the request.
    // exchange prepares the request outside its retry loop, so a request that is sent twice is
    // still announced once.
    if (check)
        check(path);
    request.setVersion(Poco::Net::HTTPMessage::HTTP_1_1);
    request.setMethod(method);
    request.set("User-Agent", userAgent);
    request.setURI(path);
    // Skipped for an empty list, so that no empty Cookie header goes out.
    if (!sendCookies.empty()) {
        Poco::Net::NameValueCollection pairs;
        for (const auto& cookie : sendCookies)
            pairs.add(cookie.getName(), cookie.getValue());
        request.setCookies(pairs);
    }
}

// Takes the raw value and must be applied exactly once, since '%' is escaped too: "a b" becomes
// "a%20b", and encoding that again would give "a%2520b". A space becomes %20 and a literal '+'
// becomes %2B, so a form decoder that reads '+' as a space still gets the right text.
std::string ServerExchange::formEncode(const std::string& value) {
    static const char alwaysEscaped[] = "%<>{}|\\\"^`";
    static const char reserved[] = "#:?/\\$@!^&*()-;'><=+";
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // Worst case: every byte grows to three characters.
    out.reserve(value.size() * 3);
    // The bytes must be unsigned: a negative char would fail the 0x7F test and index `hex` below
    // its start. Multi-byte UTF-8 is escaped byte by byte, so C3 A9 becomes "%C3%A9".
    for (unsigned char c : value) {
        bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '_' || c == '.' || c == '~';
        bool escape = !unreserved && (c <= 0x20 || c >= 0x7F || std::strchr(alwaysEscaped, c) != nullptr ||
                                      std::strchr(reserved, c) != nullptr);
        if (escape) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void ServerExchange::sendForm(Poco::Net::HTTPClientSession& session, Poco::Net::HTTPRequest& request,
                              const std::string& body) {
    request.setContentType("application/x-www-form-urlencoded");
    // Counted in bytes and set before sendRequest, which writes the headers; the body that follows
    // has to match it exactly.
    request.setContentLength(static_cast<std::streamsize>(body.size()));
    std::ostream& out = session.sendRequest(request);
    out.write(body.data(), static_cast<std::streamsize>(body.size()));
    out.flush();
}

// Waits for the reply's header, then leaves the rest to parseXml. exchange makes the two steps
// itself, because it has to know whether the header had arrived when something fails.
XmlRecordList ServerExchange::receiveXml(Poco::Net::HTTPClientSession& session,
                                         const std::string& recordElement, bool logStatus,
                                         Poco::Net::HTTPResponse& response, XmlRecordList* metaRecords,
                                         const SessionSnapshot* sent) {
    std::istream& in = session.receiveResponse(response);
    return parseXml(in, recordElement, logStatus, response, metaRecords, sent);
}

XmlRecordList ServerExchange::parseXml(std::istream& in, const std::string& recordElement, bool logStatus,
                                       Poco::Net::HTTPResponse& response, XmlRecordList* metaRecords,
                                       const SessionSnapshot* sent, CorvanXmlHandler* handler) {
    // Comes before the general status test so that the login is marked lost and the caller gets
    // the more specific exception. Without `sent`, a 401 falls through and is thrown as a plain
    // HTTPException below.
    if (sent && response.getStatus() == Poco::Net::HTTPResponse::HTTP_UNAUTHORIZED) {
        noteUnauthorized(*sent);
        // Its body is no answer to parse: said as what it is, not as a syntax error.
        throw Poco::Net::NotAuthenticatedException("the server no longer knows this session (401)");
    }
    // A timeout or a broken connection inside the body then reaches the caller as itself rather
    // than as the parse error of a truncated document.
    in.exceptions(std::ios::badbit);
    const int status = static_cast<int>(response.getStatus());
    if (logStatus)
        log(Poco::Message::PRIO_TRACE, std::to_string(status) + " " + response.getReason());
    // Whatever its body says, a reply whose status is not a success is no answer: an error page
    // that happens to hold a well-formed record must not pass for one.
    if (status < 200 || status > 299) {
        // A body shorter than the buffer only sets eofbit and failbit, which do not throw under
        // the badbit mask set above; gcount then trims the excerpt to what was really read.
        std::string excerpt(ReplyGuard::kLoggedBodyCap, '\0');
        in.read(&excerpt[0], static_cast<std::streamsize>(excerpt.size()));
        excerpt.resize(static_cast<std::size_t>(in.gcount()));
        throw Poco::Net::HTTPException("the server answered " + std::to_string(status) + " " +
                                       response.getReason() +
                                       (excerpt.empty() ? "" : ": " + bodyExcerpt(excerpt)));
    }
    // In this branch `recordElement` is not used and `metaRecords` is left untouched; the results
    // stay in the caller's handler.
    if (handler) {
        CorvanXmlParser::parse(in, *handler);
        return {};
    }
    // A parse error leaves by exception before the swap, so the caller's `metaRecords` changes
    // only after a complete parse.
    XmlParseResult parsed = CorvanXmlParser::parseRecords(in, recordElement);
    if (metaRecords)
        metaRecords->swap(parsed.metaRecords);
    return std::move(parsed.records);
}

namespace {
// Reads what is left of a reply whose content was taken (a closing line after the document, say):
// true when its end was reached, so that its connection may carry another exchange. The guard's
// limits still apply; anything odd just means the connection is not kept.
bool replyEnded(std::istream& in) {
    try {
        char buffer[4096];
        // Bounds the draining, so that a reply that goes on and on is given up instead of read to
        // its end. The std::min below keeps the unsigned count from wrapping under zero.
        std::size_t left = ReplyGuard::kInMemoryReplyCap;
        while (left > 0 && in.read(buffer, sizeof buffer))
            left -= std::min(left, sizeof buffer);
        // The loop normally ends on a short read. With 5000 bytes left, the first read takes 4096,
        // the second gets 904 and sets eofbit, and the result is true. Running out of `left` first
        // gives false, as eofbit is not set then.
        return in.eof() && !in.bad();
    } catch (const std::exception&) {
        return false;
    }
}
} // namespace

// Timeouts are left out on purpose: the server may still be working on the request. exchange asks
// this only for failures up to the arrival of the reply's header.
bool ServerExchange::closedWhileKept(const Poco::Exception& e) {
    return dynamic_cast<const Poco::Net::NoMessageException*>(&e) != nullptr ||
           dynamic_cast<const Poco::Net::ConnectionResetException*>(&e) != nullptr ||
           dynamic_cast<const Poco::Net::ConnectionAbortedException*>(&e) != nullptr ||
           dynamic_cast<const Poco::Net::SSLConnectionUnexpectedlyClosedException*>(&e) != nullptr;
}

XmlRecordList ServerExchange::exchange(const Request& r, XmlRecordList* metaRecords,
                                       CorvanXmlHandler* handler) {
    // One snapshot serves the whole exchange, so the base URL, the cookies and the login a 401 is
    // charged to belong together even if another thread logs in meanwhile.
    SessionSnapshot snap = login.snapshot();
    Poco::Net::HTTPRequest request;
    prepareRequest(r.post ? Poco::Net::HTTPRequest::HTTP_POST : Poco::Net::HTTPRequest::HTTP_GET, r.path,
                   snap.cookies, request);
    log(r.urlLevel, snap.baseUrl + r.path);
    if (r.logBody)
        log(r.urlLevel, bodyExcerpt(r.body));
    // A single wait never exceeds the whole deadline: with a timeout of 8 and a deadline of 10 it
    // is 8, with a deadline of 5 it is 5. A deadline of 0 leaves the timeout alone.
    const int wait = r.deadlineSeconds > 0 ? std::min(r.timeoutSeconds, r.deadlineSeconds) : r.timeoutSeconds;
    // A request that must not be sent twice accepts only a recently used connection, since it has
    // no second try. The casts give both branches of the conditional one type.
    const auto maxIdle =
        r.idempotent ? std::chrono::duration_cast<ConnectionPool::Clock::duration>(ConnectionPool::kMaxIdle)
                     : std::chrono::duration_cast<ConnectionPool::Clock::duration>(kIdleForOnceOnly);
    // At most two passes: only attempt 0 can reach the `continue`, and the second pass returns or
    // throws.
    for (int attempt = 0;; ++attempt) {
        ConnectionPool::Lease lease =
            connections->take(snap.baseUrl, ConnectionPool::Kind::Metadata, maxIdle, attempt > 0);
        Poco::Net::HTTPClientSession& session = lease.session();
        session.setTimeout(Poco::Timespan(wait, 0));
        ReplyGuard& guard = replyGuard(session);
        // Set on every pass, because the session may be a kept one that has already served another
        // request.
        guard.setDeadline(r.deadlineSeconds, wait, r.deadlineGrows);
        guard.limitBytes(r.maxReplyBytes);
        Poco::Net::HTTPResponse response;
        // Tells the outer handler whether the header arrived; from then on no failure is reported
        // as an unreachable server.
        bool answered = false;
        try {
            // Declared outside the inner try so that parsing happens after it: an error inside the
            // reply body can never cause a resend.
            std::istream* in = nullptr;
            try {
                if (r.post)
                    sendForm(session, request, r.body);
                else
                    session.sendRequest(request);
                in = &session.receiveResponse(response);
            } catch (const Poco::Exception& e) {
                // The server closed the kept connection before it could take the request: what
                // changes nothing goes again, once, on a new connection.
                if (attempt == 0 && lease.reused() && r.idempotent && closedWhileKept(e)) {
                    log(Poco::Message::PRIO_DEBUG, "Corvan::CorvanConnector : " + r.path +
                                                       " : the server had closed the kept connection (" +
                                                       e.displayText() + "); sent again on a new one");
                    continue;
                }
                throw;
            }
            // Set before the status is judged, so an error page or a 401 also counts as a server
            // that is reachable.
            answered = true;
            noteReachable(true, std::string());
            XmlRecordList records =
                parseXml(*in, r.recordElement, r.logStatus, response, metaRecords, &snap, handler);
            // Unread bytes would be taken for the start of the next reply, so the lease is kept
            // only once this one is fully read. Every exit by exception skips keep().
            if (replyEnded(*in))
                lease.keep();
            return records;
        } catch (const Poco::Exception& e) {
            // A server that has begun to answer is there, however slowly its reply comes (a
            // very large listing on a busy server): only a server that does not answer at all
            // takes the drive offline.
            const std::string why = unreachableReason(e);
            if (!why.empty() && !answered)
                noteReachable(false, why);
            throw;
        }
    }
}

// Matches by dynamic type, so derived exceptions count as well. exchange reads the empty string as
// "says nothing about reachability" and then does not call the listener.
std::string ServerExchange::unreachableReason(const Poco::Exception& e) {
    if (dynamic_cast<const Poco::TimeoutException*>(&e))
        return "no answer in time";
    if (dynamic_cast<const Poco::Net::ConnectionRefusedException*>(&e))
        return "connection refused";
    if (dynamic_cast<const Poco::Net::HostNotFoundException*>(&e) ||
        dynamic_cast<const Poco::Net::NoAddressFoundException*>(&e))
        return "host not found";
    return std::string();
}

void ServerExchange::setReachabilityListener(ReachabilityListener listener) {
    std::lock_guard<std::mutex> lock(checkMutex);
    reachabilityListener = std::move(listener);
}

void ServerExchange::noteReachable(bool reachable, const std::string& why) const {
    ReachabilityListener listener;
    {
        // Copied under the lock and called outside it, so a slow listener holds up no other
        // request and may replace itself.
        std::lock_guard<std::mutex> lock(checkMutex);
        listener = reachabilityListener;
    }
    if (listener)
        listener(reachable, why);
}

// `records` is assigned only after a successful exchange and keeps its old content on failure.
// True with an empty list is a normal result. Only Poco exceptions are turned into false; others
// pass through.
bool ServerExchange::fetchRecords(const std::string& op, const std::string& notAuthenticatedLine,
                                  const Request& r, XmlRecordList& records, const std::string& countSuffix) {
    if (!checkAuthenticated(notAuthenticatedLine))
        return false;
    try {
        records = exchange(r);
        log(Poco::Message::PRIO_TRACE, std::to_string(records.size()) + countSuffix);
        return true;
    } catch (const Poco::Exception& e) {
        log(Poco::Message::PRIO_ERROR, op + " : Caught Exception " + e.displayText());
        return false;
    }
}

bool ServerExchange::judgeCommand(const XmlRecordList& records, const std::string& failureLine,
                                  const std::string& successLine) {
    // An empty list is turned away here too, which is what makes front() below valid.
    if (records.size() != 1) {
        log(Poco::Message::PRIO_ERROR, "Unexpected XML response. More than the expected records received!");
        return false;
    }
    const XmlRecordMap& record = *records.front();
    // A missing field reads as "", so a reply without `result` counts as a failure.
    auto field = [&record](const char* key) {
        auto it = record.find(key);
        return it == record.end() ? std::string() : it->second;
    };
    if (field("result") == "1") {
        log(Poco::Message::PRIO_DEBUG, successLine);
        return true;
    }
    log(Poco::Message::PRIO_ERROR,
        failureLine + " result=" + field("result") + " message: " + field("message"));
    // Only a judged failure stores a message; success and a wrong record count leave the previous
    // one in place.
    login.setLastMessage(field("message"));
    return false;
}

} // namespace Corvan
