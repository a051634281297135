// Logging in: the main-account check, the profile login with its secret questions, the guest
// login. No credential (password, its digest, the remote answer) is ever written to the log.

#include "connector/ConnectorSsl.h"
#include "connector/CorvanConnector.h"
#include "connector/ReplyGuard.h"

#include <Poco/Exception.h>
#include <Poco/Message.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Timespan.h>
#include <Poco/URI.h>
#include <Poco/XML/XMLException.h>

namespace Corvan {

namespace {
constexpr int loginTimeoutSeconds = 8;

// A login step is a metadata exchange: over within the deadline, its reply held in memory.
void guardLoginStep(Poco::Net::HTTPClientSession& session) {
    session.setTimeout(Poco::Timespan(loginTimeoutSeconds, 0));
    ReplyGuard& guard = replyGuard(session);
    guard.setDeadline(CorvanConnector::metadataDeadlineSeconds, loginTimeoutSeconds);
    guard.limitBytes(ReplyGuard::kInMemoryReplyCap);
}

std::string field(const XmlRecord& record, const char* key) {
    auto it = record->find(key);
    return it == record->end() ? std::string() : it->second;
}

std::vector<Poco::Net::HTTPCookie> cookiesOf(const Poco::Net::HTTPResponse& response) {
    std::vector<Poco::Net::HTTPCookie> received;
    response.getCookies(received);
    return received;
}
} // namespace

namespace {
// The address as the user may see it: any user info (a password, say) is left out.
std::string shownAddress(const std::string& url) {
    try {
        Poco::URI uri(url);
        uri.setUserInfo(std::string());
        return uri.toString();
    } catch (const Poco::Exception&) {
        const auto scheme = url.find("://");
        const auto at = url.find('@', scheme == std::string::npos ? 0 : scheme + 3);
        return at == std::string::npos ? url : url.substr(0, scheme + 3) + url.substr(at + 1);
    }
}
// "Cannot connect to URL: cause. What to check." for a login that failed before any answer.
std::string connectionProblemText(const std::string& url, const Poco::Exception& e, std::string cause) {
    if (cause == "host not found")
        cause = "unknown host name. Check the address";
    else if (cause == "connection refused")
        cause = "connection refused. Check the port and that the server is running";
    else if (cause == "no answer in time")
        cause = "no answer in time (timeout). Check the address and the network";
    else if (dynamic_cast<const Poco::Net::HTTPException*>(&e) != nullptr ||
             dynamic_cast<const Poco::XML::XMLException*>(&e) != nullptr)
        cause =
            "not a Corvan server (" + e.displayText() + "). Check the address (scheme, host, port and path)";
    else
        cause = e.displayText();
    return CorvanConnector::kConnectionProblem + url + ": " + cause + ".";
}

// The user's message for a TLS failure met while talking to `baseUrl`.
std::string tlsProblemText(const std::string& baseUrl, const Poco::Exception& e) {
    std::string host = baseUrl;
    try {
        host = Poco::URI(baseUrl).getHost();
    } catch (const Poco::Exception&) {
    }
    const std::string verify = CorvanConnectorCertificateHandler::takeVerifyError();
    if (!verify.empty())
        return CorvanConnector::kCertificateProblem + host + ": " + verify;
    // Raised after a chain that verified: the host-name check is what failed.
    if (dynamic_cast<const Poco::Net::CertificateValidationException*>(&e) != nullptr)
        return CorvanConnector::kCertificateProblem + host +
               ": the certificate is not issued for this host name";
    return CorvanConnector::kTlsProblem + host + ": " + (e.message().empty() ? e.displayText() : e.message());
}
} // namespace

bool CorvanConnector::Authenticate(bool forceGuest) {
    server.log(Poco::Message::PRIO_TRACE, "Corvan::CorvanConnector::Authenticate");
    if (!state.firstSetting()) {
        server.log(Poco::Message::PRIO_ERROR,
                   "No configuration data loaded. Authentication cannot be performed");
        return false;
    }
    state.restartQuestions();
    // A reason left by an earlier handshake is not this login's.
    CorvanConnectorCertificateHandler::takeVerifyError();
    // Connections of the session before this one are not carried into it.
    server.pool().clear();
    try {
        // The profile login goes to the address of the settings, bound before detectLan may
        // switch the base URL to the server's LAN address.
        SessionSnapshot before = state.snapshot();
        std::unique_ptr<Poco::Net::HTTPClientSession> session = ServerExchange::sessionFor(before.baseUrl);
        detectLan();
        bool isGuest = false;
        if (!getAuthenticationInfo(isGuest))
            return false;
        if (forceGuest || isGuest) {
            session.reset();
            setLoginMode(LoginGuest);
            return guestLogin();
        }
        setLoginMode(LoginProfile);
        Poco::Net::HTTPRequest request;
        preparePostRequest("/core/loginprofile", request);
        guardLoginStep(*session);
        server.log(Poco::Message::PRIO_TRACE, getServerUrl() + "/core/loginprofile");
        // Account name and password proof go as stored: the server reads them unescaped.
        ServerExchange::sendForm(*session, request,
                                 "profile=" + state.setting("profile") + "&safemode=0&autologin=0" +
                                     "&password=" + state.setting("sha1password"));
        return parseLoginResponse(*session);
    } catch (const Poco::Net::SSLException& e) {
        // Not the credentials: the server was refused before anything was sent. The user is
        // told so, with the reason, instead of being asked to check the password.
        server.log(Poco::Message::PRIO_ERROR, e.displayText());
        const std::string problem = tlsProblemText(getServerUrl(), e);
        server.log(Poco::Message::PRIO_ERROR, "Corvan::CorvanConnector::Authenticate : " + problem);
        state.setLastMessage(problem);
        return false;
    } catch (const Poco::Exception& e) {
        server.log(Poco::Message::PRIO_ERROR, e.displayText());
        const std::string why = ServerExchange::unreachableReason(e);
        if (!why.empty())
            server.noteReachable(false, why);
        state.setLastMessage(connectionProblemText(shownAddress(getServerUrl()), e, why));
        return false;
    }
}

bool CorvanConnector::getAuthenticationInfo(bool& isGuest) {
    static const std::string op = "Corvan::CorvanConnector::getAuthenticationInfo";
    try {
        ServerExchange::Request r;
        r.path = "/core/getauthenticationinfo";
        r.timeoutSeconds = loginTimeoutSeconds;
        r.urlLevel = Poco::Message::PRIO_TRACE;
        r.recordElement = "info";
        r.idempotent = true;
        XmlRecordList records = server.exchange(r);
        if (records.size() != 1) {
            server.log(Poco::Message::PRIO_ERROR,
                       "Unexpected XML response for getauthenticationinfo. More than the "
                       "expected records received!");
            state.setLastMessage(kConnectionProblem + shownAddress(getServerUrl()) +
                                 ": the server answered, but not as a Corvan server does. Check the address "
                                 "(scheme, host, port and path).");
            return false;
        }
        std::string mainProfile = field(records.front(), "profile");
        std::string provided = state.setting("profile");
        server.log(Poco::Message::PRIO_TRACE,
                   "Main Profile is " + mainProfile + "Provided User is " + provided);
        isGuest = mainProfile != provided;
        return true;
    } catch (const Poco::Net::SSLException&) {
        throw; // the login names the certificate or TLS problem
    } catch (const Poco::Exception& e) {
        server.log(Poco::Message::PRIO_ERROR, op + ": Caught Exception " + e.displayText());
        // The first request of a login: what fails here is the address or the network, not the
        // credentials, and the user is told which.
        state.setLastMessage(
            connectionProblemText(shownAddress(getServerUrl()), e, ServerExchange::unreachableReason(e)));
        return false;
    }
}

bool CorvanConnector::guestLogin() {
    state.setLastMessage(std::string());
    try {
        SessionSnapshot snap = state.snapshot();
        std::unique_ptr<Poco::Net::HTTPClientSession> session = ServerExchange::sessionFor(snap.baseUrl);
        Poco::Net::HTTPRequest request;
        server.prepareRequest(Poco::Net::HTTPRequest::HTTP_POST, "/core/loginguest", snap.cookies, request);
        guardLoginStep(*session);
        server.log(Poco::Message::PRIO_TRACE, snap.baseUrl + "/core/loginguest");

        std::string body = "userid=" + state.setting("profile");
        std::string password = state.setting("password");
        if (!state.hasSetting("password") || password.empty()) {
            server.log(Poco::Message::PRIO_ERROR, "Cannot find plain text key for Guest Login");
            return false;
        }
        body += "&password=" + formEncode(password);
        body += "&remote_client_id=" + state.setting("RMC_CLIENT_ID");
        body += "&remote_client_api_level=1";
        body += "&remote_client_disp_name=" + state.setting("RMC_CLIENT_DISP_NAME");
        body += "&remote_client_app_version=" + state.setting("RMC_CLIENT_APP_VERSION");
        body += "&remote_client_os_type=" + state.setting("RMC_CLIENT_OS_TYPE");
        body += "&remote_client_os_version=" + state.setting("RMC_CLIENT_OS_VERSION");
        ServerExchange::sendForm(*session, request, body);

        Poco::Net::HTTPResponse response;
        XmlRecordList records = server.receiveXml(*session, "command", true, response);
        if (records.size() != 1) {
            server.log(Poco::Message::PRIO_ERROR,
                       "Unexpected XML response for loginguest. More than the expected records received!");
            return false;
        }
        std::string result = field(records.front(), "result");
        if (result == "1") {
            server.log(Poco::Message::PRIO_TRACE, "Guest Login successful!");
            state.acceptLogin(cookiesOf(response));
            return true;
        }
        std::string message = field(records.front(), "message");
        server.log(Poco::Message::PRIO_ERROR,
                   "Guest Login failed. " + std::string(" result=") + result + " message: " + message);
        state.setLastMessage(message);
        state.setAuthenticated(false);
        return false;
    } catch (const Poco::Exception& e) {
        server.log(Poco::Message::PRIO_ERROR, e.displayText());
        return false;
    }
}

bool CorvanConnector::parseLoginResponse(Poco::Net::HTTPClientSession& session) {
    static const std::string op = "Corvan::CorvanConnector::parseLoginResponse";
    state.setLastMessage(std::string());
    try {
        Poco::Net::HTTPResponse response;
        XmlRecordList records = server.receiveXml(session, "command", true, response);
        if (records.size() != 1) {
            server.log(Poco::Message::PRIO_ERROR,
                       op + " : Unexpected XML response. More than the expected records received!");
            state.setAuthenticated(false);
            return isAuthenticated();
        }
        std::string result = field(records.front(), "result");
        std::string message = field(records.front(), "message");
        if (result == "1") {
            server.log(Poco::Message::PRIO_TRACE, "Login successful!");
            state.acceptLogin(cookiesOf(response));
        } else if (result == "2") {
            // Each answer may be met by another question; a server that never stops asking must
            // not keep the login (and the GUI thread waiting on it) going for ever.
            if (state.questionPastLimit(maxRemoteQuestions)) {
                server.log(Poco::Message::PRIO_ERROR, op + ": Login failed. Too many secret questions asked");
                state.setLastMessage(message);
                state.setAuthenticated(false);
            } else {
                doRemoteLogin(message);
            }
        } else {
            server.log(Poco::Message::PRIO_ERROR,
                       op + ": Login failed. " + " result=" + result + " message: " + message);
            state.setLastMessage(message);
            state.setAuthenticated(false);
        }
        return isAuthenticated();
    } catch (const Poco::Exception& e) {
        server.log(Poco::Message::PRIO_ERROR, op + " : Caught Exception " + e.displayText());
        return false;
    }
}

bool CorvanConnector::doRemoteLogin(const std::string& question) {
    static const std::string op = "Corvan::CorvanConnector::doRemoteLogin";
    try {
        SessionSnapshot snap = state.snapshot();
        std::unique_ptr<Poco::Net::HTTPClientSession> session = ServerExchange::sessionFor(snap.baseUrl);
        server.log(Poco::Message::PRIO_TRACE, op);
        server.log(Poco::Message::PRIO_INFORMATION,
                   op + ": Server requires remote answer for question " + question);
        Poco::Net::HTTPRequest request;
        server.prepareRequest(Poco::Net::HTTPRequest::HTTP_POST, "/core/authenticateprofile", snap.cookies,
                              request);
        guardLoginStep(*session);
        // The answer and the password proof go as stored; the question is escaped.
        std::string body = "secretqn=" + formEncode(question) + "&secretans=" + state.setting("remoteans") +
                           "&password=" + state.setting("sha1password");
        server.log(Poco::Message::PRIO_TRACE, snap.baseUrl + "/core/authenticateprofile");
        ServerExchange::sendForm(*session, request, body);
        return parseLoginResponse(*session);
    } catch (const Poco::Exception& e) {
        server.log(Poco::Message::PRIO_ERROR, op + " : Caught Exception " + e.displayText());
        return false;
    }
}

} // namespace Corvan
