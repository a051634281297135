// Whom the connector trusts and where its login goes. The CA and the certificates are made with
// openssl in the test's own folder; the connector trusts only that CA ("clientca.pem" in the
// working folder, as the program reads it beside its executable). The refusals of a foreign CA
// and of a certificate for another host live with the connector's own tests (TlsTest.cpp).

#include "CertFolder.h"
#include "ConnectorFixture.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>


namespace {

class TrustTest : public CorvanTest::TlsServerTest {
protected:
    static void run(const std::string& command) { certs->run(command); }
    static void request(const std::string& name, const std::string& host) { certs->request(name, host); }
    // Signed by the trusted CA for [start, end] (openssl's YYYYMMDDHHMMSSZ form).
    static void sign(const std::string& name, const std::string& start, const std::string& end) {
        run("openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -in " + name + ".csr -out " +
            name + ".pem -startdate " + start + " -enddate " + end + " -extfile " + name + ".ext");
    }

    static void SetUpTestSuite() {
        certs = new CorvanTest::CertFolder;
        run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 "
            "-keyout ca.key -out ca.pem -subj '/CN=trusted-ca'");
        run("mkdir issued && touch issued/index.txt && echo 01 > issued/serial && printf '"
            "[ca]\\ndefault_ca = c\\n[c]\\ndatabase = issued/index.txt\\nnew_certs_dir = issued\\n"
            "serial = issued/serial\\ndefault_md = sha256\\npolicy = p\\nunique_subject = no\\n"
            "[p]\\ncommonName = supplied\\n' > ca.cnf");
        request("expired", "localhost");
        sign("expired", "20200101000000Z", "20200201000000Z");
        request("future", "localhost");
        sign("future", "20990101000000Z", "20990201000000Z");
        request("current", "localhost");
        sign("current", "20200101000000Z", "20990101000000Z");
        request("client", "corvandrive-client");
        sign("client", "20200101000000Z", "20990101000000Z");
        run("cp ca.pem clientca.pem && cp client.pem clientcert.pem");
    }
};

struct Validity {
    const char* label;
    std::string cert;
    bool accepted;
    std::string reason; // in the error lines when refused
};

// The certificate is from the trusted CA and names the host: only its dates differ.
TEST_F(TrustTest, CertificateOutsideItsValidityIsRefusedBeforeAnythingIsSent) {
    for (const Validity& k : {Validity{"expired", "expired", false, "certificate has expired"},
                              Validity{"not yet valid", "future", false, "certificate is not yet valid"},
                              Validity{"valid", "current", true, ""}}) {
        startTls(k.cert);
        logs.clear();
        Corvan::CorvanConnector c(CorvanTest::settingsFor(localhostUrl()), false, "Corvan Drive");
        EXPECT_EQ(c.Authenticate(false), k.accepted) << k.label;
        EXPECT_EQ(c.isAuthenticated(), k.accepted) << k.label;
        if (!k.accepted) {
            EXPECT_TRUE(logs.contains(k.reason)) << k.label << ": " << firstError();
            EXPECT_EQ(server->journal().all().size(), 0u) << k.label << ": not one request got through";
        } else {
            EXPECT_EQ(journalFor("/core/loginprofile", 1).size(), 1u);
        }
    }
}

// Plain HTTP: whatever the root page redirects to, the profile login (the password's digest)
// goes to the configured server. Only the requests after it follow the LAN address.
TEST_F(TrustTest, PlainHttpProfileLoginGoesOnlyToTheConfiguredServer) {
    CorvanDev::Server elsewhere; // another address, which the redirect names
    CorvanDev::Scenario scenario;
    scenario.lanRedirect = elsewhere.baseUrl();
    startServer(scenario);
    connect();
    connector->Authenticate(false);

    EXPECT_EQ(journalFor("/core/loginprofile", 1).size(), 1u) << "the configured server got the login";
    EXPECT_EQ(server->journal().count("/"), 1u);
    EXPECT_EQ(elsewhere.journal().count("/core/getauthenticationinfo"), 1u) << "the LAN address was taken";
    for (const CorvanDev::Request& r : elsewhere.journal().all()) {
        EXPECT_NE(r.path, "/core/loginprofile");
        for (const auto& field : r.formFields)
            EXPECT_NE(field.first, "password")
                << r.path << " carried a password field to " << elsewhere.baseUrl();
    }
}

// Without a redirect nothing of the login leaves for any other address: every request of the
// whole login, the secret question's answer included, reaches the configured server.
TEST_F(TrustTest, PlainHttpLoginWithoutRedirectStaysOnTheConfiguredServer) {
    CorvanDev::Server elsewhere;
    CorvanDev::Scenario scenario;
    scenario.accounts = {{"alice", "alice-password", {{"First pet?", "Rex"}}}};
    startServer(scenario);
    CorvanTest::Account account;
    account.remoteAnswer = "Rex";
    connect(account);
    EXPECT_TRUE(connector->Authenticate(false));
    EXPECT_EQ(journalFor("/core/authenticateprofile", 1).size(), 1u);
    EXPECT_EQ(server->journal().count("/core/loginprofile"), 1u);
    EXPECT_EQ(elsewhere.journal().all().size(), 0u);
    EXPECT_EQ(connector->getServerUrl(), server->baseUrl());
}

} // namespace
