#pragma once
// Downloader: a server file's bytes, whole or a range, into a local file or into memory, over
// the transfer connections of the pool.
//
// States of a download into a file: request sent -> header received -> (200/206) local file
// opened and positioned -> body written as it arrives -> length checked -> file closed. Any
// other status discards the body and leaves the local file untouched. A kept connection the
// server had closed before any byte of the reply is asked once more on a new one (a download
// changes nothing on the server); nothing else is retried here.
//
// Both operations log their own failure line and return false; CorvanConnector documents what
// they promise (downloadFile, downloadRange). Any thread may call them at once.

#include "connector/ConnectionPool.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace Poco::Net {
class HTTPClientSession;
class HTTPResponse;
} // namespace Poco::Net

namespace Corvan {

class ServerExchange;

class Downloader {
public:
    // Told after each write how many bytes from the start of the local file are in it, and the
    // whole file's length as the reply announced it (-1: not announced); false stops the download.
    using HeldBytes = std::function<bool(std::int64_t held, std::int64_t total)>;

    explicit Downloader(ServerExchange& server);
    Downloader(const Downloader&) = delete;
    Downloader& operator=(const Downloader&) = delete;

    bool downloadFile(const std::string& remotePath, const std::string& name, const std::string& localPath,
                      const std::string& app, std::int64_t rangeStart, std::int64_t rangeEnd,
                      const HeldBytes& held);
    bool downloadRange(const std::string& remotePath, const std::string& name, std::int64_t rangeStart,
                       std::int64_t rangeEnd, std::vector<char>& out, const std::atomic<bool>* stop);

private:
    // The download request, sent on `session`: returns the body of a 200 or 206 reply (its
    // status in `status`), or null after logging and discarding any other reply. Throws the
    // library's exceptions.
    std::istream* openDownload(const std::string& op, Poco::Net::HTTPClientSession& session,
                               const std::string& remotePath, const std::string& name, const std::string& app,
                               std::int64_t rangeStart, std::int64_t rangeEnd,
                               Poco::Net::HTTPResponse& response, int& status);
    // openDownload on a transfer connection of the pool (held by `lease` afterwards), asked once
    // more on a new connection when a kept one turns out closed before any reply.
    std::istream* openTransfer(const std::string& op, std::optional<ConnectionPool::Lease>& lease,
                               const std::string& remotePath, const std::string& name, const std::string& app,
                               std::int64_t rangeStart, std::int64_t rangeEnd,
                               Poco::Net::HTTPResponse& response, int& status);

    ServerExchange& server;
};

} // namespace Corvan
