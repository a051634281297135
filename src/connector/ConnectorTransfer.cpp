// File contents: the ranged download into a local file and the chunked upload from one.
//
// Download states: request sent -> header received -> (200/206) local file opened and positioned
// -> body streamed through a fixed 8192-byte buffer -> length checked -> file closed. Any other
// status discards the body and leaves the local file untouched.
//
// Upload states, per chunk: piece read from the file -> unchanged-check -> session opened ->
// multipart request (with its length) written from memory -> reply read -> accepted (next
// chunk, or done after the last) or refused (stop).
// Nothing is retried or resumed here; the upload queue decides.

#include "connector/ChunkFilePartSource.h"
#include "connector/CorvanConnector.h"
#include "connector/RateLimiter.h"
#include "connector/ReplyGuard.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/MessageHeader.h>
#include <Poco/Net/MultipartWriter.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Path.h>
#include <Poco/String.h>
#include <Poco/Timespan.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <sstream>
#include <unistd.h>
#include <vector>

namespace Corvan {

namespace {
constexpr int transferTimeoutSeconds = CorvanConnector::transferIdleSeconds;
constexpr std::streamsize copyBufferSize = 8192;
// Largest single write of a download to its file.
constexpr std::size_t streamBufferSize = 1 << 20;

// Counts the upload in `uploadActive` until every way out of it.
struct UploadActiveFlag {
    UploadActiveFlag() { ++CorvanConnector::uploadActive; }
    ~UploadActiveFlag() { --CorvanConnector::uploadActive; }
    UploadActiveFlag(const UploadActiveFlag&) = delete;
    UploadActiveFlag& operator=(const UploadActiveFlag&) = delete;
};

// Writes the multipart request of one chunk with chunked transfer coding: the envelope through
// the request stream, the bytes as large transfer chunks straight to the socket (the request
// stream would frame and send them 4 KiB at a time). The stream ends the body when the reply is
// read.
void sendAll(Poco::Net::StreamSocket& socket, const char* bytes, std::size_t size) {
    for (std::size_t sent = 0; sent < size;) {
        const int k = socket.sendBytes(bytes + sent, static_cast<int>(size - sent));
        if (k <= 0)
            throw Poco::IOException("Sending the chunk to the server failed");
        sent += static_cast<std::size_t>(k);
    }
}

void sendPart(Poco::Net::HTTPClientSession& session, Poco::Net::HTTPRequest& request,
              const ChunkFilePartSource& part, std::size_t size) {
    const std::string boundary = Poco::Net::MultipartWriter::createBoundary();
    std::ostringstream envelope;
    Poco::Net::MultipartWriter writer(envelope, boundary);
    Poco::Net::MessageHeader header;
    header.set("Content-Disposition", "form-data; name=\"attachment\"; filename=\"" + part.filename() + "\"");
    header.set("Content-Type", part.mediaType());
    writer.nextPart(header);
    const std::string head = envelope.str();
    writer.close();
    const std::string tail = envelope.str().substr(head.size());
    request.setContentType("multipart/form-data; boundary=" + boundary);
    request.setChunkedTransferEncoding(true);
    std::ostream& out = session.sendRequest(request);
    out << head;
    out.flush();
    Poco::Net::StreamSocket& socket = session.socket();
    constexpr std::size_t kPiece = 262144;
    const char* bytes = part.bytes();
    for (std::size_t done = 0; done < size && out.good();) {
        const std::size_t n = std::min(kPiece, size - done);
        RateLimiter::uploads().consume(n);
        char frame[24];
        const int frameLength = std::snprintf(frame, sizeof frame, "%zx\r\n", n);
        sendAll(socket, frame, static_cast<std::size_t>(frameLength));
        sendAll(socket, bytes + done, n);
        sendAll(socket, "\r\n", 2);
        done += n;
        CorvanConnector::uploadBytesSent += static_cast<std::int64_t>(n);
    }
    out << tail;
    out.flush();
    if (!out.good())
        throw Poco::IOException("Sending the chunk to the server failed");
}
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

// The whole reply body of an upload request; its session's guard stops it past the in-memory
// cap.
std::string readBody(std::istream& in) {
    std::string body;
    char buffer[copyBufferSize];
    while (in) {
        in.read(buffer, copyBufferSize);
        body.append(buffer, static_cast<std::size_t>(in.gcount()));
    }
    return body;
}

// Whether `word` stands in `text` as a word of its own: no letter or digit right before or after
// it ("TOKEN" holds no "OK").
bool holdsWord(const std::string& text, const std::string& word) {
    auto isWordChar = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; };
    for (std::string::size_type at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        const bool before = at > 0 && isWordChar(text[at - 1]);
        const bool after = at + word.size() < text.size() && isWordChar(text[at + word.size()]);
        if (!before && !after)
            return true;
    }
    return false;
}
} // namespace

std::istream* CorvanConnector::openDownload(const std::string& op, Poco::Net::HTTPClientSession& session,
                                            const std::string& remotePath, const std::string& name,
                                            const std::string& app, std::int64_t rangeStart,
                                            std::int64_t rangeEnd, Poco::Net::HTTPResponse& response,
                                            int& status) {
    const Snapshot snap = snapshot();
    std::string path =
        "/core/downloadfile?filepath=" + formEncode(remotePath) + "&filename=" + formEncode(name);
    if (!app.empty())
        path += "&app=" + app;
    log(Poco::Message::PRIO_TRACE, op + " : " + path);
    Poco::Net::HTTPRequest request;
    prepareRequest(Poco::Net::HTTPRequest::HTTP_GET, path, snap.cookies, request);
    if (rangeStart != -1 || rangeEnd != -1) {
        request.set("Range", "bytes=" + (rangeStart != -1 ? std::to_string(rangeStart) : std::string()) +
                                 "-" + (rangeEnd != -1 ? std::to_string(rangeEnd) : std::string()));
    }
    session.setTimeout(Poco::Timespan(transferTimeoutSeconds, 0));
    session.sendRequest(request);
    replyGuard(session).requirePace(transferMinBytesPerWindow, transferIdleSeconds);
    std::istream& in = session.receiveResponse(response);
    // A broken connection or a timeout while the body streams must surface as the library's
    // exception, not as a quietly shorter file.
    in.exceptions(std::ios::badbit);

    status = static_cast<int>(response.getStatus());
    if (status == 401) {
        noteUnauthorized(snap);
        log(Poco::Message::PRIO_ERROR, op + " : Invalid Credentials");
        discardBody(in);
        return nullptr;
    }
    if (status != 200 && status != 206) {
        log(Poco::Message::PRIO_ERROR, op + " : Bad HTTP Status");
        discardBody(in);
        return nullptr;
    }
    return &in;
}

std::istream* CorvanConnector::openTransfer(const std::string& op,
                                            std::optional<ConnectionPool::Lease>& lease,
                                            const std::string& remotePath, const std::string& name,
                                            const std::string& app, std::int64_t rangeStart,
                                            std::int64_t rangeEnd, Poco::Net::HTTPResponse& response,
                                            int& status) {
    const std::string baseUrl = snapshot().baseUrl;
    for (int attempt = 0;; ++attempt) {
        lease.reset();
        lease.emplace(
            pool->take(baseUrl, ConnectionPool::Kind::Transfer, ConnectionPool::kMaxIdle, attempt > 0));
        try {
            std::istream* body = openDownload(op, lease->session(), remotePath, name, app, rangeStart,
                                              rangeEnd, response, status);
            return body;
        } catch (const Poco::Exception& e) {
            // No byte of the reply came: a download is asked again, once, on a new connection.
            if (attempt == 0 && lease->reused() && closedWhileKept(e) && status == 0) {
                log(Poco::Message::PRIO_DEBUG, op + " : the server had closed the kept connection (" +
                                                   e.displayText() + "); asked again on a new one");
                continue;
            }
            throw;
        }
    }
}

bool CorvanConnector::downloadFile(const std::string& remotePath, const std::string& name,
                                   const std::string& localPath, const std::string& app,
                                   std::int64_t rangeStart, std::int64_t rangeEnd,
                                   const std::function<bool(std::int64_t, std::int64_t)>& held) {
    static const std::string op = "Corvan::CorvanConnector::downloadFile";
    if (!checkAuthenticated(op + " : Not authenticated. Cannot get download file"))
        return false;
    try {
        log(Poco::Message::PRIO_DEBUG,
            op + " : Downloading file [" + name + "] in path [" + remotePath + "] to [" + localPath + "]");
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
        log(Poco::Message::PRIO_ERROR, op + " : [" + e.displayText() + "] with message [" + e.message() +
                                           "]" + " for [" + remotePath + "]");
        return false;
    } catch (const std::exception& e) {
        // A stream failure the library reports as std::ios_base::failure; the file stays as it is.
        log(Poco::Message::PRIO_ERROR,
            op + " : [" + e.what() + "] with message [" + e.what() + "]" + " for [" + remotePath + "]");
        return false;
    }
}

bool CorvanConnector::downloadRange(const std::string& remotePath, const std::string& name,
                                    std::int64_t rangeStart, std::int64_t rangeEnd, std::vector<char>& out,
                                    const std::atomic<bool>* stop) {
    static const std::string op = "Corvan::CorvanConnector::downloadRange";
    out.clear();
    if (rangeStart < 0 || rangeEnd < rangeStart)
        return false;
    if (!checkAuthenticated(op + " : Not authenticated. Cannot get download file"))
        return false;
    const std::int64_t wanted = rangeEnd - rangeStart + 1;
    try {
        log(Poco::Message::PRIO_DEBUG, op + " : Downloading bytes " + std::to_string(rangeStart) + "-" +
                                           std::to_string(rangeEnd) + " of [" + remotePath + "]");
        Poco::Net::HTTPResponse response;
        int status = 0;
        std::optional<ConnectionPool::Lease> lease;
        std::istream* body =
            openTransfer(op, lease, remotePath, name, "", rangeStart, rangeEnd, response, status);
        if (!body)
            return false;
        if (status != 206 || (response.hasContentLength() && response.getContentLength64() != wanted)) {
            // The whole file, or another range: none of it can stand for the bytes asked for.
            log(Poco::Message::PRIO_ERROR, op + " : the server did not send bytes " +
                                               std::to_string(rangeStart) + "-" + std::to_string(rangeEnd) +
                                               " of " + remotePath);
            return false; // the session goes with the rest of the body
        }
        out.resize(static_cast<std::size_t>(wanted));
        // Read in pieces, so the download limit paces a large range as it arrives.
        std::int64_t got = 0;
        while (got < wanted && *body) {
            if (stop && *stop) {
                log(Poco::Message::PRIO_DEBUG, op + " : stopped after " + std::to_string(got) + " of " +
                                                   std::to_string(wanted) + " bytes of " + remotePath);
                out.clear();
                return false; // the connection goes with the rest of the body
            }
            body->read(out.data() + got,
                       static_cast<std::streamsize>(std::min<std::int64_t>(wanted - got, copyBufferSize)));
            got += body->gcount();
            RateLimiter::downloads().consume(static_cast<std::uint64_t>(body->gcount()));
        }
        if (got != wanted || body->peek() != std::char_traits<char>::eof()) {
            log(Poco::Message::PRIO_ERROR, op + " : received " + std::to_string(got) + " of " +
                                               std::to_string(wanted) + " bytes of " + remotePath);
            out.clear();
            return false;
        }
        lease->keep(); // the body was read to its end
        return true;
    } catch (const Poco::Exception& e) {
        log(Poco::Message::PRIO_ERROR, op + " : [" + e.displayText() + "] with message [" + e.message() +
                                           "]" + " for [" + remotePath + "]");
    } catch (const std::exception& e) {
        log(Poco::Message::PRIO_ERROR,
            op + " : [" + e.what() + "] with message [" + e.what() + "]" + " for [" + remotePath + "]");
    }
    out.clear();
    return false;
}

bool CorvanConnector::chunkedUploadFile(const std::string& remotePath, const std::string& localPath,
                                        const std::string& appName, std::int64_t chunkSize,
                                        std::string* refusal, bool* final, const UnchangedCheck& unchanged,
                                        std::int64_t* sentSize, std::int64_t resumeAt) {
    static const std::string op = "Corvan::CorvanConnector::chunkedUploadFile";
    UploadActiveFlag active;
    if (!checkAuthenticated(op + " : Not authenticated. Cannot upload file"))
        return false;
    if (chunkSize <= 0) {
        log(Poco::Message::PRIO_ERROR,
            op + " : Chunk size must be positive, not " + std::to_string(chunkSize));
        return false;
    }
    log(Poco::Message::PRIO_DEBUG, op + " : chunked Upload file [" + localPath + "] to [" + remotePath + "]");
    try {
        if (!ChunkFilePartSource::canTravel(Poco::Path(localPath).getFileName())) {
            log(Poco::Message::PRIO_ERROR,
                op + " : the name of " + localPath + " holds a control character and cannot be sent");
            return false;
        }
        Poco::File file(localPath);
        if (!file.exists()) {
            log(Poco::Message::PRIO_ERROR, op + " : " + localPath + " not found");
            return false;
        }
        const std::int64_t total = static_cast<std::int64_t>(file.getSize());
        // Resumed only where whole chunks went before and more bytes follow them.
        if (resumeAt < 0 || resumeAt >= total || resumeAt % chunkSize != 0)
            resumeAt = 0;
        if (resumeAt > 0)
            log(Poco::Message::PRIO_DEBUG, op + " : the server holds the first " + std::to_string(resumeAt) +
                                               " bytes of [" + localPath + "] already");
        const ChunkedUpload upload{op,      remotePath, localPath, appName, chunkSize,
                                   refusal, final,      unchanged, resumeAt};
        if (!uploadChunks(upload, total))
            return false;
        if (sentSize)
            *sentSize = total;
        return true;
    } catch (const Poco::Exception& e) {
        log(Poco::Message::PRIO_ERROR, op + " : [" + e.displayText() + "] with message [" + e.message() +
                                           "]" + " for [" + localPath + "]");
        return false;
    } catch (const std::exception& e) {
        log(Poco::Message::PRIO_ERROR, op + " : " + e.what() + " for [" + localPath + "]");
        return false;
    } catch (...) {
        log(Poco::Message::PRIO_ERROR, op + " Unknown Exception");
        return false;
    }
}

bool CorvanConnector::uploadChunks(const ChunkedUpload& upload, std::int64_t total) {
    std::int64_t offset = upload.resumeAt;
    std::int64_t remaining = total - offset;
    ChunkBytes chunk(
        static_cast<std::size_t>(std::min(upload.chunkSize, remaining))); // reused by every chunk
    // An empty file is one request with an empty part: it is a file too, and must exist on
    // the server with its size.
    bool first = true;
    while (remaining > 0 || first) {
        first = false;
        const std::int64_t n = std::min(upload.chunkSize, remaining);
        if (!sendChunk(upload, offset, offset + n, n == remaining, chunk))
            return false;
        remaining -= n;
        offset += n;
    }
    return true;
}

bool CorvanConnector::sendChunk(const ChunkedUpload& upload, std::int64_t offset, std::int64_t end,
                                bool complete, ChunkBytes& chunk) {
    const std::string& op = upload.op;
    Snapshot snap = snapshot();
    log(Poco::Message::PRIO_DEBUG, op + " : Chunk [" + std::to_string(offset) + "] to [" +
                                       std::to_string(end) + "]" + " Complete: " + (complete ? "1" : "0"));
    const std::string uri = "/upload?appname=" + upload.appName + "&path=" + formEncode(upload.remotePath) +
                            "&expandzip=0" + "&offset=" + std::to_string(offset) +
                            "&complete=" + (complete ? "1" : "0");
    Poco::Net::HTTPRequest request;
    prepareRequest(Poco::Net::HTTPRequest::HTTP_POST, uri, snap.cookies, request);
    const ChunkFilePartSource part(upload.localPath, offset, end, &chunk);
    if (upload.unchanged && !upload.unchanged()) {
        log(Poco::Message::PRIO_INFORMATION,
            op + " : " + upload.localPath + " changed while it was being sent; stopped before byte " +
                std::to_string(offset) + ", it is sent again from the start");
        return false;
    }
    // An upload is never sent twice, so it takes only a connection that was busy a moment ago.
    ConnectionPool::Lease lease =
        pool->take(snap.baseUrl, ConnectionPool::Kind::Transfer,
                   std::chrono::duration_cast<ConnectionPool::Clock::duration>(kIdleForOnceOnly));
    Poco::Net::HTTPClientSession& session = lease.session();
    session.setTimeout(Poco::Timespan(transferTimeoutSeconds, 0));
    sendPart(session, request, part, static_cast<std::size_t>(end - offset));
    bool ended = false;
    const bool accepted = chunkAccepted(upload, session, snap, complete, ended);
    if (ended)
        lease.keep();
    return accepted;
}

bool CorvanConnector::sendLeadingChunks(const std::string& remotePath, const std::string& localPath,
                                        const std::string& appName, std::int64_t chunkSize,
                                        const ChunkGate& mayRead, const ChunkSent& sent) {
    static const std::string op = "Corvan::CorvanConnector::sendLeadingChunks";
    UploadActiveFlag active;
    if (!checkAuthenticated(op + " : Not authenticated. Cannot upload file") || chunkSize <= 0 ||
        !ChunkFilePartSource::canTravel(Poco::Path(localPath).getFileName()))
        return false;
    // Whether the bytes still hold is the gate's to say, before each chunk is read.
    const UnchangedCheck noCheck;
    const ChunkedUpload upload{op, remotePath, localPath, appName, chunkSize, nullptr, nullptr, noCheck, 0};
    try {
        ChunkBytes chunk(static_cast<std::size_t>(chunkSize));
        for (std::int64_t offset = 0; mayRead(offset + chunkSize); offset += chunkSize) {
            if (!sendChunk(upload, offset, offset + chunkSize, false, chunk))
                return false;
            sent(offset + chunkSize);
        }
        return true;
    } catch (const std::exception& e) {
        log(Poco::Message::PRIO_ERROR, op + " : " + localPath + " : " + e.what());
        return false;
    }
}

bool CorvanConnector::chunkAccepted(const ChunkedUpload& upload, Poco::Net::HTTPClientSession& session,
                                    const Snapshot& snap, bool complete, bool& ended) {
    const std::string& op = upload.op;
    Poco::Net::HTTPResponse response;
    std::istream& in = session.receiveResponse(response);
    in.exceptions(std::ios::badbit);
    const int status = static_cast<int>(response.getStatus());
    // The server answered and said no, for good: a retry sends the same request again.
    const bool clientError = status >= 400 && status < 500 && status != 401 && status != 408 && status != 429;
    auto refuse = [&](const std::string& reason, bool final) {
        if (upload.refusal)
            *upload.refusal = reason;
        if (upload.final)
            *upload.final = final;
    };

    if (status == 401) {
        // Not a refusal of the file, whatever the body says: the session is gone. The caller logs
        // in again and sends the file again.
        noteUnauthorized(snap);
        log(Poco::Message::PRIO_ERROR, op + " : Invalid Credentials : " + std::to_string(status) + " : " +
                                           upload.localPath + " is sent again after a new login");
        return false;
    }
    // The reply is held in memory: past its cap it is a failure, never read on.
    ReplyGuard& guard = replyGuard(session);
    guard.limitBytes(ReplyGuard::kInMemoryReplyCap);
    guard.setDeadline(metadataDeadlineSeconds, metadataTimeoutSeconds);
    std::string body;
    try {
        body = readBody(in);
    } catch (const ReplyTooLargeException& e) {
        log(Poco::Message::PRIO_ERROR, op + " : " + upload.localPath + " : HTTP status " +
                                           std::to_string(status) + " with " + e.message() +
                                           "; not taken as accepted");
        refuse("the server's reply was larger than " + std::to_string(ReplyGuard::kInMemoryReplyCap / 1024) +
                   " KiB",
               false);
        return false;
    }
    ended = in.eof() && !in.bad();
    log(Poco::Message::PRIO_DEBUG, op + " : Response String : [" + bodyExcerpt(body) + "]");

    static const std::string open = "<!-- MESSAGE:";
    static const std::string close = "-->";
    const std::string::size_type from = body.find(open);
    const std::string::size_type to =
        from == std::string::npos ? std::string::npos : body.find(close, from + open.size());
    const std::string reason =
        from == std::string::npos
            ? std::string()
            : Poco::trim(body.substr(from + open.size(),
                                     to == std::string::npos ? std::string::npos : to - from - open.size()));
    const bool success = status >= 200 && status <= 299;

    if (success && from == std::string::npos && (holdsWord(body, "OK") || holdsWord(body, "Succeeded"))) {
        if (complete)
            log(Poco::Message::PRIO_DEBUG, op + " : File " + upload.localPath + " uploaded successfully ");
        return true;
    }
    if (!reason.empty()) {
        log(Poco::Message::PRIO_ERROR, op + " : " + bodyExcerpt(reason));
        // A busy or failing server (5xx, 408, 429) is tried again like one that could not be reached.
        if (status < 500 && status != 408 && status != 429)
            refuse(reason, clientError);
        return false;
    }
    if (success) {
        log(Poco::Message::PRIO_ERROR, op + " : " + upload.localPath +
                                           " : the server's reply does not say the chunk was stored: [" +
                                           bodyExcerpt(body) + "]");
        refuse("the server did not confirm the upload", false);
        return false;
    }
    log(Poco::Message::PRIO_ERROR, op + " : Bad HTTP Status : " + std::to_string(status) + " : " +
                                       upload.localPath + " : [" + bodyExcerpt(body) + "]");
    // A busy or failing server (5xx, 408, 429) is tried again like one that could not be
    // reached; any other answer is the server's refusal.
    if (clientError || (status >= 300 && status < 400))
        refuse("HTTP status " + std::to_string(status), clientError);
    return false;
}

// --- 64-bit positioning ------------------------------------------------------------------------------

namespace {
// Reaches `position` in steps no larger than a signed 32-bit offset, as streams with 32-bit
// offsets need; `move` advances the stream relative to its current position.
template <typename Stream, typename Rewind, typename Move>
bool largeSeek(Stream& stream, std::int64_t position, const char* name, Rewind rewind, Move move) {
    try {
        stream.clear();
        rewind(stream);
        bool result = true;
        std::int64_t left = position;
        while (left > 0) {
            const std::int64_t step = std::min<std::int64_t>(left, std::numeric_limits<std::int32_t>::max());
            move(stream, static_cast<std::streamoff>(step));
            if (stream.fail() || stream.bad()) {
                result = false;
                break;
            }
            left -= step;
        }
        return result;
    } catch (const Poco::Exception& e) {
        Poco::Logger::get("root").error(std::string(name) + "Exception " + e.displayText());
    } catch (const std::exception&) {
        Poco::Logger::get("root").error(std::string(name) + "std::exception ");
    }
    return false;
}
} // namespace

bool corvancbfs_largeFileSeekgOut(std::ostream& stream, std::int64_t position) {
    return largeSeek(
        stream, position, "Corvan::corvancbfs_largeFileSeekgOut",
        [](std::ostream& s) { s.seekp(0, std::ios::beg); },
        [](std::ostream& s, std::streamoff step) { s.seekp(step, std::ios::cur); });
}

bool corvancbfs_largeFileSeekg(std::istream& stream, std::int64_t position) {
    return largeSeek(
        stream, position, "Corvan::corvancbfs_largeFileSeekg",
        [](std::istream& s) { s.seekg(0, std::ios::beg); },
        [](std::istream& s, std::streamoff step) { s.seekg(step, std::ios::cur); });
}

} // namespace Corvan
