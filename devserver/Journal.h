// The reference server's journal: one entry per request it received, in arrival order, so that
// tests assert on what the client really sent.
//
// The server appends an entry just before its reply goes out (so `status` is the one it replies
// with, and a client that has read a reply finds its request here without waiting); a request
// answered by no reply is added when the server is done with it, with status 0. Tests read copies. Form
// bodies are kept as sent (raw) and decoded; a multipart body is summarised part by part, never kept. Control
// requests ("/__control/...") are not journalled.
//
// Thread safety: every member function takes the journal's own mutex; it is a leaf lock (nothing
// else is locked while holding it).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace CorvanDev {

struct MultipartSummary {
    std::string name;        // form-data name, "attachment" for an upload
    std::string filename;    // file name of the part
    std::string contentType; // content type of the part
    std::uint64_t size = 0;  // bytes of content received
};

struct Request {
    std::uint64_t seq = 0;
    std::string method;
    std::string path;                                             // decoded path, no query
    std::string query;                                            // raw query text, as sent
    std::vector<std::pair<std::string, std::string>> queryParams; // decoded, in order
    std::vector<std::pair<std::string, std::string>> headers;     // in order, as sent
    std::vector<std::pair<std::string, std::string>> cookies;     // from the Cookie header
    std::string body; // raw body of a form request (not of an upload)
    std::vector<std::pair<std::string, std::string>> formFields; // decoded form body, in order
    std::vector<MultipartSummary> parts;                         // upload parts
    int status = 0;         // status code replied (0 when the connection was dropped)
    std::string fault;      // name of the fault applied, empty when none
    std::string account;    // the session's account, empty without a valid session
    std::string connection; // the client's address and port: one per connection it came on

    // First value of a query parameter / form field / header (case-insensitive name) / cookie;
    // empty when absent. has*() tells absent from empty.
    std::string param(const std::string& name) const;
    bool hasParam(const std::string& name) const;
    std::string field(const std::string& name) const;
    bool hasField(const std::string& name) const;
    std::string header(const std::string& name) const;
    bool hasHeader(const std::string& name) const;
    std::string cookie(const std::string& name) const;
};

class Journal {
public:
    void add(Request request); // assigns seq
    std::vector<Request> all() const;
    std::vector<Request> forPath(const std::string& path) const;
    std::size_t count(const std::string& path) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<Request> entries_;
    std::uint64_t nextSeq_ = 1;
};

} // namespace CorvanDev
