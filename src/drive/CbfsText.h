#pragma once
// Helpers shared by the drive's event handlers: the UTF-16 / UTF-8 conversion at the drive's
// boundary (the kit speaks UTF-16, the cache UTF-8), the item information of a record, and
// debug and trace lines. Conversions never throw (invalid sequences become U+FFFD).

#include "config/Logging.h"
#include "kit/CallbackFileSystem.h"
#include "platform/TextConvert.h"

#include <Poco/Logger.h>

#include <string>

namespace Corvan {

class CorvanFile;

inline std::string toUtf8(const std::u16string& text) {
    return Text::toUtf8(text);
}

inline std::u16string toUtf16(const std::string& text) {
    return Text::toUtf16(text);
}

/// Debug and trace lines on "corvancbfs". POCO's poco_debug and poco_trace macros are compiled
/// out of release builds; the drive's debug lines must stay in them.
inline void logDebug(const std::string& line) {
    Poco::Logger& log = cbfsLog();
    if (log.debug())
        log.debug(line);
}

inline void logTrace(const std::string& line) {
    Poco::Logger& log = cbfsLog();
    if (log.trace())
        log.trace(line);
}

/// The kit's view of a record: its times, sizes, file id 0, and the folder attribute for a
/// folder (a file's attributes keep the kit's initial value).
void fillItemInfo(const CorvanFile& record, Kit::ItemInfo& info);

} // namespace Corvan
