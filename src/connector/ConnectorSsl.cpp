#include "connector/ConnectorSsl.h"
#include "connector/CorvanConnector.h"

#include <Poco/Crypto/X509Certificate.h>
#include <Poco/Environment.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/NetSSL.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/X509Certificate.h>
#include <Poco/URI.h>

#include <vector>

namespace Corvan {

namespace {
// The verification error OpenSSL reported for the handshake running on this thread, for the
// message that tells the user why the server was refused.
thread_local std::string tVerifyError;

} // namespace

CorvanConnectorCertificateHandler::CorvanConnectorCertificateHandler(bool handleErrorsOnServerSide)
    : Poco::Net::InvalidCertificateHandler(handleErrorsOnServerSide) {}

CorvanConnectorCertificateHandler::~CorvanConnectorCertificateHandler() = default;

void CorvanConnectorCertificateHandler::onInvalidCertificate(const void*,
                                                             Poco::Net::VerificationErrorArgs& errorCert) {
    tVerifyError = errorCert.errorMessage();
    Poco::Logger::get("root").error(
        "Corvan::CorvanConnectorCertificateHandler::onInvalidCertificate : " + errorCert.errorMessage() +
        " (" + errorCert.certificate().subjectName() + ")");
    errorCert.setIgnoreError(false);
}

CorvanConnectorClientPrivateKeyResponseHandler::CorvanConnectorClientPrivateKeyResponseHandler(
    bool onServerSide)
    : Poco::Net::PrivateKeyPassphraseHandler(onServerSide) {}

CorvanConnectorClientPrivateKeyResponseHandler::~CorvanConnectorClientPrivateKeyResponseHandler() = default;

void CorvanConnectorClientPrivateKeyResponseHandler::onPrivateKeyRequested(const void*,
                                                                           std::string& privateKey) {
    privateKey = Poco::Environment::get("CORVANDRIVE_CLIENT_KEY_PASSPHRASE", "");
}

namespace {

const char* const kInit = "Corvan::CorvanConnector::initializeSsl";

bool readable(const std::string& file) {
    try {
        Poco::File f(file);
        return f.exists() && f.isFile() && f.canRead();
    } catch (const Poco::Exception&) {
        return false;
    }
}

// Adds every certificate of a PEM file to the trusted ones. False (after an error line) when the
// file holds none or cannot be read.
bool trustCertificates(Poco::Net::Context& context, const std::string& file, const char* what) {
    try {
        std::vector<Poco::Crypto::X509Certificate> certificates =
            Poco::Crypto::X509Certificate::readPEM(file);
        if (certificates.empty())
            throw Poco::DataFormatException("no certificate in the file");
        for (const auto& certificate : certificates)
            context.addCertificateAuthority(Poco::Net::X509Certificate(certificate.dup()));
        Poco::Logger::get("root").information(std::string(kInit) + " : trusting " +
                                              std::to_string(certificates.size()) + " certificate(s) of " +
                                              what + " " + file);
        return true;
    } catch (const Poco::Exception& e) {
        Poco::Logger::get("root").error(std::string(kInit) + " : cannot use " + what + " " + file + " : " +
                                        e.displayText());
        return false;
    }
}

} // namespace

std::string CorvanConnectorCertificateHandler::takeVerifyError() {
    std::string error;
    error.swap(tVerifyError);
    return error;
}

bool CorvanConnector::isUsableCaFile(const std::string& file, std::string& reason) {
    try {
        if (Poco::Crypto::X509Certificate::readPEM(file).empty()) {
            reason = "no certificate in the file";
            return false;
        }
        return true;
    } catch (const Poco::Exception& e) {
        reason = e.displayText();
        return false;
    }
}

void CorvanConnector::initializeSsl(bool initializeLibrary, const std::string& caFile) {
    if (initializeLibrary)
        Poco::Net::initializeSSL();
    Poco::Net::Context::Params params;
    params.privateKeyFile = "";
    // Files of older installations, beside the program: still honoured when present.
    if (readable("clientcert.pem"))
        params.certificateFile = "clientcert.pem";
    params.verificationMode = Poco::Net::Context::VERIFY_STRICT;
    params.verificationDepth = 9;
    // The system's CA store, as every program on the machine trusts it (OpenSSL's default
    // locations, which SSL_CERT_FILE and SSL_CERT_DIR move).
    params.loadDefaultCAs = true;
    // Anonymous suites would let a server skip its certificate altogether.
    params.cipherList = "ALL:!ADH:!LOW:!EXP:!MD5:!aNULL:!eNULL:@STRENGTH";
    Poco::Net::Context::Ptr context = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, params);
    if (readable("clientca.pem"))
        trustCertificates(*context, "clientca.pem", "the CA file beside the program");
    if (!caFile.empty())
        trustCertificates(*context, caFile, "the configured CA file");
    // Host-name checking is what makes a certificate of another site fail.
    context->enableExtendedCertificateVerification(true);
    // A new connection resumes the TLS session of an earlier one (ConnectionPool): one round trip
    // less, and no certificate chain to send and check again.
    context->enableSessionCache(true);
    Poco::SharedPtr<Poco::Net::PrivateKeyPassphraseHandler> passphrase =
        new CorvanConnectorClientPrivateKeyResponseHandler(false);
    Poco::SharedPtr<Poco::Net::InvalidCertificateHandler> invalid =
        new CorvanConnectorCertificateHandler(false);
    Poco::Net::SSLManager::instance().initializeClient(passphrase, invalid, context);
}

} // namespace Corvan
