// corvandrive-headless: CorvanDrive for machines without a desktop, for scripts and for the
// systemd user service.
//
//   corvandrive-headless --configure --url URL --account NAME [--offline] [--ca-file FILE]
//       Reads the password (first line) and an optional remote answer (second line) from
//       standard input - never from the command line, where other users could read it - checks
//       them exactly as the dialog's "&Ok" does, logs in with them once (unless --offline) and
//       stores the settings.
//   corvandrive-headless --configure --cache-limit-mb N
//       Stores the local cache's size limit in MiB (0: none), alone or with the settings above.
//   corvandrive-headless
//       The GUI's start road with "-s": instance lock, program folder, TLS, drive, mount. What
//       the boxes would say goes to stderr and the log. Runs the one-minute check (the interval
//       can be shortened with CORVANDRIVE_CHECK_INTERVAL_MS) and leaves on SIGINT, SIGTERM or SIGHUP
//       (or `stop`) through the exit sequence, first waiting up to CORVANDRIVE_EXIT_WAIT_S seconds
//       (default 120) for queued uploads; a second signal stops the wait. Under systemd it reports
//       READY once mounted, a one-line STATUS and STOPPING while the queue is sent.
//   corvandrive-headless status [--json] | retry | stop
//       Ask the running copy of this user over its control socket.
//
// Exit status: 0 after a normal or administrator-ordered exit (also when a signal ends the wait
// for a server that does not answer), 1 when another copy runs or no drive is free, 2 for bad
// arguments or missing/invalid settings, 3 when the drive could not be set up or --configure
// could not log in, 4 when status, retry or stop finds no running copy, 5 when `stop` ended the program
// with files still queued (they are kept and sent at the next start).

#include "app/DriveStatus.h"
#include "app/LogPrompts.h"
#include "app/ServiceNotify.h"
#include "app/SettingsForm.h"
#include "app/ShellCore.h"
#include "app/StartChecks.h"
#include "app/StatusServer.h"
#include "app/TlsSetup.h"
#include "cache/Cache.h"
#include "config/FsDB.h"
#include "config/Logging.h"
#include "config/Settings.h"
#include "config/Version.h"
#include "connector/CorvanConnector.h"
#include "connector/Sha1.h"
#include "drive/CorvanCbfs.h"
#include "platform/Platform.h"
#include "uploads/UploadQueue.h"

#include <Poco/Logger.h>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>

using namespace Corvan;

namespace {

void usage(std::ostream& out) {
    out << "usage: corvandrive-headless [--log-level LEVEL] [--no-wait]\n"
           "       corvandrive-headless --configure --url URL --account NAME [--offline] [--ca-file FILE]\n"
           "       corvandrive-headless --configure --ca-file FILE | --cache-limit-mb N\n"
           "       corvandrive-headless status [--json]\n"
           "       corvandrive-headless retry | stop\n"
           "       corvandrive-headless --version | --help\n"
           "\n"
           "Without a command: mount the drive with the stored settings and run until SIGINT,\n"
           "SIGTERM or `stop`; queued uploads are sent before the drive is unmounted.\n"
           "  --configure    check and store the settings; the password is read from the first\n"
           "                 line of standard input, an optional remote answer from the second\n"
           "  --offline      with --configure: store without logging in to the server first\n"
           "  --ca-file      with --configure: also trust the certificate authorities in FILE (PEM)\n"
           "                 for the server, besides the system's; alone, only this is stored\n"
           "  --cache-limit-mb N  with --configure: keep the local cache within N MiB (0: no limit)\n"
           "  status         show the drive, the server, online/offline, queued uploads, the cache\n"
           "  --json         with status: the same as one JSON object\n"
           "  retry          send every queued or refused upload again now, without its delay\n"
           "  stop           stop the running drive as SIGTERM would, and wait until it has ended\n"
           "  --log-level    trace, debug, information or error\n"
           "  --no-wait      at start, give up (status 3) when the server does not answer, instead\n"
           "                 of trying again with a growing delay\n"
           "Exit status: 0 ok, 1 another copy runs or no drive is free, 2 bad arguments or\n"
           "settings, 3 the drive could not be set up or the login was refused, 4 not running,\n"
           "5 stopped with files still queued (sent at the next start).\n";
}

// Logs in once with the settings about to be stored, on a connector of its own; the stored
// client identity goes along, as at a real start. Nothing is stored here.
bool credentialsAccepted(const XmlRecordList& candidate, std::string& message,
                         bool* questionAsked = nullptr) {
    XmlRecordList stored = readSettings();
    auto record = std::make_shared<XmlRecordMap>();
    if (!stored.empty() && stored.front())
        *record = *stored.front();
    for (const char* key : {"url", "profile", "password", "remoteans", "mountpoint"})
        (*record)[key] = (*candidate.front())[key];
    (*record)["sha1password"] = sha1Hex((*record)["password"]);
    CorvanConnector connector(XmlRecordList{record}, true, "Corvan Drive");
    bool ok = connector.Authenticate(false);
    message = connector.takeLastMessage();
    if (questionAsked)
        *questionAsked = connector.remoteQuestionsAsked() > 0;
    return ok;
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

// The address and the account are judged before the password is asked for: a mistake there is
// said at once. True when they may stand.
bool addressAndAccountValid(const SettingsInput& input) {
    SettingsInput early = input;
    early.password = "-";
    XmlRecordList unused;
    const std::string refusal = validateSettingsInput(early, unused);
    if (refusal.empty())
        return true;
    LogPrompts(std::cerr).messageBox(kInvalidCredentialsTitle, refusal, PromptButtons::Ok, PromptIcon::Error);
    return false;
}

// The password, and the answer to a secret question where it is read up front: on a terminal it
// is asked for only when the server asks one (or, with --offline, when no server can tell); a
// script gives it as the second line.
void readCredentials(SettingsInput& input, bool offline, bool terminal) {
    if (!readSecretLine("Password: ", input.password))
        input.password.clear();
    if (!terminal || offline) {
        const char* prompt =
            offline ? "Answer to the server's secret question (Enter if it asks none): " : "";
        if (!readSecretLine(prompt, input.remoteAnswer))
            input.remoteAnswer.clear();
    }
}

// Logs in once with `settings` before they are stored; a secret question the server asks is
// put to the user on a terminal, and `settings` then carry the answer. 0 when the login was
// accepted, else the exit status.
int loginBeforeStoring(SettingsInput& input, XmlRecordList& settings, bool terminal, LogPrompts& prompts) {
    Platform::enterProgramFolder();
    initializeTls();
    std::string message;
    bool questionAsked = false;
    bool accepted = credentialsAccepted(settings, message, &questionAsked);
    if (!accepted && questionAsked && terminal && input.remoteAnswer.empty()) {
        std::cerr << "The server asks a secret question for this account.\n";
        if (readSecretLine("Remote answer: ", input.remoteAnswer) && !input.remoteAnswer.empty()) {
            const std::string refusal = validateSettingsInput(input, settings);
            if (!refusal.empty()) {
                prompts.messageBox(kInvalidCredentialsTitle, refusal, PromptButtons::Ok, PromptIcon::Error);
                return 2;
            }
            accepted = credentialsAccepted(settings, message);
        }
    }
    if (accepted)
        return 0;
    std::string title, text;
    connectFailureBox(message, title, text);
    prompts.messageBox(title, text, PromptButtons::Ok, PromptIcon::Error);
    std::cerr << "Settings not stored (use --offline to store them without logging in)\n";
    return 3;
}

int configure(const std::string& url, const std::string& account, const std::string& caFile, bool offline,
              const std::string& logLevel) {
    if (!caFile.empty()) {
        std::string reason;
        if (!storeCaFile(caFile, reason)) {
            std::cerr << "corvandrive-headless: cannot use the CA file " << reason << "\n";
            return 2;
        }
        std::cerr << "CA file stored: " << configuredCaFile() << "\n";
        if (url.empty() && account.empty())
            return 0;
    }
    SettingsInput input;
    input.url = url;
    input.account = account;
    if (!addressAndAccountValid(input))
        return 2;
    const bool terminal = isatty(STDIN_FILENO);
    readCredentials(input, offline, terminal);

    // The drive picks (and remembers) the mount point, as it does for the dialog.
    CorvanCbfs drive;
    if (!logLevel.empty())
        setLogLevel(logLevel);
    closeDataToOthers(std::string());
    LogPrompts prompts(std::cerr);
    input.mountPoint = drive.getAvailableMountPoints();
    if (input.mountPoint.empty()) {
        prompts.errorLog(kNoMountPointText);
        return 1;
    }
    XmlRecordList settings;
    const std::string refusal = validateSettingsInput(input, settings);
    if (!refusal.empty()) {
        prompts.messageBox(kInvalidCredentialsTitle, refusal, PromptButtons::Ok, PromptIcon::Error);
        return 2;
    }
    if (!offline) {
        if (const int status = loginBeforeStoring(input, settings, terminal, prompts))
            return status;
    }
    writeSettings(settings);
    std::cerr << "Settings stored: URL " << url << ", account " << (*settings.front())["profile"]
              << ", drive " << input.mountPoint << "\n";
    std::cerr << passwordPlaceText() << "\n";
    return 0;
}

// Waits for queued and running uploads, at most `seconds`; a further signal ends the wait.
void waitForUploads(CorvanCbfs& drive, LogPrompts& prompts, const sigset_t& signals, long seconds) {
    UploadQueue& queue = Cache::instance().uploadQueue();
    if (!queue.isBusy() && !drive.uploadInProgress())
        return;
    prompts.balloon("", "Waiting up to " + std::to_string(seconds) + " s for uploads to the server to finish",
                    PromptIcon::Information, 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!queue.waitUntilIdle(std::chrono::milliseconds(200)) || drive.uploadInProgress()) {
        timespec none{0, 0};
        if (sigtimedwait(&signals, nullptr, &none) > 0) {
            prompts.errorLog("Second signal: leaving without waiting; what is not sent stays queued for the "
                             "next start");
            return;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            prompts.errorLog("Uploads still running after " + std::to_string(seconds) +
                             " s; leaving, what is not sent stays queued for the next start");
            return;
        }
    }
    prompts.balloon("", "Upload to server complete", PromptIcon::Information, 0);
}

// Signals are taken with sigtimedwait on the calling thread only: blocked here, before any other
// thread (kit, upload queue, control socket) exists, so that every thread inherits the mask.
sigset_t blockExitSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP); // a closed terminal: leave cleanly as well
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return signals;
}

// Sets the drive up. A server that does not answer (not one that refuses) is waited for, with a
// growing delay, as a service started before the network is up must: unless `noWait` asks to
// give up. False when the drive could not be set up or a signal came while waiting (`signalled`).
bool connectDrive(ShellCore& core, LogPrompts& prompts, const sigset_t& signals, bool noWait,
                  bool& signalled) {
    signalled = false;
    for (long delayS = 1; !core.setupDrive(); delayS = std::min(delayS * 2, 30L)) {
        if (noWait || !Cache::instance().session().isOffline())
            return false;
        prompts.errorLog("The server does not answer (" + Cache::instance().session().offlineReason() +
                         "); trying again in " + std::to_string(delayS) + " s (--no-wait gives up instead)");
        timespec pause{delayS, 0};
        if (sigtimedwait(&signals, nullptr, &pause) > 0) {
            signalled = true;
            return false;
        }
    }
    return true;
}

// Runs the mounted drive until a signal or the server's administrator ends it: the one-minute
// check on its own interval and, in between, the service status once a second. True when the
// administrator ended it.
bool serveUntilExit(CorvanCbfs& drive, ShellCore& core, ServiceNotify& service, LogPrompts& prompts,
                    const sigset_t& signals) {
    const auto interval = std::chrono::milliseconds(envNumber("CORVANDRIVE_CHECK_INTERVAL_MS", 60000, 50));
    auto nextCheck = std::chrono::steady_clock::now() + interval;
    while (true) {
        auto now = std::chrono::steady_clock::now();
        auto wait = std::min<std::chrono::steady_clock::duration>(
            std::chrono::seconds(1), std::max(nextCheck - now, std::chrono::steady_clock::duration::zero()));
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
        timespec pause{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        int sig = sigtimedwait(&signals, nullptr, &pause);
        if (sig > 0) {
            prompts.balloon("",
                            std::string("Signal ") +
                                (sig == SIGINT   ? "SIGINT"
                                 : sig == SIGHUP ? "SIGHUP"
                                                 : "SIGTERM") +
                                " received, leaving",
                            PromptIcon::Information, 0);
            return false;
        }
        service.status(statusLine(collectStatus(drive, false)));
        if (std::chrono::steady_clock::now() >= nextCheck) {
            nextCheck = std::chrono::steady_clock::now() + interval;
            if (core.periodicCheck() == ShellCore::CheckResult::Exit)
                return true;
        }
    }
}

// The service's STOPPING status: why, and how many queued files are still to be sent.
std::string stoppingStatus(CorvanCbfs& drive, bool byAdministrator) {
    DriveStatus leaving = collectStatus(drive, false);
    std::size_t toSend = 0;
    for (const QueuedUpload& u : leaving.uploads)
        toSend += u.state != "refused";
    return byAdministrator ? std::string("stopping: ended by the server's administrator")
           : toSend == 0   ? std::string("stopping")
                           : "stopping, sending " + std::to_string(toSend) +
                               (toSend == 1 ? " queued file" : " queued files");
}

int run(const std::string& logLevel, bool noWait) {
    LogPrompts prompts(std::cerr);
    const sigset_t signals = blockExitSignals();

    Platform::SingleInstanceLock lock("CorvanDrive");
    if (!lock.tryLock()) {
        prompts.messageBox(kAnotherInstanceTitle, kAnotherInstanceText, PromptButtons::Ok,
                           PromptIcon::Warning);
        return 1;
    }
    Platform::enterProgramFolder();
    initializeTls();

    CorvanCbfs drive;
    if (!logLevel.empty())
        setLogLevel(logLevel);
    // The TLS set-up above ran before the log existed: its CA file is judged again here.
    const std::string caProblem = caFileProblem();
    if (!caProblem.empty())
        std::cerr << "corvandrive-headless: " << caProblem << "\n";
    std::remove(stopReportPath().c_str());
    ShellCore core(drive, prompts);
    core.setSilentStart(true);
    applyUpdateServerSetting(drive);
    ServiceNotify service;

    if (drive.getAvailableMountPoints().empty()) {
        prompts.errorLog(kNoMountPointText);
        return 1;
    }
    if (drive.needsConfiguration()) {
        prompts.errorLog("No settings stored: run corvandrive-headless --configure --url URL --account NAME");
        return 2;
    }
    closeDataToOthers((*readSettings().front())["profile"]);
    // `status` answers from here on, also while the drive connects, mounts or sends its queue
    // before leaving; it goes after the drive (declared later, destroyed first).
    StatusServer control(StatusServer::defaultSocketPath(), controlHandler(drive));
    control.start();
    bool signalled = false;
    if (!connectDrive(core, prompts, signals, noWait, signalled)) {
        if (!signalled)
            return 3;
        // Asked to stop before the server ever answered: a clean end, as for a mounted drive.
        prompts.balloon("", "Signal received while waiting for the server; CorvanDrive stopped",
                        PromptIcon::Information, 0);
        writeStopReport(LeftOver{});
        control.stop();
        return 0;
    }

    XmlRecordList settings = readSettings();
    std::string mountPoint =
        settings.empty() || !settings.front() ? std::string() : (*settings.front())["mountpoint"];
    prompts.balloon("", "CorvanDrive mounted at " + ShellCore::mountFolderOf(mountPoint),
                    PromptIcon::Information, 0);
    service.ready(statusLine(collectStatus(drive, false)));

    const long exitWaitS = envNumber("CORVANDRIVE_EXIT_WAIT_S", 120, 0);
    const bool byAdministrator = serveUntilExit(drive, core, service, prompts, signals);
    service.stopping(stoppingStatus(drive, byAdministrator));
    if (!byAdministrator)
        waitForUploads(drive, prompts, signals, exitWaitS);
    // The exit sequence from its step 2: no one to confirm with, the waiting is done above.
    drive.shutdownDrive();
    drive.quickCleanup();
    Cache::instance().stopUploads();
    const LeftOver left = leftOver(collectStatus(drive, false));
    // For `stop`, which learns it once the socket is gone.
    writeStopReport(left);
    control.stop();
    lock.unlock();
    prompts.balloon("", "CorvanDrive stopped" + describeLeftOver(left), PromptIcon::Information, 0);
    return 0;
}

// `status`, `retry` and `stop`: the running copy of this user answers over its control socket.
int control(const std::string& command, bool waitForEnd) {
    const std::string socketPath = StatusServer::defaultSocketPath();
    std::string reply;
    // Only the report of the copy stopped now counts.
    if (waitForEnd)
        std::remove(stopReportPath().c_str());
    switch (sendControlCommand(socketPath, command, reply)) {
    case ControlResult::Ok:
        break;
    case ControlResult::NotRunning:
        std::cerr << "corvandrive-headless: CorvanDrive is not running for this user\n";
        return 4;
    case ControlResult::Refused:
        std::cerr << "corvandrive-headless: the running program refused \"" << command << "\": " << reply
                  << "\n";
        return 2;
    case ControlResult::Failed:
        std::cerr << "corvandrive-headless: " << reply << "\n";
        return 4;
    }
    if (!waitForEnd) {
        std::cout << reply << std::flush;
        return 0;
    }
    // The program sends its queue before it unmounts; it removes its socket at the very end.
    std::cerr << "Stopping CorvanDrive (queued uploads are sent first)...\n";
    std::string ignored;
    ControlResult r;
    while ((r = sendControlCommand(socketPath, "ping", ignored)) == ControlResult::Refused ||
           r == ControlResult::Ok)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    LeftOver left;
    const bool reported = readStopReport(left);
    std::cerr << "CorvanDrive stopped" << describeLeftOver(left) << "\n";
    // A queued file is not lost, but it is not on the server either: a script must be able to
    // tell (refused files wait for the user, not for the next start).
    return reported && left.queued > 0 ? 5 : 0;
}

} // namespace

int main(int argc, char** argv) {
    // Before anything is written: every file and folder the program makes is the user's alone.
    Platform::usePrivateFileModes();
    bool doConfigure = false, offline = false, json = false, noWait = false;
    std::string url, account, logLevel, command, caFile, cacheLimit;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--configure") {
            doConfigure = true;
        } else if (a == "--ca-file" && i + 1 < argc) {
            caFile = argv[++i];
        } else if ((a == "--url" || a == "--account" || a == "--log-level") && i + 1 < argc) {
            (a == "--url" ? url : a == "--account" ? account : logLevel) = argv[++i];
        } else if (a.rfind("--log-level=", 0) == 0) {
            logLevel = a.substr(12);
        } else if (a == "--offline") {
            offline = true;
        } else if (a == "--no-wait") {
            noWait = true;
        } else if (a == "--json") {
            json = true;
        } else if ((a == "status" || a == "stop" || a == "retry") && command.empty()) {
            command = a;
        } else if (a == "--cache-limit-mb" && i + 1 < argc) {
            cacheLimit = argv[++i];
            std::uint64_t mib = 0;
            if (!Util::parseNumberSetting("cachesizelimitmb", cacheLimit, mib)) {
                std::cerr << "corvandrive-headless: --cache-limit-mb takes a whole number of MiB from 0 to "
                          << Util::kMaxMiB << " (0: no limit)\n";
                return 2;
            }
            cacheLimit = std::to_string(mib);
        } else if (a == "--help" || a == "-h") {
            usage(std::cout);
            return 0;
        } else if (a == "--version") {
            std::cout << "corvandrive-headless " << kClientVersion << "\n";
            return 0;
        } else {
            std::cerr << "corvandrive-headless: unknown or incomplete option " << a << "\n";
            usage(std::cerr);
            return 2;
        }
    }
    auto misuse = [](const char* what) {
        std::cerr << "corvandrive-headless: " << what << "\n";
        return 2;
    };
    if (!doConfigure &&
        (!url.empty() || !account.empty() || offline || !caFile.empty() || !cacheLimit.empty()))
        return misuse("--url, --account, --offline, --ca-file and --cache-limit-mb belong to --configure");
    if (json && command != "status")
        return misuse("--json belongs to status");
    if (!command.empty() && (doConfigure || !logLevel.empty()))
        return misuse("status, retry and stop take no other options");
    if (!logLevel.empty() && !isLogLevelName(logLevel))
        return misuse("--log-level takes trace, debug, information or error");
    if (!command.empty())
        return control(command == "status" && json ? "status --json" : command, command == "stop");

    if (doConfigure && !cacheLimit.empty()) {
        // The cache's size limit stands alone: it needs no login, and is read at the next mount.
        Cache::instance().database()->setConfigValue("config", "cachesizelimitmb", cacheLimit);
        std::cerr << "Cache limit stored: " << cacheLimit << " MiB"
                  << (cacheLimit == "0" ? " (no limit)" : "") << "\n";
        if (url.empty() && account.empty() && caFile.empty())
            return 0;
    }
    return doConfigure ? configure(url, account, caFile, offline, logLevel) : run(logLevel, noWait);
}
