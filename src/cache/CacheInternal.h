#pragma once
// Helpers shared by the cache's source files only (not part of the cache's interface).

#include <Poco/Logger.h>

#include <string>

namespace Corvan {
namespace CacheDetail {

inline Poco::Logger& log() {
    return Poco::Logger::get("corvancbfs");
}

// Poco's priority checks first, so a disabled level costs only the string building.
inline void trace(const std::string& s) {
    log().trace(s);
}
inline void debug(const std::string& s) {
    log().debug(s);
}
inline void info(const std::string& s) {
    log().information(s);
}
inline void error(const std::string& s) {
    log().error(s);
}

} // namespace CacheDetail
} // namespace Corvan
