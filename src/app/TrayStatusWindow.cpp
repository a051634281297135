/*
 * Builds a small window of fixed layout from the tray menu's entries and carries no command out
 * itself. A click goes through send to the handler given at construction, as a menu event with the
 * entry's id. State comes the other way, through setLook and setChecks, which the owner has to
 * call when something changes. Closing depends on the global appExiting: before exit the window is
 * normally just minimised.
 */
#include "app/TrayStatusWindow.h"

#include "app/MyApp.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>

namespace Corvan {

namespace {

// The menu's labels as they are: "&" marks the same keyboard mnemonic on a button.
wxString buttonLabel(const std::string& label) {
    return wxString::FromUTF8(label);
}

} // namespace

// The command handler is kept as a bare pointer, so it must outlive this window. Controls take the
// ids of their menu entries, which is how setChecks finds them again.
TrayStatusWindow::TrayStatusWindow(wxEvtHandler* commands,
                                   const std::vector<StatusNotifierItem::MenuEntry>& entries)
    : wxFrame(nullptr, wxID_ANY, "CorvanDrive", wxDefaultPosition, wxDefaultSize,
              wxDEFAULT_FRAME_STYLE & ~(wxRESIZE_BORDER | wxMAXIMIZE_BOX), kTrayStatusWindowName),
      commands_(commands) {
    auto* panel = new wxPanel(this);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    line_ = new wxStaticText(panel, ID_TRAY_STATUS_LINE, "");
    sizer->Add(line_, 0, wxALL | wxEXPAND, 10);
    for (const StatusNotifierItem::MenuEntry& e : entries) {
        using Kind = StatusNotifierItem::MenuEntry::Kind;
        if (e.kind == Kind::Separator) {
            sizer->Add(new wxStaticLine(panel), 0, wxLEFT | wxRIGHT | wxEXPAND, 10);
            continue;
        }
        // The handlers below run long after the loop, so they capture a copy of the id rather than
        // the entry.
        const int id = e.id;
        if (e.kind == Kind::Check) {
            auto* box = new wxCheckBox(panel, id, buttonLabel(e.label));
            box->SetValue(e.checked);
            box->Bind(wxEVT_CHECKBOX, [this, id](wxCommandEvent&) { send(id); });
            sizer->Add(box, 0, wxLEFT | wxRIGHT | wxTOP | wxBOTTOM, 6);
        } else {
            auto* button = new wxButton(panel, id, buttonLabel(e.label));
            button->Bind(wxEVT_BUTTON, [this, id](wxCommandEvent&) { send(id); });
            sizer->Add(button, 0, wxLEFT | wxRIGHT | wxTOP | wxEXPAND, 6);
        }
    }
    sizer->AddSpacer(10);
    panel->SetSizer(sizer);
    auto* outer = new wxBoxSizer(wxVERTICAL);
    outer->Add(panel, 1, wxEXPAND);
    SetSizerAndFit(outer);
    Bind(wxEVT_CLOSE_WINDOW, &TrayStatusWindow::onClose, this);
}

// ProcessEvent runs the handler at once, so the command has been handled when the click's own
// handler returns.
void TrayStatusWindow::send(int id) {
    wxCommandEvent command(wxEVT_MENU, id);
    commands_->ProcessEvent(command);
}

void TrayStatusWindow::setLook(const wxIcon& icon, const std::string& line) {
    SetIcon(icon);
    line_->SetLabel(wxString::FromUTF8(line));
    // The user cannot resize the window, so it is fitted again to each new text; a longer line
    // could otherwise be cut off.
    GetSizer()->Fit(this);
}

// SetValue raises no checkbox event, so bringing the boxes in line with the menu does not send the
// command again. An entry whose id has no check box here is skipped.
void TrayStatusWindow::setChecks(const std::vector<StatusNotifierItem::MenuEntry>& entries) {
    for (const StatusNotifierItem::MenuEntry& e : entries)
        if (e.kind == StatusNotifierItem::MenuEntry::Kind::Check)
            if (auto* box = dynamic_cast<wxCheckBox*>(FindWindow(e.id)))
                box->SetValue(e.checked);
}

std::string TrayStatusWindow::statusLine() const {
    return std::string(line_->GetLabel().utf8_str());
}

void TrayStatusWindow::onClose(wxCloseEvent& event) {
    // Without a tray this window is the program's only presence: closing it must not hide the
    // program for good, so it is minimised; only the exit sequence ends it.
    if (appExiting || !event.CanVeto()) {
        // Destroy puts off the deletion of a top-level window until pending events are handled, so
        // it may be called from its own handler.
        Destroy();
        return;
    }
    event.Veto();
    Iconize(true);
}

} // namespace Corvan
