#pragma once
// Helpers shared by the cache's source files only (not part of the cache's interface).

#include "config/Logging.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace Corvan {
namespace CacheDetail {

// Poco's priority checks first, so a disabled level costs only the string building.
inline void trace(const std::string& s) {
    cbfsLog().trace(s);
}
inline void debug(const std::string& s) {
    cbfsLog().debug(s);
}
inline void info(const std::string& s) {
    cbfsLog().information(s);
}
inline void error(const std::string& s) {
    cbfsLog().error(s);
}

// A whole, non-negative number of at most 18 digits; anything else is not a setting.
inline bool parseCount(const std::string& text, std::uint64_t& out) {
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    out = std::strtoull(text.c_str(), nullptr, 10);
    return true;
}

// Marks, on this thread, the one server request that may still run under the cache lock: the
// very first login, which everything else waits for anyway. Every other request under the lock
// is a fault, logged (and fatal where CORVAN_LOCK_CHECKS_ABORT=1, as in the tests).
class ServerCallUnderLock {
public:
    ServerCallUnderLock() { ++count(); }
    ~ServerCallUnderLock() { --count(); }
    ServerCallUnderLock(const ServerCallUnderLock&) = delete;
    ServerCallUnderLock& operator=(const ServerCallUnderLock&) = delete;
    static bool active() { return count() > 0; }

private:
    static int& count() {
        thread_local int n = 0;
        return n;
    }
};

} // namespace CacheDetail
} // namespace Corvan
