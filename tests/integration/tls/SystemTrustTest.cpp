// HTTPS as every Linux program does it: the server's certificate is trusted when its CA is in
// the system's store (OpenSSL's default locations; SSL_CERT_FILE moves them, as on a machine
// with a company CA installed) or in the CA file the administrator configured. A refusal tells
// the user it is a certificate problem, with OpenSSL's reason, instead of blaming the password.
// The CAs and certificates are made with openssl in the test's own folder.

#include "ConnectorFixture.h"

#include <Poco/TemporaryFile.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

using CorvanTest::ConnectorTest;

namespace {

class SystemTrust : public ConnectorTest {
protected:
    static Poco::TemporaryFile* certDir;

    static std::string path(const std::string& name) { return certDir->path() + "/" + name; }
    static void run(const std::string& command) {
        std::string full = "cd '" + certDir->path() + "' && { " + command + " ; } >openssl.out 2>&1";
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
        makeCa("system-ca");  // stands for a CA of the machine's store
        makeCa("company-ca"); // one only the configured CA file names
        makeCa("unknown-ca");
        makeCert("system-signed", "system-ca", "localhost");
        makeCert("company-signed", "company-ca", "localhost");
        makeCert("unknown-signed", "unknown-ca", "localhost");
        makeCert("other-host", "system-ca", "files.corvan.test");
        run("printf 'not a certificate\\n' > junk.pem");
    }
    static void TearDownTestSuite() {
        ::unsetenv("SSL_CERT_FILE");
        delete certDir;
        certDir = nullptr;
    }

    // The server with `cert`, then the client's TLS set-up as the program makes it: the system
    // store is `systemStore`, the configured CA file `caFile` ("" = none), and the working folder
    // holds no certificate files of older installations.
    void start(const std::string& cert, const std::string& systemStore, const std::string& caFile) {
        CorvanDev::ServerOptions options;
        options.tlsCertFile = path(cert + ".pem");
        options.tlsKeyFile = path(cert + ".key");
        server = std::make_unique<CorvanDev::Server>(CorvanDev::Scenario(), options);
        ASSERT_TRUE(server->isTls());
        ::setenv("SSL_CERT_FILE", systemStore.c_str(), 1);
        char here[4096];
        ASSERT_NE(::getcwd(here, sizeof here), nullptr);
        ASSERT_EQ(::chdir(certDir->path().c_str()), 0);
        Corvan::CorvanConnector::initializeSsl(true, caFile);
        ASSERT_EQ(::chdir(here), 0);
    }
    std::string url() const { return "https://localhost:" + std::to_string(server->port()); }
};

Poco::TemporaryFile* SystemTrust::certDir = nullptr;

struct TrustCase {
    const char* label;
    std::string cert;
    std::string systemStore; // file name in certDir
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
        Corvan::CorvanConnector c(CorvanTest::settingsFor(url()), false, "Corvan Drive");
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
