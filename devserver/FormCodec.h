// Decoding of query strings and form bodies, and escaping of XML text, for the reference server.
//
// Decoding is the standard application/x-www-form-urlencoded one: pairs split at "&", name and
// value at the first "=", "+" is a space, "%XY" is the byte 0xXY. A "%" not followed by two
// hexadecimal digits is malformed: decodeForm throws FormError rather than guessing, so that a
// client that forgets to escape a "%" is caught.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace CorvanDev {

class FormError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using FormFields = std::vector<std::pair<std::string, std::string>>;

std::string percentDecode(const std::string& text, bool plusIsSpace); // throws FormError
FormFields decodeForm(const std::string& text);                       // throws FormError

// Text safe inside an XML element: "&", "<", ">", quotes and carriage returns escaped.
std::string xmlEscape(const std::string& text);
// False for text that an XML 1.0 parser would reject: invalid UTF-8 or control characters other
// than tab, newline and carriage return.
bool isXmlSafe(const std::string& text);

} // namespace CorvanDev
