// The shell's pure rules: version comparison (update check, server gate), the settings form's
// validation and the account guessed from a server address.
#include "app/Autostart.h"
#include "app/SettingsForm.h"
#include "config/VersionCompare.h"

#include <gtest/gtest.h>

using namespace Corvan;

namespace {

struct VersionCase {
    const char* name;
    const char* current;
    const char* candidate;
    bool newerWanted;
    bool expected;
};

void PrintTo(const VersionCase& c, std::ostream* os) {
    *os << c.name << ": '" << c.current << "' vs '" << c.candidate << "' newerWanted=" << c.newerWanted;
}

class IsNewerVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(IsNewerVersion, ComparesFourNumbers) {
    const VersionCase& c = GetParam();
    EXPECT_EQ(isNewerVersion(c.current, c.candidate, c.newerWanted), c.expected)
        << c.current << " vs " << c.candidate << " newerWanted=" << c.newerWanted;
}

INSTANTIATE_TEST_SUITE_P(
    Table, IsNewerVersion,
    ::testing::Values(
        VersionCase{"LaterBuild", "4.77.0.25919", "4.77.0.25920", true, true},
        VersionCase{"LaterPatch", "4.77.0.25919", "4.77.1.0", true, true},
        VersionCase{"LaterMajor", "4.77.0.25919", "5.0.0.0", true, true},
        // 77 is larger than 8: numbers, not text
        VersionCase{"MinorComparedAsNumber", "4.77.0.25919", "4.8.0.0", true, false},
        VersionCase{"SameVersion", "4.77.0.25919", "4.77.0.25919", true, false},
        VersionCase{"MissingBuild", "4.77.0.25919", "4.77.0", true, false},
        VersionCase{"ExtraFifthNumber", "4.77.0.25919", "4.77.0.25919.1", true, false},
        VersionCase{"LeadingSpaceIgnored", "4.77.0.25919", " 4.78.0.0", true, true},
        // differs as text, not in its numbers
        VersionCase{"LeadingZeroSameNumber", "4.77.0.25919", "4.077.0.25919", true, false},
        VersionCase{"EmptyCurrent", "", "1.0.0.0", true, false},
        VersionCase{"EmptyCandidate", "4.77.0.25919", "", true, false},
        // a piece without digits reads as 0
        VersionCase{"LettersReadAsZeroLaterBuild", "4.77.0.25919", "4.77.x.25920", true, true},
        VersionCase{"LettersReadAsZeroSameBuild", "4.77.0.25919", "4.77.x.25919", true, false},
        VersionCase{"TrailingLettersIgnored", "4.77.0.25919", "4.77.0.25920abc", true, true},
        // a huge piece saturates instead of wrapping round to a small number
        VersionCase{"HugePieceSaturates", "4.77.0.25919", "4.77.0.99999999999999999999999", true, true},
        // roles swapped
        VersionCase{"OlderWantedAndOlder", "4.77.0.25919", "4.76.9.99999", false, true},
        VersionCase{"OlderWantedButNewer", "4.77.0.25919", "4.78.0.0", false, false},
        // the server gate: strictly newer than 2.32.0.0
        VersionCase{"ServerGateSame", kMinimumServerVersion, "2.32.0.0", true, false},
        VersionCase{"ServerGateLaterBuild", kMinimumServerVersion, "2.32.0.1", true, true},
        VersionCase{"ServerGateLaterMinor", kMinimumServerVersion, "2.33.0.0", true, true},
        VersionCase{"ServerGateMinorComparedAsNumber", kMinimumServerVersion, "2.4.0.0", true, false}),
    [](const ::testing::TestParamInfo<VersionCase>& info) { return info.param.name; });

struct FormCase {
    const char* name;
    SettingsInput input;
    const char* refusal; // nullptr: accepted
};

void PrintTo(const FormCase& c, std::ostream* os) {
    *os << c.name;
}

class SettingsFormValidation : public ::testing::TestWithParam<FormCase> {};

TEST_P(SettingsFormValidation, RefusesInOrderAndStoresNothing) {
    const FormCase& c = GetParam();
    XmlRecordList settings;
    std::string refusal = validateSettingsInput(c.input, settings);
    if (c.refusal) {
        EXPECT_EQ(refusal, c.refusal);
        EXPECT_TRUE(settings.empty());
    } else {
        ASSERT_EQ(refusal, "");
        ASSERT_EQ(settings.size(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SettingsFormValidation,
    ::testing::Values(
        FormCase{"CapitalScheme", {"HTTP://bob.example.com", "bob", "pw", "", "H:"}, kInvalidUrlText},
        FormCase{"OtherScheme", {"ftp://bob.example.com", "bob", "pw", "", "H:"}, kInvalidUrlText},
        FormCase{"NoScheme", {"bob.example.com", "bob", "pw", "", "H:"}, kInvalidUrlText},
        // the URL is judged before anything else, even with every other field empty
        FormCase{"UrlFirst", {"http:/x", "", "", "", "H:"}, kInvalidUrlText},
        FormCase{"EmptyAccount", {"https://x", "", "pw", "", "H:"}, kEmptyAccountText},
        // "@" is refused before the (empty) password is looked at
        FormCase{"EmailAccount", {"https://x", "Bob@Mail.com", "", "", "H:"}, kEmailAccountText},
        FormCase{"EmptyPassword", {"http://x", "bob", "", "", "H:"}, kEmptyPasswordText},
        // a password in the URL is refused before the account is looked at
        FormCase{"UrlWithPassword", {"http://bob:secret@x", "", "pw", "", "H:"}, kUrlUserInfoText},
        FormCase{"UrlWithoutHost", {"https://", "bob", "pw", "", "H:"}, kUrlNoHostText},
        // after the "@" check, before the password
        FormCase{"AccountClimbsOut", {"https://x", "../bob", "", "", "H:"}, kAccountCharactersText},
        FormCase{
            "AccountSplitsALogLine", {"https://x", "bob\nE: forged", "pw", "", "H:"}, kAccountCharactersText},
        FormCase{"Valid", {"http://x", "bob", "pw", "", "H:"}, nullptr}),
    [](const ::testing::TestParamInfo<FormCase>& info) { return info.param.name; });

TEST(SettingsForm, AcceptedInputBecomesOneRecordWithLowerCaseProfile) {
    XmlRecordList settings;
    ASSERT_EQ(
        validateSettingsInput({"https://Srv.example.com", "BoB.Smith", "Secret", "Blue", "K:"}, settings),
        "");
    ASSERT_EQ(settings.size(), 1u);
    const XmlRecordMap& r = *settings.front();
    EXPECT_EQ(r.at("url"), "https://Srv.example.com");
    EXPECT_EQ(r.at("profile"), "bob.smith");
    EXPECT_EQ(r.at("password"), "Secret");
    EXPECT_EQ(r.at("remoteans"), "Blue");
    EXPECT_EQ(r.at("mountpoint"), "K:");
}

TEST(SettingsForm, WebSchemeIsExactAndCaseSensitive) {
    EXPECT_TRUE(hasWebScheme("http://a"));
    EXPECT_TRUE(hasWebScheme("https://a"));
    EXPECT_FALSE(hasWebScheme("Https://a"));
    EXPECT_FALSE(hasWebScheme("file:///etc/passwd"));
    EXPECT_FALSE(hasWebScheme("javascript:alert(1)"));
    EXPECT_FALSE(hasWebScheme("http:"));
}

TEST(SettingsForm, AccountFromUrl) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://bob.corvan.net/", "bob"},
        {"https://bob.corvan.net//", "bob"},
        {"https://bob.corvan.net/folder", ""}, // a path after the host leaves the account alone
        {"http://192.168.1.20", "192"},
        {"http://bob", "bob"},
        {"http://.example.com", ""},
        {"http://", ""},
        {"bob.example.com", ""},
        {"HTTP://Carol.example.com", "Carol"},
        {"https://bob:secret@files.example.com", ""}, // the password never lands in the account field
    };
    for (const auto& c : cases)
        EXPECT_EQ(accountFromUrl(c.first), c.second) << c.first;
}

TEST(Autostart, CommandNamesTheExecutableOfTheFolderWithTheSilentSwitch) {
    EXPECT_EQ(autostartCommand("/opt/corvan drive/bin"), "\"/opt/corvan drive/bin/CorvanDrive\" -s");
}

} // namespace
