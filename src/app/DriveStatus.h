#pragma once
// DriveStatus: what the running program is doing right now - where the drive is, which server
// and account, online or offline, what still waits to be uploaded and how full the cache is.
// One snapshot feeds every place that shows it: `corvandrive-headless status` (text or JSON),
// the service manager's one-line STATUS, the tray's tooltip and icon and its queue window.
//
// Use: collectStatus(drive) on any thread (it reads the cache's flags, the upload queue's
// snapshot and the settings, each under its owner's lock, and stats the queued files outside
// any lock); then statusLine / statusText / statusJson.
// Failure: never throws; what cannot be read is left empty or zero.

#include "connector/XmlRecord.h"

#include "connector/XmlRecord.h"
#include <cstddef>
#include <cstdint>
#include <functional>

#include <string>
#include <vector>

namespace Corvan {

class CorvanCbfs;

struct QueuedUpload {
    std::string name;         // path below the drive, "Docs/a.txt" (the local file name otherwise)
    std::string serverFolder; // where it goes on the server
    std::string state;        // "sending", "waiting", "restored" (from the last run, sent after
                              // the login) or "refused" (kept; tried again after a growing delay)
    std::int64_t size = 0;    // bytes of the local copy now (-1 when it is gone)
    std::int64_t bytesSent = 0;
    int attempts = 0;
    std::string lastError;
    std::int64_t nextAttemptInS = -1; // seconds until it is tried again; -1 when it waits no delay
    bool queuedAgain = false;         // onePerFile: changed again, sent once more after this
};

struct DriveStatus {
    std::string version;
    std::string mountFolder; // e.g. /home/ann/CorvanDrive/H
    std::string server;
    std::string account;
    bool mounted = false;
    bool online = false;
    std::vector<QueuedUpload> uploads;
    bool hasCacheFigures = false;
    std::int64_t cacheBytes = 0; // size of the account's cache tree
    std::int64_t freeBytes = 0;  // free space for the cache
    std::string cacheFolder;
    // Where the password is kept: "keyring" (the desktop's Secret Service), "sealed file" (in the
    // data folder, when no keyring answered) or "" (none stored). Full report only.
    std::string secretPlace;
};

/// Gathers the snapshot. withCacheFigures makes it the full report (for the status command and
/// the queue window): drive folder, server and account from the settings, and the cache tree
/// walked for its size. Without it (the tray's and the service's frequent refresh) only the
/// state and the queue are read.
/// `settings`, when given, is used instead of reading them again (a window refreshed every second
/// reads them once, not at every refresh).
DriveStatus collectStatus(CorvanCbfs& drive, bool withCacheFigures, const XmlRecordList* settings = nullptr);

/// The queue with one entry per file: a file changed again while it is being sent is queued a
/// second time, and is shown once, in its most advanced state, marked queuedAgain.
std::vector<QueuedUpload> onePerFile(const std::vector<QueuedUpload>& uploads);

/// "online, 1 file queued", "offline, 3 files queued", "online, nothing queued", "not mounted, ..."
std::string statusLine(const DriveStatus& status);
/// The human form of `corvandrive-headless status`.
std::string statusText(const DriveStatus& status);
/// The JSON form of `corvandrive-headless status --json` (one object, ends with a line feed).
std::string statusJson(const DriveStatus& status);
/// The commands of the control socket (StatusServer): "status", "status --json", "retry" (every
/// waiting or refused upload is tried at once) and "stop", which ends the program as SIGTERM
/// does (the program must take SIGTERM as its stop request).
std::function<bool(const std::string& command, std::string& reply)> controlHandler(CorvanCbfs& drive);

/// What a stop leaves behind: files still to be sent (kept, and sent at the next start) and files
/// the server refused (kept on the drive and tried again, like every held upload).
struct LeftOver {
    std::size_t queued = 0;
    std::size_t refused = 0;
};
LeftOver leftOver(const DriveStatus& status);
/// ": 1 file still queued: sent at the next start" (and the refused ones), or "" when nothing is left.
std::string describeLeftOver(const LeftOver& left);
/// A stopping program's last word for `corvandrive-headless stop`, which learns it only once the
/// control socket is gone: a small file in the data folder. `stop` removes it before it asks, so
/// a report it reads afterwards is the stopped program's.
std::string stopReportPath();
void writeStopReport(const LeftOver& left);
/// False when there is no report (the program ended without writing one).
bool readStopReport(LeftOver& left);
/// Tries every waiting or refused upload at once (the Upload Queue window's "Retry" and the
/// `retry` command); the reply for the user says how many.
std::string retryUploads();

/// "1.5 MiB" and the like.
std::string humanSize(std::int64_t bytes);

} // namespace Corvan
