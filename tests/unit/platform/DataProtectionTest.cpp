/*
 * Checks that text sealed by protectData comes back through unprotectData, and that sealing fails
 * without leaving traces when no usable key can be had. Each fixture test gets its own APPDATA,
 * and the key file under it is made by the first seal and shared by later ones. unprotectData has
 * no error result: what it cannot open it returns as it was given, so the tests compare its output
 * with either the plain or the stored text.
 */
#include "TempAppData.h"
#include "platform/Platform.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <thread>

using namespace Corvan;

namespace {

class DataProtection : public ::testing::Test {
protected:
    CorvanTest::TempAppData env;
};

// EXPECT rather than ASSERT, because ASSERT needs a void function; after a failed seal the caller
// goes on with whatever text was left.
std::string seal(const std::string& plain) {
    std::string sealed;
    EXPECT_TRUE(Platform::protectData(plain, sealed));
    return sealed;
}

} // namespace

TEST_F(DataProtection, RoundTripsAnyValueAndNeverShowsIt) {
    // The explicit length 13 keeps the bytes after the embedded NUL: 3 + 1 + 6 + 2 written bytes
    // plus the literal's own terminator, so this value also ends in a NUL.
    const std::string values[] = {"",
                                  "secret",
                                  "pa'ss\"word%q;--",
                                  "\xc3\xa4\xc3\xb6\xc3\xbc \xe2\x82\xac",
                                  std::string("nul\0inside\xff\xfe", 13),
                                  std::string(100000, 'x'),
                                  "da39a3ee5e6b4b0d3255bfef95601890afd80709"};
    for (const std::string& plain : values) {
        const std::string sealed = seal(plain);
        EXPECT_TRUE(Platform::isProtected(sealed));
        EXPECT_EQ(0u, sealed.rfind(Platform::kProtectedMark, 0));
        // A sealed value has to stay on one line, even for the 100000-byte input.
        EXPECT_EQ(std::string::npos, sealed.find('\n'));
        // The empty string is found in any text at position 0, and a very short one could turn up
        // by chance, so only values of four bytes or more are searched for.
        if (plain.size() >= 4) {
            EXPECT_EQ(std::string::npos, sealed.find(plain));
        }
        EXPECT_EQ(plain, Platform::unprotectData(sealed));
    }
}

TEST_F(DataProtection, SealingTheSameValueTwiceGivesDifferentTexts) {
    // Equal sealed texts would show that two stored values are the same.
    EXPECT_NE(seal("secret"), seal("secret"));
}

TEST_F(DataProtection, KeyFileIsPrivateAndReusedAcrossCalls) {
    const std::string sealed = seal("secret");
    struct stat st {};
    ASSERT_EQ(0, ::stat(Platform::protectionKeyPath().c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_EQ(32, st.st_size);
    const std::string key = CorvanTest::readFile(Platform::protectionKeyPath());
    // A second seal is the moment a new key could overwrite the first and make the earlier sealed
    // value unreadable.
    seal("other");
    EXPECT_EQ(key, CorvanTest::readFile(Platform::protectionKeyPath()));
    EXPECT_EQ("secret", Platform::unprotectData(sealed));
}

TEST_F(DataProtection, UnopenableValuesComeBackUnchanged) {
    const std::string sealed = seal("secret");
    const std::string mark = Platform::kProtectedMark;
    // A character well inside the base64 text: all six of its bits are data (the last one before
    // "==" padding carries padding bits a decoder ignores, which made the change invisible).
    std::string tampered = sealed;
    const std::size_t at = mark.size() + 4;
    // The swap changes the character whatever it was: 'A' becomes 'g' and anything else becomes
    // 'A'.
    tampered[at] = tampered[at] == 'A' ? 'g' : 'A';
    // From plain text without the mark, through a changed body and a mark with nothing or too
    // little behind it, to a sealed value cut short by eight characters.
    const std::string cases[] = {"plain password",
                                 "",
                                 tampered,
                                 mark,
                                 mark + "!!not base64!!",
                                 mark + "QUJD",
                                 sealed.substr(0, sealed.size() - 8)};
    for (const std::string& stored : cases)
        EXPECT_EQ(stored, Platform::unprotectData(stored)) << stored;
}

TEST_F(DataProtection, AnotherUsersKeyCannotOpenTheValue) {
    const std::string sealed = seal("secret");
    // Its constructor points APPDATA at a new folder while sealed still comes from the first one.
    // It is destroyed before the fixture's env, so the variables unwind in the right order.
    CorvanTest::TempAppData otherUser; // a different data folder, so a different key
    EXPECT_EQ(sealed, Platform::unprotectData(sealed));
}

TEST_F(DataProtection, AnUnreadableKeyIsNeverReplaced) {
    // writeFile creates no folders, so the data folder must exist before the damaged key can be
    // planted.
    ASSERT_TRUE(Platform::ensureFolder(Platform::dataFolder()));
    CorvanTest::writeFile(Platform::protectionKeyPath(), "short"); // damaged key file
    // A marker value, to show that a failed call leaves the output argument alone.
    std::string sealed = "untouched";
    EXPECT_FALSE(Platform::protectData("secret", sealed));
    EXPECT_EQ("untouched", sealed);
    EXPECT_EQ("short", CorvanTest::readFile(Platform::protectionKeyPath()));
}

TEST_F(DataProtection, AMissingDataFolderThatCannotBeMadeFailsCleanly) {
    // APPDATA below a regular file: no folder, no key, no sealed value.
    CorvanTest::writeFile(env.root() + "/file", "x");
    ::setenv("APPDATA", (env.root() + "/file").c_str(), 1);
    std::string sealed;
    EXPECT_FALSE(Platform::protectData("secret", sealed));
    EXPECT_TRUE(sealed.empty());
}

// No key exists when the threads start, so they compete to create it. If two keys came into use,
// the values sealed with the losing one would come back still sealed and fail the comparison.
TEST_F(DataProtection, ConcurrentFirstUseAgreesOnOneKey) {
    constexpr int kThreads = 8;
    // Sized before the threads start: each one writes only its own element and the vector never
    // reallocates, so no lock is needed.
    std::vector<std::string> sealed(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&sealed, i] { Platform::protectData("value" + std::to_string(i), sealed[i]); });
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < kThreads; ++i)
        EXPECT_EQ("value" + std::to_string(i), Platform::unprotectData(sealed[i]));
}
