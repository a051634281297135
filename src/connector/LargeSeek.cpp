// Positioning a stream past what a 32-bit offset can reach, for streams that take no more.

#include "connector/CorvanConnector.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <exception>
#include <istream>
#include <limits>
#include <ostream>

namespace Corvan {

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
