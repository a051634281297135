/*
 * Turns URL-encoded text into bytes and name/value pairs, and tests or rewrites text for XML
 * output. decodeForm cuts the raw text at its separators and passes both halves of a pair through
 * percentDecode, which asks hexValue for digit values and throws FormError on a bad escape. The
 * XML half is separate: isXmlSafe only tests and xmlEscape only rewrites, and neither calls the
 * other. The functions share no state.
 */
#include "devserver/FormCodec.h"

namespace CorvanDev {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

std::string percentDecode(const std::string& text, bool plusIsSpace) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // The bound is checked before each digit is read, so a "%" cut short by the end of the
            // text gives -1 and throws.
            int hi = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
            int lo = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
            if (hi < 0 || lo < 0)
                throw FormError("malformed percent escape at position " + std::to_string(i));
            // "%41" gives 4 * 16 + 1 = 65, the byte 'A'. The result can be any byte, including
            // zero or one piece of a UTF-8 sequence.
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

FormFields decodeForm(const std::string& text) {
    FormFields fields;
    std::size_t start = 0;
    // After a trailing "&", or for empty text, start equals size(); that pass finds an empty pair,
    // skips it and ends the loop.
    while (start <= text.size()) {
        std::size_t end = text.find('&', start);
        if (end == std::string::npos)
            end = text.size();
        std::string pair = text.substr(start, end - start);
        if (!pair.empty()) {
            std::size_t eq = pair.find('=');
            std::string name = eq == std::string::npos ? pair : pair.substr(0, eq);
            std::string value = eq == std::string::npos ? std::string() : pair.substr(eq + 1);
            // Decoding must follow the split: "a=b%26c" gives one field with value "b&c", while
            // decoding first would cut it in two.
            fields.emplace_back(percentDecode(name, true), percentDecode(value, true));
        }
        start = end + 1;
    }
    return fields;
}

std::string xmlEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        case '\r':
            // A parser turns a raw carriage return into a line feed; a name must arrive as it is.
            out += "&#13;";
            break;
        default:
            // Control characters and broken UTF-8 pass through unchanged; isXmlSafe is what
            // detects them.
            out.push_back(c);
        }
    }
    return out;
}

bool isXmlSafe(const std::string& text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        unsigned char c = s[i];
        if (c < 0x80) {
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
                return false;
            ++i;
            continue;
        }
        int len = 0;
        unsigned int cp = 0;
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > n)
            return false;
        for (int k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80)
                return false;
            // Each continuation byte adds six bits: C3 A9 starts with 3, then 3 * 64 + 41 = 233.
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // Overlong forms, surrogates and the two non-characters XML forbids.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF)
            return false;
        i += len;
    }
    return true;
}

} // namespace CorvanDev
