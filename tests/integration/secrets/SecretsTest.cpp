// Credentials at rest and in the log: a whole session runs at trace level through the real
// settings store, log set-up, cache and connector against the reference server (profile login
// answered with a secret question, uploads, a download, then a guest login with an upload), and
// afterwards every byte the program left under its APPDATA is searched for the passwords, their
// SHA-1 digests and the remote answer. Everything it made there must be closed to other users.

#include "cache/Cache.h"
#include "cache/CorvanFile.h"
#include "config/FsDB.h"
#include "config/Logging.h"
#include "config/Settings.h"
#include "connector/Sha1.h"
#include "devserver/DevServer.h"
#include "uploads/UploadQueue.h"

#include <Poco/String.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "TempFolder.h"

namespace fs = std::filesystem;

namespace {

std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Distinctive values, so that a hit can only be a leak.
const std::string kAlicePassword = "Pw-alice-7Qz!x93";
const std::string kRemoteAnswer = "Answer-rex-41kd";
const std::string kGuestPassword = "Pw-guest-bob-5Hn";

class SecretsTest : public ::testing::Test {
protected:
    void SetUp() override {
        appData = tmp.path() + "/appdata";
        setenv("APPDATA", appData.c_str(), 1);
        fs::create_directories(appData + "/CorvanDrive");
        std::ofstream(appData + "/CorvanDrive/config.xml")
            << "<?xml version=\"1.0\"?><configs><config><loglevel>trace</loglevel></config></configs>";
        Corvan::setupLogging(Corvan::Util::readConfigFile());

        CorvanDev::Scenario scenario;
        scenario.accounts = {{"alice", kAlicePassword, {{"Name of your first pet?", kRemoteAnswer}}},
                             {"bob", kGuestPassword, {}}};
        scenario.mainProfile = "alice";
        scenario.rmcLevel = "1";
        server = std::make_unique<CorvanDev::Server>(scenario);
        server->makeFolder("Docs");
        server->writeFile("Docs/served.txt", "served by the server");
    }
    void TearDown() override {
        cache.reset();
        server.reset();
        Corvan::shutdownLogging();
    }

    void storeSettings(const std::string& profile, const std::string& password, const std::string& answer) {
        Corvan::XmlRecord r = Corvan::makeRecord();
        (*r)["url"] = server->baseUrl();
        (*r)["profile"] = profile;
        (*r)["password"] = password;
        (*r)["remoteans"] = answer;
        (*r)["friendlyname"] = "secrets";
        (*r)["mountpoint"] = "H:";
        Corvan::Util::setSettings(cache->database(), {r});
    }

    void login() {
        std::string message;
        cache->setupServerConnection(message);
        ASSERT_TRUE(cache->session().isConnected()) << message;
        cache->ensureSession();
        cache->listings().enumerateFolder("\\", "*", true, 0);
        cache->listings().enumerateFolder("\\Docs", "*", true, 0);
    }

    void upload(const std::string& drivePath, const std::string& content) {
        ASSERT_TRUE(cache->changes().createFile(drivePath));
        auto r = cache->listings().findRecord(drivePath);
        ASSERT_TRUE(r) << drivePath;
        std::uint32_t done = 0;
        r->Write(content.data(), 0, static_cast<std::uint32_t>(content.size()), done);
        ASSERT_EQ(done, content.size());
        r->Close();
        ASSERT_TRUE(cache->uploadQueue().waitUntilIdle(std::chrono::seconds(30)));
    }

    CorvanTest::TempFolder tmp{"secrets"};
    std::string appData;
    std::unique_ptr<CorvanDev::Server> server;
    std::unique_ptr<Corvan::Cache> cache;
};

TEST_F(SecretsTest, NoCredentialIsLeftInTheClearAfterAWholeSession) {
    cache = std::make_unique<Corvan::Cache>(appData);
    storeSettings("alice", kAlicePassword, kRemoteAnswer);
    login();
    ASSERT_EQ(server->journal().count("/core/authenticateprofile"), 1u) << "the secret question was asked";
    upload("\\Docs\\profile-upload.txt", "written as alice");
    EXPECT_EQ(server->readFile("Docs/profile-upload.txt"), "written as alice");
    auto served = cache->listings().findRecord("\\Docs\\served.txt");
    ASSERT_TRUE(served);
    char buf[64] = {};
    std::uint32_t got = 0;
    served->Read(buf, 0, sizeof buf, got);
    served->Close();
    EXPECT_EQ(std::string(buf, got), "served by the server");

    storeSettings("bob", kGuestPassword, "");
    login();
    ASSERT_EQ(server->journal().count("/core/loginguest"), 1u) << "the second login was a guest login";
    upload("\\Docs\\guest-upload.txt", "written as a guest");
    EXPECT_EQ(server->readFile("Docs/guest-upload.txt"), "written as a guest");
    cache.reset();
    Corvan::shutdownLogging();

    // The session really ran at trace level through the log file.
    const std::string log = readAll(appData + "/CorvanDrive/data/corvandrive.log");
    for (const char* line :
         {"/core/loginprofile", "/core/authenticateprofile", "/core/loginguest", "chunkedUploadFile"})
        EXPECT_NE(log.find(line), std::string::npos) << "log lacks " << line;

    std::vector<std::pair<std::string, std::string>> secrets;
    for (const std::string& s : {kAlicePassword, kRemoteAnswer, kGuestPassword}) {
        const std::string digest = Corvan::sha1Hex(s);
        secrets.push_back({s, s});
        secrets.push_back({"SHA-1 of " + s, digest});
        secrets.push_back({"SHA-1 (upper case) of " + s, Poco::toUpper(digest)});
    }
    std::size_t scanned = 0;
    for (const auto& e : fs::recursive_directory_iterator(appData)) {
        if (!e.is_regular_file())
            continue;
        ++scanned;
        const std::string bytes = readAll(e.path());
        for (const auto& s : secrets)
            EXPECT_EQ(bytes.find(s.second), std::string::npos) << s.first << " found in " << e.path();
    }
    EXPECT_GE(scanned, 4u) << "log, database, override file and cached copies were scanned";
}

// True when a user other than the owner can read `p`: every folder from `top` down to it lets
// them through and `p` itself lets them read.
bool othersCanRead(const fs::path& top, const fs::path& p, std::string& why) {
    for (mode_t who : {mode_t(S_IRGRP | S_IXGRP), mode_t(S_IROTH | S_IXOTH)}) {
        const mode_t read = who & (S_IRGRP | S_IROTH), pass = who & (S_IXGRP | S_IXOTH);
        bool reachable = true;
        for (fs::path dir = p.parent_path(); reachable; dir = dir.parent_path()) {
            struct stat st {};
            if (::stat(dir.c_str(), &st) != 0 || !(st.st_mode & pass))
                reachable = false;
            if (dir == top || dir == dir.parent_path())
                break;
        }
        struct stat st {};
        if (reachable && ::stat(p.c_str(), &st) == 0 && (st.st_mode & read)) {
            std::ostringstream s;
            s << std::oct << (st.st_mode & 0777);
            why = s.str();
            return true;
        }
    }
    return false;
}

TEST_F(SecretsTest, EverythingUnderTheDataFolderIsClosedToOtherUsers) {
    ::umask(022); // the usual desktop umask: nothing below may rely on a stricter one
    cache = std::make_unique<Corvan::Cache>(appData);
    storeSettings("alice", kAlicePassword, kRemoteAnswer);
    login();
    upload("\\Docs\\mode-check.txt", "private");
    auto served = cache->listings().findRecord("\\Docs\\served.txt");
    ASSERT_TRUE(served);
    char buf[8];
    std::uint32_t got = 0;
    served->Read(buf, 0, sizeof buf, got);
    served->Close();
    cache.reset();

    const fs::path top = appData + "/CorvanDrive";
    std::size_t checked = 0;
    for (const auto& e : fs::recursive_directory_iterator(top)) {
        if (e.path().filename() == "config.xml")
            continue; // written by the user (here: the test), not by the program
        ++checked;
        std::string mode;
        EXPECT_FALSE(othersCanRead(top, e.path(), mode)) << e.path() << " mode " << mode;
    }
    EXPECT_GE(checked, 5u);
}

} // namespace
