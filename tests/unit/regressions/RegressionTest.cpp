// Inputs that broke a hostile-input path once, each replayed through the same check the fuzz
// targets run (tests/fuzz/harness), plus the fuzzers' whole corpus as a sweep.

#include "FuzzHarness.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string entry(const std::string& name, const std::string& path, const std::string& type,
                  const std::string& isRoot, const std::string& size = "0") {
    return "<entry><name>" + name + "</name><path>" + path + "</path><type>" + type + "</type><isroot>" +
           isRoot + "</isroot><fullsize>" + size + "</fullsize></entry>";
}

// Kind byte ('0' Linux, '1' Windows) followed by one listing reply.
std::string listing(char kind, const std::string& entries) {
    return std::string(1, kind) + "<?xml version=\"1.0\"?><corvan>" + entries + "</corvan>";
}

// A server that marks entries as top-level outside the root listing must not make a folder
// show up as its own child, nor a folder under a name that is not its own.
TEST(HostileListing, TopLevelEntriesOnlyCountInTheirOwnFolder) {
    const std::string cases[] = {
        // the share listed again, as top-level, inside itself
        listing('0', entry("Docs", "/Docs", "dir", "1") + entry("a.txt", "/Docs/a.txt", "file", "0", "5")),
        // a path first refused as a plain entry, then offered again as top-level
        listing('0', entry("x", "/Docs/x", "file", "0") + entry("x", "/Docs/x", "dir", "1") +
                         entry("Docs", "/Docs", "dir", "1")),
        // the same on a Windows server, with its drive-letter root
        listing('1', entry("C:", "C:\\", "dir", "1") + entry("Docs", "C:\\Docs", "dir", "1") +
                         entry("C:", "C:\\", "dir", "1")),
    };
    for (const std::string& input : cases)
        EXPECT_EQ(CorvanFuzz::checkListing(input), "") << input;
}

// Names that climb out of the folder, or cannot be one path component, never become records.
TEST(HostileListing, NamesAndPathsThatLeaveTheFolderAreRefused) {
    const std::string shares = entry("Docs", "/Docs", "dir", "1");
    const std::string cases[] = {
        listing('0', shares + entry("..", "/Docs/..", "file", "0")),
        listing('0', shares + entry("x", "/Docs/../../etc/x", "file", "0")),
        listing('0', shares + entry("a\\b", "/Docs/a\\b", "file", "0")),
        listing('0', shares + entry(".", "/Docs/.", "dir", "0")),
        listing('1', entry("C:", "C:\\", "dir", "1") + entry("x", "C:\\..\\x", "file", "0")),
        listing('0', shares + entry("big", "/Docs/big", "file", "0", "99999999999999999999")),
        listing('0', shares + entry("neg", "/Docs/neg", "file", "0", "-9223372036854775808")),
    };
    for (const std::string& input : cases)
        EXPECT_EQ(CorvanFuzz::checkListing(input), "") << input;
}

// The reference server escaped no carriage return, so a parser read "a\r\nb" back as "a\nb" and
// the client asked for a file that does not exist.
TEST(ServerTexts, NamesReachTheClientUnchanged) {
    const std::string cases[] = {"a\r\nb.txt", "\r", "tab\there", "caf\xc3\xa9 <&>\"'", "100%", "a+b c"};
    for (const std::string& input : cases)
        EXPECT_EQ(CorvanFuzz::checkFormCodec(input), "") << input;
}

TEST(ServerTexts, MalformedEscapesAreRefusedNotGuessed) {
    for (const std::string input : {"%", "%4", "%zz", "a=%g0&b=1", "%%41"})
        EXPECT_EQ(CorvanFuzz::checkFormCodec(input), "") << input;
}

// Every input the fuzzers kept (seeds and what they found interesting) still passes its check.
TEST(FuzzCorpus, EveryKeptInputPassesItsCheck) {
    struct Target {
        const char* folder;
        std::string (*check)(const std::string&);
    };
    const Target targets[] = {{"xml_reply", CorvanFuzz::checkXmlReply},
                              {"listing", CorvanFuzz::checkListing},
                              {"form_codec", CorvanFuzz::checkFormCodec}};
    for (const Target& t : targets) {
        const fs::path dir = fs::path(CORVAN_FUZZ_CORPUS) / t.folder;
        std::size_t count = 0;
        for (const auto& file : fs::directory_iterator(dir)) {
            ++count;
            EXPECT_EQ(t.check(readFile(file.path())), "") << file.path();
        }
        EXPECT_GT(count, 0u) << "no corpus in " << dir;
    }
}

} // namespace
