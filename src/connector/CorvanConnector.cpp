// The connector's state, its request conventions and the one request skeleton that every XML
// operation fills in. The operations themselves live in ConnectorAuth.cpp, ConnectorStatus.cpp (with the
// remote-management commands), ConnectorFiles.cpp and ConnectorTransfer.cpp.

#include "connector/CorvanConnector.h"
#include "connector/ReplyGuard.h"
#include "connector/XmlParser.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>

#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <Poco/Net/FTPStreamFactory.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/HTTPStreamFactory.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Timespan.h>
#include <Poco/URI.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace Corvan {

std::atomic<int> CorvanConnector::uploadActive{0};
std::atomic<std::int64_t> CorvanConnector::uploadBytesSent{0};

namespace {
std::once_flag streamFactoriesOnce;
std::atomic<std::size_t> listingEntryCap{CorvanConnector::kDefaultMaxListingEntries};
} // namespace

void CorvanConnector::setMaxListingEntries(std::size_t entries) {
    listingEntryCap = entries > 0 ? entries : kDefaultMaxListingEntries;
}

std::size_t CorvanConnector::maxListingEntries() {
    return listingEntryCap;
}

CorvanConnector::CorvanConnector(const XmlRecordList& settings, bool registerStreamFactories,
                                 const std::string& agent)
    : logger(Poco::Logger::get("root")), userAgent(agent), pool(ConnectionPool::create()),
      settingsRecords(settings) {
    if (registerStreamFactories) {
        std::call_once(streamFactoriesOnce, [] {
            Poco::Net::HTTPStreamFactory::registerFactory();
            Poco::Net::FTPStreamFactory::registerFactory();
        });
    }
}

CorvanConnector::~CorvanConnector() {
    log(Poco::Message::PRIO_TRACE, "Corvan::CorvanConnector::~CorvanConnector");
}

// --- state ------------------------------------------------------------------------------------------

void CorvanConnector::log(int priority, const std::string& text) const {
    auto prio = static_cast<Poco::Message::Priority>(priority);
    if (logger.is(prio))
        logger.log(Poco::Message(logger.name(), text, prio));
}

std::string CorvanConnector::takeLastMessage() {
    std::lock_guard<std::mutex> lock(fieldsMutex);
    std::string message;
    message.swap(lastMessage);
    return message;
}

int CorvanConnector::remoteQuestionsAsked() const {
    std::lock_guard<std::mutex> lock(fieldsMutex);
    return remoteQuestions;
}

void CorvanConnector::setLastMessage(const std::string& message) {
    std::lock_guard<std::mutex> lock(fieldsMutex);
    lastMessage = message;
}

void CorvanConnector::setKeepConnections(bool keep) {
    ConnectionPool::setKeepConnections(keep);
}

ConnectionPool::Stats CorvanConnector::connectionStats() const {
    return pool->stats();
}

void CorvanConnector::resetSession() {
    pool->clear();
    std::lock_guard<std::mutex> lock(fieldsMutex);
    authenticated = false;
    lost = false;
    settingsRecords.clear();
    cookies.clear();
    useLanUrl = false;
    lanUrl.clear();
}

XmlRecord CorvanConnector::firstSetting() const {
    std::lock_guard<std::mutex> lock(fieldsMutex);
    return settingsRecords.empty() ? XmlRecord() : settingsRecords.front();
}

// Settings maps may be shared with the cache, so they are only ever searched, never subscripted.
std::string CorvanConnector::setting(const std::string& key) const {
    XmlRecord record = firstSetting();
    if (!record)
        return std::string();
    auto it = record->find(key);
    return it == record->end() ? std::string() : it->second;
}

bool CorvanConnector::hasSetting(const std::string& key) const {
    XmlRecord record = firstSetting();
    return record && record->count(key) > 0;
}

std::string CorvanConnector::getServerUrl() const {
    return snapshot().baseUrl;
}

CorvanConnector::Snapshot CorvanConnector::snapshot() const {
    XmlRecord record = firstSetting();
    std::lock_guard<std::mutex> lock(fieldsMutex);
    Snapshot s;
    if (useLanUrl) {
        s.baseUrl = lanUrl;
    } else if (record) {
        auto it = record->find("url");
        if (it != record->end())
            s.baseUrl = it->second;
    }
    s.cookies = cookies;
    s.login = loginCount;
    return s;
}

bool CorvanConnector::isAuthenticated() const {
    std::lock_guard<std::mutex> lock(fieldsMutex);
    return authenticated;
}

bool CorvanConnector::sessionLost() const {
    std::lock_guard<std::mutex> lock(fieldsMutex);
    return lost;
}

void CorvanConnector::noteUnauthorized(const Snapshot& sent) {
    {
        std::lock_guard<std::mutex> lock(fieldsMutex);
        // Only the first 401 of the current login counts; one of an older login says nothing
        // about the session that replaced it.
        if (sent.login != loginCount || !authenticated)
            return;
        authenticated = false;
        lost = true;
    }
    // A warning: the request that met the 401 logs its own error line.
    log(Poco::Message::PRIO_WARNING,
        "Corvan::CorvanConnector : the server no longer knows this session (401); it must log in again");
}

void CorvanConnector::setAuthenticated(bool value) {
    std::lock_guard<std::mutex> lock(fieldsMutex);
    authenticated = value;
}

LoginMode CorvanConnector::loginMode() const {
    std::lock_guard<std::mutex> lock(fieldsMutex);
    return mode;
}

void CorvanConnector::setLoginMode(LoginMode newMode) {
    std::lock_guard<std::mutex> lock(fieldsMutex);
    mode = newMode;
}

std::vector<Poco::Net::HTTPCookie> CorvanConnector::getCookies() const {
    std::lock_guard<std::mutex> lock(fieldsMutex);
    return cookies;
}

// An accepted login replaces the cookies and the login state in one step, so a request that
// starts meanwhile sees either the old session or the new one.
void CorvanConnector::acceptLogin(const Poco::Net::HTTPResponse& response) {
    std::vector<Poco::Net::HTTPCookie> received;
    response.getCookies(received);
    std::lock_guard<std::mutex> lock(fieldsMutex);
    cookies.swap(received);
    authenticated = true;
    lost = false;
    ++loginCount;
}

bool CorvanConnector::checkAuthenticated(const std::string& notAuthenticatedLine) const {
    if (isAuthenticated())
        return true;
    log(Poco::Message::PRIO_ERROR, notAuthenticatedLine);
    return false;
}

// --- request conventions ---------------------------------------------------------------------------------

std::unique_ptr<Poco::Net::HTTPClientSession> CorvanConnector::sessionFor(const std::string& baseUrl) {
    return makeGuardedSession(baseUrl);
}

std::unique_ptr<Poco::Net::HTTPClientSession> CorvanConnector::openSession() const {
    return sessionFor(getServerUrl());
}

void CorvanConnector::setRequestCheck(RequestCheck check) {
    std::lock_guard<std::mutex> lock(checkMutex);
    requestCheck = std::move(check);
}

void CorvanConnector::prepareRequest(const std::string& method, const std::string& path,
                                     const std::vector<Poco::Net::HTTPCookie>& sendCookies,
                                     Poco::Net::HTTPRequest& request) const {
    RequestCheck check;
    {
        std::lock_guard<std::mutex> lock(checkMutex);
        check = requestCheck;
    }
    if (check)
        check(path);
    request.setVersion(Poco::Net::HTTPMessage::HTTP_1_1);
    request.setMethod(method);
    request.set("User-Agent", userAgent);
    request.setURI(path);
    if (!sendCookies.empty()) {
        Poco::Net::NameValueCollection pairs;
        for (const auto& cookie : sendCookies)
            pairs.add(cookie.getName(), cookie.getValue());
        request.setCookies(pairs);
    }
}

void CorvanConnector::prepareGetRequest(const std::string& path, Poco::Net::HTTPRequest& request) const {
    prepareRequest(Poco::Net::HTTPRequest::HTTP_GET, path, getCookies(), request);
}

void CorvanConnector::preparePostRequest(const std::string& path, Poco::Net::HTTPRequest& request) const {
    prepareRequest(Poco::Net::HTTPRequest::HTTP_POST, path, getCookies(), request);
}

std::string CorvanConnector::formEncode(const std::string& value) {
    static const char alwaysEscaped[] = "%<>{}|\\\"^`";
    static const char reserved[] = "#:?/\\$@!^&*()-;'><=+";
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size() * 3);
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

void CorvanConnector::sendForm(Poco::Net::HTTPClientSession& session, Poco::Net::HTTPRequest& request,
                               const std::string& body) {
    request.setContentType("application/x-www-form-urlencoded");
    request.setContentLength(static_cast<std::streamsize>(body.size()));
    std::ostream& out = session.sendRequest(request);
    out.write(body.data(), static_cast<std::streamsize>(body.size()));
    out.flush();
}

XmlRecordList CorvanConnector::receiveXml(Poco::Net::HTTPClientSession& session,
                                          const std::string& recordElement, bool logStatus,
                                          Poco::Net::HTTPResponse& response, XmlRecordList* metaRecords,
                                          const Snapshot* sent) {
    std::istream& in = session.receiveResponse(response);
    return parseXml(in, recordElement, logStatus, response, metaRecords, sent);
}

XmlRecordList CorvanConnector::parseXml(std::istream& in, const std::string& recordElement, bool logStatus,
                                        Poco::Net::HTTPResponse& response, XmlRecordList* metaRecords,
                                        const Snapshot* sent, CorvanXmlHandler* handler) {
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
        std::string excerpt(ReplyGuard::kLoggedBodyCap, '\0');
        in.read(&excerpt[0], static_cast<std::streamsize>(excerpt.size()));
        excerpt.resize(static_cast<std::size_t>(in.gcount()));
        throw Poco::Net::HTTPException("the server answered " + std::to_string(status) + " " +
                                       response.getReason() +
                                       (excerpt.empty() ? "" : ": " + bodyExcerpt(excerpt)));
    }
    if (handler) {
        CorvanXmlParser::parse(in, *handler);
        return {};
    }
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
        std::size_t left = ReplyGuard::kInMemoryReplyCap;
        while (left > 0 && in.read(buffer, sizeof buffer))
            left -= std::min(left, sizeof buffer);
        return in.eof() && !in.bad();
    } catch (const std::exception&) {
        return false;
    }
}
} // namespace

bool CorvanConnector::closedWhileKept(const Poco::Exception& e) {
    return dynamic_cast<const Poco::Net::NoMessageException*>(&e) != nullptr ||
           dynamic_cast<const Poco::Net::ConnectionResetException*>(&e) != nullptr ||
           dynamic_cast<const Poco::Net::ConnectionAbortedException*>(&e) != nullptr ||
           dynamic_cast<const Poco::Net::SSLConnectionUnexpectedlyClosedException*>(&e) != nullptr;
}

XmlRecordList CorvanConnector::exchange(const Request& r, XmlRecordList* metaRecords,
                                        CorvanXmlHandler* handler) {
    Snapshot snap = snapshot();
    Poco::Net::HTTPRequest request;
    prepareRequest(r.post ? Poco::Net::HTTPRequest::HTTP_POST : Poco::Net::HTTPRequest::HTTP_GET, r.path,
                   snap.cookies, request);
    log(r.urlLevel, snap.baseUrl + r.path);
    if (r.logBody)
        log(r.urlLevel, bodyExcerpt(r.body));
    const int wait = r.deadlineSeconds > 0 ? std::min(r.timeoutSeconds, r.deadlineSeconds) : r.timeoutSeconds;
    const auto maxIdle =
        r.idempotent ? std::chrono::duration_cast<ConnectionPool::Clock::duration>(ConnectionPool::kMaxIdle)
                     : std::chrono::duration_cast<ConnectionPool::Clock::duration>(kIdleForOnceOnly);
    for (int attempt = 0;; ++attempt) {
        ConnectionPool::Lease lease =
            pool->take(snap.baseUrl, ConnectionPool::Kind::Metadata, maxIdle, attempt > 0);
        Poco::Net::HTTPClientSession& session = lease.session();
        session.setTimeout(Poco::Timespan(wait, 0));
        ReplyGuard& guard = replyGuard(session);
        guard.setDeadline(r.deadlineSeconds, wait, r.deadlineGrows);
        guard.limitBytes(r.maxReplyBytes);
        Poco::Net::HTTPResponse response;
        bool answered = false;
        try {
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
            answered = true;
            noteReachable(true, std::string());
            XmlRecordList records =
                parseXml(*in, r.recordElement, r.logStatus, response, metaRecords, &snap, handler);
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

std::string CorvanConnector::unreachableReason(const Poco::Exception& e) {
    if (dynamic_cast<const Poco::TimeoutException*>(&e))
        return "no answer in time";
    if (dynamic_cast<const Poco::Net::ConnectionRefusedException*>(&e))
        return "connection refused";
    if (dynamic_cast<const Poco::Net::HostNotFoundException*>(&e) ||
        dynamic_cast<const Poco::Net::NoAddressFoundException*>(&e))
        return "host not found";
    return std::string();
}

void CorvanConnector::setReachabilityListener(ReachabilityListener listener) {
    std::lock_guard<std::mutex> lock(checkMutex);
    reachabilityListener = std::move(listener);
}

void CorvanConnector::noteReachable(bool reachable, const std::string& why) const {
    ReachabilityListener listener;
    {
        std::lock_guard<std::mutex> lock(checkMutex);
        listener = reachabilityListener;
    }
    if (listener)
        listener(reachable, why);
}

bool CorvanConnector::judgeCommand(const XmlRecordList& records, const std::string& failureLine,
                                   const std::string& successLine) {
    if (records.size() != 1) {
        log(Poco::Message::PRIO_ERROR, "Unexpected XML response. More than the expected records received!");
        return false;
    }
    const XmlRecordMap& record = *records.front();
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
    setLastMessage(field("message"));
    return false;
}

} // namespace Corvan
