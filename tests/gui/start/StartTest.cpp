// The start road against the reference server: a start whose login fails shows the dialog
// with the stored values; each failing step of setupDrive shows its own box, tears the drive
// down and keeps the settings; a server that passes every check is mounted and opened.
#include "GuiTestSupport.h"

#include "app/MyApp.h"
#include "app/MyDialog.h"
#include "app/MyTaskBarIcon.h"
#include "app/ShellCore.h"
#include "cache/Cache.h"
#include "config/FsDB.h"
#include "devserver/DevServer.h"
#include "drive/CorvanCbfs.h"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <wx/textctrl.h>

using namespace Corvan;
using namespace CorvanTest;

namespace {

TestWorld* world = nullptr;
CorvanDev::Server* server = nullptr;
AppHarness* harness = nullptr;
const char* kUnmountLine = "Corvan::CorvanCbfs::unMountRemoteCorvan";

CorvanDev::Scenario scenario() {
    CorvanDev::Scenario s;
    s.appVersion = "2.40.0.0";
    return s;
}

class StartEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        world = new TestWorld;
        server = new CorvanDev::Server(scenario());
        server->writeFile("Docs/a.txt", "hello");
        // Complete settings, but a password the server refuses: the start must fail.
        storeSettings(server->baseUrl(), "alice", "wrong-password");
        harness = new AppHarness;
    }
    void TearDown() override {
        delete harness;
        forceUnmount(world->mountRoot.path() + "/H");
        delete server;
        delete world;
    }
};

const auto* registered = ::testing::AddGlobalTestEnvironment(new StartEnvironment);

CorvanCbfs& drive() {
    return *harness->app().drive();
}
std::string dbValue(const char* name) {
    return Cache::instance().database()->getConfigValue("config", name, "");
}

class Start : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(harness->onInitResult());
        ASSERT_NE(settingsDialog, nullptr);
        harness->prompts().clear();
        harness->clearOpened();
    }
};

TEST_F(Start, FailedStartShowsTheDialogWithTheStoredValues) {
    // What OnInit did in the environment: one login, its refusal, the dialog.
    EXPECT_TRUE(settingsDialog->IsShown());
    auto* url = dynamic_cast<wxTextCtrl*>(settingsDialog->FindWindow(ID_URL));
    auto* account = dynamic_cast<wxTextCtrl*>(settingsDialog->FindWindow(ID_ACCOUNT));
    auto* password = dynamic_cast<wxTextCtrl*>(settingsDialog->FindWindow(ID_PASSWORD));
    EXPECT_EQ(url->GetValue(), server->baseUrl());
    EXPECT_EQ(account->GetValue(), "alice");
    EXPECT_EQ(password->GetValue(), ""); // credentials are never put back into the form
    EXPECT_FALSE(drive().isMounted());
    EXPECT_FALSE(isMountPoint(world->mountRoot.path() + "/H"));
}

TEST_F(Start, EachFailingStepShowsItsBoxAndTearsDown) {
    struct Row {
        const char* name;
        std::function<void()> arrange;
        const char* title;
        const char* text;
        std::function<void()> restore;
    };
    const std::string goodUrl = server->baseUrl();
    const std::string blockedFolder = world->mountRoot.path() + "/H";
    const Row rows[] = {
        {"unreachable server", [] { storeSettings("http://127.0.0.1:1", "alice", "alice-password"); },
         kConnectFailedTitle, kConnectFailedText, [&] { storeSettings(goodUrl, "alice", "alice-password"); }},
        {"login refused with a reason",
         [] {
             CorvanDev::Fault f;
             f.path = "/core/loginprofile";
             f.kind = CorvanDev::Fault::Kind::Refuse;
             f.occurrence = 0;
             f.message = "Your account is suspended until Monday";
             server->armFault(f);
         },
         kServerMessageTitle, "Your account is suspended until Monday", [] { server->clearFaults(); }},
        {"no explorer application",
         [] { server->updateScenario([](CorvanDev::Scenario& s) { s.plugins.clear(); }); }, kNoExplorerTitle,
         kNoExplorerText,
         [] { server->updateScenario([](CorvanDev::Scenario& s) { s.plugins = {"explorer"}; }); }},
        {"server too old",
         [] { server->updateScenario([](CorvanDev::Scenario& s) { s.appVersion = "2.32.0.0"; }); },
         kOldServerTitle, kOldServerText,
         [] { server->updateScenario([](CorvanDev::Scenario& s) { s.appVersion = "2.40.0.0"; }); }},
        // The mount folder cannot be made: a plain file stands where it belongs.
        {"mount fails", [&] { std::ofstream(blockedFolder) << "in the way"; }, kMountFailedTitle,
         kMountFailedText, [&] { std::remove(blockedFolder.c_str()); }},
    };
    storeSettings(goodUrl, "alice", "alice-password");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        harness->prompts().clear();
        row.arrange();
        const std::string urlBefore = dbValue("url");
        const std::size_t unmountsBefore = countLines(world->logFile(), kUnmountLine);

        EXPECT_FALSE(harness->app().setupDrive());

        auto recorded = harness->prompts().records();
        ASSERT_GE(recorded.size(), 3u);
        EXPECT_EQ(recorded[0].kind, PromptRecord::Kind::BusyBegin);
        EXPECT_EQ(recorded[0].text, "Mounting CorvanDrive : alice");
        // The busy window is gone before the box is shown.
        EXPECT_EQ(recorded[recorded.size() - 2].kind, PromptRecord::Kind::BusyEnd);
        const PromptRecord& box = recorded.back();
        EXPECT_EQ(box.kind, PromptRecord::Kind::Box);
        EXPECT_EQ(box.title, row.title);
        EXPECT_EQ(box.text, row.text);
        EXPECT_EQ(box.icon, PromptIcon::Error);
        EXPECT_EQ(box.buttons, PromptButtons::Ok);
        EXPECT_FALSE(drive().isMounted());
        EXPECT_FALSE(isMountPoint(blockedFolder));
        EXPECT_GT(countLines(world->logFile(), kUnmountLine), unmountsBefore);
        EXPECT_EQ(dbValue("url"), urlBefore);
        EXPECT_EQ(dbValue("profile"), "alice");
        EXPECT_TRUE(harness->opened().empty());
        row.restore();
    }
}

TEST_F(Start, ServerWithoutVersionIsMountedAndOpened) {
    storeSettings(server->baseUrl(), "alice", "alice-password");
    server->updateScenario([](CorvanDev::Scenario& s) { s.appVersion = ""; });
    const std::string folder = world->mountRoot.path() + "/H";

    ASSERT_TRUE(harness->app().setupDrive());
    EXPECT_TRUE(drive().isMounted());
    EXPECT_TRUE(isMountPoint(folder));
    EXPECT_EQ(harness->opened(), std::vector<std::string>{folder});
    EXPECT_TRUE(boxes(harness->prompts()).empty());
    EXPECT_EQ(readWholeFile(folder + "/Docs/a.txt"), "hello");

    // Reconnect: unmount first, then the whole road again.
    harness->prompts().clear();
    harness->clearOpened();
    wxCommandEvent reconnect(wxEVT_MENU, ID_MENU_RECONNECT);
    settingsDialog->trayIcon()->ProcessEvent(reconnect);
    EXPECT_TRUE(drive().isMounted());
    EXPECT_EQ(harness->prompts().recordsOf(PromptRecord::Kind::BusyBegin).size(), 1u);
    EXPECT_EQ(harness->opened(), std::vector<std::string>{folder});

    drive().unMountRemoteCorvan();
    EXPECT_FALSE(isMountPoint(folder));
    server->updateScenario([](CorvanDev::Scenario& s) { s.appVersion = "2.40.0.0"; });
}

} // namespace
