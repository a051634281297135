#include "app/MyApp.h"

#include "app/DriveStatus.h"
#include "app/MyDialog.h"
#include "app/MyTaskBarIcon.h"
#include "app/SettingsForm.h"
#include "app/StartChecks.h"
#include "app/StatusServer.h"
#include "app/TlsSetup.h"
#include "app/WxPrompts.h"
#include "config/Logging.h"
#include "connector/CorvanConnector.h"
#include "drive/CorvanCbfs.h"
#include "platform/Platform.h"

#include "cache/Cache.h"
#include "uploads/UploadQueue.h"

#include <Poco/Logger.h>
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <wx/toplevel.h>

namespace Corvan {

MyDialog* settingsDialog = nullptr;
bool appExiting = false;

namespace {
MyApp* theApp = nullptr;
int refusal = 2;
volatile std::sig_atomic_t stopSignal = 0;

extern "C" void onStopSignal(int sig) {
    stopSignal = sig;
}

const wxCmdLineEntryDesc kCommandLine[] = {
    {wxCMD_LINE_SWITCH, "s", "silent", "disables the GUI", wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_OPTION, nullptr, "log-level", "trace, debug, information or error", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_NONE, nullptr, nullptr, nullptr, wxCMD_LINE_VAL_NONE, 0},
};
} // namespace

MyApp::MyApp() {
    theApp = this;
}

MyApp::~MyApp() {
    poco_trace(cbfsLog(), "Corvan::MyApp::~MyApp");
    if (drive_)
        drive_->quickCleanup();
    Cache::instance().stopUploads(); // no upload thread outlives the program's main
    while (wxWindow* top = GetTopWindow()) {
        top->Close(true);
        ProcessPendingEvents();
        DeletePendingObjects();
        // The dialog only hides itself until appExiting is set (step 5): destroy what a
        // forced close left, or this loop would never end.
        if (GetTopWindow() == top) {
            top->Destroy();
            DeletePendingObjects();
            if (GetTopWindow() == top)
                break;
        }
    }
    // The framework's final clean-up has already run: wxEntryCleanup calls CleanUp() before it
    // deletes the application object, and running it twice is not safe.
    appExiting = true;
    control_.reset();
    core_.reset();
    if (theApp == this)
        theApp = nullptr;
}

MyApp* MyApp::instance() {
    return theApp;
}

int MyApp::refusalStatus() {
    return refusal;
}

void MyApp::setPrompts(std::shared_ptr<Prompts> prompts) {
    prompts_ = std::move(prompts);
}

Prompts& MyApp::prompts() {
    if (!prompts_)
        prompts_ = std::make_shared<WxPrompts>();
    return *prompts_;
}

void MyApp::setOpener(ShellCore::Opener opener) {
    opener_ = opener;
    if (core_)
        core_->setOpener(std::move(opener));
}

bool MyApp::silentStart() const {
    return core_ ? core_->silentStart() : silentStart_;
}

void MyApp::OnInitCmdLine(wxCmdLineParser& parser) {
    parser.SetDesc(kCommandLine);
    parser.SetSwitchChars("-");
}

bool MyApp::OnCmdLineParsed(wxCmdLineParser& parser) {
    silentStart_ = parser.Found("s");
    wxString level;
    if (parser.Found("log-level", &level)) {
        logLevel_ = std::string(level.utf8_str());
        if (!isLogLevelName(logLevel_)) {
            parser.Usage();
            return false;
        }
    }
    return true;
}

bool MyApp::OnInit() {
    if (!wxApp::OnInit())
        return false;

    // Before anything is written: every file and folder the program makes is the user's alone.
    Platform::usePrivateFileModes();
    // The instance lock comes before anything that writes: a refused second copy must leave
    // the running copy's log and database alone.
    instanceLock = std::make_unique<Platform::SingleInstanceLock>("CorvanDrive");
    bool locked = false;
    try {
        locked = instanceLock->tryLock();
    } catch (...) {
        locked = false;
    }
    if (!locked) {
        refusal = 1;
        instanceLock.reset();
        prompts().messageBox(kAnotherInstanceTitle, kAnotherInstanceText, PromptButtons::Ok,
                             PromptIcon::Warning);
        return false;
    }

    Platform::enterProgramFolder();
    initializeTls();

    drive_ = std::make_unique<CorvanCbfs>();
    if (!logLevel_.empty())
        setLogLevel(logLevel_);
    // The TLS set-up above ran before the log existed: its CA file is judged again here.
    caFileProblem();
    closeDataToOthers((*readSettings().front())["profile"]);
    core_ = std::make_unique<ShellCore>(*drive_, prompts());
    core_->setSilentStart(silentStart_);
    if (opener_)
        core_->setOpener(opener_);
    applyUpdateServerSetting(*drive_);
    watchSignals();
    // `corvandrive-headless status` and `stop` reach this copy too; stop arrives as SIGTERM.
    control_ = std::make_unique<StatusServer>(StatusServer::defaultSocketPath(), controlHandler(*drive_));
    control_->start();

    settingsDialog = new MyDialog("CorvanDrive");
    if (drive_->needsConfiguration()) {
        settingsDialog->Show();
        return true;
    }
    if (!setupDrive())
        settingsDialog->Show();
    return true;
}

void MyApp::watchSignals() {
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &action, nullptr);
    signalTimer_.SetOwner(this);
    Bind(wxEVT_TIMER, &MyApp::onSignalTimer, this, signalTimer_.GetId());
    signalTimer_.Start(200);
}

void MyApp::onSignalTimer(wxTimerEvent&) {
    if (!stopSignal || !drive_)
        return;
    if (!leaving_) {
        leaving_ = true;
        long seconds = 120;
        if (const char* v = std::getenv("CORVANDRIVE_EXIT_WAIT_S"))
            seconds = std::max(0L, std::strtol(v, nullptr, 10));
        leaveDeadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        cbfsLog().information("Corvan::MyApp::onSignalTimer signal " + std::to_string(stopSignal) +
                              " received, leaving once the uploads are sent");
    }
    bool busy = drive_->uploadInProgress();
    if (busy && std::chrono::steady_clock::now() < leaveDeadline_)
        return;
    if (busy)
        cbfsLog().error("Corvan::MyApp::onSignalTimer uploads still running; leaving, the files not yet "
                        "sent stay queued and are sent at the next start");
    signalTimer_.Stop();
    exitSequence(false);
    // A hidden dialog may not be the last window the loop waits for: leave it explicitly.
    ExitMainLoop();
}

bool MyApp::setupDrive() {
    bool ok = core_ && core_->setupDrive();
    if (settingsDialog && settingsDialog->trayIcon())
        settingsDialog->trayIcon()->refreshState();
    return ok;
}

void MyApp::openDrive() {
    if (core_)
        core_->openDrive();
}

bool MyApp::checkUpdates(bool verbose) {
    return core_ ? core_->checkUpdates(verbose) : true;
}

bool MyApp::exitSequence(bool confirm) {
    if (confirm && core_ && !core_->confirmExit())
        return false;
    appExiting = true;
    if (settingsDialog)
        settingsDialog->Close(true);
    if (drive_) {
        drive_->shutdownDrive();
        // For `corvandrive-headless stop`: what is left to send at the next start.
        writeStopReport(leftOver(collectStatus(*drive_, false)));
    }
    if (instanceLock)
        instanceLock->unlock();
    return true;
}

} // namespace Corvan
