#pragma once
// The TLS tests' own folder: their CAs and certificates are made in it with openssl, the
// reference server serves one of them, and the client's TLS set-up reads its files from it as the
// program reads them beside its executable. Removed with everything in it at the end.

#include "ConnectorFixture.h"
#include "TempFolder.h"
#include "connector/CorvanConnector.h"
#include "devserver/DevServer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace CorvanTest {

class CertFolder {
public:
    CertFolder() : folder_("certs") {}

    const std::string& path() const { return folder_.path(); }
    std::string file(const std::string& name) const { return path() + "/" + name; }

    /// Runs a shell command line in the folder; a failure fails the test with openssl's words.
    void run(const std::string& command) const {
        const std::string full = "cd '" + path() + "' && { " + command + " ; } >openssl.out 2>&1";
        if (std::system(full.c_str()) != 0) {
            std::ifstream in(file("openssl.out"));
            std::stringstream out;
            out << in.rdbuf();
            ADD_FAILURE() << command << "\n" << out.str();
        }
    }
    /// A self-signed CA valid for two days: <name>.pem and <name>.key.
    void makeCa(const std::string& name) const {
        run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -keyout " +
            name + ".key -out " + name + ".pem -subj '/CN=" + name + "'");
    }
    /// A key and a signing request for `host`: <name>.key, <name>.csr and <name>.ext (its
    /// subjectAltName).
    void request(const std::string& name, const std::string& host) const {
        run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + name +
            ".key -out " + name + ".csr -subj '/CN=" + host + "'");
        run("printf 'subjectAltName=DNS:" + host + "\\n' > " + name + ".ext");
    }
    /// A certificate for `host` signed by the CA `ca`, valid for two days: <name>.pem and <name>.key.
    void makeCert(const std::string& name, const std::string& ca, const std::string& host) const {
        request(name, host);
        run("openssl x509 -req -days 2 -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca +
            ".key -CAcreateserial -out " + name + ".pem -extfile " + name + ".ext");
    }

    /// Server options serving <cert>.pem with its key <cert>.key.
    CorvanDev::ServerOptions serverOptions(const std::string& cert) const {
        CorvanDev::ServerOptions options;
        options.tlsCertFile = file(cert + ".pem");
        options.tlsKeyFile = file(cert + ".key");
        return options;
    }
    /// The client's TLS set-up as the program makes it, with this folder as its working folder
    /// and `caFile` as the configured CA file ("" = none).
    void installClientTls(const std::string& caFile = std::string()) const {
        char here[4096];
        ASSERT_NE(::getcwd(here, sizeof here), nullptr);
        ASSERT_EQ(::chdir(path().c_str()), 0);
        Corvan::CorvanConnector::initializeSsl(true, caFile);
        ASSERT_EQ(::chdir(here), 0);
    }

private:
    TempFolder folder_;
};

/// A connector test against a reference server that speaks TLS with a certificate of the suite's
/// CertFolder; each suite makes `certs` and its certificates in its SetUpTestSuite.
class TlsServerTest : public ConnectorTest {
protected:
    inline static CertFolder* certs = nullptr;

    static void TearDownTestSuite() {
        delete certs;
        certs = nullptr;
    }
    /// The server with <cert>.pem, then the client's TLS set-up: a reference server that stops
    /// shuts POCO's SSL manager down, which drops the client set-up of the whole process, so it
    /// is installed again for the server just started.
    void startTls(const std::string& cert, const std::string& caFile = std::string()) {
        server = std::make_unique<CorvanDev::Server>(CorvanDev::Scenario(), certs->serverOptions(cert));
        ASSERT_TRUE(server->isTls());
        certs->installClientTls(caFile);
    }
    std::string localhostUrl() const { return "https://localhost:" + std::to_string(server->port()); }
};

} // namespace CorvanTest
