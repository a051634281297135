#pragma once
// ServerSession: the cache's link to the server, and what it knows about the server.
//
// What it is for: it holds the connector of the logged-in session, the server's status record
// (server kind, storage figures, administrator-command level), the stored settings, the
// installed plug-ins, the administrator's commands waiting to be handed to the shell, the
// offline state with its probe, and the notices the user must be told. The cache makes one and
// reaches it as `cache.session()`; the shell and the drive ask it the server-kind and status
// questions (`cache.session().isCloudServer()`).
//
// How it is used: the cache's setupServerConnection runs the login steps in their order
// (readSettings, makeConnector, Authenticate, fetchLoginStatus, takeLoginCommands, serverRoot)
// and marks the session connected; restoreSession logs in again when the server lost the
// session. Every other member may be called from any thread.
//
// Locking: statusMutex guards the status and settings records, the pending commands, the
// notices and the change notifier; connectorMutex the connector; reloginMutex lets one login
// again run at a time; probeMutex the probe's thread. All are taken with no lock of the cache
// held or under it (docs/locks.md); none is held while a request is sent, and none while the
// change notifier or the online listener runs. The cache lock itself is only looked at (the
// request check: a request started while this thread holds it is a fault).
//
// Offline: when a request finds the server gone (connection refused, host not found, no answer
// within the short metadata timeout), the drive goes offline at once rather than letting every
// later caller wait again:
//   - cached copies and the last listings stay usable; `df` answers from the last figures;
//   - what needs the server (an uncached download, a folder never listed, mkdir, rename,
//     delete) fails at once, and the drive's handlers report EIO;
//   - written files stay in the cache and in the upload queue, which does not try while offline.
// A probe asks for the server's status after 1 s, then after a delay doubled each time up to
// 30 s; any reply brings the drive online again: the user is told, and the online listener (the
// upload queue's retry) runs. A lost session is restored by the next request that needs it.
//
// States: online --server gone (noteReachability false)--> offline, probe running
//         offline --any reply (probe or another request)--> online, listener called
//
// On failure: the questions answer "" or 0 or false and log with their qualified name; the
// server-kind questions raise std::logic_error when no status was ever fetched.

#include "connector/XmlRecord.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Corvan {

class CacheMutex;
class CorvanConnector;
class FsDB;

namespace Util {
/// Sectors of a server size text such as "2 GB" (factors 2100840 per GB, 2100 per MB, 2 per
/// KB, bytes / 476); 0 for anything else (with an error line for a bad number or unit).
std::uint64_t extractSectors(const std::string& text);
} // namespace Util

class ServerSession {
public:
    /// `cacheLock` is the lock no request may start under; `shuttingDown` stops logins again.
    ServerSession(std::shared_ptr<FsDB> database, const CacheMutex& cacheLock,
                  const std::atomic<bool>& shuttingDown);
    /// Stops the probe.
    ~ServerSession();
    ServerSession(const ServerSession&) = delete;
    ServerSession& operator=(const ServerSession&) = delete;

    // --- the login's steps (setupServerConnection), in their order ----------------------------
    /// The stored settings, read again from the database and kept.
    XmlRecordList readSettings();
    /// A connector for `records`, wired to the offline state and the lock check, made current.
    std::shared_ptr<CorvanConnector> makeConnector(const XmlRecordList& records);
    /// The server's status after the login, kept for the server-kind questions (false: no login).
    bool fetchLoginStatus(CorvanConnector& conn);
    /// The administrator's commands: false (with `message`) when they forbid this login, `wipe`
    /// called first for a wipe, or when they cannot be had; the others wait for getRmcCommands.
    bool takeLoginCommands(CorvanConnector& conn, std::string& message, const std::function<void()>& wipe);
    /// The server folder shown as the drive's root, by server kind and access (logged).
    std::string serverRoot(CorvanConnector& conn);
    void setConnected(bool flag) { connected = flag; }
    bool isConnected() const { return connected; }
    /// One login attempt when the connector's session was lost; true when the session is (again)
    /// usable or was never lost. Called before operations that need the server and by the upload
    /// queue before each upload, so a retried upload tries one login each time.
    bool restoreSession();
    /// Forgets the session's status and pending commands (the login is over or refused); the
    /// connector's own session is reset too when `resetConnector`.
    void forget(bool resetConnector);
    std::shared_ptr<CorvanConnector> connector() const;

    // --- the server's status ------------------------------------------------------------------
    void refreshServerStatus();
    /// A field of the status record as last fetched; "" when there is none or it is missing.
    std::string serverStatusField(const std::string& name) const;
    /// A field of the stored settings as last read ("profile", "url"); "" when missing.
    std::string settingsField(const std::string& name) const;
    std::uint64_t volumeTotalSectors();
    std::uint64_t volumeUsedSectors();
    bool serverSupportsRmc();
    void getRmcCommands(XmlRecordList& commands);
    bool hasExplorerApp();
    /// Server kind from the status field OS; raise std::logic_error on an empty status.
    bool isCorvanBoxServer();
    bool isCloudServer();
    bool isWindowsServer();
    bool isMacServer();
    bool isLinuxServer();
    std::string serverAddress();
    std::string currentProfile();

    // --- the offline state and what the user is told --------------------------------------------
    /// True while the server does not answer: the drive serves what it has and fails at once
    /// what needs the server.
    bool isOffline() const { return offline_; }
    /// Why the drive went offline last ("connection refused", ...).
    std::string offlineReason();
    /// A request reached the server or found it gone. Called on the requesting thread, which may
    /// hold the cache lock: takes only the session's own locks.
    void noteReachability(bool reachable, const std::string& why);
    /// Called (without any lock) each time the drive comes online again.
    void setOnlineListener(std::function<void()> listener);
    void stopProbe();
    /// What the user must be told since the last call, once each (the shell shows them): an
    /// upload the server refused for good, both versions kept after edits on both sides, a
    /// cache that cannot shrink below its limit, the drive going offline or online again.
    std::vector<std::string> takeNotices();
    void addNotice(const std::string& text);
    /// The kit's notify-directory-change (action "modified", no wait) for a drive path; the
    /// drive installs it when it mounts. Without one, notifications are only logged.
    using DirectoryChangeNotifier = std::function<void(const std::string& drivePath)>;
    void setDirectoryChangeNotifier(DirectoryChangeNotifier notifier);
    void notifyChange(const std::string& drivePath);

private:
    XmlRecord firstStatus(const char* check) const;
    bool statusOsIs(const char* os);
    void probeUntilOnline();

    std::shared_ptr<FsDB> database_;
    const CacheMutex& cacheLock_;
    const std::atomic<bool>& shuttingDown_;

    mutable std::mutex connectorMutex; // guards connector_ (replaced by a login)
    std::shared_ptr<CorvanConnector> connector_;
    std::mutex reloginMutex; // one login again at a time (restoreSession)
    std::atomic<bool> connected{false};

    // Guarded by statusMutex: replaced by the shell's and the kit's threads, read by both.
    mutable std::mutex statusMutex;
    XmlRecordList iv_ServerStat;
    XmlRecordList settings;
    XmlRecordList pluginList;
    XmlRecordList pendingRmcCommands;
    std::vector<std::string> notices; // see takeNotices
    std::string lastOfflineReason;    // see offlineReason
    DirectoryChangeNotifier notifier;
    std::function<void()> onlineListener;

    std::atomic<bool> offline_{false};
    std::mutex probeMutex; // guards the three fields below
    std::condition_variable probeWake;
    std::thread probeThread;
    bool probeRunning = false, probeStopped = false;
};

} // namespace Corvan
