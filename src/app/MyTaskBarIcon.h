#pragma once
// MyTaskBarIcon: the tray icon and the program's only menu. Every command of the running
// program except the dialog's own buttons starts here; "Start at Login" keeps the autostart
// entry (Autostart.h); "Upload Queue" opens the window listing what still waits to be sent.
//
// The icon and its tooltip follow the drive: refreshState (every two seconds on its timer, and
// on demand) shows online, uploading or offline (TrayState.h) and the one-line status.
//
// Where it shows (present()): as a StatusNotifierItem with its menu over D-Bus when the desktop's
// panel runs a StatusNotifierWatcher (GNOME with its AppIndicator extension, KDE, Xfce, most
// Wayland panels); else as the XEmbed icon of wxTaskBarIcon when an old-style tray is there; else
// as a small status window with the same commands (TrayStatusWindow.h), so the program never
// runs invisible. A panel that comes or goes later moves the icon between these.
//
// Use: created and deleted by MyDialog, which calls present() once. CreatePopupMenu builds the
// menu anew each time; the framework shows it on a right click and deletes it afterwards; the
// StatusNotifierItem and the status window read their entries from it too.
// Threads: GUI thread only.
// Failure: commands report through the shell's prompts; an unwritable autostart folder makes
// the toggle a no-op.

#include "app/StatusNotifierItem.h"
#include "app/TrayState.h"

#include <memory>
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

class TrayStatusWindow;

class MyTaskBarIcon : public wxTaskBarIcon {
public:
    enum class Presentation { None, Notifier, XEmbed, Window };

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

    /// Shows the icon where this desktop can show it (see above); false when the XEmbed icon
    /// was chosen and could not be set.
    bool present();
    Presentation presentation() const { return presentation_; }
    /// The D-Bus tray item (null before present()); registered() says whether a panel took it.
    StatusNotifierItem* notifierItem() { return notifier_.get(); }
    /// The status window (null unless it was ever needed).
    TrayStatusWindow* statusWindow() { return window_; }
    /// The menu's entries as the D-Bus item and the status window show them.
    std::vector<StatusNotifierItem::MenuEntry> menuEntries();

    /// Reads the drive's state and updates icon and tooltip when they changed.
    void refreshState();
    TrayState shownState() const { return state_; }
    const std::string& shownTooltip() const { return tooltip_; }

private:
    void onStateTimer(wxTimerEvent& event);
    void showAs(Presentation p);
    void pushLook();

    wxTimer stateTimer_;
    Presentation presentation_ = Presentation::None;
    std::unique_ptr<StatusNotifierItem> notifier_;
    TrayStatusWindow* window_ = nullptr; // a top-level window: wx owns it, we destroy it
    TrayState state_ = TrayState::Offline;
    std::string tooltip_ = "CorvanDrive\n";

    wxDECLARE_EVENT_TABLE();
};

} // namespace Corvan
