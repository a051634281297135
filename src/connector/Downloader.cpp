// Downloads: the request, where a reply's bytes go in the local file, and the streaming itself.

#include "connector/Downloader.h"
#include "connector/RateLimiter.h"
#include "connector/ReplyGuard.h"
#include "connector/ServerExchange.h"

#include <Poco/Exception.h>
#include <Poco/Message.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace Corvan {

namespace {
constexpr int transferTimeoutSeconds = ServerExchange::transferIdleSeconds;
constexpr std::streamsize copyBufferSize = 8192;
// Largest single write of a download to its file.
constexpr std::size_t streamBufferSize = 1 << 20;

// The local file a download writes, by position and without a buffer of its own, so every byte
// written is visible to another reader of the file at once.
class LocalFile {
public:
    LocalFile(const std::string& path, bool keep) : path_(path) {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (keep ? 0 : O_TRUNC), 0666);
    }
    ~LocalFile() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    LocalFile(const LocalFile&) = delete;
    LocalFile& operator=(const LocalFile&) = delete;
    bool open() const { return fd_ >= 0; }
    // A write error (a full disk) raises the file's own exception.
    void write(const char* data, std::size_t length, std::int64_t at) {
        while (length > 0) {
            const ssize_t n = ::pwrite(fd_, data, length, static_cast<off_t>(at));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                throw Poco::WriteFileException(path_ + ": " + std::strerror(n < 0 ? errno : EIO));
            data += n;
            length -= static_cast<std::size_t>(n);
            at += n;
        }
    }
    void close() {
        const int fd = fd_;
        fd_ = -1;
        if (fd >= 0 && ::close(fd) != 0)
            throw Poco::WriteFileException(path_ + ": " + std::strerror(errno));
    }

private:
    std::string path_;
    int fd_ = -1;
};

// Reads and drops what is left of a reply that is not used, up to an in-memory reply's size:
// a larger one is not worth the wait, and its session is closed with the rest unread.
void discardBody(std::istream& in) {
    char buffer[copyBufferSize];
    std::uint64_t dropped = 0;
    while (in && dropped < ReplyGuard::kInMemoryReplyCap) {
        in.read(buffer, copyBufferSize);
        dropped += static_cast<std::uint64_t>(in.gcount());
    }
}

// Where the bytes of a download reply go in the local file.
struct Placement {
    bool atRangeStart = false; // written at the range asked for, into the file as it is
    std::int64_t base = 0;     // the file position of the reply's first byte
    std::int64_t total = -1;   // the whole file's length as the reply announces it, -1 unknown
};

// A 200 carries the whole file even when a range was asked for, so only a 206 is written at the
// range start; everything else replaces the file's contents. A 206 that starts elsewhere than
// asked raises the library's exception.
Placement placeReply(const Poco::Net::HTTPResponse& response, int status, std::int64_t rangeStart,
                     const std::string& localPath) {
    Placement place;
    place.atRangeStart = rangeStart != -1 && status == 206;
    place.base = place.atRangeStart ? rangeStart : 0;
    // The whole file's length lets the caller tell a piece of the file from a reply that is
    // something else.
    place.total = response.hasContentLength() ? place.base + response.getContentLength64() : -1;
    if (status != 206)
        return place;
    const std::string range = response.get("Content-Range", "");
    const auto dash = range.find('-'), slash = range.find('/');
    std::int64_t first = -1;
    try {
        if (range.rfind("bytes ", 0) == 0 && dash != std::string::npos && slash != std::string::npos) {
            first = std::stoll(range.substr(6, dash - 6));
            place.total = range.compare(slash + 1, std::string::npos, "*") == 0
                              ? -1
                              : std::stoll(range.substr(slash + 1));
        }
    } catch (const std::exception&) {
        first = -1;
    }
    if (!place.atRangeStart)
        place.total = -1; // a suffix: the file holds the body alone, not a piece at its place
    else if (first != place.base)
        throw Poco::DataFormatException("The reply holds other bytes than asked for: " + range, localPath);
    return place;
}

// Writes the body to the file as it arrives, so a reader of the file can use the bytes at once;
// when they arrive faster than they are written, one write takes all that is there. `held` is
// told after each write and may stop the download. Returns the bytes written.
std::int64_t streamToFile(std::istream& in, Poco::Net::StreamSocket& socket, LocalFile& file,
                          const Placement& place, const std::function<bool(std::int64_t, std::int64_t)>& held,
                          const std::string& localPath) {
    std::vector<char> buffer(streamBufferSize);
    std::int64_t copied = 0;
    for (;;) {
        in.read(buffer.data(), 1); // waits for the next byte, or the end
        std::streamsize got = in.gcount();
        if (got <= 0)
            break;
        while (got < static_cast<std::streamsize>(buffer.size())) {
            std::streamsize ready = in.rdbuf()->in_avail();
            if (ready <= 0)
                ready = socket.available();
            if (ready <= 0)
                break;
            in.read(buffer.data() + got,
                    std::min<std::streamsize>(ready, static_cast<std::streamsize>(buffer.size()) - got));
            if (in.gcount() <= 0)
                break;
            got += in.gcount();
        }
        file.write(buffer.data(), static_cast<std::size_t>(got), place.base + copied);
        copied += got;
        RateLimiter::downloads().consume(static_cast<std::uint64_t>(got));
        if (held && !held(place.base + copied, place.total))
            throw Poco::IOException("Download stopped after " + std::to_string(copied) + " bytes", localPath);
    }
    return copied;
}

} // namespace

Downloader::Downloader(ServerExchange& exchange) : server(exchange) {}

std::istream* Downloader::openDownload(const std::string& op, Poco::Net::HTTPClientSession& session,
                                       const std::string& remotePath, const std::string& name,
                                       const std::string& app, std::int64_t rangeStart, std::int64_t rangeEnd,
                                       Poco::Net::HTTPResponse& response, int& status) {
    const SessionSnapshot snap = server.state().snapshot();
    std::string path = "/core/downloadfile?filepath=" + ServerExchange::formEncode(remotePath) +
                       "&filename=" + ServerExchange::formEncode(name);
    if (!app.empty())
        path += "&app=" + app;
    server.log(Poco::Message::PRIO_TRACE, op + " : " + path);
    Poco::Net::HTTPRequest request;
    server.prepareRequest(Poco::Net::HTTPRequest::HTTP_GET, path, snap.cookies, request);
    if (rangeStart != -1 || rangeEnd != -1) {
        request.set("Range", "bytes=" + (rangeStart != -1 ? std::to_string(rangeStart) : std::string()) +
                                 "-" + (rangeEnd != -1 ? std::to_string(rangeEnd) : std::string()));
    }
    session.setTimeout(Poco::Timespan(transferTimeoutSeconds, 0));
    session.sendRequest(request);
    replyGuard(session).requirePace(ServerExchange::transferMinBytesPerWindow,
                                    ServerExchange::transferIdleSeconds);
    std::istream& in = session.receiveResponse(response);
    // A broken connection or a timeout while the body streams must surface as the library's
    // exception, not as a quietly shorter file.
    in.exceptions(std::ios::badbit);

    status = static_cast<int>(response.getStatus());
    if (status == 401) {
        server.noteUnauthorized(snap);
        server.log(Poco::Message::PRIO_ERROR, op + " : Invalid Credentials");
        discardBody(in);
        return nullptr;
    }
    if (status != 200 && status != 206) {
        server.log(Poco::Message::PRIO_ERROR, op + " : Bad HTTP Status");
        discardBody(in);
        return nullptr;
    }
    return &in;
}

std::istream* Downloader::openTransfer(const std::string& op, std::optional<ConnectionPool::Lease>& lease,
                                       const std::string& remotePath, const std::string& name,
                                       const std::string& app, std::int64_t rangeStart, std::int64_t rangeEnd,
                                       Poco::Net::HTTPResponse& response, int& status) {
    const std::string baseUrl = server.state().snapshot().baseUrl;
    for (int attempt = 0;; ++attempt) {
        lease.reset();
        lease.emplace(server.pool().take(baseUrl, ConnectionPool::Kind::Transfer, ConnectionPool::kMaxIdle,
                                         attempt > 0));
        try {
            std::istream* body = openDownload(op, lease->session(), remotePath, name, app, rangeStart,
                                              rangeEnd, response, status);
            return body;
        } catch (const Poco::Exception& e) {
            // No byte of the reply came: a download is asked again, once, on a new connection.
            if (attempt == 0 && lease->reused() && server.closedWhileKept(e) && status == 0) {
                server.log(Poco::Message::PRIO_DEBUG, op + " : the server had closed the kept connection (" +
                                                          e.displayText() + "); asked again on a new one");
                continue;
            }
            throw;
        }
    }
}

bool Downloader::downloadFile(const std::string& remotePath, const std::string& name,
                              const std::string& localPath, const std::string& app, std::int64_t rangeStart,
                              std::int64_t rangeEnd, const HeldBytes& held) {
    static const std::string op = "Corvan::CorvanConnector::downloadFile";
    if (!server.checkAuthenticated(op + " : Not authenticated. Cannot get download file"))
        return false;
    try {
        server.log(Poco::Message::PRIO_DEBUG, op + " : Downloading file [" + name + "] in path [" +
                                                  remotePath + "] to [" + localPath + "]");
        Poco::Net::HTTPResponse response;
        int status = 0;
        std::optional<ConnectionPool::Lease> lease;
        std::istream* body =
            openTransfer(op, lease, remotePath, name, app, rangeStart, rangeEnd, response, status);
        if (!body)
            return false;
        Poco::Net::HTTPClientSession* session = &lease->session();
        const Placement place = placeReply(response, status, rangeStart, localPath);
        if (held && !held(place.base, place.total))
            return false; // before the file is touched: a reader may still use what it holds
        LocalFile file(localPath, place.atRangeStart);
        if (!file.open())
            throw Poco::CreateFileException(localPath + ": " + std::strerror(errno));
        const std::int64_t copied = streamToFile(*body, session->socket(), file, place, held, localPath);
        file.close();
        if (response.hasContentLength() && copied != response.getContentLength64()) {
            throw Poco::IOException("Connection closed after " + std::to_string(copied) + " of " +
                                        std::to_string(response.getContentLength64()) + " bytes",
                                    localPath);
        }
        lease->keep(); // the body was read to its end
        return true;
    } catch (const Poco::Exception& e) {
        server.log(Poco::Message::PRIO_ERROR, op + " : [" + e.displayText() + "] with message [" +
                                                  e.message() + "]" + " for [" + remotePath + "]");
        return false;
    } catch (const std::exception& e) {
        // A stream failure the library reports as std::ios_base::failure; the file stays as it is.
        server.log(Poco::Message::PRIO_ERROR, op + " : [" + e.what() + "] with message [" + e.what() + "]" +
                                                  " for [" + remotePath + "]");
        return false;
    }
}

bool Downloader::downloadRange(const std::string& remotePath, const std::string& name,
                               std::int64_t rangeStart, std::int64_t rangeEnd, std::vector<char>& out,
                               const std::atomic<bool>* stop) {
    static const std::string op = "Corvan::CorvanConnector::downloadRange";
    out.clear();
    if (rangeStart < 0 || rangeEnd < rangeStart)
        return false;
    if (!server.checkAuthenticated(op + " : Not authenticated. Cannot get download file"))
        return false;
    const std::int64_t wanted = rangeEnd - rangeStart + 1;
    try {
        server.log(Poco::Message::PRIO_DEBUG, op + " : Downloading bytes " + std::to_string(rangeStart) +
                                                  "-" + std::to_string(rangeEnd) + " of [" + remotePath +
                                                  "]");
        Poco::Net::HTTPResponse response;
        int status = 0;
        std::optional<ConnectionPool::Lease> lease;
        std::istream* body =
            openTransfer(op, lease, remotePath, name, "", rangeStart, rangeEnd, response, status);
        if (!body)
            return false;
        if (status != 206 || (response.hasContentLength() && response.getContentLength64() != wanted)) {
            // The whole file, or another range: none of it can stand for the bytes asked for.
            server.log(Poco::Message::PRIO_ERROR, op + " : the server did not send bytes " +
                                                      std::to_string(rangeStart) + "-" +
                                                      std::to_string(rangeEnd) + " of " + remotePath);
            return false; // the session goes with the rest of the body
        }
        out.resize(static_cast<std::size_t>(wanted));
        // Read in pieces, so the download limit paces a large range as it arrives.
        std::int64_t got = 0;
        while (got < wanted && *body) {
            if (stop && *stop) {
                server.log(Poco::Message::PRIO_DEBUG, op + " : stopped after " + std::to_string(got) +
                                                          " of " + std::to_string(wanted) + " bytes of " +
                                                          remotePath);
                out.clear();
                return false; // the connection goes with the rest of the body
            }
            body->read(out.data() + got,
                       static_cast<std::streamsize>(std::min<std::int64_t>(wanted - got, copyBufferSize)));
            got += body->gcount();
            RateLimiter::downloads().consume(static_cast<std::uint64_t>(body->gcount()));
        }
        if (got != wanted || body->peek() != std::char_traits<char>::eof()) {
            server.log(Poco::Message::PRIO_ERROR, op + " : received " + std::to_string(got) + " of " +
                                                      std::to_string(wanted) + " bytes of " + remotePath);
            out.clear();
            return false;
        }
        lease->keep(); // the body was read to its end
        return true;
    } catch (const Poco::Exception& e) {
        server.log(Poco::Message::PRIO_ERROR, op + " : [" + e.displayText() + "] with message [" +
                                                  e.message() + "]" + " for [" + remotePath + "]");
    } catch (const std::exception& e) {
        server.log(Poco::Message::PRIO_ERROR, op + " : [" + e.what() + "] with message [" + e.what() + "]" +
                                                  " for [" + remotePath + "]");
    }
    out.clear();
    return false;
}

} // namespace Corvan
