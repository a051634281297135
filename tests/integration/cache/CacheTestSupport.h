#pragma once
// A cache of its own against an in-process reference server: temporary APPDATA, temporary
// server folder, free loopback port. Everything is removed when the fixture ends.

#include "cache/Cache.h"
#include "cache/CorvanFile.h"
#include "cache/PathUtil.h"
#include "config/FsDB.h"
#include "config/Settings.h"
#include "devserver/DevServer.h"
#include "uploads/UploadQueue.h"

#include <Poco/AutoPtr.h>
#include <Poco/ConsoleChannel.h>
#include <Poco/Logger.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "TempFolder.h"

namespace CacheTest {

namespace fs = std::filesystem;
using Corvan::Cache;
using Corvan::CorvanFile;
using Corvan::XmlRecord;
using Corvan::XmlRecordList;

inline std::string readLocal(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeLocal(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Polls `condition` (the queue works on its own thread) for at most `seconds`.
template <typename F> bool eventually(F condition, int seconds = 20) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

class CacheFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // CORVAN_TEST_LOG=1 shows the program's log lines while debugging a test.
        if (std::getenv("CORVAN_TEST_LOG")) {
            Poco::Logger::root().setChannel(Poco::AutoPtr<Poco::ConsoleChannel>(new Poco::ConsoleChannel));
            Poco::Logger::root().setLevel("trace");
            for (const char* name : {"corvancbfs", "root"}) {
                Poco::Logger::get(name).setChannel(Poco::Logger::root().getChannel());
                Poco::Logger::get(name).setLevel("trace");
            }
        }
    }

    void TearDown() override {
        cache.reset(); // stops the queue before the server goes
        server.reset();
    }

    void startServer(CorvanDev::Scenario scenario = CorvanDev::Scenario()) {
        server = std::make_unique<CorvanDev::Server>(std::move(scenario));
    }

    std::string appData() const { return tmp.path() + "/appdata"; }

    // A cache on this test's APPDATA with the account settings stored.
    void makeCache(const std::string& profile = "alice", const std::string& password = "alice-password") {
        setenv("APPDATA", appData().c_str(), 1);
        cache = std::make_unique<Cache>(appData());
        cache->uploadQueue().setRetryDelay(std::chrono::milliseconds(50), std::chrono::milliseconds(400));
        XmlRecord r = Corvan::makeRecord();
        (*r)["url"] = server->baseUrl();
        (*r)["profile"] = profile;
        (*r)["password"] = password;
        (*r)["friendlyname"] = "test";
        (*r)["mountpoint"] = "H:";
        Corvan::Util::setSettings(cache->database(), {r});
    }

    // A second life of the program: the cache object is made again on the same folders.
    void restartCache() {
        cache.reset();
        cache = std::make_unique<Cache>(appData());
        cache->uploadQueue().setRetryDelay(std::chrono::milliseconds(50), std::chrono::milliseconds(400));
    }

    bool connect(std::string* messageOut = nullptr) {
        std::string message;
        cache->setupServerConnection(message);
        if (messageOut)
            *messageOut = message;
        if (cache->session().isConnected())
            cache->ensureSession();
        return cache->session().isConnected();
    }

    void connectLinux() {
        if (!server)
            startServer();
        if (!cache)
            makeCache();
        ASSERT_TRUE(connect());
    }

    std::string local(const std::string& drivePath) { return cache->localCopyPath(drivePath); }

    // Lists `folder` as the drive does at the start of an enumeration.
    void list(const std::string& folder) { cache->listings().enumerateFolder(folder, "*", true, 0); }

    std::size_t requests(const std::string& path) const { return server->journal().count(path); }

    // Writes `content` through the record as an application would, then closes it.
    void writeThrough(const std::string& drivePath, const std::string& content, std::int64_t position = 0) {
        auto r = cache->listings().findRecord(drivePath);
        ASSERT_TRUE(r) << drivePath;
        if (position == 0)
            r->set_EndOfFile(0);
        std::uint32_t done = 0;
        r->Write(content.data(), position, static_cast<std::uint32_t>(content.size()), done);
        ASSERT_EQ(done, content.size());
        r->Close();
    }

    std::string readThrough(const std::string& drivePath) {
        auto r = cache->listings().findRecord(drivePath);
        if (!r)
            return "<no record>";
        std::string buf(static_cast<std::size_t>(r->getSize()), '\0');
        std::uint32_t done = 0;
        r->Read(buf.data(), 0, static_cast<std::uint32_t>(buf.size()), done);
        r->Close();
        return buf.substr(0, done);
    }

    bool queueIdle(int seconds = 20) {
        return cache->uploadQueue().waitUntilIdle(std::chrono::seconds(seconds));
    }

    CorvanTest::TempFolder tmp{"cache"};
    std::unique_ptr<CorvanDev::Server> server;
    std::unique_ptr<Cache> cache;
};

} // namespace CacheTest
