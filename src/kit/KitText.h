// UTF-8 <-> UTF-16 at the kit's boundary: FUSE paths, event paths and ECBFSError messages. The drive
// uses the same conversion for its paths, so both sides agree on every name. Invalid sequences
// become U+FFFD, so a conversion never throws and never loses the rest of the text. No state, no
// lock.
#pragma once

#include <string>

namespace Corvan::Kit::Text {

std::string toUtf8(const std::u16string& text);
std::u16string toUtf16(const std::string& text);

} // namespace Corvan::Kit::Text
