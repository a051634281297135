// What kind of server this is and how to reach it: status record, plug-in list, LAN address;
// and the administrator's remote-management commands.

#include "connector/CorvanConnector.h"
#include "connector/XmlParser.h"

#include <Poco/Exception.h>
#include <Poco/Message.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/NullStream.h>
#include <Poco/StreamCopier.h>
#include <Poco/Timespan.h>
#include <Poco/URI.h>

namespace Corvan {

namespace {
// The server's own user interface; a redirect to it names the server's direct address.
const std::string lanMarker = "/ui/core/index.html";
} // namespace

bool CorvanConnector::fetchRecords(const std::string& op, const std::string& notAuthenticatedLine,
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

bool CorvanConnector::getServerStatus(XmlRecordList& records) {
    static const std::string op = "Corvan::CorvanConnector::getServerStatus";
    Request r;
    r.path = "/core/getsystemstatus";
    r.urlLevel = Poco::Message::PRIO_TRACE;
    r.recordElement = "status";
    return fetchRecords(op, op + " : Not authenticated. Cannot get server status", r, records,
                        " records received ");
}

bool CorvanConnector::fetchUpdateInfo(const std::string& documentUrl, XmlRecordList& info) {
    try {
        Poco::URI uri(documentUrl);
        if (uri.getScheme() != "https" && uri.getScheme() != "http")
            return false;
        std::unique_ptr<Poco::Net::HTTPClientSession> session = sessionFor(documentUrl);
        session->setTimeout(Poco::Timespan(60, 0));
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, uri.getPathAndQuery(),
                                       Poco::Net::HTTPMessage::HTTP_1_1);
        request.set("User-Agent", "Corvan Connector");
        session->sendRequest(request);
        Poco::Net::HTTPResponse response;
        std::istream& body = session->receiveResponse(response);
        if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_OK)
            return false;
        info = CorvanXmlParser::parseCorvanXML(body, "info");
        return true;
    } catch (...) {
        return false;
    }
}

bool CorvanConnector::getInstalledPluginList(XmlRecordList& records) {
    static const std::string op = "Corvan::CorvanConnector::getInstalledPluginList";
    Request r;
    r.path = "/core/getpluginlaunchlist";
    r.urlLevel = Poco::Message::PRIO_TRACE;
    r.recordElement = "plugin";
    return fetchRecords(op, "Not authenticated. Cannot get plugin list", r, records, " records received ");
}

void CorvanConnector::detectLan() {
    static const std::string op = "Corvan::CorvanConnector::detectLan";
    log(Poco::Message::PRIO_TRACE, op);
    {
        std::lock_guard<std::mutex> lock(fieldsMutex);
        useLanUrl = false;
    }
    std::unique_ptr<Poco::Net::HTTPClientSession> session = openSession();
    // A bare request: neither User-Agent nor cookies.
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/", Poco::Net::HTTPMessage::HTTP_1_1);
    session->setTimeout(Poco::Timespan(8, 0));
    session->sendRequest(request);
    Poco::Net::HTTPResponse response;
    std::istream& in = session->receiveResponse(response);
    Poco::NullOutputStream discard;
    Poco::StreamCopier::copyStream(in, discard);

    if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_FOUND || !response.has("Location"))
        return;
    std::string location = response.get("Location");
    log(Poco::Message::PRIO_TRACE, op + " : Redirect Location " + location);
    std::string::size_type marker = location.find(lanMarker);
    if (marker != std::string::npos)
        location.erase(marker);
    log(Poco::Message::PRIO_TRACE, op + " : Redirect Location " + location);
    if (location.empty())
        return;
    // A location that names no host would make every later request of this connector fail;
    // such a reply is ignored and the settings' address kept.
    try {
        if (Poco::URI(location).getHost().empty()) {
            log(Poco::Message::PRIO_ERROR, op + " : Redirect Location names no server, ignored: " + location);
            return;
        }
    } catch (const Poco::SyntaxException&) {
        log(Poco::Message::PRIO_ERROR, op + " : Redirect Location is not an address, ignored: " + location);
        return;
    }
    std::lock_guard<std::mutex> lock(fieldsMutex);
    useLanUrl = true;
    lanUrl = location;
}

bool CorvanConnector::getRmcCommands(XmlRecordList& records) {
    static const std::string op = "Corvan::CorvanConnector::getRmcCommands";
    Request r;
    r.post = true;
    r.path = "/core/getrmccommands";
    r.urlLevel = Poco::Message::PRIO_TRACE;
    r.logBody = true;
    r.body = "remote_client_id=" + setting("RMC_CLIENT_ID");
    r.recordElement = "rmc_command";
    return fetchRecords(op, op + " : Not authenticated. Cannot get rmc status", r, records,
                        " commands received ");
}

bool CorvanConnector::ackRmcCommands(const XmlRecordList& records) {
    static const std::string op = "Corvan::CorvanConnector::ackRmcCommands";
    if (!checkAuthenticated(op + " : Not authenticated. Cannot get rmc status"))
        return false;
    try {
        std::string rids;
        for (std::size_t i = 0; i < records.size(); ++i) {
            if (i > 0)
                rids += '#';
            auto it = records[i]->find("rid");
            if (it != records[i]->end())
                rids += it->second;
        }
        Request r;
        r.post = true;
        r.path = "/core/ackrmccommands";
        r.urlLevel = Poco::Message::PRIO_TRACE;
        r.logBody = true;
        r.body = "command_rids=" + rids + "&remote_client_id=" + setting("RMC_CLIENT_ID");
        r.recordElement = "command";
        XmlRecordList reply = exchange(r);
        return judgeCommand(reply, op + ": Rmc Command ack failed. ", "Rmc Command ack success!");
    } catch (const Poco::Exception& e) {
        log(Poco::Message::PRIO_ERROR, op + " : Caught Exception " + e.displayText());
        return false;
    }
}

bool CorvanConnector::getAndAckRmcCommands(XmlRecordList& records) {
    if (!getRmcCommands(records))
        return false;
    return ackRmcCommands(records);
}

} // namespace Corvan
