// The drive object: override file and log at construction, handlers on the kit, drive letter
// choice, storage, mount point, mounting and teardown, and the shell's queries of the cache.

#include "drive/CorvanCbfs.h"

#include "drive/CbfsHandlers.h"
#include "drive/CbfsText.h"
#include "drive/RangeReader.h"

#include "cache/Cache.h"
#include "config/FsDB.h"
#include "config/Logging.h"
#include "config/Settings.h"
#include "connector/CorvanConnector.h"
#include "kit/CallbackFileSystem.h"
#include "kit/DriveLetters.h"
#include "kit/StaleMounts.h"

#include <Poco/Logger.h>
#include <Poco/NamedMutex.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <set>
#include <unistd.h>

namespace Corvan {

namespace {

// Works on its own copy of the text, so callers keep their spelling. Going through unsigned char
// matters because std::toupper is undefined for negative char values, which bytes above 127 can
// be.
std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// "X:" with X a letter.
bool isDriveForm(const std::string& text) {
    // The length is tested first, so the two index reads stay in range for short text. "h:" and
    // "H:" pass; "H:\" has three characters and does not.
    return text.size() == 2 && text[1] == ':' && std::isalpha(static_cast<unsigned char>(text[0]));
}

// Whole text, optional sign, decimal, within a signed 32-bit integer.
bool parseInt32(const std::string& text, long& value) {
    // strtol skips leading blanks by itself, so " 5" has to be turned away before the call for the
    // whole-text rule to hold.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])))
        return false;
    // strtol sets errno on overflow but does not clear it on success; without this reset an older
    // error would make a good number fail.
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    // Covers overflow, no digits at all, trailing characters ("10MB" stops at the M) and, where
    // long has 64 bits, numbers outside int. On each of these the caller's value is left
    // untouched.
    if (errno != 0 || end == text.c_str() || *end != '\0' || v < INT_MIN || v > INT_MAX)
        return false;
    value = v;
    return true;
}

// The text starts with a colon because callers put the function name directly in front of it.
std::string errorText(const Kit::ECBFSError& e) {
    return std::string(": Exception :") + e.what() + " Errorcode:" + std::to_string(e.errorCode());
}

// The client mutex: lets other programs (an installer) see that a client runs. Created once,
// never locked, kept until the process ends. Per user, as every named object here is.
void createClientMutex() {
    // The Poco exception is caught inside the call_once body, so a failed creation still counts as
    // done: it is logged once, not tried again, and start-up goes on without the mutex.
    static std::once_flag once;
    static std::unique_ptr<Poco::NamedMutex> clientMutex;
    std::call_once(once, [] {
        try {
            clientMutex =
                std::make_unique<Poco::NamedMutex>("CorvanDriveClient-" + std::to_string(::getuid()));
        } catch (const Poco::Exception& e) {
            poco_error(cbfsLog(),
                       "Corvan::CorvanCbfs::CorvanCbfs : client mutex not created: " + e.displayText());
        }
    });
}

} // namespace

// Fills a complete table and hands it to the kit in one call, so a new event needs its line here
// to be answered. A refusal by the kit passes through to the caller; the constructor below handles
// it.
void installCbfsHandlers(Kit::CallbackFileSystem& kit) {
    Kit::EventHandlers h;
    h.onMount = CbFsMount;
    h.onUnmount = CbFsUnmount;
    h.onGetVolumeSize = CbFsGetVolumeSize;
    h.onGetVolumeLabel = CbFsGetVolumeLabel;
    h.onSetVolumeLabel = CbFsSetVolumeLabel;
    h.onGetVolumeId = CbFsGetVolumeId;
    h.onCreateFile = CbFsCreateFile;
    h.onOpenFile = CbFsOpenFile;
    h.onCloseFile = CbFsCloseFile;
    h.onGetFileInfo = CbFsGetFileInfo;
    h.onEnumerateDirectory = CbFsEnumerateDirectory;
    h.onSetAllocationSize = CbFsSetAllocationSize;
    h.onSetEndOfFile = CbFsSetEndOfFile;
    h.onSetFileAttributes = CbFsSetFileAttributes;
    h.onCanFileBeDeleted = CbFsCanFileBeDeleted;
    h.onDeleteFile = CbFsDeleteFile;
    h.onRenameOrMoveFile = CbFsRenameOrMoveFile;
    h.onReadFile = CbFsReadFile;
    h.onWriteFile = CbFsWriteFile;
    h.onCloseEnumeration = CbFsCloseEnumeration;
    h.onIsDirectoryEmpty = CbFsIsDirectoryEmpty;
    h.onFlushFile = CbFsFlushFile;
    h.onGetOpenFileInfo = CbFsGetOpenFileInfo;
    kit.setEventHandlers(std::move(h));
}

// State that belongs to one drive object. The kit, the cache and the download limit are shared by
// the whole process and are not kept here.
struct CorvanCbfs::Impl {
    XmlRecordList overrides;
    // Either empty, meaning no override, or a letter and a colon in the spelling of the override
    // file. getAvailableMountPoints() empties it when that letter is taken.
    std::string mountPointOverride;
    std::string updateServer = CorvanCbfs::kDefaultUpdateServer;
};

// Order matters: the override file is read first because logging is set up from it, process-wide
// settings go back to their defaults before overrides are applied, and the handlers go in before
// setupStorage() can create a storage, after which the kit would refuse them.
CorvanCbfs::CorvanCbfs() : d(std::make_unique<Impl>()) {
    d->overrides = readConfigFile();
    setupLogging(d->overrides);
    poco_information(cbfsLog(), std::string("CorvanDrive Version : ") + kClientVersion);

    // Each drive object starts from the default, so a limit that does not convert keeps it.
    setCbfsMaxDownloadSize(kDefaultMaxDownloadSize);
    CorvanConnector::setKeepConnections(true);
    // Settings are taken from the first record alone; later records stay available through
    // overrides() but change nothing here.
    if (!d->overrides.empty() && d->overrides.front()) {
        const XmlRecordMap& first = *d->overrides.front();
        auto size = first.find("maxdownloadsizeinmb");
        long mib = 0;
        // The value is in MiB and is widened to 64 bits before multiplying: "25" gives 26214400
        // bytes, and "4096" gives 4294967296, which 32 bits could not hold. Text that does not
        // convert leaves the default in force.
        if (size != first.end() && parseInt32(size->second, mib))
            setCbfsMaxDownloadSize(static_cast<std::int64_t>(mib) * 1048576);
        // The most entries one folder listing may bring; a larger one fails instead of filling memory.
        CorvanConnector::setMaxListingEntries(CorvanConnector::kDefaultMaxListingEntries);
        auto entries = first.find("maxlistingentries");
        long cap = 0;
        if (entries != first.end()) {
            // cap is compared after the conversion has succeeded. Both "0" and "100000001" end in
            // the error branch, where the default set above stays in force.
            if (parseInt32(entries->second, cap) && cap >= 1 && cap <= 100000000)
                CorvanConnector::setMaxListingEntries(static_cast<std::size_t>(cap));
            else
                poco_error(cbfsLog(), "Corvan::CorvanCbfs::CorvanCbfs maxlistingentries " + entries->second +
                                          " is not a number from 1 to 100000000; " +
                                          std::to_string(CorvanConnector::kDefaultMaxListingEntries) +
                                          " is used");
        }
        // Kept connections, unless a server misbehaves with them.
        auto keep = first.find("keepconnections");
        // Exactly "0" switches kept connections off; other text, such as "false", leaves them on.
        if (keep != first.end() && keep->second == "0")
            CorvanConnector::setKeepConnections(false);
        auto mp = first.find("mountpointoverride");
        if (mp != first.end()) {
            const std::string& v = mp->second;
            // The comparison ignores case, so "default" and "Default" both mean no override, as
            // does an empty value.
            if (!v.empty() && upper(v) != "DEFAULT") {
                if (isDriveForm(v))
                    d->mountPointOverride = v;
                else
                    poco_error(cbfsLog(), "Corvan::CorvanCbfs::CorvanCbfs Invalid drive override " + v +
                                              " specified. ignoring! ");
            } else {
                poco_information(cbfsLog(),
                                 "Corvan::CorvanCbfs::CorvanCbfs No drive letter override specified.");
            }
        }
    }

    try {
        installCbfsHandlers(Kit::processKit());
    } catch (const Kit::ECBFSError& e) {
        // A drive whose events nobody answers cannot serve anything.
        poco_error(cbfsLog(), "Corvan::CorvanCbfs::CorvanCbfs" + errorText(e));
        poco_error(cbfsLog(), "Corvan::CorvanCbfs::CorvanCbfs: Exiting");
        // std::exit does not unwind the stack, so the constructor does not return and no caller
        // gets a drive object without handlers.
        std::exit(0);
    }
    createClientMutex();
}

// Defaulted here, where Impl is a complete type. It does not unmount anything; that is the work of
// shutdownDrive(), unMountRemoteCorvan() or quickCleanup().
CorvanCbfs::~CorvanCbfs() = default;

const XmlRecordList& CorvanCbfs::overrides() const {
    return d->overrides;
}

// Can turn from a letter to empty once getAvailableMountPoints() has run, so the result depends on
// when it is asked.
const std::string& CorvanCbfs::mountPointOverride() const {
    return d->mountPointOverride;
}

// Reads the process-wide atomic that the handlers also use, so this is the limit in force now, not
// a copy from construction.
std::int64_t CorvanCbfs::maxDownloadSize() {
    return cbfsMaxDownloadSize();
}

// Needs a constructed drive object first, since handlers can be installed only while no storage
// exists. A kit error is logged and becomes false, not an exception.
bool CorvanCbfs::setupStorage() {
    try {
        Kit::CallbackFileSystem& kit = Kit::processKit();
        kit.setStorageType(0);
        kit.createStorage();
        return true;
    } catch (const Kit::ECBFSError& e) {
        poco_error(cbfsLog(), std::string("Corvan::CorvanCbfs::setupStorage: Exception :") + e.what());
        poco_error(cbfsLog(), "Corvan::CorvanCbfs::setupStorage: Exiting");
        return false;
    }
}

// Tries the override, then the last used letter, then the first free one from H to Z, and returns
// it as "X:", or empty when none is free. It also changes state: stale mounts are cleared, an
// occupied override is dropped and the choice is stored.
std::string CorvanCbfs::getAvailableMountPoints() {
    static const std::string fn = "Corvan::CorvanCbfs::getAvailableMountPoints";
    std::string r;
    // The database may be absent; then there is no last used letter and the choice is not stored.
    std::shared_ptr<FsDB> db = Cache::instance().database();
    std::string lastUsed = db ? db->getConfigValue("config", "mountpoint", "") : std::string();
    // A stored value that is no drive at all cannot be mounted on; choose afresh.
    if (!isDriveForm(lastUsed))
        lastUsed.clear();
    // A mount a killed earlier run left behind would hold its letter (usually the last used
    // one) for good: it goes first, so the letter is free again.
    Kit::clearStaleMounts();
    const std::vector<std::string> drives = Kit::logicalDriveStrings();
    const std::set<std::string> inUse(drives.begin(), drives.end());

    if (!d->mountPointOverride.empty()) {
        // Entries in the set look like "H:\", so an override of "h:" is raised to upper case and
        // given a backslash before the look-up. Without both it would seem free while in use.
        if (inUse.count(upper(d->mountPointOverride) + "\\") == 0) {
            poco_information(cbfsLog(), fn + " Using mount point override " + d->mountPointOverride +
                                            " specified in config ");
            r = d->mountPointOverride;
        } else {
            poco_error(cbfsLog(), fn + " Mount point specified in override " + d->mountPointOverride +
                                      " is in use. Ignoring");
            // r is still empty here, so the choice falls through to the last used letter, and
            // later calls no longer consider this override.
            d->mountPointOverride.clear();
        }
    }
    if (r.empty() && !lastUsed.empty()) {
        // Drive roots are reported in upper case; a letter stored as "h:" is the same drive.
        if (inUse.count(upper(lastUsed) + "\\") == 0) {
            poco_information(cbfsLog(), fn + " Using last used mount point " + lastUsed);
            r = lastUsed;
        } else {
            poco_information(cbfsLog(),
                             fn + " : " + lastUsed + " is no longer available. Selecting another one");
        }
    }
    if (r.empty()) {
        // With H: and I: in use the result is "J:". Letters before H are not picked by this
        // search, though an override or a stored value may name one.
        for (char letter = 'H'; letter <= 'Z'; ++letter) {
            const std::string root = std::string(1, letter) + ":\\";
            if (inUse.count(root) == 0) {
                r = std::string(1, letter) + ":";
                break;
            }
        }
    }
    // Whatever way the letter was chosen, it is stored, so an override becomes the last used
    // letter of the next run. When nothing was found, the stored value stays as it was.
    if (!r.empty()) {
        if (db)
            db->setConfigValue("config", "mountpoint", r);
    } else {
        poco_error(cbfsLog(), fn + " No usuable mount point found!. Cannot mount drive. ");
    }
    return r;
}

// Returns false when no letter is free or the kit refuses the mount point. The letter is stored
// before the kit is asked, so it remains the last used one even after a refusal.
bool CorvanCbfs::addMountPoint() {
    const std::string drive = getAvailableMountPoints();
    if (drive.empty())
        return false;
    // Three parts joined by semicolons: the drive letter with its colon, the server address and
    // the fixed name CorvanDrive.
    const std::string text = drive + ";" + Cache::instance().session().serverAddress() + ";CorvanDrive";
    try {
        Kit::processKit().addMountingPoint(toUtf16(text), Kit::MountPointFlags::NetworkDrive,
                                           Kit::MountId{1, 1});
        return true;
    } catch (const Kit::ECBFSError& e) {
        poco_error(cbfsLog(), "Corvan::CorvanCbfs::addMountPoint" + errorText(e));
        poco_error(cbfsLog(), "Corvan::CorvanCbfs::addMountPoint: Exiting");
        return false;
    }
}

bool CorvanCbfs::mountMedia() {
    // The notifier below captures this reference and outlives the call. That works because it
    // refers to the process's kit and not to an object local to this function.
    Kit::CallbackFileSystem& kit = Kit::processKit();
    // Remote changes found by reconciliation make the kernel forget what it cached.
    Cache::instance().session().setDirectoryChangeNotifier([&kit](const std::string& drivePath) {
        kit.notifyDirectoryChange(toUtf16(drivePath), Kit::NotifyAction::Modified, false);
    });
    // The notifier is already set at this point, so changes can be reported from the moment the
    // drive is up. It stays set if mounting fails.
    try {
        kit.mountMedia(30000);
        return true;
    } catch (const Kit::ECBFSError& e) {
        poco_error(cbfsLog(), "Corvan::CorvanCbfs::mountMedia" + errorText(e));
        poco_error(cbfsLog(), "Corvan::CorvanCbfs::mountMedia: Exiting");
        return false;
    }
}

// Tears down in the reverse of the set-up: cache and read-ahead windows first, then mount points,
// media and storage. One try block spans every step, so an exception skips the steps after it; it
// is logged and not passed on.
void CorvanCbfs::unMountRemoteCorvan() {
    static const std::string fn = "Corvan::CorvanCbfs::unMountRemoteCorvan";
    poco_information(cbfsLog(), fn + " : Exiting on user action.");
    try {
        Cache::instance().cleanup();
        RangeReader::instance().forgetAll();
        Kit::CallbackFileSystem& kit = Kit::processKit();
        // Counts down so that removing a mount point cannot shift the index of one still to come:
        // three points go as 2, 1, 0. With none, i starts at -1 and the loop does not run.
        for (int i = kit.mountingPointCount() - 1; i >= 0; --i)
            kit.deleteMountingPoint(i);
        logTrace(fn + " : Mount points deleted.");
        // This test and the storage test below let the teardown run on a drive that was only
        // partly set up, for example one with a storage but no mounted media.
        if (kit.active())
            kit.unmountMedia(true);
        logTrace(fn + " : Media unmounted.");
        if (kit.storagePresent())
            kit.deleteStorage(true);
        logTrace(fn + " : Storage deleted.");
    } catch (const Kit::ECBFSError& e) {
        poco_error(cbfsLog(), fn + errorText(e));
    } catch (...) {
        poco_error(cbfsLog(), fn + "Unknown exception caught ");
    }
}

// The cache is shut down while the drive is still mounted; the unmounting that follows then runs
// the cache's cleanup() as its first step.
void CorvanCbfs::shutdownDrive() {
    logDebug("Corvan::CorvanCbfs::shutdownDrive");
    Cache::instance().shutdown();
    unMountRemoteCorvan();
}

// Unmounts the media and nothing else: cache, mount points and storage are left as they are. For a
// complete teardown use shutdownDrive(). Exceptions are logged and do not reach the caller.
void CorvanCbfs::quickCleanup() {
    poco_information(cbfsLog(), "Corvan::CorvanCbfs::quickCleanup : Exiting on user action.");
    try {
        Kit::CallbackFileSystem& kit = Kit::processKit();
        if (kit.active())
            kit.unmountMedia(true);
    } catch (const Kit::ECBFSError& e) {
        poco_error(cbfsLog(), "Corvan::CorvanCbfs::quickCleanup" + errorText(e));
    } catch (...) {
        poco_error(cbfsLog(), "Corvan::CorvanCbfs::quickCleanupUnknown exception caught ");
    }
}

// Replaces the default address for this drive object; nothing is contacted or checked here.
void CorvanCbfs::setUpdateServer(const std::string& baseUrl) {
    d->updateServer = baseUrl;
}

const std::string& CorvanCbfs::updateServer() const {
    return d->updateServer;
}

// The result is the session's connection state read after the attempt, not a return value of the
// attempt itself.
bool CorvanCbfs::setupServerConnection(std::string& message) {
    Cache& cache = Cache::instance();
    cache.setupServerConnection(message);
    return cache.session().isConnected();
}

bool CorvanCbfs::hasExplorerApp() {
    return Cache::instance().session().hasExplorerApp();
}

bool CorvanCbfs::serverSupportsRmc() {
    return Cache::instance().session().serverSupportsRmc();
}

void CorvanCbfs::getRmcCommands(XmlRecordList& commands) {
    Cache::instance().session().getRmcCommands(commands);
}

std::string CorvanCbfs::uploadStatusText() {
    return Cache::instance().uploadStatusText();
}

std::vector<std::string> CorvanCbfs::takeNotices() {
    return Cache::instance().session().takeNotices();
}

void CorvanCbfs::clearCacheContents() {
    Cache::instance().clearCacheContents();
}

void CorvanCbfs::wipeCacheContents() {
    Cache::instance().wipeCacheContents();
}

bool CorvanCbfs::uploadInProgress() {
    return Cache::instance().uploadInProgress();
}

// Reports the flag that the CbFsMount and CbFsUnmount events set, so it follows the kit's events
// and not the return value of mountMedia().
bool CorvanCbfs::isMounted() {
    return Cache::instance().isMounted();
}

// True without a database or when one of the three keys is missing: a url and a profile without
// sha1password still need configuration. The stored values are not tried against the server here.
bool CorvanCbfs::needsConfiguration() {
    std::shared_ptr<FsDB> db = Cache::instance().database();
    if (!db)
        return true;
    return !db->configExists("config", "url") || !db->configExists("config", "profile") ||
           !db->configExists("config", "sha1password");
}

std::string CorvanCbfs::getClientVersion() const {
    return kClientVersion;
}

} // namespace Corvan
