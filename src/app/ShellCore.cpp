/*
 * Runs the shell's behaviour on top of a drive object and a prompt interface, without touching a
 * window. setupDrive is the main path: it reads the stored settings, logs in, checks the server,
 * mounts, and then either opens the folder or shows one failure box and unmounts. The free
 * functions choose the texts and settings for this path. periodicCheck serves the time after it
 * and reports by its result whether the program must leave. Settings are read from the cache
 * database at each use; between calls the core itself keeps only the silent flag and the opener.
 */
#include "app/ShellCore.h"

#include "app/SettingsForm.h"
#include "app/TlsSetup.h"
#include "cache/Cache.h"
#include "config/Logging.h"
#include "config/Settings.h"
#include "config/VersionCompare.h"
#include "connector/CorvanConnector.h"
#include "drive/CorvanCbfs.h"
#include "kit/DriveLetters.h"
#include "kit/FuseMount.h"
#include "platform/Platform.h"

#include <Poco/Logger.h>

namespace Corvan {

XmlRecordList readSettings() {
    return Util::getSettings(Cache::instance().database());
}

void writeSettings(const XmlRecordList& settings) {
    Util::setSettings(Cache::instance().database(), settings);
}

std::string passwordPlaceText() {
    switch (Util::secretPlace(Cache::instance().database())) {
    case Platform::SecretPlace::Keyring:
        return "The password is kept in the desktop keyring.";
    case Platform::SecretPlace::SealedFile:
        return "No desktop keyring answered: the password is kept sealed in " + Platform::dataFolder() + ".";
    case Platform::SecretPlace::None:
        break;
    }
    return "";
}

void applyUpdateServerSetting(CorvanCbfs& drive) {
    const XmlRecordList& overrides = drive.overrides();
    if (overrides.empty() || !overrides.front())
        return;
    auto it = overrides.front()->find(kUpdateServerKey);
    if (it == overrides.front()->end() || it->second.empty())
        return;
    if (!hasWebScheme(it->second)) {
        cbfsLog().error("Corvan::MyApp::OnInit : ignoring update server " + it->second +
                        ", it is not an http or https address");
        return;
    }
    drive.setUpdateServer(it->second);
}

// The branches go from the most specific cause to the least. rfind with position 0 matches only at
// the start, so a server text that merely contains the connection phrase further on still gets the
// server title. The generic text is left for an empty message.
void connectFailureBox(const std::string& message, std::string& title, std::string& text) {
    if (isTlsProblem(message)) {
        title = kCertificateProblemTitle;
        text = message + kCaFileHint;
    } else if (message.rfind(CorvanConnector::kConnectionProblem, 0) == 0) {
        title = kConnectFailedTitle;
        text = message;
    } else if (!message.empty()) {
        title = kServerMessageTitle;
        text = message;
    } else {
        title = kConnectFailedTitle;
        text = kConnectFailedText;
    }
}

// Causes are tried in order: the one the kit recorded, then what probing finds, then a general
// hint. setupDrive builds this text before it unmounts, because the probe looks at the folder as
// it is at that moment.
std::string mountFailureText(const std::string& folder) {
    std::string cause = Kit::takeMountFailure();
    if (cause.empty())
        cause = Kit::mountFailureCause(folder, Kit::fuseDevicePath());
    if (cause.empty())
        cause = "the reason is in the log. Check that the package fuse3 is installed and that " +
                Kit::fuseDevicePath() + " can be opened (see the README).";
    return kMountFailedText + cause;
}

ShellCore::ShellCore(CorvanCbfs& drive, Prompts& prompts) : drv(drive), ui(prompts) {}

void ShellCore::setOpener(Opener opener) {
    open_ = std::move(opener);
}

// "H:" passes 'H' to the kit. If that yields no folder, the first character alone is appended to
// the mount root, so "H:" becomes the root plus "/H". An empty setting gives the root plus "/",
// since substr(0, 1) of an empty string is valid.
std::string ShellCore::mountFolderOf(const std::string& mountPoint) {
    // Where the kit mounts the letter; a setting that names no letter keeps the bare root.
    const std::string folder = mountPoint.empty() ? std::string() : Kit::letterFolder(mountPoint[0]);
    return folder.empty() ? Kit::mountRoot() + "/" + mountPoint.substr(0, 1) : folder;
}

bool ShellCore::serverVersionAccepted() {
    // The status record the login fetched: the version is not asked for a second time.
    std::string version = Cache::instance().session().serverStatusField("appversion");
    // A server that reports no version is not held back: nothing to compare.
    if (version.empty())
        return true;
    bool ok = isNewerVersion(kMinimumServerVersion, version, true);
    if (!ok)
        cbfsLog().error("Corvan::MyApp::setupDrive : server version " + version + " is too old");
    return ok;
}

bool ShellCore::setupDrive() {
    poco_trace(cbfsLog(), "Corvan::MyApp::setupDrive");
    XmlRecordList settings = readSettings();
    std::string profile =
        settings.empty() || !settings.front() ? std::string() : (*settings.front())["profile"];

    std::string title, text;
    {
        // The busy window lives only in this block. It closes before the message box below is
        // shown, and also on the early return after success. title and text are declared outside
        // because the box needs them afterwards.
        BusyScope busy(ui, kBusyTextPrefix + profile);
        std::string message;
        // The chain stops at the first failure. The login must come first, because
        // serverVersionAccepted reads the status record it fetched; storage, mount point and mount
        // are joined with || so that a failed one keeps the next from running.
        if (!drv.setupServerConnection(message)) {
            connectFailureBox(message, title, text);
        } else if (!drv.hasExplorerApp()) {
            title = kNoExplorerTitle;
            text = kNoExplorerText;
        } else if (!serverVersionAccepted()) {
            title = kOldServerTitle;
            text = kOldServerText;
        } else if (!drv.setupStorage() || !drv.addMountPoint() || !drv.mountMedia()) {
            title = kMountFailedTitle;
            const std::string mountPoint =
                settings.empty() || !settings.front() ? std::string() : (*settings.front())["mountpoint"];
            text = mountFailureText(mountFolderOf(mountPoint));
        } else {
            openDrive();
            return true;
        }
    }
    ui.messageBox(title, text, PromptButtons::Ok, PromptIcon::Error);
    drv.unMountRemoteCorvan();
    return false;
}

void ShellCore::openDrive() {
    // A silent start swallows one call and clears the flag, so a later request opens the folder. A
    // setupDrive that fails does not get this far and leaves the flag set for the next attempt.
    if (silent_) {
        silent_ = false;
        return;
    }
    XmlRecordList settings = readSettings();
    if (settings.empty() || !settings.front())
        return;
    std::string mountPoint = (*settings.front())["mountpoint"];
    if (mountPoint.empty())
        return;
    std::string folder = mountFolderOf(mountPoint);
    if (open_)
        open_(folder);
    else if (!Platform::shellOpen(folder))
        cbfsLog().error("Corvan::MyApp::openDrive : cannot open " + folder);
}

bool ShellCore::checkUpdates(bool verbose) {
    std::string downloadUrl;
    bool newer = drv.checkForUpdate(downloadUrl);
    if (newer) {
        PromptAnswer a = ui.messageBox(kUpdateAvailableTitle, kUpdateAvailableText, PromptButtons::YesNo,
                                       PromptIcon::Question);
        if (a == PromptAnswer::Yes) {
            // The address comes from the network: only a web address is ever handed to the
            // system, never a file, a program or another scheme.
            if (!hasWebScheme(downloadUrl))
                cbfsLog().error("Corvan::MyApp::checkUpdates : refusing to open download address " +
                                downloadUrl);
            else if (open_)
                open_(downloadUrl);
            else
                Platform::shellOpen(downloadUrl);
        }
    } else if (verbose) {
        ui.messageBox(kNoUpdateTitle, kNoUpdateText, PromptButtons::Ok, PromptIcon::Information);
    }
    return true;
}

ShellCore::CheckResult ShellCore::periodicCheck() {
    std::string notice = drv.uploadStatusText();
    if (!notice.empty())
        ui.balloon("", notice, PromptIcon::Information, 10000);
    // Once each: a refused upload (the file stays on the drive, and the user must learn why it is
    // not sent), the drive going offline, and back online.
    for (const std::string& notice : drv.takeNotices())
        ui.balloon("", notice, PromptIcon::Warning, 10000);
    if (!drv.serverSupportsRmc())
        return CheckResult::KeepRunning;

    // Commands are handled in list order. An admin message is shown and the loop goes on, an empty
    // record or unknown id is skipped, and a block or wipe ends the loop. For example 10000,
    // 10002, 10000 shows the first message, then the block box, and drops the last one.
    XmlRecordList commands;
    drv.getRmcCommands(commands);
    for (const XmlRecord& cmd : commands) {
        if (!cmd)
            continue;
        const std::string id = (*cmd)["remote_command_id"];
        if (id == "10000") {
            ui.messageBox(kAdminMessageTitle, (*cmd)["message"], PromptButtons::Ok, PromptIcon::Information);
        } else if (id == "10002" || id == "10001") {
            ui.messageBox(kAdminMessageTitle, id == "10001" ? kAdminWipeText : kAdminBlockText,
                          PromptButtons::Ok, PromptIcon::Information);
            cbfsLog().information("Corvan::MyDialog::onTimer : admin command " + id + ", leaving");
            // Command 10001 only adds the wipe, done before the unmount; from there on both
            // commands unmount and leave alike.
            if (id == "10001")
                drv.wipeCacheContents();
            if (drv.isMounted())
                drv.unMountRemoteCorvan();
            // The program is leaving; whatever follows the block in this list is not acted on.
            return CheckResult::Exit;
        }
    }
    return CheckResult::KeepRunning;
}

bool ShellCore::confirmExit() {
    if (!drv.uploadInProgress())
        return true;
    return ui.messageBox(kConfirmExitTitle, kConfirmExitText, PromptButtons::YesNo, PromptIcon::Question) ==
           PromptAnswer::Yes;
}

} // namespace Corvan
