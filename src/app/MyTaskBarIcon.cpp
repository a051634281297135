/*
 * Offers the program's commands from the tray and keeps the shown state in step with the drive.
 * CreatePopupMenu is the single source of the commands: menuEntries converts it for the D-Bus item
 * and the status window, and their choices come back as ordinary wx events through the event
 * table. showAs switches between the presentations, and pushLook draws state_ and tooltip_ on the
 * current one. refreshState changes those two fields on a timer and pushes only real changes.
 * present() must run before anything is visible, since the constructor only starts the timer.
 */
#include "app/MyTaskBarIcon.h"

#include "app/Autostart.h"
#include "app/MyApp.h"
#include "app/MyDialog.h"
#include "app/TrayStatusWindow.h"
#include "app/UploadQueueWindow.h"
#include "config/Logging.h"
#include "drive/CorvanCbfs.h"

#include <Poco/Logger.h>

namespace Corvan {

wxBEGIN_EVENT_TABLE(MyTaskBarIcon, wxTaskBarIcon) EVT_MENU(ID_MENU_OPEN_DRIVE, MyTaskBarIcon::onOpenDrive)
    EVT_MENU(ID_MENU_SETTINGS, MyTaskBarIcon::onSettings)
        EVT_MENU(ID_MENU_CLEAR_CACHE, MyTaskBarIcon::onClearCache)
            EVT_MENU(ID_MENU_AUTOSTART, MyTaskBarIcon::onToggleAutostart)
                EVT_MENU(ID_MENU_CHECK_UPDATES, MyTaskBarIcon::onCheckForUpdates)
                    EVT_MENU(ID_MENU_RECONNECT, MyTaskBarIcon::onReconnect)
                        EVT_MENU(ID_MENU_ABOUT, MyTaskBarIcon::onAbout)
                            EVT_MENU(ID_MENU_EXIT, MyTaskBarIcon::onExit)
                                EVT_UPDATE_UI(ID_MENU_AUTOSTART, MyTaskBarIcon::onUpdateAutostartItem)
                                    EVT_TASKBAR_LEFT_DCLICK(MyTaskBarIcon::onDoubleClick)
                                        EVT_MENU(ID_MENU_UPLOAD_QUEUE, MyTaskBarIcon::onUploadQueue)
                                            wxEND_EVENT_TABLE()

                                                wxMenu* MyTaskBarIcon::CreatePopupMenu() {
    // The caller owns the returned menu. A new command needs an item here and a row in the event
    // table; the other presentations then pick it up through menuEntries.
    auto* menu = new wxMenu;
    menu->Append(ID_MENU_OPEN_DRIVE, "&Open Drive", "");
    menu->Append(ID_MENU_UPLOAD_QUEUE, "Upload Queue", "");
    menu->AppendSeparator();
    menu->Append(ID_MENU_SETTINGS, "Settings", "");
    menu->Append(ID_MENU_CLEAR_CACHE, "Clear Cache", "");
    menu->AppendCheckItem(ID_MENU_AUTOSTART, "Start at Login", "");
    menu->Append(ID_MENU_CHECK_UPDATES, "Check for Updates", "");
    menu->Append(ID_MENU_RECONNECT, "Reconnect", "");
    menu->Append(ID_MENU_ABOUT, "About", "");
    menu->AppendSeparator();
    menu->Append(ID_MENU_EXIT, "E&xit", "");
    // The update-interface event sets the mark as well; setting it here keeps it right on
    // desktops whose tray host shows the menu without asking for updates.
    menu->Check(ID_MENU_AUTOSTART, isAutostartEnabled());
    return menu;
}

MyTaskBarIcon::MyTaskBarIcon() {
    // SetOwner comes before Bind because the binding uses the timer's id, so onStateTimer hears
    // this timer alone.
    stateTimer_.SetOwner(this);
    Bind(wxEVT_TIMER, &MyTaskBarIcon::onStateTimer, this, stateTimer_.GetId());
    stateTimer_.Start(2000);
}

MyTaskBarIcon::~MyTaskBarIcon() {
    // The notifier's callbacks capture this object, so it is dropped while the other members still
    // exist. The status window is a top-level window that no smart pointer holds, hence the
    // explicit Destroy.
    stateTimer_.Stop();
    notifier_.reset();
    if (window_)
        window_->Destroy();
}

std::vector<StatusNotifierItem::MenuEntry> MyTaskBarIcon::menuEntries() {
    std::vector<StatusNotifierItem::MenuEntry> entries;
    // This menu is never shown, so the unique_ptr deletes it in place of the framework. The result
    // keeps the menu's order: nine commands and two separators make eleven entries.
    std::unique_ptr<wxMenu> menu(CreatePopupMenu());
    for (const wxMenuItem* item : menu->GetMenuItems()) {
        StatusNotifierItem::MenuEntry e;
        if (item->IsSeparator()) {
            e.kind = StatusNotifierItem::MenuEntry::Kind::Separator;
        } else {
            e.id = item->GetId();
            // GetItemLabel keeps the mnemonic mark, so the exit entry arrives as "E&xit".
            e.label = std::string(item->GetItemLabel().utf8_str());
            if (item->IsCheckable()) {
                e.kind = StatusNotifierItem::MenuEntry::Kind::Check;
                e.checked = item->IsChecked();
            }
        }
        entries.push_back(e);
    }
    return entries;
}

bool MyTaskBarIcon::present() {
    notifier_ = std::make_unique<StatusNotifierItem>(
        [this] { return menuEntries(); },
        // Commands run after the bus call returned: many open modal boxes.
        [this](int id) {
            CallAfter([this, id] {
                // The chosen id is replayed as a menu event, so a command from the panel runs the
                // same handler as one from the wx popup menu.
                wxCommandEvent command(wxEVT_MENU, id);
                ProcessEvent(command);
            });
        },
        [this] {
            CallAfter([this] {
                wxTaskBarIconEvent click(wxEVT_TASKBAR_LEFT_DCLICK, this);
                ProcessEvent(click);
            });
        },
        [this](bool registered) {
            // This runs when the panel's registration changes later; losing it falls back to the
            // XEmbed icon if a tray is available and to the window otherwise.
            if (registered)
                showAs(Presentation::Notifier);
            else
                showAs(IsAvailable() ? Presentation::XEmbed : Presentation::Window);
        });
    if (notifier_->start())
        showAs(Presentation::Notifier);
    else
        showAs(IsAvailable() ? Presentation::XEmbed : Presentation::Window);
    // Only the XEmbed choice can report failure; the other two count as shown.
    return presentation_ != Presentation::XEmbed || IsIconInstalled();
}

void MyTaskBarIcon::showAs(Presentation p) {
    // Repeated reports of the same presentation end here, so they neither log again nor raise the
    // window again.
    if (p == presentation_)
        return;
    // The texts are indexed by the enum's value, None being 0 and Window 3, so both lists must
    // keep the same order.
    static const char* const names[] = {"nowhere", "a StatusNotifierItem in the panel", "an XEmbed tray icon",
                                        "a status window (this desktop shows no tray icons)"};
    rootLog().information(std::string("Corvan::MyTaskBarIcon::showAs : the tray icon is shown as ") +
                          names[static_cast<int>(p)]);
    presentation_ = p;
    // The old presentation is taken down before the new one is drawn, so two are not shown at
    // once. A status window is hidden, not destroyed, and is used again if the panel goes away
    // later.
    if (p != Presentation::XEmbed && IsIconInstalled())
        RemoveIcon();
    if (p != Presentation::Window && window_)
        window_->Hide();
    // The window must exist before pushLook, which uses window_ without a test in the Window case.
    if (p == Presentation::Window && !window_)
        window_ = new TrayStatusWindow(this, menuEntries());
    pushLook();
    if (p == Presentation::Window) {
        window_->Show();
        window_->Raise();
    }
}

void MyTaskBarIcon::pushLook() {
    // The first line of the tooltip is the title and the rest is the status line. The initial
    // "CorvanDrive\n" gives the title "CorvanDrive" and an empty line, in which case the status
    // window shows the title instead.
    const std::size_t nl = tooltip_.find('\n');
    const std::string title = nl == std::string::npos ? tooltip_ : tooltip_.substr(0, nl);
    const std::string line = nl == std::string::npos ? std::string() : tooltip_.substr(nl + 1);
    switch (presentation_) {
    case Presentation::Notifier: {
        int w = 0, h = 0;
        // trayPixelsFor also sets w and h, so it has to run before setIcon reads them.
        std::vector<unsigned char> pixels = trayPixelsFor(state_, w, h);
        notifier_->setIcon(w, h, pixels);
        notifier_->setTooltip(title, line);
        break;
    }
    case Presentation::XEmbed:
        SetIcon(trayIconFor(state_), wxString::FromUTF8(tooltip_));
        break;
    case Presentation::Window:
        window_->setLook(trayIconFor(state_), line.empty() ? title : line);
        window_->setChecks(menuEntries());
        break;
    case Presentation::None:
        break;
    }
}

void MyTaskBarIcon::onStateTimer(wxTimerEvent&) {
    refreshState();
}

void MyTaskBarIcon::refreshState() {
    MyApp* app = MyApp::instance();
    if (!app || !app->drive() || appExiting)
        return;
    DriveStatus status = collectStatus(*app->drive(), false);
    TrayState state = trayStateOf(status);
    std::string tooltip = trayTooltip(status);
    // Either a new state or a new text counts as a change. Without this test the icon would be
    // redrawn every two seconds.
    if (state == state_ && tooltip == tooltip_)
        return;
    // Both fields are set before pushLook reads them. Before present() nothing is drawn, but the
    // values are kept and showAs pushes them later.
    state_ = state;
    tooltip_ = tooltip;
    pushLook();
}

void MyTaskBarIcon::onUploadQueue(wxCommandEvent&) {
    showUploadQueueWindow();
}

void MyTaskBarIcon::onOpenDrive(wxCommandEvent&) {
    if (MyApp* app = MyApp::instance())
        app->openDrive();
}

void MyTaskBarIcon::onSettings(wxCommandEvent&) {
    if (settingsDialog)
        settingsDialog->Show();
}

void MyTaskBarIcon::onClearCache(wxCommandEvent&) {
    MyApp* app = MyApp::instance();
    if (!app || !app->drive())
        return;
    // Any answer but Yes leaves the cache and the mount alone.
    if (app->prompts().messageBox(kClearCacheTitle, kClearCacheText, PromptButtons::YesNo,
                                  PromptIcon::Question) != PromptAnswer::Yes)
        return;
    app->drive()->clearCacheContents();
    if (app->drive()->isMounted())
        app->drive()->unMountRemoteCorvan();
    // The result is not needed here, since setupDrive shows its own failure box.
    app->setupDrive();
}

void MyTaskBarIcon::onToggleAutostart(wxCommandEvent&) {
    // The new setting is the opposite of what is stored now, not of the mark on screen. The window
    // and the panel item are then told to read it again; the popup menu needs no push because it
    // is rebuilt each time.
    setAutostart(!isAutostartEnabled());
    if (window_)
        window_->setChecks(menuEntries());
    if (notifier_)
        notifier_->menuChanged();
}

void MyTaskBarIcon::onUpdateAutostartItem(wxUpdateUIEvent& event) {
    event.Check(isAutostartEnabled());
}

void MyTaskBarIcon::onCheckForUpdates(wxCommandEvent&) {
    if (MyApp* app = MyApp::instance())
        app->checkUpdates(true);
}

void MyTaskBarIcon::onReconnect(wxCommandEvent&) {
    MyApp* app = MyApp::instance();
    if (!app || !app->drive())
        return;
    // An unmounted drive skips this step, so the command also serves as a first connection
    // attempt.
    if (app->drive()->isMounted())
        app->drive()->unMountRemoteCorvan();
    app->setupDrive();
}

void MyTaskBarIcon::onAbout(wxCommandEvent&) {
    if (settingsDialog)
        settingsDialog->showAbout();
}

void MyTaskBarIcon::onExit(wxCommandEvent&) {
    // With true the user may be asked first and can decline; the program then simply runs on.
    if (MyApp* app = MyApp::instance())
        app->exitSequence(true);
}

void MyTaskBarIcon::onDoubleClick(wxTaskBarIconEvent&) {
    MyApp* app = MyApp::instance();
    if (!app || !app->drive())
        return;
    // The folder is opened only while the drive is mounted; otherwise the settings come up, where
    // a connection can be set up.
    if (app->drive()->isMounted())
        app->openDrive();
    else if (settingsDialog)
        settingsDialog->Show();
}

} // namespace Corvan
