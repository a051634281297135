// The drive object's update check: fetch the update document and compare its version with ours.

#include "drive/CorvanCbfs.h"

#include "config/VersionCompare.h"
#include "connector/XmlParser.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/URI.h>

#include <memory>

namespace Corvan {

bool CorvanCbfs::checkForUpdate(std::string& downloadUrl) {
    try {
        Poco::URI uri(updateServer() + kUpdateDocumentPath);
        std::unique_ptr<Poco::Net::HTTPClientSession> session;
        if (uri.getScheme() == "https")
            session = std::make_unique<Poco::Net::HTTPSClientSession>(uri.getHost(), uri.getPort());
        else if (uri.getScheme() == "http")
            session = std::make_unique<Poco::Net::HTTPClientSession>(uri.getHost(), uri.getPort());
        else
            return false;
        session->setTimeout(Poco::Timespan(60, 0));
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, uri.getPathAndQuery(),
                                       Poco::Net::HTTPMessage::HTTP_1_1);
        request.set("User-Agent", "Corvan Connector");
        session->sendRequest(request);
        Poco::Net::HTTPResponse response;
        std::istream& body = session->receiveResponse(response);
        if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_OK)
            return false;
        XmlRecordList info = CorvanXmlParser::parseCorvanXML(body, "info");
        if (info.empty() || !info.front())
            return false;
        XmlRecordMap& first = *info.front();
        downloadUrl = first["win32url"];
        return isNewerVersion(kClientVersion, first["version"], true);
    } catch (...) {
        return false;
    }
}

} // namespace Corvan
