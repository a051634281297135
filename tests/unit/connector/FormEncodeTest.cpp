// The form encoder decides what the server receives as paths and names: one wrong byte and a
// file lands in the wrong folder or a body field is split.

#include "connector/CorvanConnector.h"

#include <gtest/gtest.h>

#include <string>

using Corvan::CorvanConnector;

namespace {

struct EncodeCase {
    const char* name;
    std::string in;
    std::string out;
};

void PrintTo(const EncodeCase& c, std::ostream* os) {
    *os << c.name;
}

class FormEncode : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(FormEncode, EncodesExactlyTheEscapedSets) {
    EXPECT_EQ(CorvanConnector::formEncode(GetParam().in), GetParam().out) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FormEncode,
    ::testing::Values(EncodeCase{"UnreservedStay", "AZaz09-_.~", "AZaz09-_.~"},
                      EncodeCase{"SpaceAndSlash", "/My Docs/a b", "%2FMy%20Docs%2Fa%20b"},
                      EncodeCase{"FormSeparators", "a&b=c+d", "a%26b%3Dc%2Bd"},
                      EncodeCase{"CommaAndBracketsStay", "x,[1]", "x,[1]"},
                      EncodeCase{"AlwaysEscaped", "%<>{}|\\\"^`", "%25%3C%3E%7B%7D%7C%5C%22%5E%60"},
                      EncodeCase{"ReservedSet", "#:?/$@!^&*();'><=+",
                                 "%23%3A%3F%2F%24%40%21%5E%26%2A%28%29%3B%27%3E%3C%3D%2B"},
                      EncodeCase{"ControlsDelAndHighBytes", std::string("\x01\x1f\x7f\xff", 4),
                                 "%01%1F%7F%FF"},
                      EncodeCase{"NulByte", std::string("a\0b", 3), "a%00b"},
                      EncodeCase{"Utf8Letters", "\xC3\xBC\xE2\x82\xAC", "%C3%BC%E2%82%AC"},
                      EncodeCase{"Empty", "", ""}),
    [](const ::testing::TestParamInfo<EncodeCase>& info) { return info.param.name; });

// Every byte outside the escaped sets must pass through, every byte inside must not: a byte-wise
// sweep catches a set that lost or gained a member.
TEST(FormEncodeSweep, EveryByteIsEitherKeptOrWrittenAsUpperCaseHex) {
    const std::string escapedPrintable = "%<>{}|\\\"^`#:?/$@!&*();'=+ ";
    for (int c = 0; c < 256; ++c) {
        std::string in(1, static_cast<char>(c));
        std::string out = CorvanConnector::formEncode(in);
        bool mustEscape =
            c <= 0x20 || c >= 0x7F || escapedPrintable.find(static_cast<char>(c)) != std::string::npos;
        if (mustEscape) {
            char expected[4];
            std::snprintf(expected, sizeof expected, "%%%02X", c);
            EXPECT_EQ(out, expected) << "byte " << c;
        } else {
            EXPECT_EQ(out, in) << "byte " << c;
        }
    }
}

} // namespace
