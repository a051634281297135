// Where the cache tree lives when the override file names a location that cannot hold it, and
// the administrator's wipe: whatever can still be sent goes first, then nothing of the account
// stays on this computer, and the files that never reached the server are named in the log.

#include "CacheTestSupport.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Message.h>

#include <sqlite3.h>

#include <mutex>
#include <vector>

namespace CacheTest {
namespace {

// What the cache writes to its logger while the capture lives.
class CacheLog : public Poco::Channel {
public:
    CacheLog()
        : logger(Poco::Logger::get("corvancbfs")), previous(logger.getChannel()), level(logger.getLevel()) {
        logger.setChannel(this);
        logger.setLevel(Poco::Message::PRIO_TRACE);
        duplicate(); // the logger holds a reference; this object is owned by the test
    }
    ~CacheLog() override {
        logger.setChannel(previous);
        logger.setLevel(level);
    }
    void log(const Poco::Message& msg) override {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(msg.getText());
    }
    bool contains(const std::string& fragment) const {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& l : lines)
            if (l.find(fragment) != std::string::npos)
                return true;
        return false;
    }

private:
    Poco::Logger& logger;
    Poco::Channel::Ptr previous;
    int level;
    mutable std::mutex mutex;
    std::vector<std::string> lines;
};

struct LocationCase {
    const char* label;
    std::string location; // written as the override file's cachelocation
    bool moved;           // the tree is below the location (else in the data folder)
    std::string logged;   // in the log
};

TEST_F(CacheFixture, UnusableCacheLocationKeepsTheTreeInTheDataFolder) {
    startServer();
    server->makeFolder("Docs"); // listed below: a folder the server cannot list is an error
    makeCache();
    const std::string file = tmp.path() + "/a-file";
    writeLocal(file, "not a folder");
    const std::string usable = tmp.path() + "/usable";
    const LocationCase cases[] = {
        {"empty", "", false, "empty cache location"},
        {"blank", "   ", false, "empty cache location"},
        {"relative", "relative/cache", false, "is not an absolute folder"},
        {"below a file", file + "/cache", false, "cannot create cache location"},
        {"absolute and creatable", usable, true, ""},
    };
    for (const LocationCase& k : cases) {
        SCOPED_TRACE(k.label);
        CacheLog log;
        writeLocal(appData() + "/CorvanDrive/config.xml",
                   "<config><cachelocation>" + k.location + "</cachelocation></config>");
        ASSERT_TRUE(connect());
        const std::string expected =
            k.moved ? k.location + "/alice/Cache" : appData() + "/CorvanDrive/data/alice/Cache";
        EXPECT_EQ(cache->cacheDirectory(), expected);
        EXPECT_TRUE(fs::is_directory(expected));
        if (!k.logged.empty()) {
            EXPECT_TRUE(log.contains(k.logged));
        }
        list("\\Docs");
    }
    EXPECT_FALSE(fs::exists("/alice")) << "a tree at the file system's root";
    EXPECT_FALSE(fs::exists("relative"));
}

class Wipe : public CacheFixture {
protected:
    void SetUp() override {
        CacheFixture::SetUp();
        CorvanDev::Scenario s;
        s.rmcLevel = "1";
        startServer(s);
        server->writeFile("Docs/read.txt", "read before the wipe");
        server->writeFile("Docs/unsent.txt", "server version");
        makeCache();
        ASSERT_TRUE(connect());
        list("\\Docs");
        ASSERT_EQ(readThrough("\\Docs\\read.txt"), "read before the wipe");
        tree = cache->cacheDirectory();
        ASSERT_FALSE(tree.empty());
    }
    void TearDown() override {
        ::unsetenv("CORVANDRIVE_WIPE_WAIT_S");
        CacheFixture::TearDown();
    }

    void refuseUploads() {
        CorvanDev::Fault f;
        f.path = "/upload";
        f.kind = CorvanDev::Fault::Kind::Status;
        f.status = 500;
        f.occurrence = 0;
        server->armFault(f);
    }

    // Rows of the upload journal below the account's tree.
    int journalRows() {
        sqlite3* db = nullptr;
        int rows = -1;
        if (sqlite3_open_v2((appData() + "/CorvanDrive/data/corvandrive.db").c_str(), &db,
                            SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* q = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM CORVAN_UPLOADS WHERE LOCALPATH LIKE ?;", -1, &q,
                                   nullptr) == SQLITE_OK) {
                const std::string like = tree + "/%";
                sqlite3_bind_text(q, 1, like.c_str(), -1, SQLITE_TRANSIENT);
                if (sqlite3_step(q) == SQLITE_ROW)
                    rows = sqlite3_column_int(q, 0);
            }
            sqlite3_finalize(q);
        }
        sqlite3_close(db);
        return rows;
    }

    std::string tree;
};

// The server refuses every upload: after the bounded wait the unsent file goes anyway, with its
// journal row, and the log names it.
TEST_F(Wipe, WhileRunningRemovesEverythingAndNamesWhatWasNotSent) {
    // Captured before any upload starts: the capture sets the logger's level, which the upload
    // threads read whenever they log.
    CacheLog log;
    refuseUploads();
    writeThrough("\\Docs\\unsent.txt", "changed here, never sent");
    ASSERT_EQ(journalRows(), 1);
    ::setenv("CORVANDRIVE_WIPE_WAIT_S", "1", 1);
    cache->wipeCacheContents();

    EXPECT_FALSE(fs::exists(tree)) << "the account's cache tree is still there";
    EXPECT_EQ(journalRows(), 0);
    EXPECT_TRUE(log.contains(tree + "/Docs/unsent.txt was not sent to the server"));
    EXPECT_FALSE(cache->uploadQueue().hasUnsentChanges(tree + "/Docs/unsent.txt"));
    EXPECT_EQ(server->readFile("Docs/unsent.txt"), "server version");
    // The next run finds nothing to send.
    restartCache();
    EXPECT_EQ(cache->uploadQueue().pendingCount(), 0u);
}

// A file the server accepts (slowly) is sent before the tree goes.
TEST_F(Wipe, WhileRunningSendsWhatItCanFirst) {
    // Captured before any upload starts: the capture sets the logger's level, which the upload
    // threads read whenever they log.
    CacheLog log;
    CorvanDev::Fault slow;
    slow.path = "/upload";
    slow.kind = CorvanDev::Fault::Kind::Delay;
    slow.delayMs = 500;
    slow.occurrence = 0;
    server->armFault(slow);
    writeThrough("\\Docs\\unsent.txt", "sent before the wipe");
    cache->wipeCacheContents();
    EXPECT_EQ(server->readFile("Docs/unsent.txt"), "sent before the wipe");
    EXPECT_FALSE(fs::exists(tree));
    EXPECT_EQ(journalRows(), 0);
    EXPECT_FALSE(log.contains("was not sent to the server"));
}

// The wipe ordered at the next login: the login is refused and the tree with its unsent file
// and journal row is gone.
TEST_F(Wipe, AtLoginRemovesTheTreeAndTheJournalRows) {
    // Captured before any upload starts: the capture sets the logger's level, which the upload
    // threads read whenever they log.
    CacheLog log;
    refuseUploads();
    writeThrough("\\Docs\\unsent.txt", "changed here, never sent");
    ASSERT_EQ(journalRows(), 1);
    const std::string id = cache->database()->getConfigValue("config", "RMC_CLIENT_ID", "");
    server->queueRmcCommand(id, CorvanDev::RmcCommand{"9", "10001", ""});
    std::string message;
    EXPECT_FALSE(connect(&message));
    EXPECT_EQ(message, "Admin has blocked and issued remote cache wipe of this client. Login disallowed");
    EXPECT_FALSE(fs::exists(tree));
    EXPECT_EQ(journalRows(), 0);
    EXPECT_TRUE(log.contains(tree + "/Docs/unsent.txt was not sent to the server"));
}

// The wipe ordered at the first login a file operation makes after a restart: that login runs
// with the cache lock held, so the wipe waits until the lock is free (the suite aborts on a wipe
// under the lock), then removes the tree and the unsent file's journal row all the same.
TEST_F(Wipe, AtTheFirstLoginOfAFileOperationRunsOnceTheCacheLockIsFree) {
    CacheLog log;
    refuseUploads();
    writeThrough("\\Docs\\unsent.txt", "changed here, never sent");
    ASSERT_EQ(journalRows(), 1);
    const std::string id = cache->database()->getConfigValue("config", "RMC_CLIENT_ID", "");
    restartCache();
    ASSERT_FALSE(cache->session().isConnected());
    server->queueRmcCommand(id, CorvanDev::RmcCommand{"9", "10001", ""});
    cache->ensureSession();
    EXPECT_FALSE(cache->session().isConnected());
    EXPECT_FALSE(fs::exists(tree));
    EXPECT_EQ(journalRows(), 0);
    EXPECT_TRUE(log.contains(tree + "/Docs/unsent.txt was not sent to the server"));
    EXPECT_FALSE(log.contains("called while this thread holds the cache lock"));
}

} // namespace
} // namespace CacheTest
