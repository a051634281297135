#pragma once
// ShellCore: the shell's behaviour without any window - the start road (setupDrive,
// openDrive), the update check, the one-minute check with the administrator's commands and
// the upload confirmation of the exit sequence. The GUI's MyApp and MyDialog forward to it;
// the headless runner drives it directly. Every user-facing text goes through Prompts.
//
// Use: construct with the drive and the prompts (both outlive the core), set silentStart
// from the command line, then call setupDrive; call periodicCheck once a minute and leave
// through the exit sequence when it returns Exit.
//
// Threads: the shell's thread only; the core holds no lock (the drive and cache lock their
// own state).
// Failure: setupDrive shows its own failure box and tears the drive down; the other
// operations report only through prompts and the log, never by throwing.

#include "app/Prompts.h"
#include "connector/XmlRecord.h"

#include <functional>
#include <string>

namespace Corvan {

class CorvanCbfs;

// Box titles and texts of the start road, the exit and the periodic check.
constexpr const char* kAnotherInstanceTitle = "Error";
constexpr const char* kAnotherInstanceText =
    "Another instance of CorvanDrive is already running. Stop that first before running again!";
constexpr const char* kServerMessageTitle = "Message From Server";
constexpr const char* kConnectFailedTitle = "Failed To Connect";
/// Shown only when the login failed without any cause being known.
constexpr const char* kConnectFailedText =
    "Failed to connect to Corvan Server. Verify that the credentials are "
    "correct and that the server is running.";
/// Added to a certificate refusal: how to trust a server whose authority is not the system's.
constexpr const char* kCaFileHint =
    " If the server's certificate comes from your own certificate authority, trust it with: "
    "corvandrive-headless --configure --ca-file CA.pem (see the man page); a self-signed "
    "certificate is its own authority.";
constexpr const char* kNoExplorerTitle = "Invalid Configuration!";
constexpr const char* kNoExplorerText =
    "This server does not have Explorer Application installed or enabled. "
    "Please check configuration of the enable explorer application.";
constexpr const char* kOldServerTitle = "Old Server Version!";
constexpr const char* kOldServerText =
    "CorvanDrive can be used only with Server version 2.33 or higher! Please "
    "upgrade the Server before using CorvanDrive";
constexpr const char* kMountFailedTitle = "Failed To Mount Drive";
/// Starts the mount failure box; the cause and its fix follow.
constexpr const char* kMountFailedText = "The drive could not be mounted: ";
constexpr const char* kConfirmExitTitle = "Confirm Exit?";
constexpr const char* kConfirmExitText =
    "CorvanDrive is uploading changes back to your system. If you exit, the remote file may be incomplete";
constexpr const char* kAdminMessageTitle = "Admin Message";
constexpr const char* kAdminWipeText =
    "Admin has blocked and issued remote wipe on this client. Removing cached data and exiting.";
constexpr const char* kAdminBlockText = "Admin has blocked client. Exiting.";
constexpr const char* kUpdateAvailableTitle = "New Drive Update Available";
constexpr const char* kUpdateAvailableText =
    "A New Drive client is now available. Updating is highly recommended. Download the new version now?";
constexpr const char* kNoUpdateTitle = "No Updates Available";
constexpr const char* kNoUpdateText = "You are already running the latest CorvanDrive.";
constexpr const char* kClearCacheTitle = "Clear Local Cache";
constexpr const char* kClearCacheText = "Close all open documents and Press YES when ready";
constexpr const char* kBusyTextPrefix = "Mounting CorvanDrive : ";
constexpr const char* kNoMountPointText = "No valid mount points found in the system. Cannot mount drive!";

/// Reads the settings list from the cache's database (Util::getSettings).
XmlRecordList readSettings();
/// Writes the first record of the list to the cache's database (Util::setSettings).
void writeSettings(const XmlRecordList& settings);
/// Where the stored password is, in a sentence for the user ("The password is kept in the
/// desktop keyring."); "" when none is stored.
std::string passwordPlaceText();

/// Key of the override file (config.xml) naming the update server, e.g.
/// <updateserver>https://updates.example.com</updateserver>; the drive's default otherwise.
constexpr const char* kUpdateServerKey = "updateserver";
/// Points the drive's update check at the override file's update server, when one is given
/// as an http/https address (anything else is logged and ignored).
void applyUpdateServerSetting(CorvanCbfs& drive);

/// The box for a login that failed with the connector's message: the cause and what to do when
/// the server could not be reached or refused its certificate, the server's own word otherwise.
void connectFailureBox(const std::string& message, std::string& title, std::string& text);

/// The text of the mount failure box for the drive folder: the kit's cause of its last failed
/// mount, or what can be found out about the folder and the FUSE device now.
std::string mountFailureText(const std::string& folder);

class ShellCore {
public:
    /// What the periodic check asks of its caller.
    enum class CheckResult { KeepRunning, Exit };
    /// Hands a drive folder or a web address to the system (xdg-open by default).
    using Opener = std::function<void(const std::string&)>;

    ShellCore(CorvanCbfs& drive, Prompts& prompts);

    CorvanCbfs& drive() { return drv; }
    Prompts& prompts() { return ui; }

    /// Set from the "-s" switch; the first openDrive consumes it.
    void setSilentStart(bool silent) { silent_ = silent; }
    bool silentStart() const { return silent_; }
    /// Replaces the opener (tests record the calls instead of opening anything).
    void setOpener(Opener opener);

    /// Connects, checks the explorer application and the server's version, creates the
    /// storage, adds the mount point and mounts; then openDrive. On failure shows the box of
    /// the failing step, tears the drive down (unMountRemoteCorvan) and returns false.
    bool setupDrive();
    /// Opens the mount folder of the stored mountpoint, unless a silent start swallows it.
    void openDrive();

    /// The user-facing update check: offers the download when a newer client is announced
    /// (only http/https addresses are opened); with verbose says so when there is none.
    bool checkUpdates(bool verbose);

    /// One tick of the one-minute check: the upload balloon, then the administrator's
    /// commands. Returns Exit after a block or wipe command (the drive is then unmounted and
    /// a wipe has cleared the cache); the caller leaves through the exit sequence without the
    /// upload confirmation.
    CheckResult periodicCheck();

    /// Step 1 of the exit sequence: true when the program may leave (no upload running, or
    /// the user answered Yes to "Confirm Exit?").
    bool confirmExit();

    /// The folder a drive such as "H:" is mounted on.
    static std::string mountFolderOf(const std::string& mountPoint);

private:
    bool serverVersionAccepted();

    CorvanCbfs& drv;
    Prompts& ui;
    Opener open_;
    bool silent_ = false;
};

} // namespace Corvan
