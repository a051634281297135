/*
 * Builds the settings form, fills it from the stored record and turns the user's input into a
 * mounted drive. The constructor asks the drive for a mount point, and the buttons, tray icon and
 * timer are made only when it gets one. Handlers find the controls by id through fieldText and
 * setFieldText, so the ids tie the layout helpers to the event code. On Ok the input is validated,
 * the current mount released, the settings stored and setupDrive run, in that order. Timer ticks
 * go to the shell's periodic check, whose result can end the program.
 */
#include "app/MyDialog.h"

#include "app/MyApp.h"
#include "app/MyTaskBarIcon.h"
#include "app/SettingsForm.h"
#include "app/ShellCore.h"
#include "drive/CorvanCbfs.h"

#include <cstdlib>
#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace Corvan {

namespace {

std::string toUtf8(const wxString& s) {
    return std::string(s.utf8_str());
}

// The tooltips' example: a server address whose first host label is the account.
constexpr const char* kExampleAccount = "myaccount";
constexpr const char* kExampleUrl = "http://myaccount.corvandrive.com";

// The home folder as "~", as a file manager's location bar shows it.
std::string displayFolder(const std::string& folder) {
    // Trailing slashes are cut from HOME, and the match includes the next slash, so a sibling
    // folder is not mistaken for the home. With HOME "/home/ann/", "/home/ann/Drive" becomes
    // "~/Drive", while "/home/anna/Drive" stays as it is. An unset HOME or a plain "/" leaves the
    // folder unchanged.
    const char* home = std::getenv("HOME");
    std::string h = home ? home : "";
    while (h.size() > 1 && h.back() == '/')
        h.pop_back();
    if (h.size() > 1 && folder.compare(0, h.size() + 1, h + "/") == 0)
        return "~" + folder.substr(h.size());
    return folder;
}

wxStaticText* headingText(wxWindow* parent) {
    auto* heading = new wxStaticText(parent, wxID_STATIC, "CorvanDrive Settings");
    // GetFont hands back a copy, so the changes show only after SetFont puts it on the label.
    wxFont font = heading->GetFont();
    font.SetPointSize(10);
    font.SetWeight(wxFONTWEIGHT_BOLD);
    heading->SetFont(font);
    return heading;
}

void addFieldRow(wxWindow* parent, wxFlexGridSizer* grid, const char* label, wxWindow* field,
                 const wxString& tip) {
    // Each call fills two cells, label then field, which matches the grid's two columns; a single
    // Add elsewhere would shift the rows after it.
    grid->Add(new wxStaticText(parent, wxID_STATIC, label), 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    grid->Add(field, 0, wxALL | wxALIGN_CENTER_VERTICAL | wxEXPAND, 5);
    field->SetToolTip(tip);
}

// The fields the user fills: address, account, password and the optional remote answer.
wxFlexGridSizer* credentialRows(wxWindow* parent) {
    // Four of the five rows are filled here; addMountRows adds the fifth to the same grid.
    auto* grid = new wxFlexGridSizer(5, 2, 0, 0);
    addFieldRow(parent, grid, "Corvan Server URL:",
                new wxTextCtrl(parent, ID_URL, "", wxDefaultPosition, wxSize(200, 25), wxTE_PROCESS_ENTER),
                wxString("Enter the Name of the Account URL (e.g. ") + kExampleUrl + ")");
    addFieldRow(parent, grid, "Account:", new wxTextCtrl(parent, ID_ACCOUNT, ""),
                wxString("Enter the Name of the account (e.g. ") + kExampleAccount + ")");
    addFieldRow(parent, grid, "Password:",
                new wxTextCtrl(parent, ID_PASSWORD, "", wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD),
                "Enter the Password for the Account");
    addFieldRow(parent, grid, "Remote Answer (optional):",
                new wxTextCtrl(parent, ID_REMOTE_ANSWER, "", wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD),
                "Only when the server asks a secret question for this account: its answer. Leave it "
                "empty otherwise.");
    return grid;
}

// The drive the program chose, where it appears, and where the password is kept.
void addMountRows(wxWindow* parent, wxFlexGridSizer* grid, wxSizer* mainSizer,
                  const std::string& mountPoint) {
    // The program picks the drive; a plain label, since a field would invite typing it ignores.
    auto* mountField = new wxStaticText(parent, ID_MOUNT_POINT, wxString::FromUTF8(mountPoint));
    // onOk reads this label back as the mount point, so it must hold the bare value and no extra
    // wording.
    addFieldRow(parent, grid, "Mount Point:", mountField,
                "The drive the program chose (a folder, shown below)");
    // On Linux the letter stands for a folder: say which one, so the user can find the drive.
    const std::string folder = ShellCore::mountFolderOf(mountPoint);
    auto* where = new wxStaticText(parent, ID_MOUNT_FOLDER,
                                   wxString::FromUTF8("The drive appears at " + displayFolder(folder)));
    mainSizer->Add(where, 0, wxLEFT | wxRIGHT, 15);
    // Where the password went: the desktop keyring, or a sealed file when none answers.
    auto* secretPlace = new wxStaticText(parent, ID_PASSWORD_PLACE, wxString::FromUTF8(passwordPlaceText()));
    mainSizer->Add(secretPlace, 0, wxLEFT | wxRIGHT | wxTOP, 15);
}

wxSizer* buttonRow(wxWindow* parent) {
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    auto* ok = new wxButton(parent, ID_OK_BUTTON, "&Ok");
    buttons->Add(ok, 0, wxALL, 10);
    buttons->Add(new wxButton(parent, ID_CANCEL_BUTTON, "&Cancel"), 0, wxALL, 10);
    ok->SetFocus();
    return buttons;
}

} // namespace

MyDialog::MyDialog(const wxString& title)
    : wxDialog(nullptr, wxID_ANY, title, wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX, "dialog") {
    MyApp* app = MyApp::instance();
    auto* mainSizer = new wxBoxSizer(wxVERTICAL);
    mainSizer->Add(headingText(this), 0, wxALL, 10);
    wxFlexGridSizer* grid = credentialRows(this);
    wxSizerItem* gridItem = mainSizer->Add(grid, 0, wxALL, 10);
    gridItem->SetMinSize(wxSize(400, 30));

    // A missing application or drive gives an empty string and so takes the same path as having no
    // free mount point.
    std::string mountPoint = app && app->drive() ? app->drive()->getAvailableMountPoints() : std::string();
    if (mountPoint.empty()) {
        // The early return leaves trayIcon_ and timer_ null, so code that uses them has to test
        // first, as the destructor does for the timer.
        SetSizer(mainSizer);
        if (app)
            app->prompts().errorLog(kNoMountPointText);
        return;
    }
    addMountRows(this, grid, mainSizer, mountPoint);
    mainSizer->Add(buttonRow(this), 0, wxALL | wxALIGN_CENTER_HORIZONTAL, 10);

    SetSizerAndFit(mainSizer);
    Centre(wxBOTH);

    // From here app is not null: a non-empty mount point can only have come from its drive.
    trayIcon_ = std::make_unique<MyTaskBarIcon>();
    if (!trayIcon_->present())
        app->prompts().errorLog("Could not set icon.");

    // The dialog is the timer's owner, so ticks reach onTimer through the event table.
    timer_ = std::make_unique<wxTimer>(this);
    timer_->Start(60000);
    showStoredSettings();
}

void MyDialog::showStoredSettings() {
    XmlRecordList settings = readSettings();
    // Only the first record is used; an empty list and a null first entry both count as nothing
    // stored.
    if (settings.empty() || !settings.front()) {
        setFieldText(ID_URL, "http://");
    } else {
        // Setting the URL raises onUrlChanged, which may guess an account; the stored
        // profile then takes its place.
        setFieldText(ID_URL, wxString::FromUTF8((*settings.front())["url"]));
        setFieldText(ID_ACCOUNT, wxString::FromUTF8((*settings.front())["profile"]));
    }
}

MyDialog::~MyDialog() {
    // The timer stops first so that no tick reaches a dialog being torn down. The global is
    // cleared only if it still points here, because the tray handlers test it before they use the
    // dialog.
    if (timer_)
        timer_->Stop();
    trayIcon_.reset();
    if (settingsDialog == this)
        settingsDialog = nullptr;
}

wxString MyDialog::fieldText(int id) const {
    // Input fields and plain labels are both readable here, which lets onOk treat the mount point
    // like the typed values. An id with no such control gives an empty string.
    wxWindow* window = FindWindow(id);
    if (auto* field = dynamic_cast<wxTextCtrl*>(window))
        return field->GetValue();
    if (auto* label = dynamic_cast<wxStaticText*>(window))
        return label->GetLabel();
    return wxString();
}

void MyDialog::setFieldText(int id, const wxString& text) {
    // SetValue raises a text event, as typing does, so a change to ID_URL runs onUrlChanged before
    // this call returns.
    if (auto* field = dynamic_cast<wxTextCtrl*>(FindWindow(id)))
        field->SetValue(text);
}

void MyDialog::onUrlChanged(wxCommandEvent&) {
    std::string url = toUtf8(fieldText(ID_URL));
    if (url.empty()) {
        setFieldText(ID_URL, "http://");
        return;
    }
    std::string account = accountFromUrl(url);
    // An address that yields no account leaves the account field as it was.
    if (!account.empty())
        setFieldText(ID_ACCOUNT, wxString::FromUTF8(account));
}

void MyDialog::onOk(wxCommandEvent&) {
    MyApp* app = MyApp::instance();
    if (!app || !app->drive())
        return;
    SettingsInput input;
    input.mountPoint = toUtf8(fieldText(ID_MOUNT_POINT));
    input.url = toUtf8(fieldText(ID_URL));
    input.account = toUtf8(fieldText(ID_ACCOUNT));
    input.password = toUtf8(fieldText(ID_PASSWORD));
    input.remoteAnswer = toUtf8(fieldText(ID_REMOTE_ANSWER));

    XmlRecordList settings;
    // An empty refusal means the input was accepted and settings holds the records to store. A
    // refused input returns before the mount or the stored settings are touched.
    std::string refusal = validateSettingsInput(input, settings);
    if (!refusal.empty()) {
        app->prompts().messageBox(kInvalidCredentialsTitle, refusal, PromptButtons::Ok, PromptIcon::Error);
        return;
    }
    // The current mount goes before the new settings are written, since setupDrive below mounts
    // afresh with them.
    if (app->drive()->isMounted())
        app->drive()->unMountRemoteCorvan();
    writeSettings(settings);
    // Storing the password may change where it is kept, so the text is read again after the write;
    // Layout and Fit then make room for a longer line.
    if (auto* place = dynamic_cast<wxStaticText*>(FindWindow(ID_PASSWORD_PLACE))) {
        place->SetLabel(wxString::FromUTF8(passwordPlaceText()));
        Layout();
        Fit();
    }
    // The dialog goes away only after a successful mount. Otherwise it stays open with the typed
    // values for another try.
    if (app->setupDrive())
        Hide();
    else
        Show();
}

void MyDialog::onCancel(wxCommandEvent&) {
    // The fields are not reloaded, so text typed but not confirmed is still there when the dialog
    // is shown again.
    Hide();
}

void MyDialog::onClose(wxCloseEvent&) {
    // appExiting must be set before the dialog is closed for exit; otherwise the close merely
    // hides it, and the tray icon and timer live on.
    if (appExiting)
        Destroy();
    else
        Hide();
}

void MyDialog::onTimer(wxTimerEvent&) {
    MyApp* app = MyApp::instance();
    // A tick that arrives while an earlier check still has a box open is dropped, not queued; the
    // next one comes a minute later.
    if (inTimer || !app || !app->core() || appExiting)
        return;
    inTimer = true;
    ShellCore::CheckResult r = app->core()->periodicCheck();
    inTimer = false;
    // The exit runs without a question, and no member is touched after it, because the sequence
    // closes this dialog.
    if (r == ShellCore::CheckResult::Exit)
        app->exitSequence(false);
}

void MyDialog::showAbout() {
    MyApp* app = MyApp::instance();
    if (!app || !app->drive())
        return;
    // The balloon asks for 10000 ms, that is ten seconds.
    app->prompts().balloon("CorvanDrive",
                           "v" + app->drive()->getClientVersion() + "\n\n" +
                               "CorvanDrive, your Corvan server as a local drive.",
                           PromptIcon::Information, 10000);
}

// The dialog's events, one per line (clang-format would run the macros together).
// clang-format off
wxBEGIN_EVENT_TABLE(MyDialog, wxDialog)
    EVT_BUTTON(ID_OK_BUTTON, MyDialog::onOk)
    EVT_BUTTON(ID_CANCEL_BUTTON, MyDialog::onCancel)
    EVT_CLOSE(MyDialog::onClose)
    EVT_TIMER(wxID_ANY, MyDialog::onTimer)
    EVT_TEXT(ID_URL, MyDialog::onUrlChanged)
wxEND_EVENT_TABLE()
// clang-format on

} // namespace Corvan
