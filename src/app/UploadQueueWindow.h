#pragma once
// UploadQueueWindow: the tray's "Upload Queue" window - one row per file that still waits to be
// sent to the server (name, size, bytes sent or state, attempts, last error, next attempt),
// above a line with the drive's state and the cache's size and free space, and a "Retry" button
// that tries every waiting or refused upload at once. It refreshes itself every second while it
// is shown; closing it only hides it.
//
// Use: showUploadQueueWindow() from the tray (GUI thread). The window is a child of the settings
// dialog, so it goes with the dialog at exit. uploadQueueWindow() is null until first shown.
// Failure: none of its own; what the status cannot read is shown empty.

#include "app/DriveStatus.h"

#include <wx/frame.h>
#include <wx/timer.h>

class wxButton;
class wxListCtrl;
class wxStaticText;

namespace Corvan {

class UploadQueueWindow : public wxFrame {
public:
    explicit UploadQueueWindow(wxWindow* parent);
    ~UploadQueueWindow() override;

    /// Reads the drive's state and fills the list.
    void refresh();
    /// Reads the settings (drive folder, server, account) again; done when the window is shown,
    /// not at each refresh.
    void reloadSettings();
    wxListCtrl* list() { return list_; }
    wxStaticText* summary() { return summary_; }
    wxButton* retryButton() { return retry_; }

private:
    void onTimer(wxTimerEvent& event);
    void onClose(wxCloseEvent& event);
    void onRetry(wxCommandEvent& event);

    wxListCtrl* list_ = nullptr;
    wxStaticText* summary_ = nullptr;
    wxButton* retry_ = nullptr;
    wxTimer timer_;
    XmlRecordList settings_;
};

UploadQueueWindow* uploadQueueWindow();
void showUploadQueueWindow();

} // namespace Corvan
