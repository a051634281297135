// What kind of server this is and how to reach it: status record, plug-in list, LAN address;
// and the administrator's remote-management commands.

#include "connector/ConnectorSsl.h"
#include "connector/CorvanConnector.h"
#include "connector/ReplyGuard.h"
#include "connector/XmlParser.h"

#include <Poco/Exception.h>
#include <Poco/Message.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/String.h>
#include <Poco/Timespan.h>
#include <Poco/URI.h>

#include <algorithm>

namespace Corvan {

namespace {
// The server's own user interface; a redirect to it names the server's direct address.
const std::string lanMarker = "/ui/core/index.html";
} // namespace

// The fetch is described in a Request and handed to fetchRecords, which fills records and supplies
// the result. The request stays a GET because post is not set, and it is marked idempotent, as in
// getInstalledPluginList but not in the remote-management calls below.
bool CorvanConnector::getServerStatus(XmlRecordList& records) {
    static const std::string op = "Corvan::CorvanConnector::getServerStatus";
    ServerExchange::Request r;
    r.path = "/core/getsystemstatus";
    r.urlLevel = Poco::Message::PRIO_TRACE;
    r.recordElement = "status";
    r.idempotent = true;
    return server.fetchRecords(op, op + " : Not authenticated. Cannot get server status", r, records,
                               " records received ");
}

// Works outside the logged-in exchange: the document has its own session for its own URL, with no
// login check and no cookies added. Every failure, from a malformed URL to a parse error, ends as
// a plain false with nothing logged here.
bool CorvanConnector::fetchUpdateInfo(const std::string& documentUrl, XmlRecordList& info) {
    try {
        Poco::URI uri(documentUrl);
        if (uri.getScheme() != "https" && uri.getScheme() != "http")
            return false;
        std::unique_ptr<Poco::Net::HTTPClientSession> session = ServerExchange::sessionFor(documentUrl);
        session->setTimeout(Poco::Timespan(60, 0));
        // The session timeout bounds one wait on the socket, so a server that keeps dripping bytes
        // would not trip it. The guard's deadline ends such a reply.
        replyGuard(*session).setDeadline(60, 60);
        replyGuard(*session).limitBytes(ReplyGuard::kInMemoryReplyCap);
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, uri.getPathAndQuery(),
                                       Poco::Net::HTTPMessage::HTTP_1_1);
        request.set("User-Agent", "Corvan Connector");
        session->sendRequest(request);
        Poco::Net::HTTPResponse response;
        std::istream& body = session->receiveResponse(response);
        if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_OK)
            return false;
        // Without this mask the stream would swallow an exception thrown by its buffer and merely
        // set badbit, and the parser could take the cut-off reply for the end of the document.
        body.exceptions(std::ios::badbit); // a reply past its cap or deadline is no document
        // The assignment happens only once parsing has succeeded, so a failed parse leaves the
        // caller's list as it was.
        info = CorvanXmlParser::parseRecords(body, "info").records;
        return true;
    } catch (...) {
        return false;
    }
}

bool CorvanConnector::getInstalledPluginList(XmlRecordList& records) {
    static const std::string op = "Corvan::CorvanConnector::getInstalledPluginList";
    ServerExchange::Request r;
    r.path = "/core/getpluginlaunchlist";
    r.urlLevel = Poco::Message::PRIO_TRACE;
    r.recordElement = "plugin";
    r.idempotent = true;
    return server.fetchRecords(op, "Not authenticated. Cannot get plugin list", r, records,
                               " records received ");
}

// Judges the literal address only and resolves nothing, so a host name, even localhost, gives
// false.
bool CorvanConnector::isLocalAddress(const std::string& host) {
    Poco::Net::IPAddress address;
    if (!Poco::Net::IPAddress::tryParse(host, address))
        return false;
    // The bytes are in network order, so b[0] is the first written octet on any machine. There are
    // 4 of them for IPv4 and 16 for IPv6.
    const auto* b = static_cast<const unsigned char*>(address.addr());
    if (address.family() == Poco::Net::IPAddress::IPv4) {
        return b[0] == 10 || b[0] == 127 || (b[0] == 172 && (b[1] & 0xF0) == 16) ||
               (b[0] == 192 && b[1] == 168) || (b[0] == 169 && b[1] == 254);
    }
    static const unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::equal(loopback, loopback + 16, b) || (b[0] & 0xFE) == 0xFC ||
           (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);
}

namespace {
// Whether `location`, the root page's redirect, may become the base URL (see detectLan):
// `lan` receives it as scheme://host:port, `why` the reason when it may not.
bool acceptableLanAddress(const std::string& configuredUrl, const std::string& location, std::string& lan,
                          std::string& why) {
    Poco::URI configured, redirect;
    try {
        configured = Poco::URI(configuredUrl);
        redirect = Poco::URI(location);
    } catch (const Poco::SyntaxException&) {
        why = "it is not an address";
        return false;
    }
    // A relative redirect such as /login parses without error but has no host, so it ends here.
    if (redirect.getHost().empty()) {
        why = "it names no server";
        return false;
    }
    // Both directions are refused. A step from https to http would send later requests
    // unencrypted.
    if (Poco::toLower(redirect.getScheme()) != Poco::toLower(configured.getScheme())) {
        why = "it would change the scheme from " + configured.getScheme() + " to " + redirect.getScheme();
        return false;
    }
    Poco::Net::IPAddress address;
    // isLocalAddress would refuse a name as well, but testing here gives the log a precise reason
    // and fills address, from which the host is rebuilt below.
    if (!Poco::Net::IPAddress::tryParse(redirect.getHost(), address)) {
        why = "its host is a name, not a local address";
        return false;
    }
    if (!CorvanConnector::isLocalAddress(redirect.getHost())) {
        why = "its address is not a private, loopback or link-local one";
        return false;
    }
    // Only the server's own address is kept: no user information, path or query travels on.
    const std::string host =
        address.family() == Poco::Net::IPAddress::IPv6 ? "[" + address.toString() + "]" : address.toString();
    lan = Poco::toLower(redirect.getScheme()) + "://" + host + ":" + std::to_string(redirect.getPort());
    if (Poco::toLower(redirect.getScheme()) != "https")
        return true;
    // Over https the address must prove to be the server, as the configured one did: a verified
    // handshake and any answer.
    try {
        std::unique_ptr<Poco::Net::HTTPClientSession> probe = ServerExchange::sessionFor(lan);
        probe->setTimeout(Poco::Timespan(ServerExchange::metadataTimeoutSeconds, 0));
        replyGuard(*probe).setDeadline(ServerExchange::metadataDeadlineSeconds,
                                       ServerExchange::metadataTimeoutSeconds);
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/",
                                       Poco::Net::HTTPMessage::HTTP_1_1);
        probe->sendRequest(request);
        Poco::Net::HTTPResponse response;
        // The status is not examined: a 404 or a redirect proves the handshake as well as a 200
        // does.
        probe->receiveResponse(response);
        return true;
    } catch (const Poco::Exception& e) {
        // Called for its side effect of emptying this thread's stored error; the returned text is
        // dropped because why takes the exception's own.
        CorvanConnectorCertificateHandler::takeVerifyError(); // this refusal is the probe's, not the login's
        why = "a secure connection to it failed: " + e.displayText();
        return false;
    }
}

} // namespace

// Finds the direct address from the redirect of the root page. Nothing is returned, and exceptions
// from this first request pass to the caller, whereas a Poco exception in the later probe only
// means the address is not taken.
void CorvanConnector::detectLan() {
    static const std::string op = "Corvan::CorvanConnector::detectLan";
    server.log(Poco::Message::PRIO_TRACE, op);
    // Cleared first, so that no early return or exception below leaves an address from a previous
    // detection in use.
    state.clearLanUrl();
    std::unique_ptr<Poco::Net::HTTPClientSession> session = openSession();
    // A bare request: neither User-Agent nor cookies.
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/", Poco::Net::HTTPMessage::HTTP_1_1);
    session->setTimeout(Poco::Timespan(ServerExchange::metadataTimeoutSeconds, 0));
    replyGuard(*session).setDeadline(ServerExchange::metadataDeadlineSeconds,
                                     ServerExchange::metadataTimeoutSeconds);
    session->sendRequest(request);
    Poco::Net::HTTPResponse response;
    // Only the header matters; the page itself is left unread and goes with the session.
    session->receiveResponse(response);

    // Poco's session does not follow redirects itself, so the 302 arrives here. Any other status,
    // including 301 or 307, ends the detection.
    if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_FOUND || !response.has("Location"))
        return;
    std::string location = response.get("Location");
    server.log(Poco::Message::PRIO_TRACE, op + " : Redirect Location " + bodyExcerpt(location));
    std::string::size_type marker = location.find(lanMarker);
    if (marker != std::string::npos)
        location.erase(marker);
    if (location.empty())
        return;
    std::string lan, why;
    if (!acceptableLanAddress(state.setting("url"), location, lan, why)) {
        server.log(Poco::Message::PRIO_INFORMATION, op + " : the server's direct address " +
                                                        bodyExcerpt(location) + " is not taken (" + why +
                                                        "); staying on " + state.setting("url"));
        return;
    }
    server.log(Poco::Message::PRIO_INFORMATION, op + " : using the server's direct address " + lan);
    state.useLanUrl(lan);
}

// Only fetches the commands; acknowledging them is a separate request, made by ackRmcCommands with
// the same records.
bool CorvanConnector::getRmcCommands(XmlRecordList& records) {
    static const std::string op = "Corvan::CorvanConnector::getRmcCommands";
    ServerExchange::Request r;
    r.post = true;
    r.path = "/core/getrmccommands";
    r.urlLevel = Poco::Message::PRIO_TRACE;
    r.logBody = true;
    r.body = "remote_client_id=" + state.setting("RMC_CLIENT_ID");
    r.recordElement = "rmc_command";
    return server.fetchRecords(op, op + " : Not authenticated. Cannot get rmc status", r, records,
                               " commands received ");
}

// Acknowledges all records in one request. It calls exchange directly instead of fetchRecords, so
// it does its own login check and turns Poco exceptions into false.
bool CorvanConnector::ackRmcCommands(const XmlRecordList& records) {
    static const std::string op = "Corvan::CorvanConnector::ackRmcCommands";
    if (!server.checkAuthenticated(op + " : Not authenticated. Cannot get rmc status"))
        return false;
    try {
        std::string rids;
        // The separator depends on the position, not on whether an id was found: ids 7, none and 9
        // give 7##9. An empty list still sends a request, with an empty command_rids.
        for (std::size_t i = 0; i < records.size(); ++i) {
            if (i > 0)
                rids += '#';
            auto it = records[i]->find("rid");
            if (it != records[i]->end())
                rids += it->second;
        }
        ServerExchange::Request r;
        r.post = true;
        r.path = "/core/ackrmccommands";
        r.urlLevel = Poco::Message::PRIO_TRACE;
        r.logBody = true;
        r.body = "command_rids=" + rids + "&remote_client_id=" + state.setting("RMC_CLIENT_ID");
        r.recordElement = "command";
        XmlRecordList reply = server.exchange(r);
        return server.judgeCommand(reply, op + ": Rmc Command ack failed. ", "Rmc Command ack success!");
    } catch (const Poco::Exception& e) {
        server.log(Poco::Message::PRIO_ERROR, op + " : Caught Exception " + e.displayText());
        return false;
    }
}

// The commands are acknowledged before the caller has seen them. If only the acknowledgement
// fails, the result is false although records already holds the fetched commands.
bool CorvanConnector::getAndAckRmcCommands(XmlRecordList& records) {
    if (!getRmcCommands(records))
        return false;
    return ackRmcCommands(records);
}

} // namespace Corvan
