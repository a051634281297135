#pragma once
// TrayStatusWindow: what the program shows on a desktop with no tray at all (neither a
// StatusNotifierItem host nor an XEmbed tray): a small window with the drive's state and one
// button per tray menu command, so the program never runs invisible.
//
// Use: made by MyTaskBarIcon from its own menu (the same entries, in the same order), shown and
// refreshed by it (setLook), hidden when a tray appears. A button or the check box sends the
// entry's menu command to the tray icon, exactly as choosing it in the tray menu would.
// Closing the window minimises it while the program runs ("Exit" ends the program); the exit
// sequence destroys it.
// Threads: GUI thread only. Failure: none of its own.

#include "app/StatusNotifierItem.h"

#include <string>
#include <vector>
#include <wx/frame.h>

class wxStaticText;

namespace Corvan {

/// The window's name (wxWindow::FindWindowByName).
constexpr const char* kTrayStatusWindowName = "CorvanDriveStatus";
/// The status line's control id.
constexpr int ID_TRAY_STATUS_LINE = 20101;

class TrayStatusWindow : public wxFrame {
public:
    TrayStatusWindow(wxEvtHandler* commands, const std::vector<StatusNotifierItem::MenuEntry>& entries);

    /// The icon and the status line ("online, nothing queued").
    void setLook(const wxIcon& icon, const std::string& line);
    /// Sets the check boxes as the menu's check items are now.
    void setChecks(const std::vector<StatusNotifierItem::MenuEntry>& entries);
    std::string statusLine() const;

private:
    void send(int id);
    void onClose(wxCloseEvent& event);

    wxEvtHandler* commands_;
    wxStaticText* line_ = nullptr;
};

} // namespace Corvan
