#pragma once
// ChunkedUploader: a local file into a server folder, in chunks of a fixed size, one multipart
// POST per chunk, over the transfer connections of the pool.
//
// States, per chunk: piece read from the file -> unchanged-check -> connection taken ->
// multipart request written from memory -> reply read -> accepted (next chunk, or done after the
// last) or refused (stop). An upload is never sent twice on its own: a failed chunk ends the
// call, and the upload queue decides whether and when to try again (from the start, or from the
// end of the leading chunks sendLeadingChunks got accepted).
//
// Both operations log their own failure line and return false; CorvanConnector documents what
// they promise (chunkedUploadFile, sendLeadingChunks). Any thread may call them at once; how far
// they have got is counted process-wide (UploadProgress.h).

#include <cstdint>
#include <functional>
#include <string>

namespace Poco::Net {
class HTTPClientSession;
} // namespace Poco::Net

namespace Corvan {

class ChunkBytes;
class ServerExchange;
struct SessionSnapshot;

class ChunkedUploader {
public:
    /// Asked after each piece was read and before it is sent: false stops the upload there.
    using UnchangedCheck = std::function<bool()>;
    /// Whether the chunk ending at `end` may be read and sent (it may block until it can).
    using ChunkGate = std::function<bool(std::int64_t end)>;
    /// Told the end of each chunk the server accepted.
    using ChunkSent = std::function<void(std::int64_t end)>;

    explicit ChunkedUploader(ServerExchange& server);
    ChunkedUploader(const ChunkedUploader&) = delete;
    ChunkedUploader& operator=(const ChunkedUploader&) = delete;

    bool sendFile(const std::string& remotePath, const std::string& localPath, const std::string& appName,
                  std::int64_t chunkSize, std::string* refusal, bool* final, const UnchangedCheck& unchanged,
                  std::int64_t* sentSize, std::int64_t resumeAt);
    bool sendLeadingChunks(const std::string& remotePath, const std::string& localPath,
                           const std::string& appName, std::int64_t chunkSize, const ChunkGate& mayRead,
                           const ChunkSent& sent);

private:
    // One call: what it sends and where it reports.
    struct Upload {
        const std::string& op;
        const std::string& remotePath;
        const std::string& localPath;
        const std::string& appName;
        std::int64_t chunkSize;
        std::string* refusal;
        bool* final;
        const UnchangedCheck& unchanged;
        std::int64_t resumeAt; // the server holds the bytes before it from an earlier call
        // The server's refusal and whether retrying cannot help, where the caller asked for them.
        void refuse(const std::string& reason, bool isFinal) const;
    };

    // Sends the `total` bytes of the file chunk after chunk, from `resumeAt`, each chunk read from
    // the file just before it goes; false when the file changed meanwhile or a chunk was not
    // accepted. Throws the library's exceptions.
    bool sendChunks(const Upload& upload, std::int64_t total);
    // Reads the chunk [offset, end) into `chunk` and sends it; false when the file changed
    // before it went or the server did not accept it. Throws the library's exceptions.
    bool sendChunk(const Upload& upload, std::int64_t offset, std::int64_t end, bool complete,
                   ChunkBytes& chunk);
    // Reads the reply to one chunk: true when the server accepted it, else false after logging
    // why. `ended` tells whether the reply was read to its end (its connection may be kept).
    bool chunkAccepted(const Upload& upload, Poco::Net::HTTPClientSession& session,
                       const SessionSnapshot& snap, bool complete, bool& ended);
    // What a reply read whole says: accepted, or refused with the reason and whether it is final.
    bool judgeReply(const Upload& upload, int status, const std::string& body, bool complete);

    ServerExchange& server;
};

} // namespace Corvan
