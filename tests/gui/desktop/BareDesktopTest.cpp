// A desktop with a session bus but no tray of any kind and no notification server (bare Xvfb
// has no XEmbed tray either): the program shows its status window with the tray menu's commands
// instead of running invisible, the window's controls run those commands, closing it only
// minimises it, and notices fall back to the program's own way of showing them.
#include "DesktopTestSupport.h"

#include "app/Autostart.h"
#include "app/DesktopNotifications.h"
#include "app/MyApp.h"
#include "app/MyDialog.h"
#include "app/MyTaskBarIcon.h"
#include "app/TrayStatusWindow.h"
#include "drive/CorvanCbfs.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/stattext.h>

using namespace Corvan;
using namespace CorvanTest;

namespace {

// One desktop serves the whole run: the environment below makes it before the first test and
// deletes it after the last. The tests therefore see what earlier ones did to the running program;
// the autostart setting toggled further down, for example, stays toggled. The pointer is null
// until the environment is set up, so static initialisers must not use it.
DesktopWorld* desktop = nullptr;

class BareEnvironment : public ::testing::Environment {
public:
    void SetUp() override { desktop = new DesktopWorld(DesktopWorld::Tray::None); }
    void TearDown() override { delete desktop; }
};
// The variable exists only so that the registration runs during static initialisation, before the
// tests start. Googletest owns the environment from then on, so nothing here deletes it.
const auto* registered = ::testing::AddGlobalTestEnvironment(new BareEnvironment);

MyTaskBarIcon& tray() {
    return *settingsDialog->trayIcon();
}

class BareDesktop : public ::testing::Test {
protected:
    // Runs before each test. A fatal failure here makes googletest skip the test body, so the
    // bodies can use window() without checking it again. settingsDialog has to be checked before
    // the first tray() call, which dereferences it.
    void SetUp() override {
        ASSERT_TRUE(desktop->harness->onInitResult());
        ASSERT_NE(settingsDialog, nullptr);
        ASSERT_EQ(tray().presentation(), MyTaskBarIcon::Presentation::Window);
        ASSERT_NE(window(), nullptr);
    }
    TrayStatusWindow* window() { return tray().statusWindow(); }
};

TEST_F(BareDesktop, TheStatusWindowIsShownWithEveryCommandOfTheTrayMenu) {
    EXPECT_TRUE(window()->IsShown());
    EXPECT_EQ(wxWindow::FindWindowByName(kTrayStatusWindowName), window());
    EXPECT_FALSE(tray().notifierItem()->registered());
    for (const auto& e : tray().menuEntries()) {
        if (e.kind == StatusNotifierItem::MenuEntry::Kind::Separator)
            continue;
        // Controls are looked up by the menu entry's own id, so the window and the tray menu have
        // to keep using the same ids.
        wxWindow* control = window()->FindWindow(e.id);
        ASSERT_NE(control, nullptr) << e.label;
        EXPECT_EQ(std::string(control->GetLabel().utf8_str()), e.label);
        if (e.kind == StatusNotifierItem::MenuEntry::Kind::Check) {
            EXPECT_NE(dynamic_cast<wxCheckBox*>(control), nullptr) << e.label;
        }
    }
    // Until the mount is done the status line would not say "online, nothing queued", so the test
    // waits for it and then refreshes before reading the line.
    ASSERT_TRUE(desktop->eventually([] { return desktop->harness->app().drive()->isMounted(); }));
    tray().refreshState();
    EXPECT_EQ(window()->statusLine(), "online, nothing queued");
}

TEST_F(BareDesktop, TheWindowsControlsRunTheTrayCommands) {
    auto* box = dynamic_cast<wxCheckBox*>(window()->FindWindow(ID_MENU_AUTOSTART));
    ASSERT_NE(box, nullptr);
    const bool before = isAutostartEnabled();
    EXPECT_EQ(box->GetValue(), before);
    // SetValue changes the box without sending an event, so the test sends the checkbox event
    // itself, with the new value in its int as a real click would.
    box->SetValue(!before);
    wxCommandEvent toggle(wxEVT_CHECKBOX, ID_MENU_AUTOSTART);
    toggle.SetEventObject(box);
    toggle.SetInt(!before);
    box->GetEventHandler()->ProcessEvent(toggle);
    EXPECT_EQ(isAutostartEnabled(), !before);
    EXPECT_EQ(box->GetValue(), !before);

    ASSERT_TRUE(desktop->eventually([] { return desktop->harness->app().drive()->isMounted(); }));
    // Forgets earlier openings, because the comparison below wants exactly one folder: a second
    // opening would fail it too.
    desktop->harness->clearOpened();
    auto* open = dynamic_cast<wxButton*>(window()->FindWindow(ID_MENU_OPEN_DRIVE));
    ASSERT_NE(open, nullptr);
    wxCommandEvent click(wxEVT_BUTTON, ID_MENU_OPEN_DRIVE);
    click.SetEventObject(open);
    open->GetEventHandler()->ProcessEvent(click);
    EXPECT_EQ(desktop->harness->opened(), std::vector<std::string>{desktop->world.mountRoot.path() + "/H"});
}

TEST_F(BareDesktop, ClosingTheWindowMinimisesItWhileTheProgramRuns) {
    // An unforced Close returns false when the window's close handler vetoes it.
    EXPECT_FALSE(window()->Close(false));
    // wx destroys closed top-level windows later, from the event loop, so only after pumping do
    // the checks below show that the window survived.
    desktop->pump();
    ASSERT_NE(tray().statusWindow(), nullptr);
    // Minimised where a window manager does that (bare Xvfb has none): never hidden or gone.
    EXPECT_TRUE(window()->IsShown()) << "minimised, not hidden: the program must stay findable";
    EXPECT_FALSE(appExiting);
}

TEST_F(BareDesktop, TheSettingsWindowSaysThePasswordIsSealedWhenNoKeyringAnswers) {
    auto* place = dynamic_cast<wxStaticText*>(settingsDialog->FindWindow(ID_PASSWORD_PLACE));
    ASSERT_NE(place, nullptr);
    EXPECT_EQ(std::string(place->GetLabel().utf8_str()),
              "No desktop keyring answered: the password is kept sealed in " + desktop->world.dataFolder() +
                  ".");
}

TEST_F(BareDesktop, NoticesWithoutANotificationServerAreLeftToTheProgram) {
    EXPECT_FALSE(sendDesktopNotification("", "Upload to server complete", false, 10000));
}

} // namespace
