// The running program after a silent start: the drive is mounted without opening a window,
// the one-minute check shows upload notices ("in progress" at each busy tick, "complete"
// once) and the administrator's commands (messages in order; a block ends the program).
#include "GuiTestSupport.h"

#include "app/MyApp.h"
#include "app/MyDialog.h"
#include "app/MyTaskBarIcon.h"
#include "app/ShellCore.h"
#include "app/UploadQueueWindow.h"
#include "cache/Cache.h"
#include "config/FsDB.h"
#include "devserver/DevServer.h"
#include "drive/CorvanCbfs.h"
#include "platform/Platform.h"
#include "uploads/UploadQueue.h"

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>
#include <wx/button.h>
#include <wx/listctrl.h>

using namespace Corvan;
using namespace CorvanTest;

namespace {

TestWorld* world = nullptr;
CorvanDev::Server* server = nullptr;
AppHarness* harness = nullptr;

class RunningEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        world = new TestWorld;
        CorvanDev::Scenario s;
        s.appVersion = "2.40.0.0";
        s.rmcLevel = "1";
        server = new CorvanDev::Server(s);
        server->writeFile("Docs/a.txt", "hello");
        storeSettings(server->baseUrl(), "alice", "alice-password");
        harness = new AppHarness({"-s"});
    }
    void TearDown() override {
        delete harness;
        forceUnmount(world->mountRoot.path() + "/H");
        delete server;
        delete world;
    }
};

const auto* registered = ::testing::AddGlobalTestEnvironment(new RunningEnvironment);

CorvanCbfs& drive() {
    return *harness->app().drive();
}
std::string mountFolder() {
    return world->mountRoot.path() + "/H";
}

void tick() {
    wxTimerEvent ev(*settingsDialog->timer());
    settingsDialog->GetEventHandler()->ProcessEvent(ev);
    harness->pump();
}

// Waits for a condition the program reaches on another thread; fails after a generous limit.
bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 600; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

std::vector<std::string> balloonTexts() {
    std::vector<std::string> out;
    for (const auto& b : harness->prompts().recordsOf(PromptRecord::Kind::Balloon)) {
        EXPECT_EQ(b.title, "");
        EXPECT_EQ(b.icon, PromptIcon::Information);
        EXPECT_EQ(b.timeoutMs, 10000);
        out.push_back(b.text);
    }
    return out;
}

class Running : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(harness->onInitResult());
        ASSERT_NE(settingsDialog, nullptr);
        ASSERT_TRUE(drive().isMounted()) << "the silent start did not mount the drive";
        harness->prompts().clear();
        harness->clearOpened();
    }
};

TEST_F(Running, SilentStartMountsWithoutOpeningAWindow) {
    EXPECT_TRUE(isMountPoint(mountFolder()));
    EXPECT_FALSE(settingsDialog->IsShown());
    EXPECT_TRUE(harness->opened().empty());
    EXPECT_EQ(readWholeFile(mountFolder() + "/Docs/a.txt"), "hello");
    // Only the first open was swallowed: "&Open Drive" opens the drive.
    wxCommandEvent open(wxEVT_MENU, ID_MENU_OPEN_DRIVE);
    settingsDialog->trayIcon()->ProcessEvent(open);
    EXPECT_EQ(harness->opened(), std::vector<std::string>{mountFolder()});
    // A double-click on the icon of a mounted drive opens it too.
    harness->clearOpened();
    wxTaskBarIconEvent dclick(wxEVT_TASKBAR_LEFT_DCLICK, settingsDialog->trayIcon());
    settingsDialog->trayIcon()->ProcessEvent(dclick);
    EXPECT_EQ(harness->opened(), std::vector<std::string>{mountFolder()});
    EXPECT_FALSE(settingsDialog->IsShown());
}

TEST_F(Running, UploadNoticesInProgressAtEachBusyTickThenCompleteOnce) {
    // Every upload request is held at the server, so the ticks made while the two files are on
    // their way (or waiting their turn) find the queue busy.
    CorvanDev::Fault slow;
    slow.path = "/upload";
    slow.kind = CorvanDev::Fault::Kind::Delay;
    slow.delayMs = 3000;
    slow.occurrence = 0;
    server->armFault(slow);

    tick(); // nothing queued yet: no balloon
    { std::ofstream(mountFolder() + "/Docs/first.txt") << "first file"; }
    { std::ofstream(mountFolder() + "/Docs/second.txt") << "second file"; }
    UploadQueue& queue = Cache::instance().uploadQueue();
    ASSERT_TRUE(eventually([&] { return queue.isBusy(); }));
    tick();
    tick();
    ASSERT_TRUE(queue.waitUntilIdle(std::chrono::seconds(60)));
    server->clearFaults();
    tick();
    tick();
    EXPECT_EQ(balloonTexts(),
              (std::vector<std::string>{"Upload to server in progress", "Upload to server in progress",
                                        "Upload to server complete"}));
    EXPECT_EQ(server->readFile("Docs/first.txt"), "first file");
    EXPECT_EQ(server->readFile("Docs/second.txt"), "second file");
}

TEST_F(Running, ExitDuringAnUploadAnsweredNoKeepsEverything) {
    CorvanDev::Fault slow;
    slow.path = "/upload";
    slow.kind = CorvanDev::Fault::Kind::Delay;
    slow.delayMs = 3000;
    slow.occurrence = 0;
    server->armFault(slow);
    { std::ofstream(mountFolder() + "/Docs/during-exit.txt") << "keep me"; }
    ASSERT_TRUE(eventually([] { return drive().uploadInProgress(); }));

    harness->prompts().scriptAnswer(PromptAnswer::No);
    wxCommandEvent exitCommand(wxEVT_MENU, ID_MENU_EXIT);
    settingsDialog->trayIcon()->ProcessEvent(exitCommand);
    harness->pump();

    auto shown = harness->prompts().recordsOf(PromptRecord::Kind::Box);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Confirm Exit?");
    EXPECT_EQ(shown[0].text, "CorvanDrive is uploading changes back to your system. If you exit, the remote "
                             "file may be incomplete");
    EXPECT_EQ(shown[0].buttons, PromptButtons::YesNo);
    EXPECT_EQ(shown[0].icon, PromptIcon::Question);
    EXPECT_FALSE(appExiting);
    ASSERT_NE(settingsDialog, nullptr);
    EXPECT_TRUE(drive().isMounted());
    ASSERT_TRUE(Cache::instance().uploadQueue().waitUntilIdle(std::chrono::seconds(60)));
    server->clearFaults();
    EXPECT_EQ(server->readFile("Docs/during-exit.txt"), "keep me");
}

// The tray follows the drive: online, then uploading with its queue window listing the file the
// server holds, then online again once the server has it.
TEST_F(Running, TrayAndQueueWindowFollowAHeldUpload) {
    MyTaskBarIcon* tray = settingsDialog->trayIcon();
    tray->refreshState();
    EXPECT_EQ(tray->shownState(), TrayState::Online);
    EXPECT_EQ(tray->shownTooltip(), "CorvanDrive\nonline, nothing queued");

    CorvanDev::Fault hold;
    hold.path = "/upload";
    hold.kind = CorvanDev::Fault::Kind::Hold;
    server->armFault(hold);
    { std::ofstream(mountFolder() + "/Docs/queued.txt") << "on its way"; }
    UploadQueue& queue = Cache::instance().uploadQueue();
    ASSERT_TRUE(eventually([&] {
        auto entries = queue.snapshot();
        return entries.size() == 1 && entries[0].state == UploadQueue::Entry::State::Sending;
    }));
    tray->refreshState();
    EXPECT_EQ(tray->shownState(), TrayState::Uploading);
    EXPECT_EQ(tray->shownTooltip(), "CorvanDrive\nonline, 1 file queued, sending Docs/queued.txt");

    wxCommandEvent show(wxEVT_MENU, ID_MENU_UPLOAD_QUEUE);
    tray->ProcessEvent(show);
    harness->pump();
    ASSERT_NE(uploadQueueWindow(), nullptr);
    wxListCtrl* list = uploadQueueWindow()->list();
    ASSERT_EQ(list->GetItemCount(), 1);
    EXPECT_EQ(list->GetItemText(0, 0), "Docs/queued.txt");
    EXPECT_EQ(list->GetItemText(0, 1), "10 B");
    EXPECT_EQ(list->GetItemText(0, 3), "1");
    EXPECT_EQ(list->GetItemText(0, 4), "");

    server->releaseHolds();
    ASSERT_TRUE(queue.waitUntilIdle(std::chrono::seconds(60)));
    tray->refreshState();
    EXPECT_EQ(tray->shownState(), TrayState::Online);
    uploadQueueWindow()->refresh();
    EXPECT_EQ(list->GetItemCount(), 0);
    EXPECT_EQ(server->readFile("Docs/queued.txt"), "on its way");
}

// A file the server refuses is shown in the queue window as refused, with the reason and when
// it is tried next; its "Retry" sends it at once instead of after the hold.
TEST_F(Running, QueueWindowRetrySendsARefusedFileAtOnce) {
    UploadQueue& queue = Cache::instance().uploadQueue();
    queue.setRetryDelay(std::chrono::milliseconds(20), std::chrono::milliseconds(100));
    queue.setHeldRetryDelay(std::chrono::hours(1), std::chrono::hours(1));
    CorvanDev::Fault refuse;
    refuse.path = "/upload";
    refuse.kind = CorvanDev::Fault::Kind::Refuse;
    refuse.occurrence = 0;
    refuse.message = "Busy";
    server->armFault(refuse);
    { std::ofstream(mountFolder() + "/Docs/refused.txt") << "try me again"; }
    ASSERT_TRUE(eventually([&] { return queue.heldCount() == 1; }));

    showUploadQueueWindow();
    harness->pump();
    ASSERT_NE(uploadQueueWindow(), nullptr);
    wxListCtrl* list = uploadQueueWindow()->list();
    ASSERT_EQ(list->GetItemCount(), 1);
    EXPECT_EQ(list->GetItemText(0, 0), "Docs/refused.txt");
    EXPECT_EQ(list->GetItemText(0, 2), "refused");
    EXPECT_EQ(list->GetItemText(0, 4), "Busy");
    EXPECT_TRUE(list->GetItemText(0, 5).StartsWith("in ")) << list->GetItemText(0, 5);

    server->clearFaults();
    wxCommandEvent click(wxEVT_BUTTON, uploadQueueWindow()->retryButton()->GetId());
    click.SetEventObject(uploadQueueWindow()->retryButton());
    uploadQueueWindow()->retryButton()->ProcessWindowEvent(click);
    EXPECT_TRUE(eventually([&] { return server->exists("Docs/refused.txt") && queue.heldCount() == 0; }));
    ASSERT_TRUE(queue.waitUntilIdle(std::chrono::seconds(60)));
    EXPECT_EQ(server->readFile("Docs/refused.txt"), "try me again");
    uploadQueueWindow()->refresh();
    EXPECT_EQ(list->GetItemCount(), 0);
    uploadQueueWindow()->Hide();
    queue.setRetryDelay(std::chrono::milliseconds(1000), std::chrono::milliseconds(60000));
    queue.setHeldRetryDelay(std::chrono::milliseconds(60000), std::chrono::hours(1));
}

TEST_F(Running, TwoAdminMessagesAreShownInOrder) {
    const std::string clientId = Cache::instance().database()->getConfigValue("config", "RMC_CLIENT_ID", "");
    ASSERT_FALSE(clientId.empty());
    server->queueRmcCommand(clientId, {"71", "10000", "Maintenance tonight at 22:00"});
    server->queueRmcCommand(clientId, {"72", "10000", "Please save your work"});

    tick();

    auto shown = harness->prompts().recordsOf(PromptRecord::Kind::Box);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].title, "Admin Message");
    EXPECT_EQ(shown[0].text, "Maintenance tonight at 22:00");
    EXPECT_EQ(shown[1].text, "Please save your work");
    EXPECT_EQ(shown[1].icon, PromptIcon::Information);
    EXPECT_TRUE(server->pendingRmcCommands(clientId).empty());
    EXPECT_TRUE(drive().isMounted());
    // Handed out once: the next tick shows nothing.
    harness->prompts().clear();
    tick();
    EXPECT_TRUE(boxes(harness->prompts()).empty());
}

// Ends the program: declared last so that a whole-executable run does it last.
TEST_F(Running, BlockWhileUnmountedEndsTheProgramWithoutAnUnmount) {
    // The drive goes away behind the program's back (the user or the system unmounted it);
    // the session and its status stay, so the check still asks for commands.
    // The kit reports no unmount event for an unmount from outside, so its event is stood in
    // for here.
    forceUnmount(mountFolder());
    Cache::instance().setMounted(false);
    ASSERT_FALSE(drive().isMounted());
    const std::string unmountLine = "Corvan::CorvanCbfs::unMountRemoteCorvan";
    const std::size_t unmountsBefore = countLines(world->logFile(), unmountLine);
    const std::string clientId = Cache::instance().database()->getConfigValue("config", "RMC_CLIENT_ID", "");
    server->queueRmcCommand(clientId, {"80", "10002", ""});

    tick();

    EXPECT_EQ(boxes(harness->prompts()),
              std::vector<std::string>{std::string("Admin Message|") + "Admin has blocked client. Exiting."});
    EXPECT_TRUE(appExiting);
    EXPECT_EQ(settingsDialog, nullptr);
    // Only the exit sequence's own teardown (shutdownDrive) ran, no unmount before it.
    EXPECT_EQ(countLines(world->logFile(), unmountLine), unmountsBefore + 1);
    Platform::SingleInstanceLock next("CorvanDrive");
    EXPECT_TRUE(next.tryLock()) << "the exit sequence must release the instance lock";
}

} // namespace
