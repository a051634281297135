/*
 * Decides whether one version text outranks another by turning both into four numbers and
 * comparing them from the left, where the first unequal pair settles the answer.
 */
#include "config/VersionCompare.h"

#include <cctype>
#include <cstdint>
#include <limits>
#include <vector>

namespace Corvan {

namespace {

// Four numbers or nothing. Pieces are trimmed, read by their leading digits (0 without any)
// and saturate rather than wrap, so "99999999999999999999" cannot pose as an old version.
bool parseVersion(const std::string& text, std::vector<std::uint64_t>& out) {
    out.clear();
    std::size_t start = 0;
    while (true) {
        std::size_t dot = text.find('.', start);
        std::string piece = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        std::size_t b = 0, e = piece.size();
        while (b < e && std::isspace(static_cast<unsigned char>(piece[b])))
            ++b;
        while (e > b && std::isspace(static_cast<unsigned char>(piece[e - 1])))
            --e;
        std::uint64_t n = 0;
        // Below cap, n * 10 + 9 still fits in 64 bits; once n reaches cap it is pinned there
        // whatever digits follow.
        const std::uint64_t cap = std::numeric_limits<std::uint64_t>::max() / 10 - 10;
        for (std::size_t i = b; i < e && std::isdigit(static_cast<unsigned char>(piece[i])); ++i)
            n = n >= cap ? cap : n * 10 + static_cast<std::uint64_t>(piece[i] - '0');
        out.push_back(n);
        if (dot == std::string::npos)
            break;
        // After a trailing dot, start equals the text's length and substr gives an empty piece, so
        // "1.2.3." reads as 1, 2, 3, 0 and passes the count.
        start = dot + 1;
    }
    return out.size() == 4;
}

} // namespace

bool isNewerVersion(const std::string& current, const std::string& candidate, bool newerWanted) {
    if (current == candidate || current.empty())
        return false;
    std::vector<std::uint64_t> cur, cand;
    if (!parseVersion(current, cur) || !parseVersion(candidate, cand))
        return false;
    for (std::size_t i = 0; i < 4; ++i) {
        std::uint64_t older = newerWanted ? cur[i] : cand[i];
        std::uint64_t newer = newerWanted ? cand[i] : cur[i];
        if (older < newer)
            return true;
        if (older > newer)
            return false;
    }
    return false;
}

} // namespace Corvan
