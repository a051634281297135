#pragma once
// CorvanCbfs: the drive object. It turns the remote Corvan server, seen through the one
// Cache, into a mounted drive served by our file-system kit.
//
// Use (all on the shell's thread):
//
//   CorvanCbfs drive;                       // override file, log, version line, handlers installed
//   std::string message;
//   if (!drive.needsConfiguration() && drive.setupServerConnection(message) &&
//       drive.hasExplorerApp() && drive.setupStorage() && drive.addMountPoint() && drive.mountMedia())
//       ...                                 // mounted: <mount root>/<letter> serves the server
//   drive.unMountRemoteCorvan();            // after a failed start, before a reconnect
//   drive.shutdownDrive();                  // at Exit: cache shut down, then full teardown
//   drive.quickCleanup();                   // when the application object goes: unmount only
//
// States: not created -> storage created (setupStorage) -> mount point added (addMountPoint)
// -> mounted (mountMedia; the kit then raises its mount event) -> torn down
// (unMountRemoteCorvan / shutdownDrive) -> may be set up again on the next login.
//
// Failure: set-up operations log what the kit said and return false; teardown never reports a
// failure to its caller. Only a kit that refuses our event handlers ends the process (exit 0),
// since a drive without handlers cannot serve anything.
//
// Environment: the data folder comes from $APPDATA (see platform/), the mount folders from
// $CORVANDRIVE_MOUNT_ROOT. A test sets both to temporary folders before the first drive or
// cache object of the process is made, and may construct, tear down and construct the drive
// again (the handlers can be installed whenever no storage exists).
//
// Locking: the object holds no lock. Its operations run on one thread; the kit's event threads
// only touch the process-wide drive state (download limit, volume label, read-ahead windows,
// see CbfsHandlers.h and RangeReader.h), which guards itself.

#include "connector/XmlRecord.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Corvan {

class CorvanCbfs {
public:
    /// The client version, as reported to the server, the About box and the update check.
    static constexpr const char* kClientVersion = "4.77.0.25919";
    /// Default download limit: files at or above it are not fetched whole on open or read.
    static constexpr std::int64_t kDefaultMaxDownloadSize = 10485760;
    /// Where the update document lives on the update server.
    static constexpr const char* kUpdateDocumentPath = "/corvandrive/live/corvandriveversion.xml";
    /// Default update server, used unless setUpdateServer names another one.
    static constexpr const char* kDefaultUpdateServer = "http://update.corvandrive.com";

    /// Reads the override file, sets up the log, logs the version line, applies the overrides
    /// (download limit, drive override), installs the event handlers on the kit and creates the
    /// client mutex.
    CorvanCbfs();
    /// Leaves the kit as it is: teardown is explicit (shutdownDrive, quickCleanup) or the kit's.
    ~CorvanCbfs();
    CorvanCbfs(const CorvanCbfs&) = delete;
    CorvanCbfs& operator=(const CorvanCbfs&) = delete;

    // --- storage and mounting ---------------------------------------------------------------

    /// Storage kind 0, then create the storage. False (after two error lines) on a kit failure.
    bool setupStorage();
    /// The drive to mount on, "X:", or "" when none of the override, the last used drive and
    /// H to Z is free. A drive that is found is stored as the last used one ("mountpoint").
    std::string getAvailableMountPoints();
    /// Chooses the drive and adds the mount point "X:;<server address>;CorvanDrive".
    bool addMountPoint();
    /// Mounts the media (argument 30000). False after two error lines on a kit failure.
    bool mountMedia();
    /// Full teardown: cache clean-up, mount points deleted, media unmounted, storage deleted.
    /// Stops at the first failure, logs it, never throws.
    void unMountRemoteCorvan();
    /// Cache shutdown (file operations refuse from then on), then unMountRemoteCorvan.
    void shutdownDrive();
    /// Unmounts the media if mounted; the rest is left to the kit's own teardown.
    void quickCleanup();

    // --- update check -----------------------------------------------------------------------

    /// Fetches the update document and fills downloadUrl with its win32url. True when it
    /// announces a version newer than kClientVersion; every failure is simply false.
    bool checkForUpdate(std::string& downloadUrl);
    /// Base address ("http://host[:port]") of the update server, for tests and deployments.
    void setUpdateServer(const std::string& baseUrl);
    const std::string& updateServer() const;

    // --- pass-through to the cache for the shell --------------------------------------------

    /// Logs in with the stored settings; true when the cache is connected afterwards.
    /// message receives the server's reason for a refusal, if it gave one.
    bool setupServerConnection(std::string& message);
    bool hasExplorerApp();
    bool serverSupportsRmc();
    void getRmcCommands(XmlRecordList& commands);
    std::string uploadStatusText();
    /// Uploads the server refused for good since the last call ("name: reason").
    std::vector<std::string> takeUploadRefusals();
    /// The cache's notices since the last call (see Cache::takeCacheNotices).
    std::vector<std::string> takeCacheNotices();
    void clearCacheContents();
    bool uploadInProgress();
    /// The flag that the kit's mount and unmount events set.
    bool isMounted();
    /// True when any of the url, profile or sha1password settings rows is missing.
    bool needsConfiguration();
    std::string getClientVersion() const;

    // --- what the constructor read ----------------------------------------------------------

    /// Records of the override file as read by the constructor (only the first one is used).
    const XmlRecordList& overrides() const;
    /// The validated drive override "X:" or "" (emptied once it was found in use).
    const std::string& mountPointOverride() const;

    /// Process-wide download limit in bytes (the override file may change it).
    static std::int64_t maxDownloadSize();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace Corvan
