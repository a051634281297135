#pragma once
// The process-wide TLS client set-up of the connector (CorvanConnector::initializeSsl), the two
// handlers it registers with POCO's SSL manager.
//
// CorvanConnectorCertificateHandler is asked when the server's certificate fails verification
// (wrong chain, wrong host name, expired); it never overrides the failure, so the connection is
// refused and the operation reports the library's exception.
//
// CorvanConnectorClientPrivateKeyResponseHandler answers a request for the client key's
// passphrase with the value of the environment variable CORVANDRIVE_CLIENT_KEY_PASSPHRASE (empty
// when unset). The context configures no private-key file, so it is normally never asked.
//
// Both are stateless and thread-safe.

#include <Poco/Net/InvalidCertificateHandler.h>
#include <Poco/Net/PrivateKeyPassphraseHandler.h>

#include <string>

namespace Corvan {

class CorvanConnectorCertificateHandler : public Poco::Net::InvalidCertificateHandler {
public:
    explicit CorvanConnectorCertificateHandler(bool handleErrorsOnServerSide);
    ~CorvanConnectorCertificateHandler() override;
    void onInvalidCertificate(const void* pSender, Poco::Net::VerificationErrorArgs& errorCert) override;
    // The verification error of the last handshake on this thread ("" if none), emptied by the
    // call: what tells the user why the server was refused.
    static std::string takeVerifyError();
};

class CorvanConnectorClientPrivateKeyResponseHandler : public Poco::Net::PrivateKeyPassphraseHandler {
public:
    explicit CorvanConnectorClientPrivateKeyResponseHandler(bool onServerSide);
    ~CorvanConnectorClientPrivateKeyResponseHandler() override;
    void onPrivateKeyRequested(const void* pSender, std::string& privateKey) override;
};

} // namespace Corvan
