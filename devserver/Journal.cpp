/*
 * Looks up names in a request's pair lists and keeps a mutex-guarded list of requests. The Request
 * accessors all end in findPair and differ in the list they search and in whether case counts.
 * Journal::add numbers and stores a request, and the readers return copies or a count made under
 * the lock, so a result does not change when later requests arrive.
 */
#include "devserver/Journal.h"

#include <algorithm>
#include <cctype>

namespace CorvanDev {

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The first match wins, so later duplicates are not seen. The pointer leads into pairs and holds
// only while that vector is unchanged.
const std::pair<std::string, std::string>* findPair(const Pairs& pairs, const std::string& name,
                                                    bool caseless) {
    for (const auto& p : pairs) {
        // std::equal gets no end for the second range, so unequal lengths must be ruled out first.
        if (p.first.size() != name.size())
            continue;
        bool same = caseless ? std::equal(p.first.begin(), p.first.end(), name.begin(),
                                          [](char a, char b) {
                                              // The cast matters because std::tolower is undefined
                                              // for negative char values other than EOF.
                                              return std::tolower(static_cast<unsigned char>(a)) ==
                                                     std::tolower(static_cast<unsigned char>(b));
                                          })
                             : p.first == name;
        if (same)
            return &p;
    }
    return nullptr;
}

// A missing name and an empty value both give an empty string; hasParam, hasField and hasHeader
// tell them apart.
std::string valueOf(const Pairs& pairs, const std::string& name, bool caseless = false) {
    const auto* p = findPair(pairs, name, caseless);
    return p ? p->second : std::string();
}

} // namespace

std::string Request::param(const std::string& name) const {
    return valueOf(queryParams, name);
}
bool Request::hasParam(const std::string& name) const {
    return findPair(queryParams, name, false);
}
std::string Request::field(const std::string& name) const {
    return valueOf(formFields, name);
}
bool Request::hasField(const std::string& name) const {
    return findPair(formFields, name, false);
}
std::string Request::header(const std::string& name) const {
    return valueOf(headers, name, true);
}
bool Request::hasHeader(const std::string& name) const {
    return findPair(headers, name, true);
}
std::string Request::cookie(const std::string& name) const {
    return valueOf(cookies, name);
}

void Journal::add(Request request) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Numbering and appending share one lock, so entries_ stays in seq order.
    request.seq = nextSeq_++;
    entries_.push_back(std::move(request));
}

std::vector<Request> Journal::all() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
}

std::vector<Request> Journal::forPath(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Request> out;
    for (const auto& r : entries_)
        if (r.path == path)
            out.push_back(r);
    return out;
}

std::size_t Journal::count(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(entries_.begin(), entries_.end(), [&](const Request& r) { return r.path == path; }));
}

void Journal::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    // nextSeq_ is left as it is, so numbers continue after a clear.
    entries_.clear();
}

} // namespace CorvanDev
