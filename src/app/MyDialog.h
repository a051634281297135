#pragma once
// MyDialog: the program's only window, where the user enters the server address, account,
// password and optional remote answer and sees the drive that will be used. It owns the tray
// icon and the one-minute timer (onTimer runs the periodic check).
//
// Use: made once by MyApp::OnInit with the title "CorvanDrive"; shown and hidden, destroyed
// only by the exit sequence (onClose destroys it when appExiting is set, otherwise hides).
// "&Ok" validates (SettingsForm.h), stores the settings and runs setupDrive.
//
// Threads: GUI thread only.
// Failure: with no free mount point the dialog reports it through the error log and has no
// mount-point field, no buttons, no tray icon and no timer.

#include <memory>
#include <wx/dialog.h>
#include <wx/timer.h>

class wxTextCtrl;

namespace Corvan {

class MyTaskBarIcon;

// Control ids, also used by the handlers to find the controls.
enum : int {
    ID_URL = 20001,
    ID_REMOTE_ANSWER = 20002,
    ID_PASSWORD = 20003,
    ID_ACCOUNT = 20004,
    ID_MOUNT_POINT = 20005,
    ID_MOUNT_FOLDER = 20006,   // the folder the drive appears at (a label)
    ID_PASSWORD_PLACE = 20007, // where the stored password is kept (a label)
    ID_OK_BUTTON = 5100,       // wxID_OK
    ID_CANCEL_BUTTON = 5006,   // wxID_EXIT
};

class MyDialog : public wxDialog {
public:
    explicit MyDialog(const wxString& title);
    ~MyDialog() override;

    void onOk(wxCommandEvent& event);
    void onCancel(wxCommandEvent& event);
    void onClose(wxCloseEvent& event);
    void onTimer(wxTimerEvent& event);
    void onUrlChanged(wxCommandEvent& event);

    /// The About balloon from the tray icon.
    void showAbout();

    /// The tray icon, null when no mount point was available.
    MyTaskBarIcon* trayIcon() { return trayIcon_.get(); }
    /// The one-minute timer, null when no mount point was available.
    wxTimer* timer() { return timer_.get(); }

private:
    wxString fieldText(int id) const;
    void setFieldText(int id, const wxString& text);
    // The stored address and account, in their fields (the defaults when nothing is stored).
    void showStoredSettings();

    std::unique_ptr<MyTaskBarIcon> trayIcon_;
    std::unique_ptr<wxTimer> timer_;
    // Set while onTimer runs: its boxes are modal, and the timer keeps firing behind them.
    bool inTimer = false;

    wxDECLARE_EVENT_TABLE();
};

} // namespace Corvan
