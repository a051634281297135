// Uploads: the multipart request of each chunk, written straight to the socket, and the judgement
// of the server's reply to it.

#include "connector/ChunkedUploader.h"
#include "connector/ChunkFilePartSource.h"
#include "connector/RateLimiter.h"
#include "connector/ReplyGuard.h"
#include "connector/ServerExchange.h"
#include "connector/UploadProgress.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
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
#include <cstdio>
#include <exception>
#include <sstream>

namespace Corvan {

namespace {
constexpr int transferTimeoutSeconds = ServerExchange::transferIdleSeconds;
constexpr std::streamsize copyBufferSize = 8192;

// Counts the upload in UploadProgress::active until every way out of it.
struct UploadActiveFlag {
    UploadActiveFlag() { ++UploadProgress::active; }
    ~UploadActiveFlag() { --UploadProgress::active; }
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
        UploadProgress::bytesSent += static_cast<std::int64_t>(n);
    }
    out << tail;
    out.flush();
    if (!out.good())
        throw Poco::IOException("Sending the chunk to the server failed");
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

// The text of the reply's "<!-- MESSAGE: ... -->" marker, trimmed ("" when there is none);
// `marked` tells whether the marker is there at all, even empty or unclosed.
std::string serverMessage(const std::string& body, bool& marked) {
    static const std::string open = "<!-- MESSAGE:";
    static const std::string close = "-->";
    const std::string::size_type from = body.find(open);
    marked = from != std::string::npos;
    if (!marked)
        return std::string();
    const std::string::size_type to = body.find(close, from + open.size());
    return Poco::trim(body.substr(from + open.size(),
                                  to == std::string::npos ? std::string::npos : to - from - open.size()));
}
} // namespace

ChunkedUploader::ChunkedUploader(ServerExchange& exchange) : server(exchange) {}

bool ChunkedUploader::sendFile(const std::string& remotePath, const std::string& localPath,
                               const std::string& appName, std::int64_t chunkSize, std::string* refusal,
                               bool* final, const UnchangedCheck& unchanged, std::int64_t* sentSize,
                               std::int64_t resumeAt) {
    static const std::string op = "Corvan::CorvanConnector::chunkedUploadFile";
    UploadActiveFlag counted;
    if (!server.checkAuthenticated(op + " : Not authenticated. Cannot upload file"))
        return false;
    if (chunkSize <= 0) {
        server.log(Poco::Message::PRIO_ERROR,
                   op + " : Chunk size must be positive, not " + std::to_string(chunkSize));
        return false;
    }
    server.log(Poco::Message::PRIO_DEBUG,
               op + " : chunked Upload file [" + localPath + "] to [" + remotePath + "]");
    try {
        if (!ChunkFilePartSource::canTravel(Poco::Path(localPath).getFileName())) {
            server.log(Poco::Message::PRIO_ERROR,
                       op + " : the name of " + localPath + " holds a control character and cannot be sent");
            return false;
        }
        Poco::File file(localPath);
        if (!file.exists()) {
            server.log(Poco::Message::PRIO_ERROR, op + " : " + localPath + " not found");
            return false;
        }
        const std::int64_t total = static_cast<std::int64_t>(file.getSize());
        // Resumed only where whole chunks went before and more bytes follow them.
        if (resumeAt < 0 || resumeAt >= total || resumeAt % chunkSize != 0)
            resumeAt = 0;
        if (resumeAt > 0)
            server.log(Poco::Message::PRIO_DEBUG, op + " : the server holds the first " +
                                                      std::to_string(resumeAt) + " bytes of [" + localPath +
                                                      "] already");
        const Upload upload{op,      remotePath, localPath, appName, chunkSize,
                            refusal, final,      unchanged, resumeAt};
        if (!sendChunks(upload, total))
            return false;
        if (sentSize)
            *sentSize = total;
        return true;
    } catch (const Poco::Exception& e) {
        server.log(Poco::Message::PRIO_ERROR, op + " : [" + e.displayText() + "] with message [" +
                                                  e.message() + "]" + " for [" + localPath + "]");
        return false;
    } catch (const std::exception& e) {
        server.log(Poco::Message::PRIO_ERROR, op + " : " + e.what() + " for [" + localPath + "]");
        return false;
    } catch (...) {
        server.log(Poco::Message::PRIO_ERROR, op + " Unknown Exception");
        return false;
    }
}

bool ChunkedUploader::sendChunks(const Upload& upload, std::int64_t total) {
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

bool ChunkedUploader::sendChunk(const Upload& upload, std::int64_t offset, std::int64_t end, bool complete,
                                ChunkBytes& chunk) {
    const std::string& op = upload.op;
    const SessionSnapshot snap = server.state().snapshot();
    server.log(Poco::Message::PRIO_DEBUG, op + " : Chunk [" + std::to_string(offset) + "] to [" +
                                              std::to_string(end) + "]" +
                                              " Complete: " + (complete ? "1" : "0"));
    const std::string uri = "/upload?appname=" + upload.appName +
                            "&path=" + ServerExchange::formEncode(upload.remotePath) + "&expandzip=0" +
                            "&offset=" + std::to_string(offset) + "&complete=" + (complete ? "1" : "0");
    Poco::Net::HTTPRequest request;
    server.prepareRequest(Poco::Net::HTTPRequest::HTTP_POST, uri, snap.cookies, request);
    const ChunkFilePartSource part(upload.localPath, offset, end, &chunk);
    if (upload.unchanged && !upload.unchanged()) {
        server.log(Poco::Message::PRIO_INFORMATION,
                   op + " : " + upload.localPath + " changed while it was being sent; stopped before byte " +
                       std::to_string(offset) + ", it is sent again from the start");
        return false;
    }
    // An upload is never sent twice, so it takes only a connection that was busy a moment ago.
    ConnectionPool::Lease lease = server.pool().take(
        snap.baseUrl, ConnectionPool::Kind::Transfer,
        std::chrono::duration_cast<ConnectionPool::Clock::duration>(ServerExchange::kIdleForOnceOnly));
    Poco::Net::HTTPClientSession& session = lease.session();
    session.setTimeout(Poco::Timespan(transferTimeoutSeconds, 0));
    sendPart(session, request, part, static_cast<std::size_t>(end - offset));
    bool ended = false;
    const bool accepted = chunkAccepted(upload, session, snap, complete, ended);
    if (ended)
        lease.keep();
    return accepted;
}

bool ChunkedUploader::sendLeadingChunks(const std::string& remotePath, const std::string& localPath,
                                        const std::string& appName, std::int64_t chunkSize,
                                        const ChunkGate& mayRead, const ChunkSent& sent) {
    static const std::string op = "Corvan::CorvanConnector::sendLeadingChunks";
    UploadActiveFlag counted;
    if (!server.checkAuthenticated(op + " : Not authenticated. Cannot upload file") || chunkSize <= 0 ||
        !ChunkFilePartSource::canTravel(Poco::Path(localPath).getFileName()))
        return false;
    // Whether the bytes still hold is the gate's to say, before each chunk is read.
    const UnchangedCheck noCheck;
    const Upload upload{op, remotePath, localPath, appName, chunkSize, nullptr, nullptr, noCheck, 0};
    try {
        ChunkBytes chunk(static_cast<std::size_t>(chunkSize));
        for (std::int64_t offset = 0; mayRead(offset + chunkSize); offset += chunkSize) {
            if (!sendChunk(upload, offset, offset + chunkSize, false, chunk))
                return false;
            sent(offset + chunkSize);
        }
        return true;
    } catch (const std::exception& e) {
        server.log(Poco::Message::PRIO_ERROR, op + " : " + localPath + " : " + e.what());
        return false;
    }
}

bool ChunkedUploader::chunkAccepted(const Upload& upload, Poco::Net::HTTPClientSession& session,
                                    const SessionSnapshot& snap, bool complete, bool& ended) {
    Poco::Net::HTTPResponse response;
    std::istream& in = session.receiveResponse(response);
    in.exceptions(std::ios::badbit);
    const int status = static_cast<int>(response.getStatus());
    if (status == 401) {
        // Not a refusal of the file, whatever the body says: the session is gone. The caller logs
        // in again and sends the file again.
        server.noteUnauthorized(snap);
        server.log(Poco::Message::PRIO_ERROR,
                   upload.op + " : Invalid Credentials : " + std::to_string(status) + " : " +
                       upload.localPath + " is sent again after a new login");
        return false;
    }
    // The reply is held in memory: past its cap it is a failure, never read on.
    ReplyGuard& guard = replyGuard(session);
    guard.limitBytes(ReplyGuard::kInMemoryReplyCap);
    guard.setDeadline(ServerExchange::metadataDeadlineSeconds, ServerExchange::metadataTimeoutSeconds);
    std::string body;
    try {
        body = readBody(in);
    } catch (const ReplyTooLargeException& e) {
        server.log(Poco::Message::PRIO_ERROR, upload.op + " : " + upload.localPath + " : HTTP status " +
                                                  std::to_string(status) + " with " + e.message() +
                                                  "; not taken as accepted");
        upload.refuse("the server's reply was larger than " +
                          std::to_string(ReplyGuard::kInMemoryReplyCap / 1024) + " KiB",
                      false);
        return false;
    }
    ended = in.eof() && !in.bad();
    server.log(Poco::Message::PRIO_DEBUG, upload.op + " : Response String : [" + bodyExcerpt(body) + "]");
    return judgeReply(upload, status, body, complete);
}

bool ChunkedUploader::judgeReply(const Upload& upload, int status, const std::string& body, bool complete) {
    const std::string& op = upload.op;
    // The server answered and said no, for good: a retry sends the same request again.
    const bool clientError = status >= 400 && status < 500 && status != 401 && status != 408 && status != 429;
    const bool success = status >= 200 && status <= 299;
    bool marked = false;
    const std::string reason = serverMessage(body, marked);

    if (success && !marked && (holdsWord(body, "OK") || holdsWord(body, "Succeeded"))) {
        if (complete)
            server.log(Poco::Message::PRIO_DEBUG,
                       op + " : File " + upload.localPath + " uploaded successfully ");
        return true;
    }
    if (!reason.empty()) {
        server.log(Poco::Message::PRIO_ERROR, op + " : " + bodyExcerpt(reason));
        // A busy or failing server (5xx, 408, 429) is tried again like one that could not be reached.
        if (status < 500 && status != 408 && status != 429)
            upload.refuse(reason, clientError);
        return false;
    }
    if (success) {
        server.log(Poco::Message::PRIO_ERROR,
                   op + " : " + upload.localPath +
                       " : the server's reply does not say the chunk was stored: [" + bodyExcerpt(body) +
                       "]");
        upload.refuse("the server did not confirm the upload", false);
        return false;
    }
    server.log(Poco::Message::PRIO_ERROR, op + " : Bad HTTP Status : " + std::to_string(status) + " : " +
                                              upload.localPath + " : [" + bodyExcerpt(body) + "]");
    // A busy or failing server (5xx, 408, 429) is tried again like one that could not be
    // reached; any other answer is the server's refusal.
    if (clientError || (status >= 300 && status < 400))
        upload.refuse("HTTP status " + std::to_string(status), clientError);
    return false;
}

void ChunkedUploader::Upload::refuse(const std::string& reason, bool isFinal) const {
    if (refusal)
        *refusal = reason;
    if (final)
        *final = isFinal;
}

} // namespace Corvan
