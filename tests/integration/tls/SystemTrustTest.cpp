// HTTPS as every Linux program does it: the server's certificate is trusted when its CA is in
// the system's store (OpenSSL's default locations; SSL_CERT_FILE moves them, as on a machine
// with a company CA installed) or in the CA file the administrator configured. A refusal tells
// the user it is a certificate problem, with OpenSSL's reason, instead of blaming the password.
// The CAs and certificates are made with openssl in the test's own folder.

#include "CertFolder.h"
#include "ConnectorFixture.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>


namespace {

class SystemTrust : public CorvanTest::TlsServerTest {
protected:
    static std::string path(const std::string& name) { return certs->file(name); }
    static void SetUpTestSuite() {
        certs = new CorvanTest::CertFolder;
        certs->makeCa("system-ca");  // stands for a CA of the machine's store
        certs->makeCa("company-ca"); // one only the configured CA file names
        certs->makeCa("unknown-ca");
        certs->makeCert("system-signed", "system-ca", "localhost");
        certs->makeCert("company-signed", "company-ca", "localhost");
        certs->makeCert("unknown-signed", "unknown-ca", "localhost");
        certs->makeCert("other-host", "system-ca", "files.corvan.test");
        certs->run("printf 'not a certificate\\n' > junk.pem");
    }
    static void TearDownTestSuite() {
        ::unsetenv("SSL_CERT_FILE");
        TlsServerTest::TearDownTestSuite();
    }

    // The server with `cert`, then the client's TLS set-up as the program makes it: the system
    // store is `systemStore`, the configured CA file `caFile` ("" = none), and the working folder
    // holds no certificate files of older installations.
    void start(const std::string& cert, const std::string& systemStore, const std::string& caFile) {
        server = std::make_unique<CorvanDev::Server>(CorvanDev::Scenario(), certs->serverOptions(cert));
        ASSERT_TRUE(server->isTls());
        ::setenv("SSL_CERT_FILE", systemStore.c_str(), 1);
        certs->installClientTls(caFile);
    }
};

struct TrustCase {
    const char* label;
    std::string cert;
    std::string systemStore; // file name in the cert folder
    std::string caFile;      // "" = none configured
    std::string message;     // "" = the login succeeds
};

TEST_F(SystemTrust, ServerCertificateIsJudgedByTheSystemStoreAndTheConfiguredCaFile) {
    const TrustCase cases[] = {
        {"CA in the system store", "system-signed", "system-ca.pem", "", ""},
        {"CA in the configured file", "company-signed", "system-ca.pem", "company-ca.pem", ""},
        {"unusable CA file leaves the system store", "system-signed", "system-ca.pem", "junk.pem", ""},
        {"CA nowhere", "unknown-signed", "system-ca.pem", "company-ca.pem",
         "Certificate problem with localhost: unable to get local issuer certificate"},
        {"configured CA file not read from the system store", "company-signed", "system-ca.pem", "",
         "Certificate problem with localhost: unable to get local issuer certificate"},
        {"trusted CA, another host", "other-host", "system-ca.pem", "",
         "Certificate problem with localhost: the certificate is not issued for this host name"},
    };
    for (const TrustCase& k : cases) {
        SCOPED_TRACE(k.label);
        logs.clear();
        start(k.cert, path(k.systemStore), k.caFile.empty() ? "" : path(k.caFile));
        Corvan::CorvanConnector c(CorvanTest::settingsFor(localhostUrl()), false, "Corvan Drive");
        const bool ok = c.Authenticate(false);
        const std::string message = c.takeLastMessage();
        if (k.message.empty()) {
            EXPECT_TRUE(ok) << firstError();
            EXPECT_EQ(message, "");
            EXPECT_EQ(journalFor("/core/loginprofile", 1).size(), 1u);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(message, k.message);
            EXPECT_EQ(server->journal().all().size(), 0u) << "not one request got through";
        }
        if (k.caFile == "junk.pem") {
            EXPECT_TRUE(logs.contains("cannot use the configured CA file")) << firstError();
        }
    }
}

} // namespace
