// corvandrive-headless as a script runs it: --configure takes the password from standard input
// only and validates like the dialog; a run mounts the drive with the stored settings, refuses
// a second copy, and on SIGTERM waits for the running upload before a clean unmount. The
// password never appears in its output or its log.
#include "GuiTestSupport.h"

#include "app/SettingsForm.h"
#include "app/ShellCore.h"
#include "config/FsDB.h"
#include "config/Settings.h"
#include "devserver/DevServer.h"
#include "platform/Platform.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>
#include <wx/init.h>

using namespace Corvan;
using namespace CorvanTest;

namespace {

const char* kPassword = "Pw-7f3a91c2-never-shown";
const char* kAnswer = "Ans-55d0e1-never-shown";

std::string runner() {
    return Platform::getProgramFolder() + "/corvandrive-headless";
}

class Headless : public ::testing::Test {
protected:
    void SetUp() override {
        CorvanDev::Scenario s;
        s.appVersion = "2.40.0.0";
        server = std::make_unique<CorvanDev::Server>(s);
    }
    void TearDown() override {
        forceUnmount(world.mountRoot.path() + "/H");
        server.reset();
    }
    // This test's own database (the process-wide cache belongs to the first test that ran).
    std::shared_ptr<FsDB> database() {
        auto db = std::make_shared<FsDB>();
        EXPECT_TRUE(db->open(world.databaseFile(), ""));
        return db;
    }
    std::string storedValue(const char* name) {
        XmlRecordList list = Util::getSettings(database());
        return (*list.front())[name];
    }
    void expectNoSecret(const std::string& where, const std::string& text) {
        EXPECT_EQ(text.find(kPassword), std::string::npos) << "password in " << where;
        EXPECT_EQ(text.find(kAnswer), std::string::npos) << "remote answer in " << where;
    }

    wxInitializer wx; // the database layer needs wx's base
    TestWorld world;
    TempFolder output{"headless-out"};
    std::unique_ptr<CorvanDev::Server> server;
};

TEST_F(Headless, ConfigureTakesThePasswordFromStandardInput) {
    ChildProcess child(runner(), {"--configure", "--url", server->baseUrl(), "--account", "ALICE"},
                       std::string(kPassword) + "\n" + kAnswer + "\n", output.path());
    ASSERT_EQ(child.wait(60), 0) << child.err();
    EXPECT_EQ(storedValue("url"), server->baseUrl());
    EXPECT_EQ(storedValue("profile"), "alice");
    EXPECT_EQ(storedValue("password"), kPassword);
    EXPECT_EQ(storedValue("remoteans"), kAnswer);
    EXPECT_EQ(storedValue("mountpoint"), "H:");
    expectNoSecret("stdout", child.out());
    expectNoSecret("stderr", child.err());
    expectNoSecret("the log", readWholeFile(world.logFile()));
    expectNoSecret("the database file", readWholeFile(world.databaseFile()));
}

TEST_F(Headless, ConfigureRefusesWhatTheDialogRefuses) {
    struct Row {
        std::vector<std::string> args;
        std::string input;
        std::string message;
    };
    const Row rows[] = {
        {{"--configure", "--url", "HTTP://x.example.com", "--account", "bob"}, "pw\n", kInvalidUrlText},
        {{"--configure", "--url", "https://x.example.com", "--account", "bob@mail.com"},
         "\n",
         kEmailAccountText},
        {{"--configure", "--url", "https://x.example.com", "--account", "bob"}, "", kEmptyPasswordText},
        // a password is never taken from the command line
        {{"--configure", "--url", "https://x.example.com", "--account", "bob", "--password", "pw"},
         "pw\n",
         "unknown or incomplete option --password"},
    };
    for (const Row& row : rows) {
        ChildProcess child(runner(), row.args, row.input, output.path());
        EXPECT_EQ(child.wait(60), 2) << row.message;
        EXPECT_NE(child.err().find(row.message), std::string::npos) << child.err();
    }
    EXPECT_FALSE(database()->configExists("config", "url"));
}

TEST_F(Headless, RunMountsAndLeavesOnSigtermAfterTheRunningUpload) {
    {
        ChildProcess configure(runner(), {"--configure", "--url", server->baseUrl(), "--account", "alice"},
                               "alice-password\n", output.path());
        ASSERT_EQ(configure.wait(60), 0) << configure.err();
    }
    server->makeFolder("Docs");
    setenv("CORVANDRIVE_CHECK_INTERVAL_MS", "200", 1);
    const std::string folder = world.mountRoot.path() + "/H";
    ChildProcess run(runner(), {}, "", output.path());
    for (int i = 0; i < 600 && !isMountPoint(folder) && run.running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(isMountPoint(folder)) << run.err();

    // A second runner for the same user is refused and leaves the first one alone.
    ChildProcess second(runner(), {}, "", output.path());
    EXPECT_EQ(second.wait(60), 1);
    EXPECT_NE(second.err().find(kAnotherInstanceText), std::string::npos) << second.err();
    EXPECT_TRUE(isMountPoint(folder));

    // A file of three upload chunks, each held a while by the server; SIGTERM arrives after
    // the first chunk was accepted, so the runner must wait for the other two.
    CorvanDev::Fault slow;
    slow.path = "/upload";
    slow.kind = CorvanDev::Fault::Kind::Delay;
    slow.delayMs = 700;
    slow.occurrence = 0;
    server->armFault(slow);
    std::string content(25 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    {
        std::ofstream out(folder + "/Docs/big.bin", std::ios::binary);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    for (int i = 0; i < 1200 && server->journal().count("/upload") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_GE(server->journal().count("/upload"), 1u) << run.err();
    run.signal(SIGTERM);

    EXPECT_EQ(run.wait(180), 0) << run.err();
    EXPECT_FALSE(isMountPoint(folder));
    ASSERT_TRUE(server->exists("Docs/big.bin"));
    EXPECT_TRUE(server->readFile("Docs/big.bin") == content) << "the upload was cut by the exit";
    EXPECT_NE(run.err().find("SIGTERM"), std::string::npos) << run.err();
    expectNoSecret("stderr", run.err());
    EXPECT_EQ(run.err().find("alice-password"), std::string::npos);
    EXPECT_EQ(readWholeFile(world.logFile()).find("alice-password"), std::string::npos);
    // The next start is not refused: the lock went with the clean exit.
    Platform::SingleInstanceLock next("CorvanDrive");
    EXPECT_TRUE(next.tryLock());
}

} // namespace
