#pragma once
// MyApp: the wx application object and the spine of the GUI program. OnInit refuses a second
// instance (per-user lock, taken before the log or database is touched), enters the program
// folder, sets up TLS, builds the drive and the settings dialog (with the tray icon and the
// one-minute timer) and then either mounts the drive or shows the dialog.
//
// Use: the GUI's main() is wxIMPLEMENT_APP(MyApp). Tests create a MyApp, hand it recording
// prompts (setPrompts) and an opener before wxEntryStart, then call CallOnInit; they leave
// through exitSequence so that the drive is unmounted.
//
// Threads: GUI thread only. appExiting and settingsDialog are read and written there.
// Failure: start-up failures are boxes through prompts(); OnInit returns false only for a
// refused second instance or a bad command line.

#include "app/Prompts.h"
#include "app/ShellCore.h"

#include <chrono>
#include <memory>
#include <wx/app.h>
#include <wx/cmdline.h>
#include <wx/timer.h>

namespace Corvan {

class CorvanCbfs;
class MyDialog;
class StatusServer;
namespace Platform {
class SingleInstanceLock;
}

/// The one settings dialog; made by OnInit, destroyed only by the exit sequence.
extern MyDialog* settingsDialog;
/// Set when the program is really leaving: the dialog's close handler then destroys it.
extern bool appExiting;

class MyApp : public wxApp {
public:
    MyApp();
    ~MyApp() override;

    bool OnInit() override;
    void OnInitCmdLine(wxCmdLineParser& parser) override;
    bool OnCmdLineParsed(wxCmdLineParser& parser) override;

    /// Connect, check and mount behind the busy window; shows its own failure box.
    bool setupDrive();
    /// Opens the drive's folder in the file manager (the first call after "-s" is swallowed).
    void openDrive();
    /// The update check of the tray command.
    bool checkUpdates(bool verbose);
    /// The exit sequence: with confirm, asks first while an upload runs ("Confirm Exit?");
    /// then appExiting, forced close of the dialog, shutdownDrive, release of the lock.
    /// Returns false when the user chose to keep running.
    bool exitSequence(bool confirm);

    /// The running application (null before construction and after destruction).
    static MyApp* instance();
    /// The exit status when OnInit refused to start: 1 for another running copy, 2 for a bad
    /// command line (the framework's parser refuses before OnInit's own work).
    static int refusalStatus();

    /// Replaces the prompts before OnInit (default: real wx dialogs).
    void setPrompts(std::shared_ptr<Prompts> prompts);
    Prompts& prompts();
    /// Replaces the opener of drive folders and web addresses (default: xdg-open).
    void setOpener(ShellCore::Opener opener);

    CorvanCbfs* drive() { return drive_.get(); }
    ShellCore* core() { return core_.get(); }
    bool silentStart() const;

private:
    /// SIGINT, SIGTERM and SIGHUP end the GUI program like "E&xit" without its question: queued
    /// uploads get up to CORVANDRIVE_EXIT_WAIT_S seconds (default 120), then the exit sequence
    /// unmounts. The handler only sets a flag; this timer acts on it on the GUI thread.
    void watchSignals();
    void onSignalTimer(wxTimerEvent& event);

    wxTimer signalTimer_;
    bool leaving_ = false;
    std::chrono::steady_clock::time_point leaveDeadline_;
    std::unique_ptr<Platform::SingleInstanceLock> instanceLock;
    std::shared_ptr<Prompts> prompts_;
    ShellCore::Opener opener_;
    bool silentStart_ = false;
    std::unique_ptr<CorvanCbfs> drive_;
    std::unique_ptr<ShellCore> core_;
    std::string logLevel_;
    // After the drive: it answers about the drive, so it goes first.
    std::unique_ptr<StatusServer> control_;
};

} // namespace Corvan
