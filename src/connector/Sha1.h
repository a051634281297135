#pragma once
// SHA-1 digest of a byte string as 40 lower-case hexadecimal digits (the server's password
// digest and the stored sha1password). Pure function, thread-safe, never throws.

#include <string>

namespace Corvan {

std::string sha1Hex(const std::string& data);

} // namespace Corvan
