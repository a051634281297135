// A deliberately plain HTTP client for the reference server's own tests, written on POCO alone
// (never on the program's connector, so that the server is checked independently of it).
#pragma once

#include <Poco/Net/NameValueCollection.h>

#include <map>
#include <string>
#include <vector>

namespace CorvanDevTest {

struct Reply {
    int status = 0;
    std::string body;
    Poco::Net::NameValueCollection headers;
    std::vector<std::pair<std::string, std::string>> setCookies;
};

using Record = std::map<std::string, std::string>;

class HttpProbe {
public:
    explicit HttpProbe(std::string baseUrl) : baseUrl_(std::move(baseUrl)) {}

    Reply get(const std::string& pathAndQuery, const std::map<std::string, std::string>& headers = {});
    Reply postForm(const std::string& path, const std::string& body);
    // One multipart part named `partName` (normally "attachment").
    Reply upload(const std::string& query, const std::string& fileName, const std::string& data,
                 const std::string& partName = "attachment");

    // Logs in with the profile login (SHA-1 proof) or the guest login; keeps the session cookie.
    Reply loginProfile(const std::string& profile, const std::string& password);
    Reply loginGuest(const std::string& user, const std::string& password,
                     const std::string& clientId = "cid-1");
    void setCookie(const std::string& value) { cookie_ = value; }
    const std::string& cookie() const { return cookie_; }

private:
    std::string baseUrl_;
    std::string cookie_; // session cookie value, empty before a login
};

std::string sha1Hex(const std::string& text);
std::string encode(const std::string& text); // percent-encoding of a form value or query value
// Records of `element` in an XML reply (child name -> text); throws on malformed XML.
std::vector<Record> records(const std::string& xml, const std::string& element);

} // namespace CorvanDevTest
