#pragma once
// ServerExchange: how the connector talks to the server, whatever the operation - requests
// addressed and prepared the one way (HTTP/1.1, User-Agent, the login's cookies), sent over a
// kept connection of the pool, their replies bounded in size and time (ReplyGuard.h), judged by
// status first and then parsed as XML records.
//
// Use: an operation fills in a Request and calls exchange(); the library's exceptions come out
// of it, and the operation catches them with its own log line. fetchRecords and judgeCommand
// are the two common shapes of an operation built on it. Downloads and uploads use the pieces
// (prepareRequest, the pool, noteUnauthorized) for their own streaming exchanges.
//
// A request that meets a kept connection the server had closed goes once more on a new one,
// only when sending it twice does no harm (Request::idempotent). A 401 reply marks the login it
// was sent with as lost (LoginState). The request check and the reachability listener are told
// about every request on the requesting thread.
//
// Locking: `checkMutex` guards the two callbacks only, and is never held while one runs or
// across network I/O. The pool guards itself; the login state has its own lock.

#include "connector/ConnectionPool.h"
#include "connector/LoginState.h"
#include "connector/XmlRecord.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Poco {
class Exception;
class Logger;
namespace Net {
class HTTPClientSession;
class HTTPRequest;
class HTTPResponse;
} // namespace Net
} // namespace Poco

namespace Corvan {

class CorvanXmlHandler;

class ServerExchange {
public:
    /// Seconds a listing, status or command request may wait for the server: short, so that a
    /// server that is gone shows at once. Transfers wait transferIdleSeconds.
    static constexpr int metadataTimeoutSeconds = 8;
    /// Seconds a whole metadata exchange may take, however the server paces its reply.
    static constexpr int metadataDeadlineSeconds = 10;
    /// Seconds a download or an upload may go without a byte moving before it fails.
    static constexpr int transferIdleSeconds = 30;
    /// Bytes a download must bring in each transferIdleSeconds.
    static constexpr std::uint64_t transferMinBytesPerWindow = 4096;
    /// Longest idle time of a kept connection that carries a request which must not be sent
    /// twice: the shorter, the less likely the server closed it just as the request goes.
    static constexpr std::chrono::seconds kIdleForOnceOnly{2};

    using RequestCheck = std::function<void(const std::string& path)>;
    using ReachabilityListener = std::function<void(bool reachable, const std::string& why)>;

    // What one XML operation sends and how it logs; exchange() does the rest.
    struct Request {
        bool post = false;                             // POST with a form body, else GET
        std::string path;                              // absolute path with its query
        int timeoutSeconds = metadataTimeoutSeconds;   // connecting and each wait
        int deadlineSeconds = metadataDeadlineSeconds; // the whole exchange
        std::uint64_t maxReplyBytes = 64 * 1024;       // 0: a listing, bounded by its entries
        bool deadlineGrows = false;                    // a listing: more time as more arrives
        std::string body;                              // form body of a POST
        int urlLevel = 0;                              // Poco::Message priority of the "base URL + path" line
        bool logBody = false;                          // body on a line of its own, at urlLevel
        bool logStatus = true;                         // status and reason at trace level
        std::string recordElement;                     // record element of the reply
        bool idempotent = false;                       // may be sent again (it changes nothing)
    };

    ServerExchange(const std::string& userAgent, LoginState& state);
    ServerExchange(const ServerExchange&) = delete;
    ServerExchange& operator=(const ServerExchange&) = delete;

    LoginState& state() { return login; }
    // The kept connections (it guards itself).
    ConnectionPool& pool() const { return *connections; }

    // A line on the "root" logger, at the Poco::Message priority given.
    void log(int priority, const std::string& text) const;
    // True when logged in; otherwise logs `notAuthenticatedLine` as an error.
    bool checkAuthenticated(const std::string& notAuthenticatedLine) const;

    // A guarded session (ReplyGuard.h) with no limits set yet, on the base URL's host and port.
    static std::unique_ptr<Poco::Net::HTTPClientSession> sessionFor(const std::string& baseUrl);
    // HTTP/1.1, User-Agent, the path (with its query) and `sendCookies`. Also tells the request
    // check that a request starts.
    void prepareRequest(const std::string& method, const std::string& path,
                        const std::vector<Poco::Net::HTTPCookie>& sendCookies,
                        Poco::Net::HTTPRequest& request) const;
    // Percent-encoding of form values and query parameters (CorvanConnector::formEncode says which
    // bytes are escaped).
    static std::string formEncode(const std::string& value);
    static void sendForm(Poco::Net::HTTPClientSession& session, Poco::Net::HTTPRequest& request,
                         const std::string& body);

    // Receives the reply on `session`, logs its status when asked and parses it. `sent` is the
    // snapshot the request went out with; a 401 reply then marks its login lost (login requests
    // pass none).
    XmlRecordList receiveXml(Poco::Net::HTTPClientSession& session, const std::string& recordElement,
                             bool logStatus, Poco::Net::HTTPResponse& response,
                             XmlRecordList* metaRecords = nullptr, const SessionSnapshot* sent = nullptr);
    // The second half of receiveXml, once the reply's header has arrived. With a handler, the
    // reply goes to it and the lists returned are empty.
    XmlRecordList parseXml(std::istream& in, const std::string& recordElement, bool logStatus,
                           Poco::Net::HTTPResponse& response, XmlRecordList* metaRecords,
                           const SessionSnapshot* sent, CorvanXmlHandler* handler = nullptr);

    // The whole of one XML operation's exchange: session, prepare, log, timeout, send, receive,
    // parse. Throws the library's exceptions.
    XmlRecordList exchange(const Request& r, XmlRecordList* metaRecords = nullptr,
                           CorvanXmlHandler* handler = nullptr);
    // The operations that only fetch records: the authentication check with its line, the
    // exchange, a trace line with the count, and a library error logged as the operation's
    // "Caught Exception" line and turned into false.
    bool fetchRecords(const std::string& op, const std::string& notAuthenticatedLine, const Request& r,
                      XmlRecordList& records, const std::string& countSuffix);
    // A one-record `command` reply: true for result 1, else false with the server's message kept.
    bool judgeCommand(const XmlRecordList& records, const std::string& failureLine,
                      const std::string& successLine);

    // A 401 to a request sent with `sent`: its login is marked lost (once, with a warning),
    // unless a newer login has replaced it meanwhile.
    void noteUnauthorized(const SessionSnapshot& sent);

    void setRequestCheck(RequestCheck check);
    void setReachabilityListener(ReachabilityListener listener);
    void noteReachable(bool reachable, const std::string& why) const;
    // The reason when `e` shows the server cannot be reached (refused, unknown host, no answer
    // in time), "" for anything else (a dropped connection: the server is there).
    static std::string unreachableReason(const Poco::Exception& e);
    // Whether `e`, met on a kept connection before any byte of the reply, shows that the server
    // had closed the connection (rather than a timeout or a refusal).
    static bool closedWhileKept(const Poco::Exception& e);

private:
    Poco::Logger& logger;
    const std::string userAgent;
    LoginState& login;
    const std::shared_ptr<ConnectionPool> connections; // guards itself

    mutable std::mutex checkMutex; // guards the two callbacks only
    RequestCheck requestCheck;
    ReachabilityListener reachabilityListener;
};

} // namespace Corvan
