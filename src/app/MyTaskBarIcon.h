#pragma once
// MyTaskBarIcon: the tray icon and the program's only menu. Every command of the running
// program except the dialog's own buttons starts here; "Run at Windows Startup" keeps the
// autostart entry (Autostart.h).
//
// Use: created and deleted by MyDialog. CreatePopupMenu builds the menu anew each time; the
// framework shows it on a right click and deletes it afterwards.
// Threads: GUI thread only.
// Failure: commands report through the shell's prompts; an unwritable autostart folder makes
// the toggle a no-op.

#include <wx/menu.h>
#include <wx/taskbar.h>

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
};

class MyTaskBarIcon : public wxTaskBarIcon {
public:
    MyTaskBarIcon() = default;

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

private:
    wxDECLARE_EVENT_TABLE();
};

} // namespace Corvan
