// UTF-8 <-> UTF-16 for the kit (FUSE paths, event paths, ECBFSError messages), the drive and the
// open-file records, so every layer agrees on every name. Invalid sequences become U+FFFD, so a
// conversion never throws and never loses the rest of the text. No state, no lock.
#pragma once

#include <string>

namespace Corvan::Text {

std::string toUtf8(const std::u16string& text);
std::u16string toUtf16(const std::string& text);

} // namespace Corvan::Text
