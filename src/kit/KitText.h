// UTF-8 <-> UTF-16 for the kit's own use (paths and messages at the FUSE boundary). Invalid
// sequences become U+FFFD, so a conversion never throws and never loses the rest of the text.
#pragma once

#include <string>

namespace Corvan::Kit::Text {

std::string toUtf8(const std::u16string& text);
std::u16string toUtf16(const std::string& text);

} // namespace Corvan::Kit::Text
