#include "connector/ConnectorSsl.h"
#include "connector/CorvanConnector.h"

#include <Poco/Environment.h>
#include <Poco/Logger.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/NetSSL.h>
#include <Poco/Net/SSLManager.h>

namespace Corvan {

CorvanConnectorCertificateHandler::CorvanConnectorCertificateHandler(bool handleErrorsOnServerSide)
    : Poco::Net::InvalidCertificateHandler(handleErrorsOnServerSide) {}

CorvanConnectorCertificateHandler::~CorvanConnectorCertificateHandler() = default;

void CorvanConnectorCertificateHandler::onInvalidCertificate(const void*,
                                                             Poco::Net::VerificationErrorArgs& errorCert) {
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

void CorvanConnector::initializeSsl(bool initializeLibrary) {
    if (initializeLibrary)
        Poco::Net::initializeSSL();
    Poco::Net::Context::Params params;
    params.privateKeyFile = "";
    params.certificateFile = "clientcert.pem";
    params.caLocation = "clientca.pem";
    params.verificationMode = Poco::Net::Context::VERIFY_STRICT;
    params.verificationDepth = 9;
    params.loadDefaultCAs = false;
    // Anonymous suites would let a server skip its certificate altogether.
    params.cipherList = "ALL:!ADH:!LOW:!EXP:!MD5:!aNULL:!eNULL:@STRENGTH";
    Poco::Net::Context::Ptr context = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, params);
    // Host-name checking is what makes a certificate of another site fail.
    context->enableExtendedCertificateVerification(true);
    Poco::SharedPtr<Poco::Net::PrivateKeyPassphraseHandler> passphrase =
        new CorvanConnectorClientPrivateKeyResponseHandler(false);
    Poco::SharedPtr<Poco::Net::InvalidCertificateHandler> invalid =
        new CorvanConnectorCertificateHandler(false);
    Poco::Net::SSLManager::instance().initializeClient(passphrase, invalid, context);
}

} // namespace Corvan
