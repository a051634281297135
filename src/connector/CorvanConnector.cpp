// The connector's front: its state and request conventions, handed to the parts behind it
// (LoginState, ServerExchange), and the transfers, handed to Downloader and ChunkedUploader. The
// operations themselves live in ConnectorAuth.cpp, ConnectorStatus.cpp (with the
// remote-management commands) and ConnectorFiles.cpp.

#include "connector/CorvanConnector.h"
#include "connector/UploadProgress.h"

#include <Poco/Message.h>
#include <Poco/Net/FTPStreamFactory.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPStreamFactory.h>

#include <mutex>

namespace Corvan {

// Both names are references to the counters in UploadProgress, not copies, so reading them here
// gives the uploader's live values, shared by all connectors.
std::atomic<int>& CorvanConnector::uploadActive = UploadProgress::active;
std::atomic<std::int64_t>& CorvanConnector::uploadBytesSent = UploadProgress::bytesSent;

namespace {
std::once_flag streamFactoriesOnce;
// Atomic because the cap is process-wide: one thread may set it while another reads it for a
// listing.
std::atomic<std::size_t> listingEntryCap{CorvanConnector::kDefaultMaxListingEntries};
} // namespace

// Zero does not mean unlimited or empty; it restores the default. So 500 gives a cap of 500, and 0
// gives 1000000.
void CorvanConnector::setMaxListingEntries(std::size_t entries) {
    listingEntryCap = entries > 0 ? entries : kDefaultMaxListingEntries;
}

std::size_t CorvanConnector::maxListingEntries() {
    return listingEntryCap;
}

// Members are built in the order the class declares them, whatever this list says. `server` is
// handed `state`, and both transfer parts are handed `server`, so `state` must stay declared first
// and `server` second.
CorvanConnector::CorvanConnector(const XmlRecordList& settings, bool registerStreamFactories,
                                 const std::string& agent)
    : state(settings), server(agent, state), downloads(server), uploads(server) {
    if (registerStreamFactories) {
        // Poco's stream opener throws when a scheme is registered twice, so later connectors must
        // skip this. One built at the same moment waits here until the registration is done. A
        // connector built with false leaves the flag unused, and a later one can still register.
        std::call_once(streamFactoriesOnce, [] {
            Poco::Net::HTTPStreamFactory::registerFactory();
            Poco::Net::FTPStreamFactory::registerFactory();
        });
    }
}

CorvanConnector::~CorvanConnector() {
    // The destructor body runs before the members are destroyed, so `server` can still log here.
    server.log(Poco::Message::PRIO_TRACE, "Corvan::CorvanConnector::~CorvanConnector");
}

// --- state ------------------------------------------------------------------------------------------

std::string CorvanConnector::takeLastMessage() {
    return state.takeLastMessage();
}

int CorvanConnector::remoteQuestionsAsked() const {
    return state.questionsAsked();
}

void CorvanConnector::setKeepConnections(bool keep) {
    ConnectionPool::setKeepConnections(keep);
}

ConnectionPool::Stats CorvanConnector::connectionStats() const {
    return server.pool().stats();
}

void CorvanConnector::resetSession() {
    // No lock spans these two steps. A request that already took its snapshot goes on with the old
    // base URL and cookies.
    server.pool().clear();
    state.reset();
}

std::string CorvanConnector::getServerUrl() const {
    return state.snapshot().baseUrl;
}

bool CorvanConnector::isAuthenticated() const {
    return state.isAuthenticated();
}

bool CorvanConnector::sessionLost() const {
    return state.sessionLost();
}

LoginMode CorvanConnector::loginMode() const {
    return state.loginMode();
}

void CorvanConnector::setLoginMode(LoginMode newMode) {
    state.setLoginMode(newMode);
}

std::vector<Poco::Net::HTTPCookie> CorvanConnector::getCookies() const {
    return state.cookies();
}

// --- request conventions ---------------------------------------------------------------------------------

std::unique_ptr<Poco::Net::HTTPClientSession> CorvanConnector::openSession() const {
    // The session is built from the base URL current at this call and belongs to the caller; it is
    // not lent by the pool.
    return ServerExchange::sessionFor(getServerUrl());
}

void CorvanConnector::setRequestCheck(RequestCheck check) {
    server.setRequestCheck(std::move(check));
}

void CorvanConnector::setReachabilityListener(ReachabilityListener listener) {
    server.setReachabilityListener(std::move(listener));
}

void CorvanConnector::prepareGetRequest(const std::string& path, Poco::Net::HTTPRequest& request) const {
    // The cookies are read when the request is prepared, in a separate step from the base URL that
    // openSession reads.
    server.prepareRequest(Poco::Net::HTTPRequest::HTTP_GET, path, getCookies(), request);
}

void CorvanConnector::preparePostRequest(const std::string& path, Poco::Net::HTTPRequest& request) const {
    server.prepareRequest(Poco::Net::HTTPRequest::HTTP_POST, path, getCookies(), request);
}

std::string CorvanConnector::formEncode(const std::string& value) {
    // For example, "a b/c,d" becomes "a%20b%2Fc,d": the space and the slash are escaped, the comma
    // stays.
    return ServerExchange::formEncode(value);
}

// --- transfers -------------------------------------------------------------------------------------------

bool CorvanConnector::downloadFile(const std::string& remotePath, const std::string& name,
                                   const std::string& localPath, const std::string& app,
                                   std::int64_t rangeStart, std::int64_t rangeEnd,
                                   const Downloader::HeldBytes& held) {
    return downloads.downloadFile(remotePath, name, localPath, app, rangeStart, rangeEnd, held);
}

bool CorvanConnector::downloadRange(const std::string& remotePath, const std::string& name,
                                    std::int64_t rangeStart, std::int64_t rangeEnd, std::vector<char>& out,
                                    const std::atomic<bool>* stop) {
    // Both bounds are included, so 100 to 199 asks for 100 bytes, and success means `out` holds
    // exactly 100.
    return downloads.downloadRange(remotePath, name, rangeStart, rangeEnd, out, stop);
}

bool CorvanConnector::chunkedUploadFile(const std::string& remotePath, const std::string& localPath,
                                        const std::string& appName, std::int64_t chunkSize,
                                        std::string* refusal, bool* final, const UnchangedCheck& unchanged,
                                        std::int64_t* sentSize, std::int64_t resumeAt) {
    // `resumeAt` is 0 for a whole upload. After sendLeadingChunks it must be the last end reported
    // to `sent`: with 4 MiB chunks and three accepted, that is 12 MiB.
    return uploads.sendFile(remotePath, localPath, appName, chunkSize, refusal, final, unchanged, sentSize,
                            resumeAt);
}

bool CorvanConnector::sendLeadingChunks(const std::string& remotePath, const std::string& localPath,
                                        const std::string& appName, std::int64_t chunkSize,
                                        const ChunkGate& mayRead, const ChunkSent& sent) {
    // True here does not mean the file is complete on the server, only that `mayRead` ended the
    // run. The caller has to remember the last end given to `sent` and finish with
    // chunkedUploadFile.
    return uploads.sendLeadingChunks(remotePath, localPath, appName, chunkSize, mayRead, sent);
}

} // namespace Corvan
