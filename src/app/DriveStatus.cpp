/*
 * Copies the state of the drive, session and upload queue into a DriveStatus and turns that copy
 * into a line, a text or JSON. The three renderers read only the copy, and both longer forms
 * include the short line. The control handler collects a new snapshot for each status command and
 * passes retries to the queue. At a stop, the uploads in a snapshot are reduced to two counts,
 * which a small file carries from the ending process to the one that asked.
 */
#include "app/DriveStatus.h"

#include "app/ShellCore.h"
#include "cache/Cache.h"
#include "config/Logging.h"
#include "config/Settings.h"
#include "config/Version.h"
#include "connector/CorvanConnector.h"
#include "drive/CorvanCbfs.h"
#include "platform/Platform.h"
#include "uploads/UploadQueue.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSONString.h>
#include <Poco/Logger.h>
#include <algorithm>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/statvfs.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace Corvan {

namespace {

// These words are more than display text: onePerFile, statusLine, leftOver and statusText compare
// them as strings, so a changed word must be changed there too. Waiting shares the final return
// with any value outside the enum.
const char* stateName(UploadQueue::Entry::State s) {
    switch (s) {
    case UploadQueue::Entry::State::Sending:
        return "sending";
    case UploadQueue::Entry::State::Restored:
        return "restored";
    case UploadQueue::Entry::State::Refused:
        return "refused";
    case UploadQueue::Entry::State::Waiting:
        break;
    }
    return "waiting";
}

// Regular files below the folder; a tree that changes while it is walked is counted as far as
// it can be read.
std::int64_t treeBytes(const std::string& folder) {
    std::int64_t total = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        // Kept apart from ec, which ends the walk: a file whose type or size cannot be read is
        // left out of the sum and the walk goes on.
        std::error_code sizeError;
        if (it->is_regular_file(sizeError)) {
            auto n = it->file_size(sizeError);
            if (!sizeError)
                total += static_cast<std::int64_t>(n);
        }
    }
    return total;
}

std::string plural(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

} // namespace

// An entry is the same file when both name and server folder match. The result keeps the order in
// which files first appear, even when a later entry replaces the one shown. With "a.txt" waiting
// and then "a.txt" sending, one entry is left, in state "sending".
std::vector<QueuedUpload> onePerFile(const std::vector<QueuedUpload>& uploads) {
    // Which of one file's entries is shown: the one being sent leads, then a refusal.
    auto rank = [](const std::string& state) {
        return state == "sending" ? 0 : state == "refused" ? 1 : state == "restored" ? 2 : 3;
    };
    std::vector<QueuedUpload> shown;
    for (const QueuedUpload& u : uploads) {
        auto same = std::find_if(shown.begin(), shown.end(), [&](const QueuedUpload& s) {
            return s.name == u.name && s.serverFolder == u.serverFolder;
        });
        if (same == shown.end()) {
            shown.push_back(u);
            continue;
        }
        // Only a strictly better rank replaces the entry, so of two equal ones the earlier stays.
        if (rank(u.state) < rank(same->state))
            *same = u;
        // Must follow the assignment above, which overwrites the whole entry and would clear the
        // flag.
        same->queuedAgain = true;
    }
    return shown;
}

// An exception is logged and the fields filled up to that point are returned, so a caller may get
// a partial snapshot. `given` is used only together with withCacheFigures; without that flag
// server, account and mountFolder stay empty.
DriveStatus collectStatus(CorvanCbfs& drive, bool withCacheFigures, const XmlRecordList* given) {
    DriveStatus s;
    s.version = kClientVersion;
    try {
        // The settings rows hold the credentials as well: read them only for the full report,
        // not for the frequent refresh of the tray and the service status.
        XmlRecordList settings = !withCacheFigures ? XmlRecordList() : given ? *given : readSettings();
        if (!settings.empty() && settings.front()) {
            XmlRecord r = settings.front();
            s.server = Util::redactUrl((*r)["url"]);
            s.account = (*r)["profile"];
            if (!(*r)["mountpoint"].empty())
                s.mountFolder = ShellCore::mountFolderOf((*r)["mountpoint"]);
        }
        s.mounted = drive.isMounted();
        Cache& cache = Cache::instance();
        // A session that is connected but marked offline is reported as offline.
        s.online = cache.session().isConnected() && !cache.session().isOffline();
        const std::string cacheFolder = cache.cacheDirectory();
        s.cacheFolder = cacheFolder;
        for (const UploadQueue::Entry& e : cache.uploadQueue().snapshot()) {
            QueuedUpload u;
            u.name = e.localPath;
            // The slash is part of the comparison, so that a sibling folder does not match. With
            // cache folder "/c/ann", "/c/ann/Docs/a.txt" becomes "Docs/a.txt", while
            // "/c/ann2/a.txt" falls to the other branch and becomes "a.txt".
            if (!cacheFolder.empty() &&
                e.localPath.compare(0, cacheFolder.size() + 1, cacheFolder + "/") == 0)
                u.name = e.localPath.substr(cacheFolder.size() + 1);
            else
                u.name = fs::path(e.localPath).filename().string();
            u.serverFolder = e.serverFolder;
            u.state = stateName(e.state);
            u.attempts = e.attempts;
            u.lastError = e.lastError;
            // A default time point means that no delay is set, and nextAttemptInS then keeps its
            // -1.
            if (e.nextAttempt != std::chrono::steady_clock::time_point{}) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      e.nextAttempt - std::chrono::steady_clock::now())
                                      .count();
                // Rounds up, so that 0 appears only once the attempt is due: 1 ms left gives 1 s
                // and 1500 ms gives 2 s.
                u.nextAttemptInS = left <= 0 ? 0 : (left + 999) / 1000;
            }
            std::error_code ec;
            auto size = fs::file_size(e.localPath, ec);
            u.size = ec ? -1 : static_cast<std::int64_t>(size);
            if (e.state == UploadQueue::Entry::State::Sending) {
                // The counter belongs to whichever upload runs; it is this one while it is in flight.
                std::int64_t sent = CorvanConnector::uploadBytesSent.load();
                // Capped so that a report does not show more bytes sent than the file has; with an
                // unknown size the raw counter is shown.
                u.bytesSent = u.size >= 0 ? std::min(sent, u.size) : sent;
            }
            s.uploads.push_back(std::move(u));
        }
        if (withCacheFigures) {
            switch (Util::secretPlace(cache.database())) {
            case Platform::SecretPlace::Keyring:
                s.secretPlace = "keyring";
                break;
            case Platform::SecretPlace::SealedFile:
                s.secretPlace = "sealed file";
                break;
            case Platform::SecretPlace::None:
                break;
            }
            // Without an account's cache folder the free space is measured at the data folder, and
            // the cache size is given as 0 instead of walking an empty path.
            const std::string where = cacheFolder.empty() ? cache.dataDirectory() : cacheFolder;
            s.hasCacheFigures = true;
            s.cacheBytes = cacheFolder.empty() ? 0 : treeBytes(cacheFolder);
            struct statvfs vfs {};
            // f_bavail counts the blocks open to ordinary users, in units of f_frsize. Both are
            // widened before the multiplication; if the call fails, freeBytes stays 0.
            if (statvfs(where.c_str(), &vfs) == 0)
                s.freeBytes =
                    static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize);
        }
    } catch (const std::exception& e) {
        cbfsLog().error(std::string("Corvan::collectStatus : ") + e.what());
    }
    return s;
}

// Every upload that is not refused counts as queued, the one being sent included. Three uploads on
// a mounted, connected drive, one refused, one waiting and "b.txt" being sent, give "online, 2
// files queued, 1 refused, sending b.txt".
std::string statusLine(const DriveStatus& s) {
    std::string line = !s.mounted ? "not mounted" : s.online ? "online" : "offline";
    line += ", ";
    std::size_t refused = 0;
    for (const QueuedUpload& u : s.uploads)
        refused += u.state == "refused";
    const std::size_t queued = s.uploads.size() - refused;
    line += queued == 0 ? "nothing queued" : plural(queued, "file", "files") + " queued";
    // Refused files stay here and are tried again after a growing delay, or at a retry.
    if (refused)
        line += ", " + std::to_string(refused) + " refused";
    for (const QueuedUpload& u : s.uploads)
        if (u.state == "sending") {
            line += ", sending " + u.name;
            break;
        }
    return line;
}

// The handler keeps a reference to the drive, so the drive must outlive whatever holds the
// handler. Commands must match exactly; a false return marks a refusal, with the reason in reply.
std::function<bool(const std::string&, std::string&)> controlHandler(CorvanCbfs& drive) {
    return [&drive](const std::string& command, std::string& reply) {
        if (command == "status") {
            reply = statusText(collectStatus(drive, true));
            return true;
        }
        if (command == "status --json") {
            reply = statusJson(collectStatus(drive, true));
            return true;
        }
        if (command == "retry") {
            reply = retryUploads();
            return true;
        }
        if (command == "stop") {
            cbfsLog().information("Corvan::controlHandler : stop requested");
            reply = "stopping\n";
            // The signal goes to the whole process, so the headless program, which blocks SIGTERM
            // in its threads, picks it up in sigtimedwait and leaves by its usual exit path.
            kill(getpid(), SIGTERM);
            return true;
        }
        // The wait after `stop` in HeadlessMain.cpp sends "ping" and counts a refusal as a sign of
        // life just like an Ok, so a command unknown here still serves that loop.
        reply = "unknown command";
        return false;
    };
}

// The conditional picks the counter itself, not a copy, and the increment applies to it. Sending,
// waiting and restored uploads all count as queued.
LeftOver leftOver(const DriveStatus& status) {
    LeftOver left;
    for (const QueuedUpload& u : status.uploads)
        ++(u.state == "refused" ? left.refused : left.queued);
    return left;
}

std::string describeLeftOver(const LeftOver& left) {
    std::string text;
    if (left.queued)
        text += "; " + plural(left.queued, "file", "files") + " still queued: sent at the next start";
    if (left.refused)
        text += "; " + plural(left.refused, "file", "files") + " refused by the server, kept on the drive";
    // Each part starts with "; ", and the first semicolon is swapped for a colon so that the text
    // can follow "CorvanDrive stopped". Two queued and one refused give ": 2 files still queued:
    // sent at the next start; 1 file refused by the server, kept on the drive".
    return text.empty() ? text : ":" + text.substr(1);
}

std::string stopReportPath() {
    return Platform::dataFolder() + "/last-stop";
}

void writeStopReport(const LeftOver& left) {
    std::ofstream out(stopReportPath(), std::ios::trunc);
    out << "queued " << left.queued << "\nrefused " << left.refused << "\n";
    // Flushed before the test, because a failed write may otherwise show only when the stream
    // closes, where nobody checks it.
    if (!out.flush())
        cbfsLog().error("Corvan::writeStopReport : cannot write " + stopReportPath());
}

// Reads pairs of a word and a number until one does not fit. An unknown word is skipped, but its
// pair still counts as a report. A missing or empty file gives false and leaves the caller's
// counts as they were.
bool readStopReport(LeftOver& left) {
    std::ifstream in(stopReportPath());
    std::string word;
    std::size_t n = 0;
    bool any = false;
    while (in >> word >> n) {
        if (word == "queued")
            left.queued = n;
        else if (word == "refused")
            left.refused = n;
        any = true;
    }
    return any;
}

std::string retryUploads() {
    const std::size_t n = Cache::instance().uploadQueue().retryNow();
    cbfsLog().information("Corvan::retryUploads : " + std::to_string(n) + " uploads to try again now");
    if (n == 0)
        return "nothing to retry\n";
    return "trying " + plural(n, "upload", "uploads") + " again now\n";
}

// A negative size, which collectStatus uses for a file it cannot measure, becomes "?". 1536 gives
// "1.5 KiB". The unit is chosen before rounding, so 1048575 gives "1024.0 KiB"; beyond TiB the
// number just grows.
std::string humanSize(std::int64_t bytes) {
    if (bytes < 0)
        return "?";
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double v = static_cast<double>(bytes);
    int u = 0;
    while (v >= 1024 && u < 4) {
        v /= 1024;
        ++u;
    }
    std::ostringstream out;
    out.setf(std::ios::fixed);
    out.precision(u == 0 ? 0 : 1);
    out << v << " " << units[u];
    return out.str();
}

std::string statusText(const DriveStatus& s) {
    std::ostringstream out;
    out << "CorvanDrive " << s.version << ": " << statusLine(s) << "\n";
    out << "  drive:   " << (s.mountFolder.empty() ? "-" : s.mountFolder)
        << (s.mounted ? "" : " (not mounted)") << "\n";
    out << "  server:  " << (s.server.empty() ? "-" : s.server) << "\n";
    out << "  account: " << (s.account.empty() ? "-" : s.account) << "\n";
    if (s.secretPlace == "keyring")
        out << "  password: in the desktop keyring\n";
    else if (s.secretPlace == "sealed file")
        out << "  password: sealed in the data folder (no desktop keyring answered)\n";
    if (s.hasCacheFigures)
        out << "  cache:   " << humanSize(s.cacheBytes) << " used, " << humanSize(s.freeBytes) << " free\n";
    if (s.uploads.empty()) {
        out << "  uploads: none queued\n";
    } else {
        out << "  uploads:\n";
        for (const QueuedUpload& u : s.uploads) {
            out << "    " << u.name << "  " << u.state << ", " << humanSize(u.size);
            if (u.state == "sending")
                out << ", " << humanSize(u.bytesSent) << " sent";
            out << ", " << plural(static_cast<std::size_t>(u.attempts), "attempt", "attempts");
            if (!u.lastError.empty())
                out << ", last error: " << u.lastError;
            // 0 means due now and is printed; only -1, no delay set, leaves the part out.
            if (u.nextAttemptInS >= 0)
                out << ", next attempt in " << u.nextAttemptInS << " s";
            out << "\n";
        }
    }
    return out.str();
}

// Keys appear in the order they are set. Sizes stay raw numbers, so a file that cannot be measured
// has size -1 here, not "?".
std::string statusJson(const DriveStatus& s) {
    Poco::JSON::Object root(Poco::JSON_PRESERVE_KEY_ORDER);
    root.set("version", s.version);
    root.set("mountFolder", s.mountFolder);
    root.set("mounted", s.mounted);
    root.set("online", s.online);
    root.set("server", s.server);
    root.set("account", s.account);
    root.set("summary", statusLine(s));
    Poco::JSON::Array uploads;
    for (const QueuedUpload& u : s.uploads) {
        Poco::JSON::Object o(Poco::JSON_PRESERVE_KEY_ORDER);
        o.set("name", u.name);
        o.set("serverFolder", u.serverFolder);
        o.set("state", u.state);
        o.set("size", u.size);
        o.set("bytesSent", u.bytesSent);
        o.set("attempts", u.attempts);
        o.set("lastError", u.lastError);
        o.set("nextAttemptInS", u.nextAttemptInS);
        uploads.add(o);
    }
    root.set("uploads", uploads);
    // Without the full report both "cache" and "passwordKeptIn" are absent, so a reader can tell
    // figures not gathered from zeros. An empty "passwordKeptIn" means that no place was found.
    if (s.hasCacheFigures) {
        Poco::JSON::Object cache(Poco::JSON_PRESERVE_KEY_ORDER);
        cache.set("folder", s.cacheFolder);
        cache.set("sizeBytes", s.cacheBytes);
        cache.set("freeBytes", s.freeBytes);
        root.set("cache", cache);
        root.set("passwordKeptIn", s.secretPlace);
    }
    std::ostringstream out;
    root.stringify(out, 2);
    out << "\n";
    return out.str();
}

} // namespace Corvan
