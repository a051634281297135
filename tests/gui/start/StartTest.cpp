// The start road against the reference server: a start whose login fails shows the dialog
// with the stored values; each failing step of setupDrive shows its own box, tears the drive
// down and keeps the settings; a server that passes every check is mounted and opened.
#include "GuiTestSupport.h"

#include "app/MyApp.h"
#include "app/MyDialog.h"
#include "app/MyTaskBarIcon.h"
#include "app/ShellCore.h"
#include "app/TlsSetup.h"
#include "cache/Cache.h"
#include "config/FsDB.h"
#include "devserver/DevServer.h"
#include "drive/CorvanCbfs.h"

#include "TempFolder.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <vector>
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

// An ordinary web server, not a Corvan one: every address answers with a small HTML page.
class PlainWebServer {
public:
    PlainWebServer()
        : server_(new Factory, Poco::Net::ServerSocket(Poco::Net::SocketAddress("127.0.0.1", 0)),
                  new Poco::Net::HTTPServerParams) {
        server_.start();
    }
    ~PlainWebServer() { server_.stopAll(true); }
    std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

private:
    struct Page : Poco::Net::HTTPRequestHandler {
        void handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) override {
            response.setContentType("text/html");
            response.send() << "<html><body><h1>It works!</h1></body></html>";
        }
    };
    struct Factory : Poco::Net::HTTPRequestHandlerFactory {
        Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
            return new Page;
        }
    };
    Poco::Net::HTTPServer server_;
};

// A reference server over HTTPS with a self-signed certificate that nothing trusts.
struct UntrustedHttpsServer {
    UntrustedHttpsServer() {
        const std::string command =
            "cd '" + certs.path() +
            "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
            "-days 2 -subj /CN=localhost -keyout key.pem -out cert.pem >openssl.out 2>&1";
        if (std::system(command.c_str()) != 0)
            throw std::runtime_error("openssl could not make a certificate in " + certs.path());
        CorvanDev::ServerOptions options;
        options.tlsCertFile = certs.path() + "/cert.pem";
        options.tlsKeyFile = certs.path() + "/key.pem";
        server = std::make_unique<CorvanDev::Server>(scenario(), options);
    }
    TempFolder certs{"certs"};
    std::unique_ptr<CorvanDev::Server> server;
};

bool containsAll(const std::string& text, const std::vector<std::string>& parts) {
    for (const std::string& part : parts)
        if (text.find(part) == std::string::npos)
            return false;
    return true;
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
        std::vector<std::string> text; // every part appears in the box
        std::function<void()> restore;
    };
    const std::string goodUrl = server->baseUrl();
    const std::string blockedFolder = world->mountRoot.path() + "/H";
    PlainWebServer web;
    UntrustedHttpsServer https;
    auto goodSettings = [&] { storeSettings(goodUrl, "alice", "alice-password"); };
    // A connection failure names the address and the cause, never the credentials.
    const Row rows[] = {
        {"connection refused",
         [] { storeSettings("http://127.0.0.1:1", "alice", "alice-password"); },
         kConnectFailedTitle,
         {"Cannot connect to http://127.0.0.1:1", "connection refused"},
         goodSettings},
        {"unknown host",
         [] { storeSettings("http://corvan-drive-test.invalid:8080", "alice", "alice-password"); },
         kConnectFailedTitle,
         {"Cannot connect to http://corvan-drive-test.invalid:8080", "unknown host"},
         goodSettings},
        {"a web server that is not Corvan",
         [&] { storeSettings(web.baseUrl(), "alice", "alice-password"); },
         kConnectFailedTitle,
         {"Cannot connect to " + web.baseUrl(), "not as a Corvan server does"},
         goodSettings},
        {"untrusted certificate",
         [&] { storeSettings(https.server->baseUrl(), "alice", "alice-password"); },
         kCertificateProblemTitle,
         {"Certificate problem with ", "--ca-file"},
         goodSettings},
        {"login refused with a reason",
         [] {
             CorvanDev::Fault f;
             f.path = "/core/loginprofile";
             f.kind = CorvanDev::Fault::Kind::Refuse;
             f.occurrence = 0;
             f.message = "Your account is suspended until Monday";
             server->armFault(f);
         },
         kServerMessageTitle,
         {"Your account is suspended until Monday"},
         [] { server->clearFaults(); }},
        {"no explorer application",
         [] { server->updateScenario([](CorvanDev::Scenario& s) { s.plugins.clear(); }); },
         kNoExplorerTitle,
         {kNoExplorerText},
         [] { server->updateScenario([](CorvanDev::Scenario& s) { s.plugins = {"explorer"}; }); }},
        {"server too old",
         [] { server->updateScenario([](CorvanDev::Scenario& s) { s.appVersion = "2.32.0.0"; }); },
         kOldServerTitle,
         {kOldServerText},
         [] { server->updateScenario([](CorvanDev::Scenario& s) { s.appVersion = "2.40.0.0"; }); }},
        // The mount folder cannot be made: a plain file stands where it belongs.
        {"mount folder is a file",
         [&] { std::ofstream(blockedFolder) << "in the way"; },
         kMountFailedTitle,
         {kMountFailedText, blockedFolder + " is not a folder"},
         [&] { std::remove(blockedFolder.c_str()); }},
        // No usable FUSE device: the box says which and how to get one, not "install the driver".
        {"FUSE device missing",
         [] { ::setenv("CORVANDRIVE_FUSE_DEVICE", "/nonexistent/fuse", 1); },
         kMountFailedTitle,
         {kMountFailedText, "/nonexistent/fuse is missing", "fuse3", "modprobe fuse"},
         [] { ::unsetenv("CORVANDRIVE_FUSE_DEVICE"); }},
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
        EXPECT_TRUE(containsAll(box.text, row.text)) << box.text;
        EXPECT_EQ(box.text.find("Verify that"), std::string::npos) << box.text;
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
