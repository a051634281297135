#include "ConfigTestSupport.h"

#include <Poco/Logger.h>

#include <gtest/gtest.h>

#include <cctype>
#include <sstream>
#include <sys/stat.h>

using namespace Corvan;

namespace {

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// True when `line` is "HH:MM:SS:mmm [<thread id>] [<thread name>]:<prio>: <text>".
bool matchesPattern(const std::string& line, char prio, const std::string& text) {
    auto digits = [&](std::size_t pos, std::size_t n) {
        for (std::size_t i = pos; i < pos + n; ++i)
            if (i >= line.size() || !std::isdigit(static_cast<unsigned char>(line[i])))
                return false;
        return true;
    };
    if (!(digits(0, 2) && line[2] == ':' && digits(3, 2) && line[5] == ':' && digits(6, 2) &&
          line[8] == ':' && digits(9, 3) && line.compare(12, 2, " [") == 0))
        return false;
    std::size_t close = line.find(']', 14);
    if (close == std::string::npos || close == 14 || !digits(14, close - 14) ||
        line.compare(close, 3, "] [") != 0)
        return false;
    std::size_t nameEnd = line.find("]:", close + 3);
    return nameEnd != std::string::npos && line.substr(nameEnd) == std::string("]:") + prio + ": " + text;
}

XmlRecordList withLevel(const std::string& level) {
    XmlRecord r = makeRecord();
    (*r)["loglevel"] = level;
    return {r};
}

void writeOneOfEach(const std::string& tag) {
    Poco::Logger& l = Poco::Logger::get(kLogCbfs);
    l.trace("Corvan::Test::trace " + tag);
    l.debug("Corvan::Test::debug " + tag);
    l.information("Corvan::Test::information " + tag);
    Poco::Logger::get(kLogRoot).error("Corvan::Test::error " + tag);
}

struct LevelCase {
    const char* name;
    XmlRecordList overrides;
    bool trace, debug;
};

void PrintTo(const LevelCase& c, std::ostream* os) {
    *os << c.name;
}

class LogLevel : public ::testing::TestWithParam<LevelCase> {};

} // namespace

TEST(Logging, FirstLineIsTheBannerInThePattern) {
    CorvanTest::TempAppData env;
    setupLogging({});
    Poco::Logger::get(kLogCbfs).information("Corvan::Cache::cacheFile : \\Docs\\a.txt");
    shutdownLogging();
    auto l = lines(CorvanTest::readFile(Platform::logFilePath()));
    ASSERT_EQ(2u, l.size());
    EXPECT_TRUE(matchesPattern(l[0], 'I', "***********CORVAN DRIVE LOG**********")) << l[0];
    EXPECT_TRUE(matchesPattern(l[1], 'I', "Corvan::Cache::cacheFile : \\Docs\\a.txt")) << l[1];
    EXPECT_FALSE(matchesPattern(l[1], 'D', "Corvan::Cache::cacheFile : \\Docs\\a.txt"));
}

TEST_P(LogLevel, OverrideSelectsLevelExactly) {
    const LevelCase& c = GetParam();
    CorvanTest::TempAppData env;
    setupLogging(c.overrides);
    writeOneOfEach(c.name);
    shutdownLogging();
    const std::string log = CorvanTest::readFile(Platform::logFilePath());
    EXPECT_EQ(c.trace, log.find(":T: Corvan::Test::trace") != std::string::npos);
    EXPECT_EQ(c.debug, log.find(":D: Corvan::Test::debug") != std::string::npos);
    EXPECT_NE(std::string::npos, log.find(":I: Corvan::Test::information"));
    EXPECT_NE(std::string::npos, log.find(":E: Corvan::Test::error"));
}

INSTANTIATE_TEST_SUITE_P(
    Overrides, LogLevel,
    ::testing::Values(LevelCase{"none", {}, false, false}, LevelCase{"trace", withLevel("trace"), true, true},
                      LevelCase{"debug", withLevel("debug"), false, true},
                      LevelCase{"capitalDebug", withLevel("Debug"), false, false},
                      LevelCase{"error", withLevel("error"), false, false},
                      LevelCase{"emptyRecord", {makeRecord()}, false, false},
                      LevelCase{
                          "onlyFirstRecordCounts", {makeRecord(), withLevel("trace")[0]}, false, false}),
    [](const ::testing::TestParamInfo<LevelCase>& i) { return i.param.name; });

TEST(Logging, AppendsToAnExistingLog) {
    CorvanTest::TempAppData env;
    ASSERT_TRUE(Platform::ensureFolder(Platform::dataFolder()));
    CorvanTest::writeFile(Platform::logFilePath(), "earlier run\n");
    setupLogging({});
    shutdownLogging();
    auto l = lines(CorvanTest::readFile(Platform::logFilePath()));
    ASSERT_EQ(2u, l.size());
    EXPECT_EQ("earlier run", l[0]);
    EXPECT_NE(std::string::npos, l[1].find(kLogBanner));
}

TEST(Logging, ReadOnlyLogMeansNoLogAtAll) {
    CorvanTest::TempAppData env;
    setupLogging({}); // a working log first: the failed set-up must also silence it
    ASSERT_TRUE(Platform::ensureFolder(Platform::dataFolder()));
    CorvanTest::writeFile(Platform::logFilePath(), "locked\n");
    ASSERT_EQ(0, ::chmod(Platform::logFilePath().c_str(), 0444));
    setupLogging({});
    writeOneOfEach("after");
    EXPECT_EQ("locked\n", CorvanTest::readFile(Platform::logFilePath()));
    shutdownLogging();
}

TEST(Logging, UnusableDataFolderIsSilent) {
    CorvanTest::TempAppData env;
    CorvanTest::writeFile(env.root() + "/file", "x");
    ::setenv("APPDATA", (env.root() + "/file").c_str(), 1);
    setupLogging({});
    writeOneOfEach("nowhere"); // must not throw or crash
    shutdownLogging();
    EXPECT_FALSE(Poco::File(Platform::logFilePath()).exists());
}

TEST(Logging, MissingDataFolderIsCreated) {
    CorvanTest::TempAppData env;
    EXPECT_FALSE(Poco::File(Platform::dataFolder()).exists());
    setupLogging({});
    shutdownLogging();
    EXPECT_TRUE(Poco::File(Platform::dataFolder()).isDirectory());
}

TEST(Logging, SetUpAgainMovesEveryLoggerToTheNewFile) {
    Poco::Logger& early = Poco::Logger::get("corvancbfs"); // obtained before any set-up
    CorvanTest::TempAppData first;
    setupLogging({});
    const std::string firstLog = Platform::logFilePath();
    early.information("Corvan::Test::one");

    CorvanTest::TempAppData second;
    setupLogging(withLevel("debug"));
    early.debug("Corvan::Test::two");
    shutdownLogging();
    early.information("Corvan::Test::three"); // after shutdown: nowhere

    const std::string a = CorvanTest::readFile(firstLog);
    const std::string b = CorvanTest::readFile(Platform::logFilePath());
    EXPECT_NE(std::string::npos, a.find("Corvan::Test::one"));
    EXPECT_EQ(std::string::npos, a.find("Corvan::Test::two"));
    EXPECT_NE(std::string::npos, b.find("Corvan::Test::two"));
    EXPECT_EQ(0u, b.find_first_of("0123456789")); // starts with a line, the banner
    EXPECT_NE(std::string::npos, lines(b)[0].find(kLogBanner));
    EXPECT_EQ(std::string::npos, a.find("three"));
    EXPECT_EQ(std::string::npos, b.find("three"));
}
