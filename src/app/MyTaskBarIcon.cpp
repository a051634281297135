#include "app/MyTaskBarIcon.h"

#include "app/Autostart.h"
#include "app/MyApp.h"
#include "app/MyDialog.h"
#include "app/UploadQueueWindow.h"
#include "drive/CorvanCbfs.h"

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
    stateTimer_.SetOwner(this);
    Bind(wxEVT_TIMER, &MyTaskBarIcon::onStateTimer, this, stateTimer_.GetId());
    stateTimer_.Start(2000);
}

MyTaskBarIcon::~MyTaskBarIcon() {
    stateTimer_.Stop();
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
    if (state == state_ && tooltip == tooltip_)
        return;
    state_ = state;
    tooltip_ = tooltip;
    SetIcon(trayIconFor(state), wxString::FromUTF8(tooltip));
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
    if (app->prompts().messageBox(kClearCacheTitle, kClearCacheText, PromptButtons::YesNo,
                                  PromptIcon::Question) != PromptAnswer::Yes)
        return;
    app->drive()->clearCacheContents();
    if (app->drive()->isMounted())
        app->drive()->unMountRemoteCorvan();
    app->setupDrive();
}

void MyTaskBarIcon::onToggleAutostart(wxCommandEvent&) {
    setAutostart(!isAutostartEnabled());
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
    if (app->drive()->isMounted())
        app->drive()->unMountRemoteCorvan();
    app->setupDrive();
}

void MyTaskBarIcon::onAbout(wxCommandEvent&) {
    if (settingsDialog)
        settingsDialog->showAbout();
}

void MyTaskBarIcon::onExit(wxCommandEvent&) {
    if (MyApp* app = MyApp::instance())
        app->exitSequence(true);
}

void MyTaskBarIcon::onDoubleClick(wxTaskBarIconEvent&) {
    MyApp* app = MyApp::instance();
    if (!app || !app->drive())
        return;
    if (app->drive()->isMounted())
        app->openDrive();
    else if (settingsDialog)
        settingsDialog->Show();
}

} // namespace Corvan
