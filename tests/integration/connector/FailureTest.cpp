// Broken servers and connections: every failure is false plus exactly one error line with the
// operation's text, no exception reaches the caller, and no local data is spoilt.

#include "ConnectorFixture.h"
#include "TempFolder.h"

#include <Poco/Exception.h>
#include <Poco/Net/ServerSocket.h>

#include <fstream>
#include <functional>
#include <sstream>

using CorvanTest::ConnectorTest;
using Kind = CorvanDev::Fault::Kind;

namespace {

// Reads the bytes unchanged, without newline translation. A file that cannot be opened gives an
// empty string, just as an empty file does, so compare the result with text that is not empty.
std::string readLocal(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// One row of the fault table. path, kind, status and cutAfter are copied into the server's fault.
// status also sets what is expected of the session: 401 means it is lost, any other value, 0
// included, means it must survive.
struct FaultCase {
    const char* label;
    std::string path;
    Kind kind;
    int status;
    std::uint64_t cutAfter;
    std::function<bool(Corvan::CorvanConnector&, const std::string& local)> call;
    std::string line; // the error line, or its beginning
    bool exact;       // the whole line is known
};

// Runs each row on one logged-in connector against one server, so a row must leave both usable for
// the next.
TEST_F(ConnectorTest, EachFaultGivesFalseAndOneErrorLine) {
    const CorvanTest::TempFolder dir("failure");
    const std::string local = dir.path() + "/copy.bin";
    const std::string previous = "the previous local copy";
    // The lambdas fill these by reference. Their content is never checked, since only the return
    // value and the log matter here.
    Corvan::XmlRecordList a, b;
    auto list = [&](Corvan::CorvanConnector& c, const std::string&) {
        return c.getFileList("/Docs", a, b, 1);
    };
    auto status = [&](Corvan::CorvanConnector& c, const std::string&) { return c.getServerStatus(a); };
    auto download = [&](Corvan::CorvanConnector& c, const std::string& l) {
        return c.downloadFile("/Docs/big.bin", "big.bin", l, "");
    };
    // kind decides which numbers matter: the Status rows give a status, the CutBody rows a
    // cutAfter, and the CloseConnection rows leave both at 0.
    const FaultCase cases[] = {
        {"listing not XML", "/core/getfilelist", Kind::NotXml, 0, 0, list,
         "Corvan::CorvanConnector::getFileList", false},
        {"listing 401", "/core/getfilelist", Kind::Status, 401, 0, list,
         "Corvan::CorvanConnector::getFileList", false},
        {"status cut short", "/core/getsystemstatus", Kind::CutBody, 0, 40, status,
         "Corvan::CorvanConnector::getServerStatus : Caught Exception ", false},
        {"status 404", "/core/getsystemstatus", Kind::Status, 404, 0, status,
         "Corvan::CorvanConnector::getServerStatus : Caught Exception ", false},
        {"download 401", "/core/downloadfile", Kind::Status, 401, 0, download,
         "Corvan::CorvanConnector::downloadFile : Invalid Credentials", true},
        {"download 404", "/core/downloadfile", Kind::Status, 404, 0, download,
         "Corvan::CorvanConnector::downloadFile : Bad HTTP Status", true},
        {"download cut short", "/core/downloadfile", Kind::CutBody, 0, 1000, download,
         "Corvan::CorvanConnector::downloadFile : [", false},
        {"rename connection dropped", "/app/explorer/renameormove", Kind::CloseConnection, 0, 0,
         [](Corvan::CorvanConnector& c, const std::string&) {
             return c.renameOrMoveRemoteFile("/Docs/x", "/Docs/y");
         },
         "Corvan::CorvanConnector::renameOrMoveRemoteFile : Caught Exception ", false},
        {"upload connection dropped", "/upload", Kind::CloseConnection, 0, 0,
         [](Corvan::CorvanConnector& c, const std::string& l) {
             // The unnamed stream is destroyed at the end of this statement, which flushes and
             // closes the file before the upload opens it.
             std::ofstream(l + ".up") << "payload";
             return c.chunkedUploadFile("/Docs", l + ".up", "explorer", 10485760);
         },
         "Corvan::CorvanConnector::chunkedUploadFile : [", false},
    };
    auto& c = loggedIn();
    server->writeFile("Docs/big.bin", std::string(100000, 'b'));
    for (const auto& k : cases) {
        // Puts back the same known content for each row, whatever the download before it left
        // there.
        std::ofstream(local, std::ios::trunc) << previous;
        CorvanDev::Fault f;
        f.path = k.path;
        f.kind = k.kind;
        f.status = k.status;
        f.cutAfter = k.cutAfter;
        server->clearFaults();
        server->armFault(f);
        // The login that follows a 401 row may log as well, so the count has to start again here,
        // just before the call.
        logs.clear();
        // Starts as true so that a call that throws also fails the check for false, instead of
        // passing on a default.
        bool result = true;
        EXPECT_NO_THROW(result = k.call(c, local)) << k.label;
        EXPECT_FALSE(result) << k.label;
        auto errors = logs.errors();
        // ASSERT, not EXPECT, because errors[0] is read next and an empty list would be read out
        // of bounds.
        ASSERT_EQ(errors.size(), 1u) << k.label;
        if (k.exact) {
            EXPECT_EQ(errors[0], k.line) << k.label;
        } else {
            // With start position 0, rfind can match only at the very beginning, so this is a
            // prefix test. The rest of the line, such as the exception's text, is left open.
            EXPECT_EQ(errors[0].rfind(k.line, 0), 0u) << k.label << ": " << errors[0];
        }
        // Only rows with an error status promise an untouched copy. In the cut rows part of the
        // body does arrive, so nothing is claimed about the file there.
        if (k.kind == Kind::Status) {
            EXPECT_EQ(readLocal(local), previous) << k.label << ": a refused download writes nothing";
        }
        // A 401 means the server has forgotten the session: the connector says so, once, and a
        // login on the same connector makes it usable again.
        EXPECT_EQ(c.sessionLost(), k.status == 401) << k.label;
        // A 404, a broken body or a dropped connection says nothing about the login, so the
        // connector must still count as logged in after those.
        EXPECT_EQ(c.isAuthenticated(), k.status != 401) << k.label;
        if (k.status == 401) {
            EXPECT_EQ(logs.at(Poco::Message::PRIO_WARNING).size(), 1u) << k.label;
            // The rows that follow need a live session, so the test stops here if the new login
            // fails.
            ASSERT_TRUE(c.Authenticate(false)) << k.label;
            EXPECT_FALSE(c.sessionLost()) << k.label;
        }
    }
}

TEST_F(ConnectorTest, UnreachableServerFailsEveryStepWithoutEscapingExceptions) {
    std::uint16_t port;
    {
        // Port 0 lets the system pick a free port, which is read back before the socket closes at
        // the end of the block.
        Poco::Net::ServerSocket probe(Poco::Net::SocketAddress("127.0.0.1", 0));
        port = probe.address().port();
    } // closed again: nobody listens there now
    // Built by hand because connect() takes its address from the fixture's server, which has not
    // been started yet.
    Corvan::CorvanConnector c(CorvanTest::settingsFor("http://127.0.0.1:" + std::to_string(port)), false,
                              "Corvan Drive");
    EXPECT_THROW(c.detectLan(), Poco::Exception) << "the LAN probe reports to Authenticate";
    // Drops whatever the probe logged, so that the single error counted below belongs to
    // Authenticate.
    logs.clear();
    EXPECT_FALSE(c.Authenticate(false));
    ASSERT_EQ(errorCount(), 1u);
    // A loopback port without a listener refuses at once. This text tells that apart from a
    // timeout.
    EXPECT_NE(firstError().find("refused"), std::string::npos) << firstError();

    // A session that was logged in and lost its server.
    auto& live = loggedIn();
    // loggedIn() has cleared the log, error line of the first half included, so the count below
    // covers only the listing.
    server->stop();
    Corvan::XmlRecordList a, b;
    EXPECT_FALSE(live.getFileList("/Docs", a, b, 1));
    ASSERT_EQ(errorCount(), 1u);
    EXPECT_EQ(firstError().rfind("Corvan::CorvanConnector::getFileList", 0), 0u);
}

// A server address that is not a URI is reported like any other failure instead of escaping
// to the caller (which may be a file-system thread).
TEST_F(ConnectorTest, AddressThatIsNotAUriFailsWithoutEscaping) {
    // Port 99999 is above 65535, the highest a port can be, so the address fails to parse before
    // anything is sent.
    Corvan::CorvanConnector c(CorvanTest::settingsFor("http://files.corvan.test:99999"), false,
                              "Corvan Drive");
    bool result = true;
    EXPECT_NO_THROW(result = c.Authenticate(false));
    EXPECT_FALSE(result);
    EXPECT_EQ(errorCount(), 1u);
    bool isGuest = false;
    // Calls the login step directly, without Authenticate around it. The log is not cleared in
    // between, so the 2 below is one line from each call.
    EXPECT_NO_THROW(result = c.getAuthenticationInfo(isGuest));
    EXPECT_FALSE(result);
    EXPECT_EQ(errorCount(), 2u);
}

TEST_F(ConnectorTest, SlowLoginStepTimesOut) {
    startServer();
    CorvanDev::Fault slow;
    slow.path = "/core/getauthenticationinfo";
    slow.kind = Kind::Delay;
    slow.delayMs = 9500; // beyond the login steps' 8-second timeout
    // The fault has to be armed between starting the server and logging in, which is why
    // loggedIn() cannot be used here.
    server->armFault(slow);
    auto& c = connect();
    EXPECT_FALSE(c.Authenticate(false));
    EXPECT_FALSE(c.isAuthenticated());
    // Comparing the whole list checks the number and the text together: the failed step logs its
    // line and Authenticate adds no second error.
    EXPECT_EQ(logs.errors(), std::vector<std::string>{
                                 "Corvan::CorvanConnector::getAuthenticationInfo: Caught Exception Timeout"});
}

} // namespace
