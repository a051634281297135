/*
 * Hashes fixed inputs and compares each result with its well-known SHA-1 digest.
 */
#include "connector/Sha1.h"

#include <gtest/gtest.h>

// The string with an embedded zero byte is built with length 3, since a bare literal would end at
// "a".
TEST(Sha1Hex, KnownDigestsInLowerCaseHex) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"The quick brown fox jumps over the lazy dog", "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {std::string("a\0b", 3), "4a3dec2d1f8245280855c42db0ee4239f917fdb8"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.second, Corvan::sha1Hex(c.first)) << c.first.size();
}
