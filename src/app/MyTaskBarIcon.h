#pragma once
// MyTaskBarIcon: the tray icon and the program's only menu. Every command of the running
// program except the dialog's own buttons starts here; "Start at Login" keeps the autostart
// entry (Autostart.h); "Upload Queue" opens the window listing what still waits to be sent.
//
// The icon and its tooltip follow the drive: refreshState (every two seconds on its timer, and
// on demand) shows online, uploading or offline (TrayState.h) and the one-line status.
//
// Use: created and deleted by MyDialog. CreatePopupMenu builds the menu anew each time; the
// framework shows it on a right click and deletes it afterwards.
// Threads: GUI thread only.
// Failure: commands report through the shell's prompts; an unwritable autostart folder makes
// the toggle a no-op.

#include "app/TrayState.h"

#include <string>
#include <wx/menu.h>
#include <wx/taskbar.h>
#include <wx/timer.h>

namespace Corvan {

// Menu ids, in menu order.
enum : int {
    ID_MENU_OPEN_DRIVE = 10001,
    ID_MENU_SETTINGS = 10002,
    ID_MENU_CLEAR_CACHE = 10003,
    ID_MENU_CHECK_UPDATES = 10004,
    ID_MENU_RECONNECT = 10005,
    ID_MENU_ABOUT = 10006,
    ID_MENU_EXIT = 10007,
    ID_MENU_AUTOSTART = 10008,
    ID_MENU_UPLOAD_QUEUE = 10009,
};

class MyTaskBarIcon : public wxTaskBarIcon {
public:
    MyTaskBarIcon();
    ~MyTaskBarIcon() override;

    wxMenu* CreatePopupMenu() override;

    void onOpenDrive(wxCommandEvent& event);
    void onSettings(wxCommandEvent& event);
    void onClearCache(wxCommandEvent& event);
    void onToggleAutostart(wxCommandEvent& event);
    void onUpdateAutostartItem(wxUpdateUIEvent& event);
    void onCheckForUpdates(wxCommandEvent& event);
    void onReconnect(wxCommandEvent& event);
    void onAbout(wxCommandEvent& event);
    void onExit(wxCommandEvent& event);
    void onDoubleClick(wxTaskBarIconEvent& event);
    void onUploadQueue(wxCommandEvent& event);

    /// Reads the drive's state and updates icon and tooltip when they changed.
    void refreshState();
    TrayState shownState() const { return state_; }
    const std::string& shownTooltip() const { return tooltip_; }

private:
    void onStateTimer(wxTimerEvent& event);

    wxTimer stateTimer_;
    TrayState state_ = TrayState::Offline;
    std::string tooltip_;

    wxDECLARE_EVENT_TABLE();
};

} // namespace Corvan
