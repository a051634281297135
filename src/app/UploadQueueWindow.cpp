/*
 * Shows the waiting uploads as a table that a one-second timer fills again while the window is
 * visible. theWindow points to the current window: the constructor sets it, the destructor clears
 * it, and showUploadQueueWindow makes a window when it is null. Each refresh asks the drive for
 * its present state but reuses the settings kept in settings_, which are read at construction and
 * at each show. Closing normally hides the window, so the same object is shown again later.
 */
#include "app/UploadQueueWindow.h"

#include "app/MyApp.h"
#include "app/MyDialog.h"
#include "app/ShellCore.h"

#include <wx/button.h>
#include <wx/listctrl.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

namespace Corvan {

namespace {
// Does not own the window; wx deletes it.
UploadQueueWindow* theWindow = nullptr;
} // namespace

UploadQueueWindow::UploadQueueWindow(wxWindow* parent)
    : wxFrame(parent, wxID_ANY, "CorvanDrive - Upload Queue", wxDefaultPosition, wxSize(720, 320)) {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    summary_ = new wxStaticText(this, wxID_ANY, "");
    sizer->Add(summary_, 0, wxALL | wxEXPAND, 8);
    list_ = new wxListCtrl(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLC_REPORT | wxLC_SINGLE_SEL);
    const char* columns[] = {"Name", "Size", "Sent", "Attempts", "Last error", "Next attempt"};
    const int widths[] = {220, 80, 80, 70, 220, 90};
    // The count must match both arrays, and refresh fills the columns by these same numbers, 0 to
    // 5.
    for (int i = 0; i < 6; ++i)
        list_->InsertColumn(i, columns[i], wxLIST_FORMAT_LEFT, widths[i]);
    sizer->Add(list_, 1, wxALL | wxEXPAND, 8);
    retry_ = new wxButton(this, wxID_ANY, "&Retry");
    retry_->SetToolTip("Send every waiting or refused file again now");
    sizer->Add(retry_, 0, wxLEFT | wxRIGHT | wxBOTTOM | wxALIGN_RIGHT, 8);
    retry_->Bind(wxEVT_BUTTON, &UploadQueueWindow::onRetry, this);
    SetSizer(sizer);
    Bind(wxEVT_CLOSE_WINDOW, &UploadQueueWindow::onClose, this);
    timer_.SetOwner(this);
    Bind(wxEVT_TIMER, &UploadQueueWindow::onTimer, this, timer_.GetId());
    timer_.Start(1000);
    reloadSettings();
    theWindow = this;
}

UploadQueueWindow::~UploadQueueWindow() {
    timer_.Stop();
    // Should another window have been made since, the pointer is that one's and stays.
    if (theWindow == this)
        theWindow = nullptr;
}

void UploadQueueWindow::refresh() {
    MyApp* app = MyApp::instance();
    // Without an app or a drive the previous contents stay on show.
    if (!app || !app->drive())
        return;
    DriveStatus status = collectStatus(*app->drive(), true, &settings_);
    std::string summary = "Drive " + (status.mountFolder.empty() ? std::string("-") : status.mountFolder) +
                          ": " + statusLine(status) + ". Cache: " + humanSize(status.cacheBytes) + " used, " +
                          humanSize(status.freeBytes) + " free.";
    summary_->SetLabel(wxString::FromUTF8(summary));
    list_->DeleteAllItems();
    long row = 0;
    for (const QueuedUpload& u : onePerFile(status.uploads)) {
        list_->InsertItem(row, wxString::FromUTF8(u.name));
        list_->SetItem(row, 1, humanSize(u.size));
        const std::string again = u.queuedAgain ? " (again after this)" : "";
        // A file being sent shows its bytes so far, another one its state, for example "refused
        // (again after this)" when it is also queued again.
        list_->SetItem(row, 2,
                       wxString::FromUTF8((u.state == "sending" ? humanSize(u.bytesSent) : u.state) + again));
        list_->SetItem(row, 3, wxString::Format("%d", u.attempts));
        list_->SetItem(row, 4, wxString::FromUTF8(u.lastError));
        // A negative value leaves the cell empty, while 0 is shown as "in 0 s".
        if (u.nextAttemptInS >= 0)
            list_->SetItem(row, 5, wxString::Format("in %lld s", static_cast<long long>(u.nextAttemptInS)));
        ++row;
    }
}

void UploadQueueWindow::reloadSettings() {
    settings_ = readSettings();
}

void UploadQueueWindow::onRetry(wxCommandEvent&) {
    retryUploads();
    // Shows the effect at once instead of at the next tick.
    refresh();
}

void UploadQueueWindow::onTimer(wxTimerEvent&) {
    // The timer keeps running while the window is hidden; this test spares the status query.
    if (IsShown())
        refresh();
}

void UploadQueueWindow::onClose(wxCloseEvent& event) {
    if (appExiting || !event.CanVeto()) {
        Destroy();
        return;
    }
    // The event is not skipped, so wx's default handling, which would destroy the window, does not
    // run.
    Hide();
}

UploadQueueWindow* uploadQueueWindow() {
    return theWindow;
}

void showUploadQueueWindow() {
    // The constructor stores the new window in theWindow, so the result of new is not needed.
    if (!theWindow)
        new UploadQueueWindow(settingsDialog); // owned by its parent (or by wx as a top window)
    // A window that was merely hidden still holds the settings of its last showing.
    theWindow->reloadSettings();
    theWindow->refresh();
    theWindow->Show();
    theWindow->Raise();
}

} // namespace Corvan
