/*
 * Sends single HTTP requests for the tests and turns XML replies into simple maps. The request
 * methods prepare headers and body, then hand over to one function that opens a new connection,
 * adds the session cookie and reads the reply to its end. The login methods keep the cookie they
 * are given, so a login has to come before requests that need a session. An HTTP error is returned
 * as an ordinary status, while connection failures and malformed XML surface as Poco exceptions.
 */
#include "HttpProbe.h"

#include "devserver/DevServer.h"

#include <Poco/DigestEngine.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPCookie.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/StringPartSource.h>
#include <Poco/SAX/Attributes.h>
#include <Poco/SAX/DefaultHandler.h>
#include <Poco/SAX/InputSource.h>
#include <Poco/SAX/SAXParser.h>
#include <Poco/SHA1Engine.h>
#include <Poco/StreamCopier.h>
#include <Poco/URI.h>

#include <sstream>

namespace CorvanDevTest {

namespace {

// The caller must have set the content type and length already, since the headers leave with
// sendRequest, before writeBody runs. An empty writeBody means no body, as for GET.
Reply exchange(const std::string& baseUrl, Poco::Net::HTTPRequest& request, const std::string& cookie,
               const std::function<void(std::ostream&)>& writeBody) {
    Poco::URI uri(baseUrl);
    Poco::Net::HTTPClientSession session(uri.getHost(), uri.getPort());
    // Limits each wait on the socket, not the whole exchange, so a slow reply passes while its
    // pauses stay under 30 seconds.
    session.setTimeout(Poco::Timespan(30, 0));
    if (!cookie.empty()) {
        Poco::Net::NameValueCollection cookies;
        cookies.add(CorvanDev::SessionCookieName, cookie);
        request.setCookies(cookies);
    }
    std::ostream& out = session.sendRequest(request);
    if (writeBody)
        writeBody(out);
    Poco::Net::HTTPResponse response;
    std::istream& in = session.receiveResponse(response);
    Reply reply;
    reply.status = response.getStatus();
    for (const auto& h : response)
        reply.headers.add(h.first, h.second);
    std::vector<Poco::Net::HTTPCookie> cookies;
    response.getCookies(cookies);
    for (const auto& c : cookies)
        reply.setCookies.emplace_back(c.getName(), c.getValue());
    // Has to finish before returning, because the stream belongs to the local session. The whole
    // body ends up in memory.
    Poco::StreamCopier::copyToString(in, reply.body);
    return reply;
}

// Collects flat records: each matching element opens a map, and each child inside it adds its name
// and text. An entry with a path child holding "/Docs/f0.txt" becomes a map with path set to that
// text. A repeated child name keeps the last value.
class RecordHandler : public Poco::XML::DefaultHandler {
public:
    explicit RecordHandler(std::string element) : element_(std::move(element)) {}
    void startElement(const Poco::XML::XMLString&, const Poco::XML::XMLString& name,
                      const Poco::XML::XMLString&, const Poco::XML::Attributes&) override {
        if (name == element_) {
            in_ = true;
            out.emplace_back();
        }
        // Drops whitespace between tags and the previous child's text, so an empty child yields an
        // empty string.
        text_.clear();
    }
    void endElement(const Poco::XML::XMLString&, const Poco::XML::XMLString& name,
                    const Poco::XML::XMLString&) override {
        if (name == element_)
            in_ = false;
        else if (in_)
            out.back()[name] = text_;
    }
    void characters(const Poco::XML::XMLChar ch[], int start, int length) override {
        // A SAX parser may deliver one text in several pieces, so they are joined until the end
        // tag.
        text_.append(ch + start, length);
    }
    std::vector<Record> out;

private:
    std::string element_;
    bool in_ = false;
    std::string text_;
};

} // namespace

Reply HttpProbe::get(const std::string& pathAndQuery, const std::map<std::string, std::string>& headers) {
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, pathAndQuery,
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    for (const auto& h : headers)
        request.set(h.first, h.second);
    return exchange(baseUrl_, request, cookie_, nullptr);
}

// The body must already be form-encoded. Its byte count becomes the Content-Length:
// "path=%2FDocs&showhidden=1" announces 25.
Reply HttpProbe::postForm(const std::string& path, const std::string& body) {
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, path, Poco::Net::HTTPMessage::HTTP_1_1);
    request.setContentType("application/x-www-form-urlencoded");
    request.setContentLength(static_cast<std::streamsize>(body.size()));
    return exchange(baseUrl_, request, cookie_, [&](std::ostream& out) { out << body; });
}

Reply HttpProbe::upload(const std::string& query, const std::string& fileName, const std::string& data,
                        const std::string& partName) {
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, "/upload?" + query,
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    Poco::Net::HTMLForm form(Poco::Net::HTMLForm::ENCODING_MULTIPART);
    // The form takes ownership of the part source and deletes it.
    form.addPart(partName, new Poco::Net::StringPartSource(data, "application/octet-stream", fileName));
    // Puts the multipart type and its boundary into the request, so it must come after the part is
    // added and before the headers are sent.
    form.prepareSubmit(request);
    return exchange(baseUrl_, request, cookie_, [&](std::ostream& out) { form.write(out); });
}

// Sends the password as its SHA-1 in hex, while the profile name goes in unencoded and must be
// form-safe. If the reply sets no session cookie, the earlier one stays in use.
Reply HttpProbe::loginProfile(const std::string& profile, const std::string& password) {
    Reply r = postForm("/core/loginprofile",
                       "profile=" + profile + "&safemode=0&autologin=0&password=" + sha1Hex(password));
    for (const auto& c : r.setCookies)
        if (c.first == CorvanDev::SessionCookieName)
            cookie_ = c.second;
    return r;
}

// Unlike the profile login, this sends the password itself, percent-encoded. The user and client
// id are inserted as they are.
Reply HttpProbe::loginGuest(const std::string& user, const std::string& password,
                            const std::string& clientId) {
    Reply r = postForm("/core/loginguest",
                       "userid=" + user + "&password=" + encode(password) + "&remote_client_id=" + clientId +
                           "&remote_client_api_level=1&remote_client_disp_name=Corvan%20Drive"
                           "&remote_client_app_version=4.77.0.25919"
                           "&remote_client_os_type=Linux&remote_client_os_version=6");
    for (const auto& c : r.setCookies)
        if (c.first == CorvanDev::SessionCookieName)
            cookie_ = c.second;
    return r;
}

std::string sha1Hex(const std::string& text) {
    Poco::SHA1Engine engine;
    engine.update(text);
    return Poco::DigestEngine::digestToHex(engine.digest());
}

std::string encode(const std::string& text) {
    std::string out;
    // The listed characters are escaped too, so a value cannot break up the form around it: "a
    // b&c" becomes "a%20b%26c". A plus sign must be escaped because form decoding would read it as
    // a space.
    Poco::URI::encode(text, "!#$&'()*+,/:;=?@[]% \"<>\\^`{|}", out);
    return out;
}

// Returns the records in document order, or an empty vector if no element matches.
std::vector<Record> records(const std::string& xml, const std::string& element) {
    RecordHandler handler(element);
    Poco::XML::SAXParser parser;
    // The handler compares local names, which the parser supplies only with namespace processing
    // on.
    parser.setFeature(Poco::XML::XMLReader::FEATURE_NAMESPACES, true);
    parser.setContentHandler(&handler);
    std::istringstream in(xml);
    Poco::XML::InputSource source(in);
    parser.parse(&source);
    return handler.out;
}

} // namespace CorvanDevTest
