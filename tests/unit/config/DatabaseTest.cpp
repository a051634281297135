/*
 * Checks the settings database through two views of one file: FsDB, the class under test, and
 * RawDb, a separate SQLite connection that confirms what was stored or damages the file as a
 * foreign program might. The fixture gives each test its own data folder, log and database path,
 * and the tests open FsDB themselves. Where a failing call reports little to its caller, the log
 * file is the evidence. Together the cases separate three outcomes of opening: success, a usable
 * database with an unexpected version, and an exception when the file cannot be opened.
 */
#include "ConfigTestSupport.h"
#include "config/FsDB.h"

#include <gtest/gtest.h>

#include <thread>

using namespace Corvan;
using CorvanTest::RawDb;

namespace {

class Database : public ::testing::Test {
protected:
    // The folder has to exist before a test opens the database, as a missing parent folder makes
    // open throw. A failed ASSERT here keeps the test body from running with an empty path.
    void SetUp() override {
        ASSERT_TRUE(Platform::ensureFolder(Platform::dataFolder()));
        path = Platform::databasePath();
    }
    // Being a fixture member, this outlives the FsDB objects local to a test body, so the log is
    // still set up while their destructors run.
    CorvanTest::LoggedAppData env;
    std::string path;
};

} // namespace

TEST_F(Database, NewFileGetsBothTablesAndVersionOne) {
    FsDB db;
    ASSERT_TRUE(db.open(path, ""));
    // Both start as "x" so that the empty notes expected below prove getVersion wrote to them.
    std::string status = "x", notes = "x";
    EXPECT_EQ(1, db.getVersion(status, notes));
    EXPECT_EQ("OK", status);
    EXPECT_EQ("", notes);
    db.close();

    RawDb raw(path);
    EXPECT_EQ("1", raw.scalar("select count(*) from VERSION"));
    EXPECT_EQ("0", raw.scalar("select count(*) from CONFIG"));
    // The primary key (KEY, NAME) is part of the schema other copies of the program rely on.
    EXPECT_NE(std::string::npos,
              raw.scalar("select sql from sqlite_master where name='CONFIG'").find("PRIMARY KEY(KEY, NAME)"));

    // A second version row added on reopening would make the count below 2.
    FsDB again; // reopening an existing file changes nothing
    EXPECT_TRUE(again.open(path, ""));
    again.close();
    EXPECT_EQ("1", RawDb(path).scalar("select count(*) from VERSION"));
}

// The values cover what breaks SQL built by pasting text: quotes, a whole injected statement,
// printf directives, multi-byte and invalid UTF-8, and a 200000-byte string. The names carry a
// quote too, as in "n'0", so keys are tested the same way.
TEST_F(Database, ValuesRoundTripByteForByte) {
    FsDB db;
    ASSERT_TRUE(db.open(path, ""));
    const std::string values[] = {"",
                                  "it's",
                                  "''; DROP TABLE CONFIG; --",
                                  "%s %d %q %%",
                                  "\"double\" \\back\\",
                                  "\xc3\xa4\xe2\x82\xac",
                                  "\xff\xfe not utf-8",
                                  std::string(200000, 'v')};
    int i = 0;
    for (const std::string& v : values) {
        const std::string name = "n'" + std::to_string(i++);
        db.setConfigValue("config", name, v);
        EXPECT_TRUE(db.configExists("config", name));
        EXPECT_EQ(v, db.getConfigValue("config", name, "default")) << v.substr(0, 40);
    }
    // After the loop i is 8, one row per value. Had the DROP TABLE text been run as SQL, this
    // count would not hold.
    EXPECT_EQ(std::to_string(i), RawDb(path).scalar("select count(*) from CONFIG"));
}

TEST_F(Database, SecondWriteReplacesTheRow) {
    FsDB db;
    ASSERT_TRUE(db.open(path, ""));
    db.setConfigValue("config", "url", "http://first");
    db.setConfigValue("config", "url", "http://second");
    // Same name under another key: a row is identified by the pair, so this write must leave the
    // "config" row alone.
    db.setConfigValue("other", "url", "http://other-key");
    EXPECT_EQ("http://second", db.getConfigValue("config", "url", ""));
    EXPECT_EQ("http://other-key", db.getConfigValue("other", "url", ""));
    EXPECT_EQ("1", RawDb(path).scalar("select count(*) from CONFIG where KEY='config' and NAME='url'"));
}

TEST_F(Database, MissingRowGivesTheDefault) {
    FsDB db;
    ASSERT_TRUE(db.open(path, ""));
    EXPECT_FALSE(db.configExists("config", "profile"));
    EXPECT_EQ("fallback", db.getConfigValue("config", "profile", "fallback"));
    // Differs from the name asked for just in the case of its first letter, so a case-blind lookup
    // would find it.
    db.setConfigValue("config", "Profile", "x"); // names are exact
    EXPECT_FALSE(db.configExists("config", "profile"));
}

// A false result from open does not mean closed here: the version mismatch is reported, yet the
// connection stays usable for reading and writing settings. Callers that need to know whether they
// have a database must ask isOpen. The inner scopes end each earlier connection before the next
// one opens the file.
TEST_F(Database, ForeignSchemaVersionFailsOpenButConfigStillWorks) {
    {
        FsDB db;
        ASSERT_TRUE(db.open(path, ""));
        db.setConfigValue("config", "url", "http://kept");
    }
    {
        RawDb raw(path);
        raw.exec("DELETE FROM VERSION; INSERT INTO VERSION VALUES (2, 'NEWER', 'other program');");
    }
    FsDB db;
    EXPECT_FALSE(db.open(path, ""));
    EXPECT_TRUE(db.isOpen());
    EXPECT_EQ(2, db.getVersion());
    EXPECT_EQ("http://kept", db.getConfigValue("config", "url", ""));
    db.setConfigValue("config", "profile", "alice");
    EXPECT_TRUE(db.configExists("config", "profile"));
    db.close();
    RawDb raw(path);
    EXPECT_EQ("2", raw.scalar("select VERSIONID from VERSION")); // untouched
    EXPECT_EQ("NEWER", raw.scalar("select STATUS from VERSION"));
}

// The table exists but holds no row, so getVersion has nothing to read and answers -1, the same
// value as for a failed query or a closed database.
TEST_F(Database, EmptyVersionTableFailsOpen) {
    {
        FsDB db;
        ASSERT_TRUE(db.open(path, ""));
    }
    // The temporary RawDb is destroyed at the end of this statement, so its connection is closed
    // before FsDB opens the file.
    RawDb(path).exec("DELETE FROM VERSION;");
    FsDB db;
    EXPECT_FALSE(db.open(path, ""));
    EXPECT_EQ(-1, db.getVersion());
}

// The tables vanish while db stays open, so the failures come from the queries themselves and not
// from open. Each call must fall back to its neutral answer: false, the caller's default, or -1.
TEST_F(Database, QueryErrorsAreLoggedAndNeutral) {
    FsDB db;
    ASSERT_TRUE(db.open(path, ""));
    db.setConfigValue("config", "url", "http://kept");
    {
        RawDb raw(path); // another program breaks the schema under us
        raw.exec("DROP TABLE CONFIG; DROP TABLE VERSION;");
    }
    EXPECT_FALSE(db.configExists("config", "url"));
    EXPECT_EQ("dflt", db.getConfigValue("config", "url", "dflt"));
    db.setConfigValue("config", "url", "x"); // must not throw
    EXPECT_EQ(-1, db.getVersion());
    EXPECT_TRUE(db.setVersion(3, "a", "b") == false);

    const std::string log = env.log();
    // An error entry is recognised by ":E: " followed directly by the qualified method name.
    // Renaming a method or changing the log layout therefore breaks this loop.
    for (const char* fn :
         {"Corvan::FsDB::configExists : ", "Corvan::FsDB::getConfigValue : ",
          "Corvan::FsDB::setConfigValue : ", "Corvan::FsDB::getVersion : ", "Corvan::FsDB::setVersion : "})
        EXPECT_NE(std::string::npos, log.find(std::string(":E: ") + fn)) << fn;
    EXPECT_NE(std::string::npos, log.find("no such table"));
}

// The database is never opened here, so each call meets a missing connection. The setConfigValue
// line has no expectation of its own; getting past it without an exception is the check.
TEST_F(Database, ClosedDatabaseGivesNeutralResults) {
    FsDB db;
    EXPECT_FALSE(db.isOpen());
    EXPECT_FALSE(db.configExists("config", "url"));
    EXPECT_EQ("d", db.getConfigValue("config", "url", "d"));
    db.setConfigValue("config", "url", "x");
    EXPECT_EQ(-1, db.getVersion());
    EXPECT_FALSE(db.setVersion(1, "OK", ""));
    EXPECT_FALSE(db.initialize());
}

// Unlike a wrong version, which gives false, a path SQLite cannot open throws DatabaseError. The
// second path shows that open does not create missing parent folders.
TEST_F(Database, OpeningAnUnusablePathThrows) {
    FsDB db;
    EXPECT_THROW(db.open(Platform::dataFolder(), ""), DatabaseError); // a folder
    EXPECT_FALSE(db.isOpen());
    EXPECT_THROW(db.open(env.folder().root() + "/missing/folder/x.db", ""), DatabaseError);
}

TEST_F(Database, SecondOpenSwitchesFiles) {
    const std::string other = Platform::dataFolder() + "/other.db";
    FsDB db;
    ASSERT_TRUE(db.open(path, ""));
    db.setConfigValue("config", "url", "first");
    // Opened without a close in between: later calls must go to the new file, while the row
    // already written stays in the first one.
    ASSERT_TRUE(db.open(other, ""));
    EXPECT_FALSE(db.configExists("config", "url"));
    db.setConfigValue("config", "url", "second");
    db.close();
    EXPECT_EQ("first", RawDb(path).scalar("select VALUE from CONFIG where NAME='url'"));
    EXPECT_EQ("second", RawDb(other).scalar("select VALUE from CONFIG where NAME='url'"));
}

// Four threads share one FsDB. Each writes ten rows of its own and keeps overwriting one common
// row, so both separate inserts and contended replacements are exercised.
TEST_F(Database, ConcurrentWritersLoseNothing) {
    auto db = std::make_shared<FsDB>();
    ASSERT_TRUE(db->open(path, ""));
    constexpr int kThreads = 4, kRows = 10;
    std::vector<std::thread> threads;
    // t is captured by value because the loop goes on changing it while earlier threads run; a
    // reference would mix up their row names.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([db, t] {
            for (int i = 0; i < kRows; ++i) {
                const std::string name = "t" + std::to_string(t) + "_" + std::to_string(i);
                db->setConfigValue("config", name, name);
                db->setConfigValue("config", "shared", name);
                db->getConfigValue("config", "shared", "");
            }
        });
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kRows; ++i) {
            const std::string name = "t" + std::to_string(t) + "_" + std::to_string(i);
            EXPECT_EQ(name, db->getConfigValue("config", name, "")) << name;
        }
    db->close();
    // 4 * 10 own rows plus the single "shared" row make 41. Which thread wrote "shared" last is
    // left open, so its value is not checked.
    EXPECT_EQ(std::to_string(kThreads * kRows + 1), RawDb(path).scalar("select count(*) from CONFIG"));
    // A write that failed inside a thread would leave an error entry, even where a later write to
    // "shared" hid the loss.
    EXPECT_EQ(std::string::npos, env.log().find(":E: "));
}

TEST_F(Database, RowChangesAreTracedWithoutValues) {
    Corvan::XmlRecord overrides = makeRecord();
    (*overrides)["loglevel"] = "trace";
    // The fixture has already set up the log with no overrides; this second call raises the level
    // to trace before the database is opened.
    setupLogging({overrides});
    FsDB db;
    ASSERT_TRUE(db.open(path, ""));
    db.setConfigValue("config", "url", "http://traced-value");
    const std::string log = env.log();
    // Row 1 is SQLite's rowid for the first row of the new table, and "main" is its name for the
    // primary database file. The entry tells which row changed, while the stored text must stay
    // out of the log.
    EXPECT_NE(std::string::npos, log.find("SQL:INSERT row 1 in table CONFIG of database main"));
    EXPECT_EQ(std::string::npos, log.find("traced-value"));
}
