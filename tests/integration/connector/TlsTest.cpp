// HTTPS: a CA and certificates made with openssl in the test's own folder. The connector trusts
// only the CA in "clientca.pem" and checks the server's host name.

#include "ConnectorFixture.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/TemporaryFile.h>

#include <cstdlib>
#include <fstream>
#include <unistd.h>

using CorvanTest::ConnectorTest;

namespace {

class TlsTest : public ConnectorTest {
protected:
    static Poco::TemporaryFile* certDir;

    static void run(const std::string& command) {
        std::string full = "cd '" + certDir->path() + "' && " + command + " >/dev/null 2>&1";
        ASSERT_EQ(std::system(full.c_str()), 0) << command;
    }
    static void makeCa(const std::string& name) {
        run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -keyout " +
            name + ".key -out " + name + ".pem -subj '/CN=" + name + "'");
    }
    static void makeCert(const std::string& name, const std::string& ca, const std::string& host) {
        run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + name +
            ".key -out " + name + ".csr -subj '/CN=" + host + "'");
        run("printf 'subjectAltName=DNS:" + host + "\\n' > " + name + ".ext");
        run("openssl x509 -req -days 2 -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca +
            ".key -CAcreateserial -out " + name + ".pem -extfile " + name + ".ext");
    }

    static void SetUpTestSuite() {
        certDir = new Poco::TemporaryFile;
        certDir->createDirectories();
        makeCa("trusted-ca");
        makeCa("other-ca");
        makeCert("server", "trusted-ca", "localhost");
        makeCert("foreign", "other-ca", "localhost");
        makeCert("wronghost", "trusted-ca", "files.corvan.test");
        makeCert("client", "trusted-ca", "corvandrive-client");
        run("cp trusted-ca.pem clientca.pem && cp client.pem clientcert.pem");
    }
    // The TLS set-up reads its files from the working folder, as the program does beside its
    // executable.
    static void installClientContext() {
        char here[4096];
        ASSERT_NE(::getcwd(here, sizeof here), nullptr);
        ASSERT_EQ(::chdir(certDir->path().c_str()), 0);
        Corvan::CorvanConnector::initializeSsl(true);
        ASSERT_EQ(::chdir(here), 0);
    }
    static void TearDownTestSuite() {
        delete certDir;
        certDir = nullptr;
    }

    void startTls(const std::string& cert) {
        CorvanDev::ServerOptions options;
        options.tlsCertFile = certDir->path() + "/" + cert + ".pem";
        options.tlsKeyFile = certDir->path() + "/" + cert + ".key";
        server = std::make_unique<CorvanDev::Server>(CorvanDev::Scenario(), options);
        ASSERT_TRUE(server->isTls());
        // A reference server that stops shuts POCO's SSL manager down, which drops the client
        // set-up of the whole process; install it again for the server just started.
        installClientContext();
    }
    std::string localhostUrl() const { return "https://localhost:" + std::to_string(server->port()); }
};

Poco::TemporaryFile* TlsTest::certDir = nullptr;

TEST_F(TlsTest, TrustedCertificateForTheHostConnects) {
    startTls("server");
    Corvan::CorvanConnector c(CorvanTest::settingsFor(localhostUrl()), false, "Corvan Drive");
    ASSERT_TRUE(c.Authenticate(false));
    Corvan::XmlRecordList status;
    EXPECT_TRUE(c.getServerStatus(status));
    EXPECT_EQ(journalFor("/core/loginprofile", 1).size(), 1u);
}

struct Refusal {
    const char* label;
    std::string cert;
    std::string reason; // in the error lines
};

TEST_F(TlsTest, CertificateOfAnotherCaOrAnotherHostIsRefused) {
    for (const Refusal& k : {Refusal{"other CA", "foreign", "unable to get local issuer certificate"},
                             Refusal{"other host", "wronghost", "Unacceptable certificate from localhost"}}) {
        startTls(k.cert);
        logs.clear();
        Corvan::CorvanConnector c(CorvanTest::settingsFor(localhostUrl()), false, "Corvan Drive");
        EXPECT_FALSE(c.Authenticate(false)) << k.label;
        EXPECT_FALSE(c.isAuthenticated()) << k.label;
        EXPECT_TRUE(logs.contains(k.reason)) << k.label;
        EXPECT_EQ(server->journal().all().size(), 0u) << k.label << ": not one request got through";
    }
}

struct SessionCase {
    std::string url;
    bool https;
    std::uint16_t port;
};

TEST_F(TlsTest, SchemeAloneChoosesTheSessionKind) {
    const SessionCase cases[] = {
        {"https://files.corvan.test", true, 443},
        {"http://files.corvan.test:10001", false, 10001},
        {"HTTPS://files.corvan.test:8443/ignored/path", true, 8443},
        {"ftp://files.corvan.test:2121", false, 2121},
    };
    installClientContext();
    for (const auto& k : cases) {
        Corvan::CorvanConnector c(CorvanTest::settingsFor(k.url), false, "Corvan Drive");
        auto session = c.openSession();
        ASSERT_TRUE(session) << k.url;
        EXPECT_EQ(dynamic_cast<Poco::Net::HTTPSClientSession*>(session.get()) != nullptr, k.https) << k.url;
        EXPECT_EQ(session->getHost(), "files.corvan.test") << k.url;
        EXPECT_EQ(session->getPort(), k.port) << k.url;
    }
}

} // namespace
