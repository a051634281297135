#include "config/Settings.h"
#include "ConfigTestSupport.h"
#include "config/Version.h"
#include "connector/Sha1.h"

#include <Poco/Logger.h>

#include <gtest/gtest.h>

#include <set>
#include <sys/utsname.h>

using namespace Corvan;
using CorvanTest::RawDb;

namespace {

class Settings : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Platform::ensureFolder(Platform::dataFolder()));
        db = std::make_shared<FsDB>();
        ASSERT_TRUE(db->open(Platform::databasePath(), ""));
    }
    void TearDown() override {
        if (db)
            db->close();
    }

    static XmlRecordList account(const std::string& password, const std::string& answer) {
        XmlRecord r = makeRecord();
        (*r)["url"] = "https://files.example.com:8443";
        (*r)["profile"] = "alice";
        (*r)["password"] = password;
        (*r)["remoteans"] = answer;
        (*r)["mountpoint"] = "H:";
        (*r)["friendlyname"] = "";
        return {r};
    }
    // Every byte that ended up on disk for the database (file plus any journal).
    static std::string databaseBytes() {
        std::string all;
        for (const char* suffix : {"", "-journal", "-wal"})
            all += CorvanTest::readFile(Platform::databasePath() + suffix);
        return all;
    }

    CorvanTest::LoggedAppData env;
    std::shared_ptr<FsDB> db;
};

} // namespace

TEST_F(Settings, EmptyDatabaseGivesAllThirteenKeys) {
    XmlRecordList list = Util::getSettings(db);
    ASSERT_EQ(1u, list.size());
    XmlRecordMap& r = *list[0];
    const std::set<std::string> expected = {"url",
                                            "profile",
                                            "password",
                                            "mountpoint",
                                            "remoteans",
                                            "sha1password",
                                            "sha1remoteans",
                                            "RMC_CLIENT_ID",
                                            "RMC_CLIENT_DISP_NAME",
                                            "RMC_CLIENT_APP_VERSION",
                                            "RMC_CLIENT_OS_TYPE",
                                            "RMC_CLIENT_OS_VERSION",
                                            "friendlyname"};
    std::set<std::string> keys;
    for (const auto& kv : r)
        keys.insert(kv.first);
    EXPECT_EQ(expected, keys);
    for (const char* stored : {"url", "profile", "password", "mountpoint", "remoteans", "sha1password",
                               "sha1remoteans", "RMC_CLIENT_ID", "RMC_CLIENT_DISP_NAME", "friendlyname"})
        EXPECT_EQ("", r[stored]) << stored;

    utsname u{};
    ASSERT_EQ(0, uname(&u));
    EXPECT_EQ("4.77.0.25919", r["RMC_CLIENT_APP_VERSION"]);
    EXPECT_EQ(u.sysname, r["RMC_CLIENT_OS_TYPE"]);
    EXPECT_EQ(u.release, r["RMC_CLIENT_OS_VERSION"]);
    EXPECT_NE(std::string::npos,
              env.log().find(":I: Corvan::Util::getSettingsURL: [] PROFILE: [] MOUNTPOINT: []\n"));
}

TEST_F(Settings, StoredAccountComesBackPlainWithItsDigest) {
    db->setConfigValue("config", "RMC_CLIENT_ID", "0b7c1d2e-uuid");
    db->setConfigValue("config", "RMC_CLIENT_DISP_NAME", "Corvan Drive");
    Util::setSettings(db, account("s3cret-pass", "my answer"));

    XmlRecordMap r = *Util::getSettings(db)[0];
    EXPECT_EQ("https://files.example.com:8443", r["url"]);
    EXPECT_EQ("alice", r["profile"]);
    EXPECT_EQ("H:", r["mountpoint"]);
    EXPECT_EQ("s3cret-pass", r["password"]);
    EXPECT_EQ("my answer", r["remoteans"]);
    EXPECT_EQ(sha1Hex("s3cret-pass"), r["sha1password"]);
    EXPECT_EQ("", r["sha1remoteans"]);
    EXPECT_EQ("0b7c1d2e-uuid", r["RMC_CLIENT_ID"]);
    EXPECT_EQ("Corvan Drive", r["RMC_CLIENT_DISP_NAME"]);

    const std::string log = env.log();
    EXPECT_NE(std::string::npos,
              log.find(":I: Corvan::Util::setSettingsURL: [https://files.example.com:8443] PROFILE: [alice] "
                       "MOUNTPOINT: [H:]\n"));
    EXPECT_NE(std::string::npos,
              log.find(":I: Corvan::Util::getSettingsURL: [https://files.example.com:8443] PROFILE: [alice] "
                       "MOUNTPOINT: [H:]\n"));
}

TEST_F(Settings, CredentialsNeverReachTheDatabaseFileOrTheLog) {
    const std::string password = "Pa55-w0rd-never-seen", answer = "the-secret-answer";
    Util::setSettings(db, account(password, answer));
    Util::getSettings(db);
    db->close();

    const std::string bytes = databaseBytes();
    ASSERT_NE(std::string::npos, bytes.find("files.example.com")); // we really read the file
    const std::string log = env.log();
    for (const std::string& secret : {password, answer, sha1Hex(password)}) {
        EXPECT_EQ(std::string::npos, bytes.find(secret)) << secret;
        EXPECT_EQ(std::string::npos, log.find(secret)) << secret;
    }
    RawDb raw(Platform::databasePath());
    for (const char* name : {"password", "sha1password", "remoteans"})
        EXPECT_TRUE(Platform::isProtected(
            raw.scalar(std::string("select VALUE from CONFIG where NAME='") + name + "'")))
            << name;
}

TEST_F(Settings, EmptyPasswordStillStoresItsDigest) {
    Util::setSettings(db, account("", ""));
    EXPECT_TRUE(db->configExists("config", "sha1password"));
    EXPECT_TRUE(db->configExists("config", "password"));
    XmlRecordMap r = *Util::getSettings(db)[0];
    EXPECT_EQ("da39a3ee5e6b4b0d3255bfef95601890afd80709", r["sha1password"]);
    EXPECT_EQ("", r["password"]);
}

TEST_F(Settings, PlainCredentialRowsFromOlderDatabasesAreRead) {
    db->setConfigValue("config", "password", "plainpass");
    db->setConfigValue("config", "sha1password", sha1Hex("plainpass"));
    db->setConfigValue("config", "remoteans", "plain answer");
    XmlRecordMap r = *Util::getSettings(db)[0];
    EXPECT_EQ("plainpass", r["password"]);
    EXPECT_EQ(sha1Hex("plainpass"), r["sha1password"]);
    EXPECT_EQ("plain answer", r["remoteans"]);
}

TEST_F(Settings, MissingKeysAreWrittenEmptyAndAddedToTheRecord) {
    XmlRecord r = makeRecord();
    (*r)["url"] = "http://host";
    Util::setSettings(db, {r});
    for (const char* name :
         {"friendlyname", "profile", "mountpoint", "password", "remoteans", "sha1password"}) {
        EXPECT_TRUE(db->configExists("config", name)) << name;
    }
    for (const char* name : {"friendlyname", "profile", "mountpoint", "password", "remoteans"})
        EXPECT_EQ(1u, r->count(name)) << name;
    EXPECT_EQ("", Util::getSettings(db)[0]->at("profile"));
}

TEST_F(Settings, SecondSaveOverwrites) {
    Util::setSettings(db, account("one", "a1"));
    XmlRecordList second = account("two", "a2");
    (*second[0])["profile"] = "bob";
    Util::setSettings(db, second);
    XmlRecordMap r = *Util::getSettings(db)[0];
    EXPECT_EQ("bob", r["profile"]);
    EXPECT_EQ("two", r["password"]);
    EXPECT_EQ(sha1Hex("two"), r["sha1password"]);
    EXPECT_EQ(
        "2",
        RawDb(Platform::databasePath()).scalar("select count(*) from CONFIG where NAME like '%password'"));
}

TEST_F(Settings, CredentialThatCannotBeProtectedIsNotStored) {
    Util::setSettings(db, account("old-pass", "old"));
    // The key becomes unreadable: sealing must fail rather than fall back to clear text.
    ASSERT_EQ(0, std::remove(Platform::protectionKeyPath().c_str()));
    ASSERT_TRUE(Platform::ensureFolder(Platform::protectionKeyPath())); // a folder where the key was
    Util::setSettings(db, account("new-clear-pass", "new-answer"));
    db->close();

    const std::string bytes = databaseBytes();
    EXPECT_EQ(std::string::npos, bytes.find("new-clear-pass"));
    EXPECT_EQ(std::string::npos, bytes.find("new-answer"));
    EXPECT_EQ(std::string::npos, bytes.find(sha1Hex("new-clear-pass")));
    const std::string log = env.log();
    EXPECT_NE(std::string::npos,
              log.find(":E: Corvan::Util::setSettings : unable to protect the value of password"));
    EXPECT_EQ(std::string::npos, log.find("new-clear-pass"));
    RawDb raw(Platform::databasePath());
    EXPECT_TRUE(
        Platform::isProtected(raw.scalar("select VALUE from CONFIG where NAME='password'"))); // old row kept
}

TEST_F(Settings, EmptyListOrNoDatabaseChangesNothing) {
    Util::setSettings(db, {});
    Util::setSettings(nullptr, account("x", "y"));
    EXPECT_FALSE(db->configExists("config", "url"));
    XmlRecordList list = Util::getSettings(nullptr);
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ(13u, list[0]->size());
    EXPECT_NE(std::string::npos, env.log().find(":E: Corvan::Util::setSettings : "));
}

// ---- the override file ------------------------------------------------------------------

class OverrideFile : public ::testing::Test {
protected:
    void write(const std::string& text) {
        ASSERT_TRUE(Platform::ensureFolder(Platform::programDataFolder()));
        CorvanTest::writeFile(Platform::configFilePath(), text);
    }
    CorvanTest::LoggedAppData env;
};

TEST_F(OverrideFile, MissingFileIsAnEmptyList) {
    EXPECT_TRUE(readConfigFile().empty());
    EXPECT_EQ(std::string::npos, env.log().find(":E: "));
}

TEST_F(OverrideFile, EveryConfigElementIsARecordFirstOneFirst) {
    write("<?xml version=\"1.0\"?>\n<settings>\n <config>\n  <loglevel>debug</loglevel>\n"
          "  <mountpointoverride>M:</mountpointoverride>\n  <cachelocation></cachelocation>\n </config>\n"
          " <config><loglevel>trace</loglevel></config>\n</settings>\n");
    XmlRecordList list = Util::readConfigFile();
    ASSERT_EQ(2u, list.size());
    EXPECT_EQ("debug", (*list[0])["loglevel"]);
    EXPECT_EQ("M:", (*list[0])["mountpointoverride"]);
    EXPECT_EQ(1u, list[0]->count("cachelocation"));
    EXPECT_EQ("", (*list[0])["cachelocation"]);
    EXPECT_EQ(0u, list[0]->count("maxdownloadsizeinmb"));

    // The file is read afresh on every call.
    write("<any><config><loglevel>information</loglevel></config></any>");
    EXPECT_EQ("information", (*readConfigFile()[0])["loglevel"]);
}

TEST_F(OverrideFile, LevelFromTheFileReachesTheLog) {
    write("<root><config><loglevel>debug</loglevel></config></root>");
    setupLogging(readConfigFile());
    Poco::Logger::get(kLogCbfs).debug("Corvan::Test::debugLine");
    EXPECT_NE(std::string::npos, env.log().find(":D: Corvan::Test::debugLine"));
}

TEST_F(OverrideFile, MalformedFileIsEmptyAndLogged) {
    for (const std::string text :
         {"<root><config><loglevel>debug</loglevel></config>", "", "not xml at all"}) {
        write(text);
        EXPECT_TRUE(readConfigFile().empty()) << text;
    }
    EXPECT_NE(std::string::npos, env.log().find(":E: Corvan::Util::readConfigFile : "));
}

TEST_F(OverrideFile, UnreadableFileIsEmpty) {
    ASSERT_TRUE(Platform::ensureFolder(Platform::configFilePath())); // a folder named config.xml
    EXPECT_TRUE(readConfigFile().empty());
    EXPECT_NE(std::string::npos, env.log().find(":E: Corvan::Util::readConfigFile : "));
}

// ---- inputs checked where they enter ------------------------------------------------------
// What the settings form refuses besides the scheme: a URL that would carry a password into the
// database, the status and the log, and account names that climb out of the cache folder or
// split a log line.

std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

struct InputCase {
    const char* name;
    std::string text;
    const char* refusal; // nullptr: accepted
};

void PrintTo(const InputCase& c, std::ostream* os) {
    *os << c.name;
}

class ServerUrlRule : public ::testing::TestWithParam<InputCase> {};

TEST_P(ServerUrlRule, RefusesWithAClearMessageThatNeverRepeatsTheUrl) {
    const InputCase& c = GetParam();
    const std::string problem = Util::serverUrlProblem(c.text);
    if (!c.refusal) {
        EXPECT_EQ("", problem);
        return;
    }
    EXPECT_EQ(c.refusal, problem);
    EXPECT_EQ(std::string::npos, problem.find("secret"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ServerUrlRule,
    ::testing::Values(InputCase{"UserAndPassword", "http://alice:secret@host", kUrlUserInfoText},
                      InputCase{"UserOnly", "https://alice@files.example.com/corvan", kUrlUserInfoText},
                      InputCase{"EmptyUserInfo", "https://@files.example.com", kUrlUserInfoText},
                      InputCase{"EncodedAtInPassword", "https://a:b%40c@host:8443", kUrlUserInfoText},
                      // the "/" of a password ends the host part: the rest would be taken for a path
                      InputCase{"SlashInPassword", "http://alice:pa/ss@host", kUrlPortText},
                      InputCase{"PortNotANumber", "https://host:https", kUrlPortText},
                      InputCase{"Ipv6WithoutClose", "http://[::1", kUrlNoHostText},
                      InputCase{"Ipv6ThenJunk", "http://[::1]x", kUrlPortText},
                      InputCase{"NoHost", "http://", kUrlNoHostText},
                      InputCase{"PortWithoutHost", "https://:8443/x", kUrlNoHostText},
                      InputCase{"Blank", "https://files example.com", kUrlBlankText},
                      InputCase{"NewlineSplitsALogLine", "https://host\nINJECTED", kUrlBlankText},
                      InputCase{"PlainHost", "https://files.example.com:8443", nullptr},
                      InputCase{"AtInThePathIsNoUser", "https://host/share/a@b", nullptr},
                      InputCase{"AtInTheQueryIsNoUser", "https://host?who=a@b", nullptr},
                      InputCase{"Address", "http://192.168.1.20", nullptr},
                      InputCase{"Ipv6", "http://[::1]:8080/", nullptr}),
    [](const ::testing::TestParamInfo<InputCase>& info) { return info.param.name; });

class AccountRule : public ::testing::TestWithParam<InputCase> {};

TEST_P(AccountRule, RefusesNamesThatCouldNotBeAFolderOrALogField) {
    const InputCase& c = GetParam();
    EXPECT_EQ(c.refusal ? std::string(c.refusal) : std::string(), Util::accountProblem(c.text));
}

INSTANTIATE_TEST_SUITE_P(
    Table, AccountRule,
    ::testing::Values(InputCase{"Slash", "alice/bob", kAccountCharactersText},
                      InputCase{"Backslash", "alice\\bob", kAccountCharactersText},
                      InputCase{"DotDot", "..", kAccountCharactersText},
                      InputCase{"DotDotInside", "a..b", kAccountCharactersText},
                      InputCase{"Newline", "alice\nE: forged line", kAccountCharactersText},
                      InputCase{"Tab", "alice\t", kAccountCharactersText},
                      InputCase{"Delete", std::string("alice\x7f"), kAccountCharactersText},
                      InputCase{"Plain", "alice", nullptr}, InputCase{"OneDot", "bob.smith", nullptr},
                      InputCase{"Dash", "team-7_b", nullptr}, InputCase{"Utf8", "\xc3\xa9lise", nullptr}),
    [](const ::testing::TestParamInfo<InputCase>& info) { return info.param.name; });

TEST(SettingsInput, RedactedUrlKeepsServerAndPathOnly) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://alice:secret@host:81/x", "http://***@host:81/x"},
        {"https://a@b@host", "https://***@host"},
        {"https://host/a@b", "https://host/a@b"},
        {"https://host", "https://host"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.second, Util::redactUrl(c.first)) << c.first;
}

TEST_F(Settings, UrlWithPasswordStoredByAnOlderVersionIsNotLogged) {
    db->setConfigValue("config", "url", "https://alice:Secret-4471@files.example.com");
    XmlRecordList list = Util::getSettings(db);
    EXPECT_EQ("https://alice:Secret-4471@files.example.com", (*list[0])["url"]); // still usable
    EXPECT_EQ(std::string::npos, env.log().find("Secret-4471"));
    EXPECT_NE(std::string::npos, env.log().find("URL: [https://***@files.example.com]"));
}

struct NumberCase {
    const char* key;
    std::string text;
    bool accepted;
    std::uint64_t value;
};

TEST(SettingsInput, NumbersAreWholeAndWithinTheirKeysRange) {
    const NumberCase cases[] = {
        {"maxdownloadsizeinmb", "10", true, 10},
        {"maxdownloadsizeinmb", "-7", false, 0},
        {"maxdownloadsizeinmb", "0", false, 0}, // would refuse every download
        {"maxdownloadsizeinmb", " 25\n", false, 0},
        {"maxdownloadsizeinmb", "+3", true, 3},
        {"maxdownloadsizeinmb", "+", false, 0},
        {"cachefreespacemb", "17592186044416", false, 0}, // 2^44 MiB: 2^64 bytes, wrapped to 0
        {"cachefreespacemb", "1073741824", true, 1073741824},
        {"cachefreespacemb", "1073741825", false, 0},
        {"cachesizelimitmb", "0", true, 0},
        {"cachesizelimitmb", "99999999999999999999999", false, 0}, // beyond 64 bits
        {"uploadlimitkbps", "-0", false, 0},
        {"downloadlimitkbps", "1e3", false, 0},
        {"downloadlimitkbps", "0x10", false, 0},
        {"downloadlimitkbps", "", false, 0},
        {"downloadlimitkbps", "5 5", false, 0},
        {"someothernumber", "18446744073709551615", true, 18446744073709551615ULL},
    };
    for (const NumberCase& c : cases) {
        std::uint64_t value = 4242;
        EXPECT_EQ(c.accepted, Util::parseNumberSetting(c.key, c.text, value))
            << c.key << " [" << c.text << "]";
        EXPECT_EQ(c.accepted ? c.value : 4242u, value) << c.key << " [" << c.text << "]";
    }
}

TEST_F(OverrideFile, UnusableNumbersGiveTheDefaultAndALineNamingTheKey) {
    write(
        "<corvan><config><cachefreespacemb>17592186044416</cachefreespacemb>"
        "<maxdownloadsizeinmb>-7</maxdownloadsizeinmb><cachesizelimitmb>500</"
        "cachesizelimitmb><downloadlimitkbps>+7</downloadlimitkbps>"
        "<uploadlimitkbps>12\nE: forged line</uploadlimitkbps><loglevel>debug</loglevel></config></corvan>");
    XmlRecordList list = readConfigFile();
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ(0u, list[0]->count("cachefreespacemb"));
    EXPECT_EQ(0u, list[0]->count("maxdownloadsizeinmb"));
    EXPECT_EQ(0u, list[0]->count("uploadlimitkbps"));
    EXPECT_EQ("500", (*list[0])["cachesizelimitmb"]);
    EXPECT_EQ("7", (*list[0])["downloadlimitkbps"]); // written "+7": every reader sees plain digits
    EXPECT_EQ("debug", (*list[0])["loglevel"]);

    const std::string log = env.log();
    EXPECT_NE(std::string::npos,
              log.find(":E: Corvan::Util::readConfigFile : cachefreespacemb [17592186044416] is not a whole "
                       "number from 0 to 1073741824; the default is used instead"));
    EXPECT_NE(std::string::npos,
              log.find(":E: Corvan::Util::readConfigFile : maxdownloadsizeinmb [-7] is not "
                       "a whole number from 1 to 1073741824"));
    // A value's line end never starts a line of its own in the log.
    EXPECT_NE(std::string::npos, log.find("uploadlimitkbps [12?E: forged line]"));
    EXPECT_EQ(std::string::npos, log.find("\nE: forged line"));

    // Every reader reads the file afresh; the problem is told once.
    readConfigFile();
    EXPECT_EQ(1u, occurrences(env.log(), "cachefreespacemb [17592186044416]"));
}
