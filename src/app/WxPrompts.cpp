/*
 * Puts the program's prompts on screen through wx. Boxes block until answered, while the busy
 * window and the fallback notice live as long as the objects in busy and note, so replacing or
 * resetting these takes them down.
 */
#include "app/WxPrompts.h"

#include "app/DesktopNotifications.h"

#include <wx/busyinfo.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/notifmsg.h>

namespace Corvan {

namespace {

long iconStyle(PromptIcon icon) {
    switch (icon) {
    case PromptIcon::Warning:
        return wxICON_WARNING;
    case PromptIcon::Error:
        return wxICON_ERROR;
    case PromptIcon::Question:
        return wxICON_QUESTION;
    case PromptIcon::Information:
        break;
    }
    return wxICON_INFORMATION;
}

} // namespace

WxPrompts::WxPrompts() = default;
WxPrompts::~WxPrompts() = default;

PromptAnswer WxPrompts::messageBox(const std::string& title, const std::string& text, PromptButtons buttons,
                                   PromptIcon icon) {
    long style = (buttons == PromptButtons::YesNo ? wxYES_NO : wxOK) | iconStyle(icon);
    int r = wxMessageBox(wxString::FromUTF8(text), wxString::FromUTF8(title), style, nullptr);
    if (buttons == PromptButtons::Ok)
        return PromptAnswer::Ok;
    // Whatever is not a clear yes counts as No.
    return r == wxYES ? PromptAnswer::Yes : PromptAnswer::No;
}

void WxPrompts::beginBusy(const std::string& text) {
    // The old window goes first; the assignment alone would build the new one while the old still
    // shows.
    busy.reset();
    busy = std::make_unique<wxBusyInfo>(wxString::FromUTF8(text), nullptr);
}

void WxPrompts::endBusy() {
    busy.reset();
}

void WxPrompts::balloon(const std::string& title, const std::string& text, PromptIcon icon, int timeoutMs) {
    // A tray icon has no balloons of its own on Linux: the desktop's notification server takes
    // their place; without one, wx shows the notice its own way, as it always did.
    if (sendDesktopNotification(title, text, icon == PromptIcon::Warning || icon == PromptIcon::Error,
                                timeoutMs))
        return;
    // An empty title becomes the program's name, and the previous notice object is released here.
    note = std::make_unique<wxNotificationMessage>(wxString::FromUTF8(title.empty() ? "CorvanDrive" : title),
                                                   wxString::FromUTF8(text));
    note->SetFlags(iconStyle(icon));
    // wx counts in whole seconds: 4500 ms become 4.
    note->Show(timeoutMs / 1000);
}

void WxPrompts::errorLog(const std::string& text) {
    // Passing the text as an argument keeps a "%" in it from being read as a format.
    wxLogError("%s", wxString::FromUTF8(text));
}

} // namespace Corvan
