// The reference server's faults that play a hostile or broken server (a dripping body, a huge
// one, an unparsable listing, an endless listing, an error status with a success-looking body),
// and a request that announces no body at all, checked over real HTTP on loopback.
#include "HttpProbe.h"

#include "devserver/DevServer.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <gtest/gtest.h>

using namespace CorvanDevTest;
using CorvanDev::Fault;
using CorvanDev::Server;

namespace {

// Runs a server inside the test process, makes it misbehave through armFault or its
// /__control/fault path, and checks what a client then receives. The fixture stores one file and
// logs in before each test, so requests carry a session cookie and a plain listing of /Docs has
// exactly one entry; the counts of 1 below rest on that. Requests normally go through HttpProbe,
// which reads a reply to its end. A raw socket or a bare client session stands in where the
// request has to be incomplete or the body is too large to hold.
struct HostileFixture : ::testing::Test {
    Server server;
    // Must stay declared after the server: members are built in order, and the probe takes its
    // base URL from a server that already exists.
    HttpProbe http{server.baseUrl()};
    void SetUp() override {
        server.writeFile("Docs/a.txt", "hello world");
        // A fatal failure here makes gtest skip the test body, so no test runs without a session.
        // A reply with no command record throws from at(0) instead.
        ASSERT_EQ(records(http.loginProfile("alice", "alice-password").body, "command").at(0).at("result"),
                  "1");
    }
    Reply list(const std::string& path) {
        return http.postForm("/core/getfilelist", "path=" + encode(path) + "&showhidden=1");
    }
    // The first line of the reply to `head` sent as it is, on a connection kept open afterwards
    // (the server must not wait for more). Gives up after a minute, well before the two minutes
    // a server reading to the connection's end would take.
    std::string firstLineOf(const std::string& head) {
        Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", server.port()));
        // The limit applies to each receive, not to the whole loop, and running into it throws a
        // Poco exception rather than returning 0.
        socket.setReceiveTimeout(Poco::Timespan(60, 0));
        socket.sendBytes(head.data(), static_cast<int>(head.size()));
        std::string reply;
        char buffer[4096];
        // Searches all the text gathered so far, so a line end split between two reads is still
        // found.
        while (reply.find("\r\n") == std::string::npos) {
            const int n = socket.receiveBytes(buffer, sizeof buffer);
            if (n <= 0)
                break;
            reply.append(buffer, static_cast<std::size_t>(n));
        }
        // If the peer closed before a line end, find gives npos and whatever arrived is returned,
        // possibly an empty string, which then fails the caller's comparison.
        return reply.substr(0, reply.find("\r\n"));
    }
};

TEST_F(HostileFixture, APostWithoutLengthOrBodyIsAnsweredAtOnce) {
    // Carries its own line end, so a head can append it directly and still needs one more empty
    // line to finish.
    const std::string cookie =
        "Cookie: " + std::string(CorvanDev::SessionCookieName) + "=" + http.cookie() + "\r\n";
    struct Case {
        const char* label;
        std::string head;
        std::string status;
    };
    // No head has a Content-Length or Transfer-Encoding, and each ends with the empty line that
    // completes it. The control action needs no cookie and succeeds without a body, while the
    // listings and the upload are refused with 400.
    const Case cases[] = {
        {"listing, empty form",
         "POST /core/getfilelist HTTP/1.1\r\nHost: x\r\n" + cookie +
             "Content-Type: application/x-www-form-urlencoded\r\n\r\n",
         "HTTP/1.1 400"},
        {"listing, no content type", "POST /core/getfilelist HTTP/1.1\r\nHost: x\r\n" + cookie + "\r\n",
         "HTTP/1.1 400"},
        {"upload",
         "POST /upload?appname=explorer&path=%2FDocs&expandzip=0&offset=0&complete=1 HTTP/1.1\r\n"
         "Host: x\r\n" +
             cookie + "Content-Type: multipart/form-data; boundary=b\r\n\r\n",
         "HTTP/1.1 400"},
        {"control action", "POST /__control/clearfaults HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200"},
    };
    // Twelve characters cover the version and the code, as in "HTTP/1.1 400", and leave the reason
    // phrase out of the comparison.
    for (const auto& k : cases)
        EXPECT_EQ(firstLineOf(k.head).substr(0, 12), k.status) << k.label;
    EXPECT_EQ(list("/Docs").status, 200) << "the server serves on";
}

TEST_F(HostileFixture, StatusFaultMaySayOkInItsBody) {
    Fault f;
    // Matches although the upload's request line also carries a query string.
    f.path = "/upload";
    f.kind = Fault::Kind::Status;
    f.status = 500;
    f.body = "<html><body>OK</body></html>";
    server.armFault(f);
    Reply r = http.upload("appname=explorer&path=%2FDocs&expandzip=0&offset=0&complete=1", "u.txt", "u");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, f.body);
    // The body says OK, yet nothing was stored: only the status tells the truth here.
    EXPECT_FALSE(server.exists("Docs/u.txt"));
}

TEST_F(HostileFixture, HugeBodyIsAnnouncedAndMadeAsItIsSent) {
    Fault f;
    f.path = "/core/getsystemstatus";
    f.kind = Fault::Kind::HugeBody;
    // 3 * 2^30 is 3221225472, more than a signed 32-bit number holds, hence the ull suffix and the
    // 64-bit length getter below.
    f.size = 3ull << 30; // never held by the server: made piece by piece as the client reads
    server.armFault(f);
    // HttpProbe would copy the whole body into a string, so this test drives the session itself
    // and reads only the first 200 bytes.
    Poco::Net::HTTPClientSession session("127.0.0.1", server.port());
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/core/getsystemstatus");
    Poco::Net::NameValueCollection cookies;
    cookies.add(CorvanDev::SessionCookieName, http.cookie());
    request.setCookies(cookies);
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    std::istream& in = session.receiveResponse(response);
    EXPECT_EQ(response.getStatus(), 200);
    EXPECT_EQ(response.getContentLength64(), static_cast<Poco::Int64>(f.size));
    std::string start(200, '\0');
    in.read(&start[0], static_cast<std::streamsize>(start.size()));
    EXPECT_EQ(start.rfind("<?xml", 0), 0u) << "an XML reply's huge body starts as a document";
    EXPECT_NE(start.find("<filler>OK OK OK"), std::string::npos) << start;
    session.reset(); // hung up: the server stops making it
    EXPECT_EQ(list("/Docs").status, 200);
}

// Arms three faults in turn on one path, each used up by a single listing, so the last request
// gets the real folder again.
TEST_F(HostileFixture, ListingFaultsDripLaughAndGoOnForEver) {
    Fault drip;
    drip.path = "/core/getfilelist";
    drip.kind = Fault::Kind::Drip;
    drip.delayMs = 1;
    server.armFault(drip);
    Reply dripped = list("/Docs");
    EXPECT_EQ(dripped.status, 200);
    EXPECT_EQ(records(dripped.body, "entry").size(), 1u) << "dripped, but whole";
    EXPECT_EQ(server.journal().forPath("/core/getfilelist").back().fault, "drip");

    Fault laughs;
    laughs.path = "/core/getfilelist";
    laughs.kind = Fault::Kind::Laughs;
    server.armFault(laughs);
    Reply laughed = list("/Docs");
    EXPECT_EQ(laughed.status, 200);
    // Looked for as plain text; the body is not given to records(), whose parser would have to
    // deal with the nested entities.
    EXPECT_NE(laughed.body.find("<!ENTITY lol9 \"&lol8;&lol8;"), std::string::npos);
    EXPECT_LT(laughed.body.size(), 2000u) << "small on the wire, huge once expanded";

    Fault many;
    many.path = "/core/getfilelist";
    many.kind = Fault::Kind::Entries;
    many.count = 2500;
    server.armFault(many);
    const auto entries = records(list("/Docs").body, "entry");
    // Fatal on a mismatch, because the lines below index up to 2499. Names count from f0.
    ASSERT_EQ(entries.size(), 2500u);
    EXPECT_EQ(entries[0].at("path"), "/Docs/f0.txt");
    EXPECT_EQ(entries[2499].at("dirpath"), "/Docs");
    EXPECT_EQ(records(list("/Docs").body, "entry").size(), 1u) << "the next listing is the folder's own";
}

TEST(ServerControl, ScriptsArmTheHostileFaultsWithTheirOwnFields) {
    Server server;
    HttpProbe control(server.baseUrl());
    server.writeFile("Docs/a.txt", "a");
    ASSERT_EQ(control
                  .postForm("/__control/fault", "path=%2Fcore%2Fgetauthenticationinfo&kind=status&status=500"
                                                "&body=OK%20then")
                  .status,
              200);
    Reply r = control.get("/core/getauthenticationinfo");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "OK then");

    // Small enough for the probe to read in full, so the exact length can be checked.
    ASSERT_EQ(control.postForm("/__control/fault", "path=%2F&kind=hugebody&size=100000").status, 200);
    r = control.get("/");
    EXPECT_EQ(r.body.size(), 100000u);
    // Two faults now wait on the same path and are served in the order armed: the first listing
    // has 7 entries, the second is the real one, dripped. The fault armed on the other path waits
    // untouched for its own request.
    ASSERT_EQ(control.postForm("/__control/fault", "path=%2Fcore%2Fgetfilelist&kind=entries&count=7").status,
              200);
    ASSERT_EQ(control.postForm("/__control/fault", "path=%2Fcore%2Fgetfilelist&kind=drip&delay_ms=1").status,
              200);
    ASSERT_EQ(control.postForm("/__control/fault", "path=%2Fcore%2Fgetsystemstatus&kind=laughs").status, 200);
    control.loginProfile("alice", "alice-password");
    EXPECT_EQ(
        records(control.postForm("/core/getfilelist", "path=%2FDocs&showhidden=1").body, "entry").size(), 7u);
    EXPECT_EQ(
        records(control.postForm("/core/getfilelist", "path=%2FDocs&showhidden=1").body, "entry").size(), 1u);
    EXPECT_EQ(server.journal().forPath("/core/getfilelist").back().fault, "drip");
    EXPECT_NE(control.get("/core/getsystemstatus").body.find("<!ENTITY lol0"), std::string::npos);
    // A size that is not a number is answered with 400.
    EXPECT_EQ(control.postForm("/__control/fault", "path=%2Fx&kind=hugebody&size=lots").status, 400);

    const auto parsed = CorvanDev::Scenario::fromJson(
        R"({"faults": [{"path": "/upload", "kind": "status", "status": 500, "body": "OK"},
                       {"path": "/", "kind": "hugebody", "size": 5},
                       {"path": "/core/getfilelist", "kind": "entries", "count": 3}]})");
    ASSERT_EQ(parsed.faults.size(), 3u);
    EXPECT_EQ(parsed.faults[0].body, "OK");
    EXPECT_EQ(parsed.faults[1].size, 5u);
    EXPECT_EQ(parsed.faults[2].count, 3u);
    // A negative size makes the whole scenario fail to load with ScenarioError.
    EXPECT_THROW(
        CorvanDev::Scenario::fromJson(R"({"faults": [{"path": "/", "kind": "hugebody", "size": -1}]})"),
        CorvanDev::ScenarioError);
}

} // namespace
