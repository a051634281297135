// corvandrive-headless: CorvanDrive for machines without a desktop and for scripts.
//
//   corvandrive-headless --configure --url URL --account NAME
//       Reads the password (first line) and an optional remote answer (second line) from
//       standard input - never from the command line, where other users could read it - checks
//       them exactly as the dialog's "&Ok" does and stores the settings.
//   corvandrive-headless --configure --cache-limit-mb N
//       Stores the local cache's size limit in MiB (0: none), alone or with the settings above.
//   corvandrive-headless
//       The GUI's start road with "-s": instance lock, program folder, TLS, drive, mount. What
//       the boxes would say goes to stderr and the log. Runs the one-minute check (the interval
//       can be shortened with CORVANDRIVE_CHECK_INTERVAL_MS) and leaves on SIGINT, SIGTERM or SIGHUP
//       through the exit sequence, first waiting up to CORVANDRIVE_EXIT_WAIT_S seconds (default
//       120) for queued uploads; a second signal stops the wait.
//
// Exit status: 0 after a normal or administrator-ordered exit, 1 when another copy runs or no
// drive is free, 2 for bad arguments or missing/invalid settings, 3 when the drive could not be
// set up.

#include "app/LogPrompts.h"
#include "app/SettingsForm.h"
#include "app/ShellCore.h"
#include "cache/Cache.h"
#include "config/FsDB.h"
#include "config/Logging.h"
#include "connector/CorvanConnector.h"
#include "drive/CbfsActivity.h"
#include "drive/CorvanCbfs.h"
#include "platform/Platform.h"

#include <Poco/Logger.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <wx/init.h>

using namespace Corvan;

namespace {

void usage(std::ostream& out) {
    out << "usage: corvandrive-headless [--configure [--url URL --account NAME] [--cache-limit-mb N]]\n"
           "  --configure  store the settings; the password is read from the first line of standard\n"
           "               input and an optional remote answer from the second\n"
           "  --cache-limit-mb N  keep the local cache within N MiB (0: no limit)\n"
           "  without --configure: mount the drive with the stored settings until SIGINT or SIGTERM\n";
}

long envNumber(const char* name, long fallback, long minimum) {
    const char* v = std::getenv(name);
    if (!v || !*v)
        return fallback;
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    if (*end != '\0' || n < minimum)
        return fallback;
    return n;
}

// One line of standard input without its line end; with a terminal the typing is not echoed.
bool readSecretLine(const char* prompt, std::string& line) {
    bool tty = isatty(STDIN_FILENO);
    termios saved{};
    if (tty) {
        std::cerr << prompt << std::flush;
        if (tcgetattr(STDIN_FILENO, &saved) == 0) {
            termios quiet = saved;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        }
    }
    bool got = static_cast<bool>(std::getline(std::cin, line));
    if (tty) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::cerr << "\n";
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return got;
}

int configure(const std::string& url, const std::string& account) {
    SettingsInput input;
    input.url = url;
    input.account = account;
    if (!readSecretLine("Password: ", input.password))
        input.password.clear();
    if (!readSecretLine("Remote answer (optional): ", input.remoteAnswer))
        input.remoteAnswer.clear();

    // The drive picks (and remembers) the mount point, as it does for the dialog.
    CorvanCbfs drive;
    LogPrompts prompts(std::cerr);
    input.mountPoint = drive.getAvailableMountPoints();
    if (input.mountPoint.empty()) {
        prompts.errorLog(kNoMountPointText);
        return 1;
    }
    XmlRecordList settings;
    std::string refusal = validateSettingsInput(input, settings);
    if (!refusal.empty()) {
        prompts.messageBox(kInvalidCredentialsTitle, refusal, PromptButtons::Ok, PromptIcon::Error);
        return 2;
    }
    writeSettings(settings);
    std::cerr << "Settings stored: URL " << url << ", account " << (*settings.front())["profile"]
              << ", drive " << input.mountPoint << "\n";
    return 0;
}

// Waits for queued and running uploads, at most `seconds`; a further signal ends the wait.
void waitForUploads(CorvanCbfs& drive, LogPrompts& prompts, const sigset_t& signals, long seconds) {
    CbfsActivity& queue = Cache::instance().uploadQueue();
    if (!queue.isBusy() && !drive.uploadInProgress())
        return;
    prompts.balloon("", "Waiting up to " + std::to_string(seconds) + " s for uploads to the server to finish",
                    PromptIcon::Information, 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!queue.waitUntilIdle(std::chrono::milliseconds(200)) || drive.uploadInProgress()) {
        timespec none{0, 0};
        if (sigtimedwait(&signals, nullptr, &none) > 0) {
            prompts.errorLog("Second signal: leaving without waiting; the remote file may be incomplete");
            return;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            prompts.errorLog("Uploads still running after " + std::to_string(seconds) +
                             " s; leaving, the remote file may be incomplete");
            return;
        }
    }
    prompts.balloon("", "Upload to server complete", PromptIcon::Information, 0);
}

int run() {
    LogPrompts prompts(std::cerr);

    // Signals are taken with sigtimedwait on this thread only: block them before any other
    // thread (kit, upload queue) exists, so that every thread inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP); // a closed terminal: leave cleanly as well
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    Platform::SingleInstanceLock lock("CorvanDrive");
    if (!lock.tryLock()) {
        prompts.messageBox(kAnotherInstanceTitle, kAnotherInstanceText, PromptButtons::Ok,
                           PromptIcon::Warning);
        return 1;
    }
    Platform::enterProgramFolder();
    try {
        CorvanConnector::initializeSsl(true);
    } catch (const std::exception& e) {
        Poco::Logger::get(kLogCbfs).error(std::string("Corvan::MyApp::OnInit") +
                                          " Unable to initialize SSL engine :  " + e.what());
    } catch (...) {
        Poco::Logger::get(kLogCbfs).error(std::string("Corvan::MyApp::OnInit") +
                                          "Unable to initialize SSL engine! ");
    }

    CorvanCbfs drive;
    ShellCore core(drive, prompts);
    core.setSilentStart(true);
    applyUpdateServerSetting(drive);

    if (drive.getAvailableMountPoints().empty()) {
        prompts.errorLog(kNoMountPointText);
        return 1;
    }
    if (drive.needsConfiguration()) {
        prompts.errorLog("No settings stored: run corvandrive-headless --configure --url URL --account NAME");
        return 2;
    }
    if (!core.setupDrive())
        return 3;

    XmlRecordList settings = readSettings();
    std::string mountPoint =
        settings.empty() || !settings.front() ? std::string() : (*settings.front())["mountpoint"];
    prompts.balloon("", "CorvanDrive mounted at " + ShellCore::mountFolderOf(mountPoint),
                    PromptIcon::Information, 0);

    const long intervalMs = envNumber("CORVANDRIVE_CHECK_INTERVAL_MS", 60000, 50);
    const long exitWaitS = envNumber("CORVANDRIVE_EXIT_WAIT_S", 120, 0);
    while (true) {
        timespec interval{intervalMs / 1000, (intervalMs % 1000) * 1000000L};
        int sig = sigtimedwait(&signals, nullptr, &interval);
        if (sig > 0) {
            prompts.balloon("",
                            std::string("Signal ") +
                                (sig == SIGINT   ? "SIGINT"
                                 : sig == SIGHUP ? "SIGHUP"
                                                 : "SIGTERM") +
                                " received, leaving",
                            PromptIcon::Information, 0);
            waitForUploads(drive, prompts, signals, exitWaitS);
            break;
        }
        if (core.periodicCheck() == ShellCore::CheckResult::Exit)
            break;
    }
    // The exit sequence from its step 2: no one to confirm with, the waiting is done above.
    drive.shutdownDrive();
    drive.quickCleanup();
    Cache::instance().stopUploads();
    lock.unlock();
    prompts.balloon("", "CorvanDrive stopped", PromptIcon::Information, 0);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    bool doConfigure = false;
    std::string url, account, cacheLimit;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--configure") {
            doConfigure = true;
        } else if ((a == "--url" || a == "--account") && i + 1 < argc) {
            (a == "--url" ? url : account) = argv[++i];
        } else if (a == "--cache-limit-mb" && i + 1 < argc) {
            cacheLimit = argv[++i];
            if (cacheLimit.empty() || cacheLimit.size() > 9 ||
                cacheLimit.find_first_not_of("0123456789") != std::string::npos) {
                std::cerr
                    << "corvandrive-headless: --cache-limit-mb takes a whole number of MiB (0: no limit)\n";
                return 2;
            }
        } else if (a == "--help" || a == "-h") {
            usage(std::cout);
            return 0;
        } else {
            std::cerr << "corvandrive-headless: unknown or incomplete option " << a << "\n";
            usage(std::cerr);
            return 2;
        }
    }
    if (!doConfigure && (!url.empty() || !account.empty() || !cacheLimit.empty())) {
        std::cerr << "corvandrive-headless: --url, --account and --cache-limit-mb belong to --configure\n";
        return 2;
    }

    // wxSQLite3 (the database) needs wx's base initialised; no display is needed.
    wxInitializer wx;
    if (!wx.IsOk()) {
        std::cerr << "corvandrive-headless: cannot initialise the wx base library\n";
        return 1;
    }
    if (doConfigure && !cacheLimit.empty()) {
        // The cache's size limit stands alone: it needs no login, and is read at the next mount.
        Cache::instance().database()->setConfigValue("config", "cachesizelimitmb", cacheLimit);
        std::cerr << "Cache limit stored: " << cacheLimit << " MiB"
                  << (cacheLimit == "0" ? " (no limit)" : "") << "\n";
        if (url.empty() && account.empty())
            return 0;
    }
    return doConfigure ? configure(url, account) : run();
}
