#pragma once
// CorvanConnector: the program's client of the Corvan server's HTTP API.
//
// What it is for: every conversation with the server (logins, status, plug-ins, listings,
// downloads, chunked uploads, delete / rename / create folder, remote-management commands)
// goes through one connector. The cache makes one per server connection from the settings
// record and holds it by shared pointer.
//
// How it is used:
//   1. once per process, before any connector: CorvanConnector::initializeSsl(true);
//   2. CorvanConnector c(settings, true, "Corvan Drive");
//   3. c.Authenticate(false) -- on false, c.takeLastMessage() tells the user why;
//   4. any data operation (getFileList, downloadFile, chunkedUploadFile, ...);
//   5. c.resetSession() when the session is given up; only a new connector logs in again.
// A 401 reply to any request means the server no longer knows the session (it restarted or
// expired it): the connector then counts as not authenticated and sessionLost() tells so, while
// it keeps its settings, so that the caller may call Authenticate again on the same connector.
// Requests go over kept HTTP/1.1 connections (ConnectionPool.h): metadata requests and transfers
// each on connections of their own, a connection reused only after its reply was read to the end,
// TLS sessions resumed on new connections. A request that meets a kept connection the server had
// closed is sent once more on a new one only when sending it twice does no harm (listings,
// status, downloads); uploads and file operations are never sent twice. A new login or
// resetSession() empties the pool; `keepconnections` 0 in the override file turns it off
// (setKeepConnections). Logins and the LAN check use a connection of their own each. A reply counts only when
// its HTTP status is a success (2xx) and its content says so (docs/server-replies.md). Every reply has a size
// and a deadline (ReplyGuard.h): replies read into memory stop past 64 KiB, a listing past
// maxListingEntries() entries; a metadata exchange (login, status, listing, commands, file operations) is
// over within metadataDeadlineSeconds, and a transfer fails when nothing arrives for transferIdleSeconds. A
// log line carries at most the first 1 KiB of a body.
//
// Locking: the connector may be called from several threads at once (the file-system
// threads through the cache, the upload thread directly). Each call uses its own session (lent
// by the pool, which guards itself), so the only other shared state is the login state
// (LoginState.h: settings, cookies, the LAN address, loginMode, lastMessage, the lost-session
// mark), whose `fieldsMutex` is the innermost lock of the program, and the two callbacks of the
// exchange (`checkMutex`, ServerExchange.h). A request takes a consistent snapshot (base URL,
// cookies) when it starts, so a login running meanwhile can never hand it a half-written cookie
// list.
//
// Inside, the connector is a front over a few parts: LoginState (what it knows about its login),
// ServerExchange (how any request is prepared, sent, bounded and judged), Downloader and
// ChunkedUploader (the streaming transfers); the TLS set-up is ConnectorSsl.h's. The operations
// themselves are its own, one .cpp per concern.
//
// On failure: operations return false after exactly one error line on the "root" logger
// (texts as the server API fixes them); exceptions of the POCO family are caught at each
// operation's boundary. The server's refusal text is kept for takeLastMessage().

#include "connector/ChunkedUploader.h"
#include "connector/ConnectionPool.h"
#include "connector/Downloader.h"
#include "connector/LoginState.h"
#include "connector/ServerExchange.h"
#include "connector/XmlRecord.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <Poco/Net/HTTPCookie.h>

namespace Poco::Net {
class HTTPClientSession;
class HTTPRequest;
} // namespace Poco::Net

namespace Corvan {

struct ListingEntry;

class CorvanConnector {
public:
    // Settings keys come from the first record of `settingsRecords`. When
    // `registerStreamFactories` is true the HTTP and FTP URI stream factories are registered
    // (once per process) so that URI streams open by URL.
    CorvanConnector(const XmlRecordList& settingsRecords, bool registerStreamFactories,
                    const std::string& userAgent);
    ~CorvanConnector();

    CorvanConnector(const CorvanConnector&) = delete;
    CorvanConnector& operator=(const CorvanConnector&) = delete;

    // --- process-wide set-up -------------------------------------------------------------

    // Installs the default client TLS context: the server's certificate must chain (depth 9)
    // to a CA of the system's store (OpenSSL's default locations, so SSL_CERT_FILE and
    // SSL_CERT_DIR apply), of `caFile` when given (the override file's <cafile>), or of
    // "clientca.pem" in the working directory when present; and it must name the host. A
    // "clientcert.pem" there is presented as the client's chain. `initializeLibrary` also
    // initialises the SSL library itself. A CA file that cannot be used is logged and left out.
    static void initializeSsl(bool initializeLibrary, const std::string& caFile = std::string());
    // True when `file` holds at least one PEM certificate; otherwise `reason` says why not.
    static bool isUsableCaFile(const std::string& file, std::string& reason);
    // A refusal of the server's certificate or of the TLS handshake reaches the user as
    // takeLastMessage() starting with one of these, then the host, ": " and the reason.
    static constexpr const char* kCertificateProblem = "Certificate problem with ";
    static constexpr const char* kTlsProblem = "Secure connection problem with ";
    // A server that could not be reached, or that is no Corvan server, reaches the user as
    // takeLastMessage() starting with this, then the address (without user info), ": " and the cause.
    static constexpr const char* kConnectionProblem = "Cannot connect to ";

    // How many chunkedUploadFile calls are running, on any connector (several at once when
    // uploads run in parallel).
    static std::atomic<int>& uploadActive;
    // Bytes of the file being uploaded that have been handed to the network so far (the chunks
    // before the current one included); for the status report only.
    static std::atomic<std::int64_t>& uploadBytesSent;

    // --- session state ---------------------------------------------------------------------

    // The server's message of the last refused login, guest login, folder creation, rename or
    // move, delete or acknowledgement; emptied by the call.
    std::string takeLastMessage();
    // How many secret questions the server asked during the last Authenticate (0: none).
    int remoteQuestionsAsked() const;
    // Forgets login, settings, cookies and the LAN address. Afterwards Authenticate fails with
    // "No configuration data loaded. Authentication cannot be performed".
    void resetSession();
    // The LAN address when detectLan learnt one, otherwise the `url` setting.
    std::string getServerUrl() const;
    bool isAuthenticated() const;
    // True after a request made with the current login was answered 401 (logged once), until
    // the next accepted login or resetSession. Authenticate may be called again to recover.
    bool sessionLost() const;
    LoginMode loginMode() const;
    void setLoginMode(LoginMode mode); // the cache sets LoginProfile for cloud servers
    // The cookies every request now carries (those of the last accepted login).
    std::vector<Poco::Net::HTTPCookie> getCookies() const;

    // --- kept connections ------------------------------------------------------------------------

    /// Process-wide: whether connections are kept between requests (the override file's
    /// `keepconnections`, default on). Off, every request opens a connection of its own that the
    /// server is asked to close after the reply.
    static void setKeepConnections(bool keep);
    /// What the connector's pool has done so far (connections opened, reused, kept, closed).
    ConnectionPool::Stats connectionStats() const;
    /// Longest idle time of a kept connection that carries a request which must not be sent
    /// twice: the shorter, the less likely the server closed it just as the request goes.
    static constexpr std::chrono::seconds kIdleForOnceOnly = ServerExchange::kIdleForOnceOnly;

    // --- request conventions ------------------------------------------------------------------

    // A new HTTPS session when the base URL's scheme is exactly "https", otherwise plain HTTP,
    // on the URL's host and port (the scheme's default port when none). Throws
    // Poco::SyntaxException for a base URL that is not a URI.
    std::unique_ptr<Poco::Net::HTTPClientSession> openSession() const;
    // HTTP/1.1, User-Agent, the path (with its query) and every stored cookie.
    void prepareGetRequest(const std::string& path, Poco::Net::HTTPRequest& request) const;
    void preparePostRequest(const std::string& path, Poco::Net::HTTPRequest& request) const;
    // Percent-encoding of form values and query parameters: letters, digits and "-_.~" stay,
    // as do bytes outside the escaped sets (",", "[", "]"); control characters, space, bytes
    // >= 0x7F, the always-escaped characters and the reserved set "#:?/\$@!^&*();'><=+"
    // become "%XX" with upper-case hex digits.
    static std::string formEncode(const std::string& value);

    // --- authentication -------------------------------------------------------------------------

    // detectLan, then the main-account check, then a profile login (with secret questions) or a
    // guest login. `forceGuest` forces the guest login.
    bool Authenticate(bool forceGuest);
    // `isGuest` = the server's main account differs from the `profile` setting.
    bool getAuthenticationInfo(bool& isGuest);
    bool guestLogin();
    // Reads the reply of a profile login or remote answer already sent on `session`.
    bool parseLoginResponse(Poco::Net::HTTPClientSession& session);
    // Answers the server's secret `question` with the `remoteans` setting.
    bool doRemoteLogin(const std::string& question);

    // --- server status, plug-ins, LAN -------------------------------------------------------------

    bool getServerStatus(XmlRecordList& records);
    bool getInstalledPluginList(XmlRecordList& records);
    /// Fetches the update document at `documentUrl` (http or https, on the update server, not
    /// the Corvan server: no session, no cookies) and parses its `info` records. False on any
    /// failure: another scheme, no answer within a minute, a status other than 200, bad XML.
    static bool fetchUpdateInfo(const std::string& documentUrl, XmlRecordList& info);
    // Asks the root page; a 302 to the server's direct address makes that address the base URL
    // of later requests, but only when it is one: the same scheme as the `url` setting, a host
    // that is a literal private, loopback or link-local address (10/8, 172.16/12, 192.168/16,
    // 127/8, 169.254/16, ::1, fc00::/7, fe80::/10), and over https a server whose certificate
    // verifies for that address. Anything else keeps the `url` setting, with an information line
    // saying why. Throws the library's exception when the root page cannot be asked.
    void detectLan();
    // True when `host` is a literal private, loopback or link-local address (the ranges above);
    // false for anything else, a host name included.
    static bool isLocalAddress(const std::string& host);

    // --- files ----------------------------------------------------------------------------------

    // Lists one server folder: `records` gets the `entry` records, `metaRecords` the `meta` ones.
    bool getFileList(const std::string& path, XmlRecordList& records, XmlRecordList& metaRecords,
                     int showHidden);
    // The same request (hidden entries shown), its reply parsed as it arrives straight into
    // compact entries (ListingEntry.h): what the drive uses for folders of any size.
    bool listFolder(const std::string& path, std::deque<ListingEntry>& entries);
    // Streams the server file (or bytes rangeStart..rangeEnd, -1 = bound not given) into
    // `localPath`. Without a range start the local file ends up holding exactly the body.
    // `held`, when given, is told after each write how many bytes from the start of the local
    // file are now in it, and the whole file's length as the reply announced it (-1: not
    // announced), so another reader may use them; before the first write it is told where the
    // file starts (a 200 answer to a range starts it again at 0). It returns false to stop the
    // transfer (a failure). A 206 that starts elsewhere than asked fails before any write.
    bool downloadFile(const std::string& remotePath, const std::string& name, const std::string& localPath,
                      const std::string& app, std::int64_t rangeStart = -1, std::int64_t rangeEnd = -1,
                      const Downloader::HeldBytes& held = {});
    // Bytes rangeStart..rangeEnd (both included) of the server file, straight into `out`. True
    // only for a 206 reply carrying exactly those bytes; anything else leaves `out` empty.
    // `stop`, when given and set (by another thread), ends the transfer early as a failure.
    bool downloadRange(const std::string& remotePath, const std::string& name, std::int64_t rangeStart,
                       std::int64_t rangeEnd, std::vector<char>& out,
                       const std::atomic<bool>* stop = nullptr);
    // Sends `localPath` into the server folder `remotePath` (sent as "path"; the file keeps the
    // name of `localPath`) in pieces of `chunkSize` bytes, one multipart POST per piece. An empty
    // file is one request with an empty piece; a missing file, or a name holding a control
    // character, fails without a request.
    // A chunk counts as accepted only when the reply's status is 2xx, it carries no
    // "<!-- MESSAGE:" marker, and it holds "OK" or "Succeeded" as a word of its own.
    // When the server answered and did not accept it (a 2xx without that word or with a message,
    // a 3xx, a 4xx other than 401, 408 and 429, a reply past 64 KiB), `refusal` receives its
    // reason (its MESSAGE, else the status), and `final` whether retrying cannot help (a 4xx). A
    // 401 (the session is lost: log in again, then retry), a 408, 429 or 5xx (a busy or failing
    // server, tried again like one out of reach), or a failure to reach the server leave both as
    // they are.
    // `unchanged`, when given, is asked after each piece was read from the file and before it is
    // sent: false (the file changed since the upload began) stops the upload there, so a file
    // changed while it was read never reaches the server as complete. `sentSize` receives the
    // size the server holds after a successful upload.
    using UnchangedCheck = ChunkedUploader::UnchangedCheck;
    bool chunkedUploadFile(const std::string& remotePath, const std::string& localPath,
                           const std::string& appName, std::int64_t chunkSize, std::string* refusal = nullptr,
                           bool* final = nullptr, const UnchangedCheck& unchanged = {},
                           std::int64_t* sentSize = nullptr, std::int64_t resumeAt = 0);
    /// Tells whether the chunk ending at `end` may be read and sent: blocks until the file being
    /// written holds more bytes than that (true), or until it must stop (false).
    using ChunkGate = ChunkedUploader::ChunkGate;
    /// Told the end of each chunk the server accepted.
    using ChunkSent = ChunkedUploader::ChunkSent;
    /// Sends the leading full chunks of a file that is still being written, each with
    /// complete=0, for as long as `mayRead` lets it; a later chunkedUploadFile with `resumeAt` at
    /// the end of the last accepted one completes the upload. True when it stopped because
    /// `mayRead` said so; false when a chunk failed.
    bool sendLeadingChunks(const std::string& remotePath, const std::string& localPath,
                           const std::string& appName, std::int64_t chunkSize, const ChunkGate& mayRead,
                           const ChunkSent& sent);
    /// Called on the requesting thread as each request starts, with its path: lets the owner
    /// check that no request starts while it holds a lock it must not hold then.
    using RequestCheck = ServerExchange::RequestCheck;
    void setRequestCheck(RequestCheck check);
    /// Told after each listing, status or command request whether the server could be reached:
    /// false (with the reason) when it refused the connection, could not be found or did not
    /// answer in time; true when any reply came. A connection the server dropped says nothing
    /// (it is there). Called on the requesting thread.
    using ReachabilityListener = ServerExchange::ReachabilityListener;
    void setReachabilityListener(ReachabilityListener listener);
    /// Seconds a listing, status or command request may wait for the server: short, so that a
    /// server that is gone shows at once. Transfers keep transferTimeoutSeconds.
    static constexpr int metadataTimeoutSeconds = ServerExchange::metadataTimeoutSeconds;
    /// Seconds a whole metadata exchange (login step, status, listing, command, file operation)
    /// may take, however the server paces its reply. A listing gets one second more for each
    /// whole MiB it has received, so that a large folder served at a healthy pace lists whole.
    static constexpr int metadataDeadlineSeconds = ServerExchange::metadataDeadlineSeconds;
    /// Seconds a download or an upload may go without a byte moving before it fails.
    static constexpr int transferIdleSeconds = ServerExchange::transferIdleSeconds;
    /// Bytes a download must bring in each transferIdleSeconds: far below any usable line, far
    /// above a server that sends a byte now and then to keep the transfer (and its reader) alive.
    static constexpr std::uint64_t transferMinBytesPerWindow = ServerExchange::transferMinBytesPerWindow;
    /// Entries one folder listing may hold (the override file's `maxlistingentries`); past it the
    /// listing fails, and nothing of it is kept. Process-wide; default kDefaultMaxListingEntries.
    static constexpr std::size_t kDefaultMaxListingEntries = 1000000;
    static void setMaxListingEntries(std::size_t entries);
    static std::size_t maxListingEntries();
    bool deleteRemoteFile(const std::string& path, const std::string& name);
    bool renameOrMoveRemoteFile(const std::string& fromPath, const std::string& toPath);
    // Note the argument order: the new folder's name first, its parent path second.
    bool createRemoteFolder(const std::string& name, const std::string& path);

    // --- remote management ------------------------------------------------------------------------

    bool getRmcCommands(XmlRecordList& records);
    bool ackRmcCommands(const XmlRecordList& records);
    // Fetch, then acknowledge (even an empty list). After a failed acknowledgement `records`
    // still holds the fetched commands.
    bool getAndAckRmcCommands(XmlRecordList& records);

    // Successive secret questions one Authenticate answers before giving up.
    static constexpr int maxRemoteQuestions = 5;

private:
    LoginState state;
    ServerExchange server;
    Downloader downloads;
    ChunkedUploader uploads;
};

// Position `stream` at the 64-bit `position` from the beginning, in steps a 32-bit stream
// offset can take. False (after an error line) when the stream cannot get there.
bool corvancbfs_largeFileSeekgOut(std::ostream& stream, std::int64_t position);
bool corvancbfs_largeFileSeekg(std::istream& stream, std::int64_t position);

} // namespace Corvan
