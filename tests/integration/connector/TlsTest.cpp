// HTTPS: a CA and certificates made with openssl in the test's own folder. The connector trusts
// only the CA in "clientca.pem" and checks the server's host name.

#include "CertFolder.h"
#include "ConnectorFixture.h"
#include "connector/ListingEntry.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPSClientSession.h>

#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace {

// Runs a TLS server for the connector with certificates made once for all the tests here. The
// tests check that a good certificate is accepted, that connections are kept, resumed and replaced
// as over plain HTTP, that bad certificates stop a login before any request, and how the URL
// decides the kind of session.
class TlsTest : public CorvanTest::TlsServerTest {
protected:
    // Runs once, before the first test. "foreign" has the right host name but the wrong CA, and
    // "wronghost" the right CA but another name, so each of them fails exactly one of the two
    // checks.
    static void SetUpTestSuite() {
        certs = new CorvanTest::CertFolder;
        certs->makeCa("trusted-ca");
        certs->makeCa("other-ca");
        certs->makeCert("server", "trusted-ca", "localhost");
        certs->makeCert("foreign", "other-ca", "localhost");
        certs->makeCert("wronghost", "trusted-ca", "files.corvan.test");
        certs->makeCert("client", "trusted-ca", "corvandrive-client");
        // This copy makes trusted-ca the one the connector accepts; other-ca is never copied,
        // which is why "foreign" is refused.
        certs->run("cp trusted-ca.pem clientca.pem && cp client.pem clientcert.pem");
    }
};

TEST_F(TlsTest, TrustedCertificateForTheHostConnects) {
    startTls("server");
    Corvan::CorvanConnector c(CorvanTest::settingsFor(localhostUrl()), false, "Corvan Drive");
    ASSERT_TRUE(c.Authenticate(false));
    Corvan::XmlRecordList status;
    EXPECT_TRUE(c.getServerStatus(status));
    EXPECT_EQ(journalFor("/core/loginprofile", 1).size(), 1u);
}

// Status requests share one connection and downloads another, so two are opened in all.
TEST_F(TlsTest, KeptConnectionsCarryManyRequestsAndNewOnesResumeTheSession) {
    startTls("server");
    server->writeFile("Docs/t.txt", "over tls");
    Corvan::CorvanConnector c(CorvanTest::settingsFor(localhostUrl()), false, "Corvan Drive");
    ASSERT_TRUE(c.Authenticate(false));
    Corvan::XmlRecordList status;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(c.getServerStatus(status));
    std::vector<char> bytes;
    ASSERT_TRUE(c.downloadRange("/Docs/t.txt", "t.txt", 0, 3, bytes));
    // Both ends of a range are inclusive: 0 to 3 is "over" and 4 to 7 is " tls". The buffer then
    // holds the second part alone, so each call replaces its contents.
    ASSERT_TRUE(c.downloadRange("/Docs/t.txt", "t.txt", 4, 7, bytes));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), " tls");
    auto entries = journalFor("/core/getsystemstatus", 3);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].connection, entries[2].connection);
    auto downloads = journalFor("/core/downloadfile", 2);
    ASSERT_EQ(downloads.size(), 2u);
    EXPECT_EQ(downloads[0].connection, downloads[1].connection);
    const auto stats = c.connectionStats();
    EXPECT_EQ(stats.opened, 2u);
    // The transfer connection resumed the session of the metadata one.
    EXPECT_EQ(stats.resumed, 1u);
}

TEST_F(TlsTest, KeptConnectionTheServerEndsIsReplacedOverHttps) {
    startTls("server");
    server->writeFile("Docs/t.txt", "over tls");
    Corvan::CorvanConnector c(CorvanTest::settingsFor(localhostUrl()), false, "Corvan Drive");
    ASSERT_TRUE(c.Authenticate(false));
    Corvan::XmlRecordList status;
    ASSERT_TRUE(c.getServerStatus(status));
    // "Connection: close" on a reply: the next request goes on a new connection.
    CorvanDev::Fault last;
    last.path = "/core/getsystemstatus";
    last.kind = CorvanDev::Fault::Kind::CloseAfter;
    server->armFault(last);
    // This reply carries the announced close but still comes over the old connection; the request
    // after it has to open a new one.
    ASSERT_TRUE(c.getServerStatus(status));
    ASSERT_TRUE(c.getServerStatus(status));
    auto entries = journalFor("/core/getsystemstatus", 3);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].connection, entries[1].connection);
    EXPECT_NE(entries[1].connection, entries[2].connection);
    // Dropped without a reply (a TLS connection cut short): a listing is asked again, once.
    CorvanDev::Fault drop;
    drop.path = "/core/getfilelist";
    drop.kind = CorvanDev::Fault::Kind::CloseConnection;
    server->armFault(drop);
    std::deque<Corvan::ListingEntry> listing;
    ASSERT_TRUE(c.listFolder("/Docs", listing));
    // One entry, t.txt, although the request went out twice: the retry must not add to the list a
    // second time.
    EXPECT_EQ(listing.size(), 1u);
    auto listings = journalFor("/core/getfilelist", 2);
    ASSERT_EQ(listings.size(), 2u);
    EXPECT_NE(listings[0].connection, listings[1].connection);
}

// A certificate to serve and the text by which the log shows why it was turned down.
struct Refusal {
    const char* label;
    std::string cert;
    std::string reason; // in the error lines
};

// The server is started anew with each certificate, and the connector is new as well, so nothing
// negotiated for one case can serve the next.
TEST_F(TlsTest, CertificateOfAnotherCaOrAnotherHostIsRefused) {
    for (const Refusal& k : {Refusal{"other CA", "foreign", "unable to get local issuer certificate"},
                             Refusal{"other host", "wronghost", "Unacceptable certificate from localhost"}}) {
        startTls(k.cert);
        logs.clear();
        Corvan::CorvanConnector c(CorvanTest::settingsFor(localhostUrl()), false, "Corvan Drive");
        EXPECT_FALSE(c.Authenticate(false)) << k.label;
        EXPECT_FALSE(c.isAuthenticated()) << k.label;
        EXPECT_TRUE(logs.contains(k.reason)) << k.label;
        // The refusal happens during the handshake, before any HTTP is sent, so no credentials
        // leave the client.
        EXPECT_EQ(server->journal().all().size(), 0u) << k.label << ": not one request got through";
    }
}

struct SessionCase {
    std::string url;
    bool https;
    std::uint16_t port;
};

// The scheme is matched without regard to case, a missing port becomes 443 for https, a path is
// ignored, and a scheme other than https, even ftp, gives a plain HTTP session. The host is a
// made-up name, so the test depends on sessions being created without connecting.
TEST_F(TlsTest, SchemeAloneChoosesTheSessionKind) {
    const SessionCase cases[] = {
        {"https://files.corvan.test", true, 443},
        {"http://files.corvan.test:10001", false, 10001},
        {"HTTPS://files.corvan.test:8443/ignored/path", true, 8443},
        {"ftp://files.corvan.test:2121", false, 2121},
    };
    // No server is started in this test, so the client's TLS set-up is installed directly, before
    // the first https session is created.
    certs->installClientTls();
    for (const auto& k : cases) {
        Corvan::CorvanConnector c(CorvanTest::settingsFor(k.url), false, "Corvan Drive");
        auto session = c.openSession();
        ASSERT_TRUE(session) << k.url;
        // The HTTPS session class derives from the plain one, so only the cast tells which kind is
        // behind the pointer.
        EXPECT_EQ(dynamic_cast<Poco::Net::HTTPSClientSession*>(session.get()) != nullptr, k.https) << k.url;
        EXPECT_EQ(session->getHost(), "files.corvan.test") << k.url;
        EXPECT_EQ(session->getPort(), k.port) << k.url;
    }
}

} // namespace
