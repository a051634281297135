// The settings dialog and the tray menu of a program started without settings: the dialog is
// shown and nothing talks to the server until "&Ok"; validation, the URL field's account
// guess, the menu, the autostart entry, "Clear Cache" refused, About and the update check
// against the reference server's update document.
#include "GuiTestSupport.h"

#include "app/Autostart.h"
#include "app/MyApp.h"
#include "app/MyDialog.h"
#include "app/MyTaskBarIcon.h"
#include "app/SettingsForm.h"
#include "app/ShellCore.h"
#include "app/TrayState.h"
#include "app/UploadQueueWindow.h"
#include "cache/Cache.h"
#include "config/FsDB.h"
#include "devserver/DevServer.h"
#include "drive/CorvanCbfs.h"
#include "platform/Platform.h"

#include <Poco/File.h>
#include <Poco/Path.h>
#include <fstream>
#include <gtest/gtest.h>
#include <wx/bitmap.h>
#include <wx/image.h>
#include <wx/listctrl.h>
#include <wx/menu.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

using namespace Corvan;
using namespace CorvanTest;

namespace {

// One world, one server and one program serve every test here, so stored settings, field contents
// and the server's journal carry over from test to test. The tests lean on GoogleTest's default
// declaration order: the first two need a database without a URL and a journal without logins, and
// OkStoresTheAccountInLowerCaseAndLogsInWithIt ends both conditions.
TestWorld* world = nullptr;
CorvanDev::Server* server = nullptr;
AppHarness* harness = nullptr;

class DialogEnvironment : public ::testing::Environment {
public:
    // The order is fixed: the server must exist before its address can go into the override file,
    // and that file must be written before the harness brings up the program that reads it.
    void SetUp() override {
        world = new TestWorld;
        server = new CorvanDev::Server;
        // The update document's address is a setting of the override file.
        world->writeOverrides({{kUpdateServerKey, server->baseUrl()}});
        harness = new AppHarness;
    }
    // Reverse order of creation, so the program goes first, while the server and the world's
    // folders it uses still exist.
    void TearDown() override {
        delete harness;
        delete server;
        delete world;
    }
};

// A namespace-scope initializer runs before main, which registers the environment in time for the
// test run. GoogleTest takes ownership of the object and deletes it, so nothing here may.
const auto* registered = ::testing::AddGlobalTestEnvironment(new DialogEnvironment);

// Gives null when no window has the id or when the window is not a text field. The first test uses
// that to show that the mount point is no input; the other callers dereference the result at once,
// so their ids must belong to text fields.
wxTextCtrl* field(int id) {
    return dynamic_cast<wxTextCtrl*>(settingsDialog->FindWindow(id));
}

// Delivers the event straight to the target's handlers, and ProcessEvent returns only after they
// have run, so results can be checked on the next line. Menu commands have to pass wxEVT_MENU,
// since the default type reaches button handlers only.
void click(wxEvtHandler* target, int id, wxEventType type = wxEVT_BUTTON) {
    wxCommandEvent ev(type, id);
    target->ProcessEvent(ev);
}

// A failed ASSERT in SetUp makes GoogleTest skip the test body, so the tests can use
// settingsDialog without checking it again.
class Dialog : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(harness->onInitResult());
        ASSERT_NE(settingsDialog, nullptr);
        // Only the recorded prompts and opened addresses start empty for each test. A test that
        // needs a clean field or a journal baseline has to set it or note it itself.
        harness->prompts().clear();
        harness->clearOpened();
    }
};

TEST_F(Dialog, StartWithoutSettingsShowsTheDialogAndNeverCallsTheServer) {
    EXPECT_TRUE(settingsDialog->IsShown());
    // These are totals since the server started, not since this test began, so a login by an
    // earlier test would break them.
    EXPECT_EQ(server->journal().count("/core/getauthenticationinfo"), 0u);
    EXPECT_EQ(server->journal().count("/core/loginprofile"), 0u);
    EXPECT_EQ(server->journal().count("/core/loginguest"), 0u);
    // The mount point row shows the drive the program chose; the tray icon and timer exist.
    // A plain label: nothing there looks as if typing could change it.
    EXPECT_EQ(field(ID_MOUNT_POINT), nullptr);
    auto* mountLabel = dynamic_cast<wxStaticText*>(settingsDialog->FindWindow(ID_MOUNT_POINT));
    ASSERT_NE(mountLabel, nullptr);
    EXPECT_EQ(mountLabel->GetLabel(), "H:");
    EXPECT_NE(settingsDialog->trayIcon(), nullptr);
    ASSERT_NE(settingsDialog->timer(), nullptr);
    EXPECT_TRUE(settingsDialog->timer()->IsRunning());
    // wxTimer counts in milliseconds: 60000 is one tick a minute.
    EXPECT_EQ(settingsDialog->timer()->GetInterval(), 60000);
    EXPECT_TRUE(field(ID_PASSWORD)->HasFlag(wxTE_PASSWORD));
    EXPECT_TRUE(field(ID_REMOTE_ANSWER)->HasFlag(wxTE_PASSWORD));
    EXPECT_EQ(settingsDialog->GetTitle(), "CorvanDrive");
}

TEST_F(Dialog, OkRefusesBadFieldsInOrderAndStoresNothing) {
    struct Row {
        const char* url;
        const char* account;
        const char* password;
        const char* text;
    };
    // The first row shows that the scheme check is case-sensitive. The fourth has two faults, an
    // e-mail address as account and no password; getting only the account's message shows that the
    // account is checked before the password.
    const Row rows[] = {
        {"HTTP://alice.example.com/x", "alice", "pw", kInvalidUrlText},
        {"ftp://alice.example.com/x", "alice", "pw", kInvalidUrlText},
        {"https://srv.example.com/x", "", "pw", kEmptyAccountText},
        {"https://srv.example.com/x", "Alice@Mail.com", "", kEmailAccountText},
        {"https://srv.example.com/x", "alice", "", kEmptyPasswordText},
    };
    for (const Row& row : rows) {
        harness->prompts().clear();
        // The URL goes in before the account because a change of the URL field can rewrite the
        // account field (see UrlFieldGuessesTheAccountFromABareHost).
        field(ID_URL)->SetValue(row.url);
        field(ID_ACCOUNT)->SetValue(row.account);
        field(ID_PASSWORD)->SetValue(row.password);
        click(settingsDialog, ID_OK_BUTTON);
        auto recorded = harness->prompts().recordsOf(PromptRecord::Kind::Box);
        // Exactly one box: the check stops at the first fault instead of reporting each in turn.
        ASSERT_EQ(recorded.size(), 1u) << row.url << " " << row.account;
        EXPECT_EQ(recorded[0].title, kInvalidCredentialsTitle);
        EXPECT_EQ(recorded[0].text, row.text);
        EXPECT_EQ(recorded[0].icon, PromptIcon::Error);
        EXPECT_EQ(recorded[0].buttons, PromptButtons::Ok);
        // No busy window means the refusal came before any attempt to mount.
        EXPECT_TRUE(harness->prompts().recordsOf(PromptRecord::Kind::BusyBegin).empty());
    }
    EXPECT_TRUE(Cache::instance().database()->getConfigValue("config", "url", "").empty());
    EXPECT_TRUE(harness->app().drive()->needsConfiguration());
}

TEST_F(Dialog, OkStoresTheAccountInLowerCaseAndLogsInWithIt) {
    // URL first here too, or a guess taken from the server's address could replace the typed
    // account.
    field(ID_URL)->SetValue(server->baseUrl());
    field(ID_ACCOUNT)->SetValue("ALICE");
    field(ID_PASSWORD)->SetValue("not-the-password");
    click(settingsDialog, ID_OK_BUTTON);

    // The account and URL are in the database although the login below fails: the dialog stores
    // first and logs in afterwards. The runner's --configure does it the other way round.
    EXPECT_EQ(Cache::instance().database()->getConfigValue("config", "profile", ""), "alice");
    EXPECT_EQ(Cache::instance().database()->getConfigValue("config", "url", ""), server->baseUrl());
    EXPECT_FALSE(harness->app().drive()->needsConfiguration());
    // A wrong password: the busy window came and went, the login box was shown, the dialog stays.
    auto busy = harness->prompts().recordsOf(PromptRecord::Kind::BusyBegin);
    ASSERT_EQ(busy.size(), 1u);
    EXPECT_EQ(busy[0].text, "Mounting CorvanDrive : alice");
    EXPECT_EQ(harness->prompts().recordsOf(PromptRecord::Kind::BusyEnd).size(), 1u);
    auto shown = boxes(harness->prompts());
    ASSERT_EQ(shown.size(), 1u);
    // rfind with position 0 can match only at the start, so this is a prefix test. Either title is
    // accepted for the failed login.
    EXPECT_TRUE(shown[0].rfind(kServerMessageTitle, 0) == 0 || shown[0].rfind(kConnectFailedTitle, 0) == 0)
        << shown[0];
    EXPECT_TRUE(settingsDialog->IsShown());
    // Without this flag the loop would also pass if no request had named the account at all. Both
    // param and field are looked at, because a request can carry the name in either.
    bool sawLowerCase = false;
    for (const auto& req : server->journal().all()) {
        EXPECT_NE(req.param("profile"), "ALICE");
        EXPECT_NE(req.field("profile"), "ALICE");
        if (req.param("profile") == "alice" || req.field("profile") == "alice")
            sawLowerCase = true;
    }
    EXPECT_TRUE(sawLowerCase);
}

TEST_F(Dialog, UrlFieldGuessesTheAccountFromABareHost) {
    struct Row {
        const char* url;
        const char* accountAfter;
    };
    // The guess is the host's first label, up to the first dot, and a lone trailing slash still
    // counts as a bare host. A numeric host gets no special treatment, hence "192", and an empty
    // first label leaves the account as it was.
    const Row rows[] = {
        {"https://bob.corvan.example.com/", "bob"},
        {"https://carol.corvan.example.com/folder", "keep"}, // a path: account left alone
        {"http://192.168.1.20", "192"},
        {"http://.example.com", "keep"},
    };
    for (const Row& row : rows) {
        // Reset before the URL is set, so a guess left by the row before, such as "bob", cannot
        // pass for this row's result.
        field(ID_ACCOUNT)->SetValue("keep");
        field(ID_URL)->SetValue(row.url);
        EXPECT_EQ(field(ID_ACCOUNT)->GetValue(), row.accountAfter) << row.url;
    }
    // Clearing the URL puts the scheme back at once.
    field(ID_URL)->SetValue("");
    EXPECT_EQ(field(ID_URL)->GetValue(), "http://");
}

TEST_F(Dialog, CancelAndCloseOnlyHide) {
    settingsDialog->Show();
    field(ID_ACCOUNT)->SetValue("typed-but-not-stored");
    click(settingsDialog, ID_CANCEL_BUTTON);
    EXPECT_FALSE(settingsDialog->IsShown());
    EXPECT_EQ(field(ID_ACCOUNT)->GetValue(), "typed-but-not-stored");
    // Compared with the typed text rather than with empty, since an earlier test may have stored
    // an account.
    EXPECT_NE(Cache::instance().database()->getConfigValue("config", "profile", ""), "typed-but-not-stored");
    settingsDialog->Show();
    settingsDialog->Close(true);
    // wxWidgets deletes a destroyed top-level window later, from its event loop. Pumping gives
    // such a deletion the chance to happen before the dialog is looked at again.
    harness->pump();
    ASSERT_NE(settingsDialog, nullptr);
    EXPECT_FALSE(settingsDialog->IsShown());
}

TEST_F(Dialog, MenuHasItsItemsIdsAndOrder) {
    // Called directly, CreatePopupMenu leaves the new menu to the caller, so the test has to free
    // it.
    std::unique_ptr<wxMenu> menu(settingsDialog->trayIcon()->CreatePopupMenu());
    struct Item {
        int id; // wxID_SEPARATOR for a separator
        const char* label;
        bool checkable;
    };
    const Item expected[] = {
        {ID_MENU_OPEN_DRIVE, "&Open Drive", false},
        {ID_MENU_UPLOAD_QUEUE, "Upload Queue", false},
        {wxID_SEPARATOR, "", false},
        {ID_MENU_SETTINGS, "Settings", false},
        {ID_MENU_CLEAR_CACHE, "Clear Cache", false},
        {ID_MENU_AUTOSTART, "Start at Login", true},
        {ID_MENU_CHECK_UPDATES, "Check for Updates", false},
        {ID_MENU_RECONNECT, "Reconnect", false},
        {ID_MENU_ABOUT, "About", false},
        {wxID_SEPARATOR, "", false},
        {ID_MENU_EXIT, "E&xit", false},
    };
    const wxMenuItemList& items = menu->GetMenuItems();
    // Fatal on purpose: the loop below indexes expected by the number of menu items and would run
    // past its end if the menu were longer.
    ASSERT_EQ(items.size(), std::size(expected));
    std::size_t i = 0;
    for (const wxMenuItem* item : items) {
        // The index has already moved on when the messages are built, so the positions they print
        // count from 1.
        const Item& e = expected[i++];
        if (e.id == wxID_SEPARATOR) {
            EXPECT_TRUE(item->IsSeparator()) << "position " << i;
            continue;
        }
        EXPECT_EQ(item->GetId(), e.id) << "position " << i;
        // GetItemLabel keeps the ampersand, so the keyboard mnemonics are checked along with the
        // words.
        EXPECT_EQ(item->GetItemLabel(), e.label) << "position " << i;
        EXPECT_EQ(item->IsCheckable(), e.checkable) << "position " << i;
        EXPECT_EQ(item->GetHelp(), "") << "position " << i;
    }
}

TEST_F(Dialog, SaysWhichFolderTheDriveAppearsAt) {
    auto* where = dynamic_cast<wxStaticText*>(settingsDialog->FindWindow(ID_MOUNT_FOLDER));
    ASSERT_NE(where, nullptr);
    auto* mountLabel = dynamic_cast<wxStaticText*>(settingsDialog->FindWindow(ID_MOUNT_POINT));
    ASSERT_NE(mountLabel, nullptr);
    EXPECT_EQ(mountLabel->GetLabel(), "H:");
    // The drive letter without its colon names the folder: "H:" appears as "/H" below the mount
    // root.
    EXPECT_EQ(where->GetLabel(),
              wxString::FromUTF8("The drive appears at " + world->mountRoot.path() + "/H"));
}

// Without a mounted drive the tray says offline, and its queue window shows an empty queue.
TEST_F(Dialog, TrayShowsOfflineAndAnEmptyQueueWhileUnmounted) {
    MyTaskBarIcon* tray = settingsDialog->trayIcon();
    // Called directly, so the test need not wait for a timer to bring the icon up to date.
    tray->refreshState();
    EXPECT_EQ(tray->shownState(), TrayState::Offline);
    EXPECT_EQ(tray->shownTooltip(), "CorvanDrive\nnot mounted, nothing queued");
    click(tray, ID_MENU_UPLOAD_QUEUE, wxEVT_MENU);
    harness->pump();
    ASSERT_NE(uploadQueueWindow(), nullptr);
    EXPECT_TRUE(uploadQueueWindow()->IsShown());
    EXPECT_EQ(uploadQueueWindow()->list()->GetItemCount(), 0);
    EXPECT_NE(uploadQueueWindow()->summary()->GetLabel().Find("not mounted, nothing queued"), wxNOT_FOUND);
    // Its refreshes (one a second while shown) do not read the settings again, so the log does not
    // fill with one settings line a second.
    const std::size_t settingsLines = countLines(world->logFile(), "Corvan::Util::getSettings");
    for (int i = 0; i < 5; ++i)
        uploadQueueWindow()->refresh();
    EXPECT_EQ(countLines(world->logFile(), "Corvan::Util::getSettings"), settingsLines);
    uploadQueueWindow()->Close();
    harness->pump();
    ASSERT_NE(uploadQueueWindow(), nullptr) << "closing only hides it";
    EXPECT_FALSE(uploadQueueWindow()->IsShown());
}

// Each state has its own look: the badge in the corner differs, the rest is the program's icon.
TEST_F(Dialog, TrayIconHasOneLookPerState) {
    std::vector<wxImage> looks;
    for (TrayState state : {TrayState::Offline, TrayState::Online, TrayState::Uploading}) {
        wxIcon icon = trayIconFor(state);
        ASSERT_TRUE(icon.IsOk()) << trayStateName(state);
        wxBitmap bitmap;
        // wxIcon gives no access to its pixels, so the icon goes through a bitmap to an image.
        bitmap.CopyFromIcon(icon);
        looks.push_back(bitmap.ConvertToImage());
    }
    const int w = looks[0].GetWidth(), h = looks[0].GetHeight();
    auto rgb = [](const wxImage& image, int x, int y) {
        // Packs the three channels into one number, so a single comparison covers the whole
        // colour: red 255, green 0, blue 128 becomes 0xFF0080.
        return (image.GetRed(x, y) << 16) | (image.GetGreen(x, y) << 8) | image.GetBlue(x, y);
    };
    // Integer arithmetic: an icon 32 pixels wide gives 32 - 6 - 1 = 25, in the lower right corner.
    const int bx = w - w / 5 - 1, by = h - h / 5 - 1; // the badge's centre
    EXPECT_NE(rgb(looks[0], bx, by), rgb(looks[1], bx, by));
    EXPECT_NE(rgb(looks[1], bx, by), rgb(looks[2], bx, by));
    EXPECT_NE(rgb(looks[0], bx, by), rgb(looks[2], bx, by));
    // The middle pixel lies outside the badge, so it has to be the same in both states.
    EXPECT_EQ(rgb(looks[0], w / 2, h / 2), rgb(looks[2], w / 2, h / 2));
}

std::string autostartFile() {
    return world->xdgConfig.path() + "/autostart/CorvanDrive.desktop";
}

// The check mark reaches the user in two ways: set when the menu is built, and set by the handler
// for update events. Both must agree. GetSetChecked shows that the handler answered at all;
// otherwise an untouched event would read as "not checked".
bool menuShowsAutostartChecked() {
    std::unique_ptr<wxMenu> menu(settingsDialog->trayIcon()->CreatePopupMenu());
    wxUpdateUIEvent update(ID_MENU_AUTOSTART);
    settingsDialog->trayIcon()->ProcessEvent(update);
    EXPECT_TRUE(update.GetSetChecked());
    EXPECT_EQ(update.GetChecked(), menu->IsChecked(ID_MENU_AUTOSTART));
    return menu->IsChecked(ID_MENU_AUTOSTART);
}

TEST_F(Dialog, AutostartToggleWritesAndRemovesTheEntry) {
    MyTaskBarIcon* tray = settingsDialog->trayIcon();
    // The toggle works from the present state, so the first click writes the entry only if none
    // exists yet.
    ASSERT_FALSE(fileExists(autostartFile()));
    EXPECT_FALSE(menuShowsAutostartChecked());

    click(tray, ID_MENU_AUTOSTART, wxEVT_MENU);
    ASSERT_TRUE(fileExists(autostartFile()));
    Platform::RegistryKey key;
    std::string data;
    ASSERT_TRUE(key.readValue("CorvanDrive", data, "none"));
    // The quotes keep a program folder with spaces in its name together as one argument.
    EXPECT_EQ(data, "\"" + Platform::getProgramFolder() + "/CorvanDrive\" -s");
    EXPECT_NE(readWholeFile(autostartFile()).find("Exec=" + data), std::string::npos);
    EXPECT_TRUE(menuShowsAutostartChecked());

    click(tray, ID_MENU_AUTOSTART, wxEVT_MENU);
    EXPECT_FALSE(fileExists(autostartFile()));
    EXPECT_FALSE(menuShowsAutostartChecked());

    // An entry someone else wrote still counts as ours: the next toggle removes it.
    ASSERT_TRUE(key.writeValue("CorvanDrive", "/usr/bin/other-program --flag"));
    EXPECT_TRUE(menuShowsAutostartChecked());
    click(tray, ID_MENU_AUTOSTART, wxEVT_MENU);
    EXPECT_FALSE(fileExists(autostartFile()));
}

TEST_F(Dialog, ClearCacheAnsweredNoChangesNothing) {
    std::string cached = Cache::instance().dataDirectory() + "/alice/Cache/Docs/kept.txt";
    Poco::File(Poco::Path(cached).parent()).createDirectories();
    { std::ofstream(cached) << "cached copy"; }
    // The journal is cumulative, so the test compares with a count taken before the click.
    std::size_t requestsBefore = server->journal().all().size();

    // The answer has to be queued before the click, because the prompt asks for it while click is
    // still running.
    harness->prompts().scriptAnswer(PromptAnswer::No);
    click(settingsDialog->trayIcon(), ID_MENU_CLEAR_CACHE, wxEVT_MENU);

    auto recorded = harness->prompts().records();
    // records() covers each kind of prompt, so a size of 1 also rules out a busy window or a
    // balloon.
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].title, kClearCacheTitle);
    EXPECT_EQ(recorded[0].text, kClearCacheText);
    EXPECT_EQ(recorded[0].buttons, PromptButtons::YesNo);
    EXPECT_EQ(recorded[0].icon, PromptIcon::Question);
    EXPECT_EQ(readWholeFile(cached), "cached copy");
    EXPECT_EQ(server->journal().all().size(), requestsBefore);
    EXPECT_FALSE(harness->app().drive()->isMounted());
}

TEST_F(Dialog, AboutShowsTheVersionBalloon) {
    click(settingsDialog->trayIcon(), ID_MENU_ABOUT, wxEVT_MENU);
    auto balloons = harness->prompts().recordsOf(PromptRecord::Kind::Balloon);
    ASSERT_EQ(balloons.size(), 1u);
    EXPECT_EQ(balloons[0].title, "CorvanDrive");
    // A prefix test: the text must start with the version and a blank line, while what follows is
    // left open.
    EXPECT_EQ(balloons[0].text.rfind("v4.77.0.25919\n\n", 0), 0u) << balloons[0].text;
    EXPECT_EQ(balloons[0].icon, PromptIcon::Information);
    EXPECT_EQ(balloons[0].timeoutMs, 10000);
}

TEST_F(Dialog, UpdateCheckAgainstTheServersDocument) {
    MyTaskBarIcon* tray = settingsDialog->trayIcon();
    // Newer, offered, accepted: the download address is opened.
    server->setUpdateDocument("4.78.0.26000", "https://downloads.example.com/CorvanDrive-4.78.exe");
    std::size_t fetched = server->journal().count(CorvanCbfs::kUpdateDocumentPath);
    harness->prompts().scriptAnswer(PromptAnswer::Yes);
    click(tray, ID_MENU_CHECK_UPDATES, wxEVT_MENU);
    // One click fetches the document exactly once.
    EXPECT_EQ(server->journal().count(CorvanCbfs::kUpdateDocumentPath), fetched + 1);
    auto shown = harness->prompts().recordsOf(PromptRecord::Kind::Box);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, kUpdateAvailableTitle);
    EXPECT_EQ(shown[0].text, kUpdateAvailableText);
    EXPECT_EQ(shown[0].buttons, PromptButtons::YesNo);
    EXPECT_EQ(harness->opened(),
              std::vector<std::string>{"https://downloads.example.com/CorvanDrive-4.78.exe"});

    // Newer but declined: nothing is opened.
    harness->prompts().clear();
    // The accepted offer above left its address in this list, which would spoil the check for
    // "nothing opened".
    harness->clearOpened();
    harness->prompts().scriptAnswer(PromptAnswer::No);
    click(tray, ID_MENU_CHECK_UPDATES, wxEVT_MENU);
    EXPECT_EQ(boxes(harness->prompts()).size(), 1u);
    EXPECT_TRUE(harness->opened().empty());

    // Newer, accepted, but the address is not a web address: it is never handed to the system.
    harness->prompts().clear();
    server->setUpdateDocument("4.78.0.26000", "file:///bin/sh");
    harness->prompts().scriptAnswer(PromptAnswer::Yes);
    click(tray, ID_MENU_CHECK_UPDATES, wxEVT_MENU);
    // The offer is still shown and answered with Yes; the address is turned down only after that.
    EXPECT_EQ(boxes(harness->prompts()).size(), 1u);
    EXPECT_TRUE(harness->opened().empty());

    // Not newer (the same version, and an older one): "No Updates Available".
    for (const char* version : {"4.77.0.25919", "4.8.0.0"}) {
        harness->prompts().clear();
        server->setUpdateDocument(version, "https://downloads.example.com/x.exe");
        click(tray, ID_MENU_CHECK_UPDATES, wxEVT_MENU);
        // boxes() joins title and text with a bar, so one comparison checks both and that there
        // was just one box.
        EXPECT_EQ(boxes(harness->prompts()),
                  std::vector<std::string>{std::string(kNoUpdateTitle) + "|" + kNoUpdateText})
            << version;
    }

    // Unreachable update server: the same answer as "not newer".
    harness->prompts().clear();
    harness->app().drive()->setUpdateServer("http://127.0.0.1:1");
    click(tray, ID_MENU_CHECK_UPDATES, wxEVT_MENU);
    EXPECT_EQ(boxes(harness->prompts()),
              std::vector<std::string>{std::string(kNoUpdateTitle) + "|" + kNoUpdateText});
    EXPECT_TRUE(harness->opened().empty());
    // The drive object outlives this test, so the working address is put back for whatever runs
    // next.
    harness->app().drive()->setUpdateServer(server->baseUrl());
}

TEST_F(Dialog, DoubleClickWhileUnmountedShowsTheSettings) {
    // Hidden first, so that only the double click can be what shows it.
    settingsDialog->Hide();
    wxTaskBarIconEvent dclick(wxEVT_TASKBAR_LEFT_DCLICK, settingsDialog->trayIcon());
    settingsDialog->trayIcon()->ProcessEvent(dclick);
    EXPECT_TRUE(settingsDialog->IsShown());
    // While unmounted there is no drive folder to show, so the double click must not open anything
    // either.
    EXPECT_TRUE(harness->opened().empty());
}

} // namespace
