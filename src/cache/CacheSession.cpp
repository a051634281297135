// Cache set-up and the server session: construction, login with the server-kind decisions, the
// administrator's commands at login, status queries and the upload status for the shell.

#include "cache/Cache.h"

#include "cache/CacheInternal.h"
#include "cache/KeptTimes.h"
#include "cache/PathUtil.h"
#include "config/FsDB.h"
#include "config/Settings.h"
#include "connector/CorvanConnector.h"
#include "connector/XmlParser.h"
#include "platform/Platform.h"
#include "uploads/UploadQueue.h"

#include <Poco/String.h>
#include <Poco/StringTokenizer.h>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace Corvan {

using namespace CacheDetail;

namespace {
const char* const kSetup = "Corvan::Cache::setupServerConnection";
} // namespace

std::chrono::milliseconds Cache::defaultListingFreshness() {
    if (const char* fresh = std::getenv("CORVANDRIVE_LISTING_FRESH_MS")) {
        try {
            return std::chrono::milliseconds(std::max(0L, std::stol(fresh)));
        } catch (const std::exception&) {
            error(std::string("Corvan::Cache : CORVANDRIVE_LISTING_FRESH_MS is not a number: ") + fresh);
        }
    }
    return std::chrono::milliseconds(3000);
}

Cache& Cache::instance() {
    // A function-local static is made once even when two threads ask at once, and destroyed at
    // process exit (after main returns), which stops the upload queue.
    static Cache theCache(Platform::appDataFolder());
    return theCache;
}

Cache::Cache(const std::string& appDataFolder) : appDataFolder_(appDataFolder) {
    dataDirectory_ = Platform::dataFolderIn(appDataFolder);
    std::error_code ec;
    fs::create_directories(dataDirectory_, ec);
    if (ec)
        error("Corvan::Cache::Cache : cannot create " + dataDirectory_ + " : " + ec.message());

    database_ = std::make_shared<FsDB>();
    const std::string dbFile = Platform::databaseFileIn(dataDirectory_);
    try {
        database_->open(dbFile, "");
        if (!database_->configExists("config", "RMC_CLIENT_ID")) {
            std::string id;
            try {
                id = boost::uuids::to_string(boost::uuids::random_generator()());
            } catch (const std::exception&) {
                id.clear();
            }
            database_->setConfigValue("config", "RMC_CLIENT_ID", id);
        }
        if (!database_->configExists("config", "RMC_CLIENT_DISP_NAME"))
            database_->setConfigValue("config", "RMC_CLIENT_DISP_NAME", "Corvan Drive");
    } catch (const std::exception& e) {
        error("Corvan::Cache::Cache : database " + dbFile + " : " + e.what());
    }

    keptTimes_ = std::make_unique<KeptTimes>(dbFile);
    uploadQueue_ = std::make_unique<UploadQueue>(
        [this](const std::string& folder, const std::string& file,
               const UploadQueue::UnchangedCheck& unchanged) {
            return writeRemoteFile(folder, file, unchanged);
        },
        [this](const std::string& folder, const std::string& name) { return deleteStale(folder, name); },
        dbFile);
    uploadQueue_->setParallelUploads(parallelUploadsSetting());
    // A refused upload is asked again after a minute, then less often; tests shorten the wait.
    if (const char* held = std::getenv("CORVANDRIVE_HELD_RETRY_MS")) {
        std::uint64_t ms = 0;
        if (parseCount(held, ms) && ms >= 1 && ms <= 60000)
            uploadQueue_->setHeldRetryDelay(std::chrono::milliseconds(ms), std::chrono::hours(1));
        else
            error(std::string("Corvan::Cache : CORVANDRIVE_HELD_RETRY_MS is not a number from 1 to 60000: ") +
                  held);
    }
    enableSendWhileWritten();
    // A server that restarted has forgotten the session: the queue logs in again before it
    // sends, rather than retrying with a session the server refuses.
    // While offline the queue does not try: the server is back when the probe says so.
    uploadQueue_->setSessionCheck([this] { return !offline_ && restoreSession(); });
    uploadQueue_->setRefusalListener([this](const std::string& localPath, const std::string& reason) {
        std::lock_guard<std::mutex> lock(statusMutex);
        notices.push_back("The server refused the upload of " + Util::splitLocalPath(localPath).second +
                          ": " + reason);
    });
    uploadQueue_->start();
}

std::size_t Cache::parallelUploadsSetting() {
    constexpr std::size_t kDefault = 4;
    std::string text;
    try {
        if (database_)
            text = database_->getConfigValue("config", "paralleluploads", "");
    } catch (const std::exception& e) {
        error(std::string("Corvan::Cache::parallelUploadsSetting : ") + e.what());
    }
    std::uint64_t n = 0;
    if (text.empty())
        return kDefault;
    if (parseCount(text, n) && n >= 1 && n <= 16)
        return static_cast<std::size_t>(n);
    error("Corvan::Cache::parallelUploadsSetting : paralleluploads [" + text +
          "] is not a number from 1 to 16; using " + std::to_string(kDefault));
    return kDefault;
}

Cache::~Cache() {
    trace("Corvan::Cache::~Cache");
    stopProbe();
    stopDownloads();
    if (uploadQueue_)
        uploadQueue_->stopActivity();
    // Records still holding unsent writes queue them as they go; the stopped queue journals them
    // for the next start. So the listings go before the queue does.
    {
        std::lock_guard<CacheMutex> lock(cacheLock);
        index.clear();
        shownNames.clear();
        retainedRecords.clear();
        ++listingEpoch;
        listings.clear();
    }
    uploadQueue_.reset();
}

std::shared_ptr<CorvanConnector> Cache::connector() const {
    std::lock_guard<std::mutex> lock(connectorMutex);
    return connector_;
}

XmlRecordList Cache::readSettings() {
    XmlRecordList fresh = Util::getSettings(database_);
    std::lock_guard<std::mutex> lock(statusMutex);
    settings = fresh;
    return fresh;
}

void Cache::setupServerConnection(std::string& message) {
    cleanup();
    connected = false;

    for (const char* name : {"url", "profile", "sha1password"})
        if (!database_->configExists("config", name))
            return;

    XmlRecordList records = readSettings();
    if (records.empty()) {
        error(std::string(kSetup) + " : Server configuration setting data is empty!");
        return;
    }

    auto conn = makeConnector(records);
    if (!conn->Authenticate(false)) {
        error(std::string(kSetup) + " : Error authenticating with Corvan server!");
        message = conn->takeLastMessage();
        return;
    }
    info(std::string(kSetup) + " Authentication succeeded ");

    if (!fetchLoginStatus(*conn))
        return;
    if (!serverSupportsRmc()) {
        info(std::string(kSetup) + " Server does not support RMC");
    } else if (!takeLoginCommands(*conn, message)) {
        std::lock_guard<std::mutex> lock(statusMutex);
        iv_ServerStat.clear();
        return;
    }

    const std::string root = serverRoot(*conn);
    {
        std::lock_guard<CacheMutex> lock(cacheLock);
        serverToDrive[Util::toSlashPath(root)] = "\\";
        driveToServer["/"] = root;
    }
    connected = true;
    // Uploads left over from an earlier run of this account go out now that its server is
    // reachable; another account's stay held.
    computeCacheDirectory();
    if (cacheDirectoryReady)
        uploadQueue_->releaseRestored(cacheDirectory() + "/");
}

std::shared_ptr<CorvanConnector> Cache::makeConnector(const XmlRecordList& records) {
    auto conn = std::make_shared<CorvanConnector>(records, true, "Corvan Drive");
    conn->setReachabilityListener(
        [this](bool reachable, const std::string& why) { noteReachability(reachable, why); });
    conn->setRequestCheck([this](const std::string& path) {
        if (!cacheLock.heldByThisThread() || ServerCallUnderLock::active())
            return;
        error("Corvan::Cache : request " + path + " started while this thread holds the cache lock");
        const char* abortOn = std::getenv("CORVAN_LOCK_CHECKS_ABORT");
        if (abortOn && std::string(abortOn) == "1")
            std::abort();
    });
    {
        std::lock_guard<std::mutex> lock(connectorMutex);
        connector_ = conn;
    }
    return conn;
}

bool Cache::fetchLoginStatus(CorvanConnector& conn) {
    XmlRecordList status;
    if (!conn.getServerStatus(status)) {
        error(std::string(kSetup) + " : Error getting server status! ");
        return false;
    }
    if (status.empty()) {
        error(std::string(kSetup) + " : Empty server status received! ");
        return false;
    }
    std::lock_guard<std::mutex> lock(statusMutex);
    iv_ServerStat = status;
    return true;
}

bool Cache::takeLoginCommands(CorvanConnector& conn, std::string& message) {
    XmlRecordList commands;
    if (!conn.getAndAckRmcCommands(commands)) {
        error(std::string(kSetup) + " : Error getting Rmc Commands!");
        message = conn.takeLastMessage();
        return false;
    }
    info(std::string(kSetup) + " : " + std::to_string(commands.size()) + " Rmc Commands Received ");
    for (const XmlRecord& command : commands) {
        const std::string id = command ? (*command)["remote_command_id"] : std::string();
        if (id == "10001") {
            computeCacheDirectory();
            wipeCacheContents();
            message = "Admin has blocked and issued remote cache wipe of this client. Login disallowed";
            return false;
        }
        if (id == "10002") {
            message = "Admin has blocked this client from logging in. Login disallowed";
            return false;
        }
        std::lock_guard<std::mutex> lock(statusMutex);
        pendingRmcCommands.push_back(command);
    }
    std::size_t pending;
    {
        std::lock_guard<std::mutex> lock(statusMutex);
        pending = pendingRmcCommands.size();
    }
    info(std::string(kSetup) + " : " + std::to_string(pending) + " Rmc Commands Pending ");
    return true;
}

std::string Cache::serverRoot(CorvanConnector& conn) {
    std::string root;
    if (isCloudServer()) {
        info(std::string(kSetup) + " : CORVAN CLOUD SERVER");
        conn.setLoginMode(LoginProfile);
    } else if (conn.loginMode() == LoginProfile) {
        if (isCorvanBoxServer()) {
            info(std::string(kSetup) + " : CORVANBOX CORVAN SERVER - ADMIN ACCESS");
            root = "/media";
        } else if (isLinuxServer()) {
            info(std::string(kSetup) + " : LINUX CORVAN SERVER - ADMIN ACCESS ");
        } else if (isMacServer()) {
            info(std::string(kSetup) + " : MAC CORVAN SERVER - ADMIN ACCESS ");
        } else {
            info(std::string(kSetup) + " : WINDOWS CORVAN SERVER - ADMIN ACCESS ");
        }
    } else if (isCorvanBoxServer()) {
        info(std::string(kSetup) + " : CORVANBOX CORVAN SERVER - GUEST ACCESS");
    } else if (isLinuxServer()) {
        info(std::string(kSetup) + " : LINUX CORVAN SERVER - GUEST ACCESS ");
    } else if (!isMacServer()) {
        info(std::string(kSetup) + " : WINDOWS CORVAN SERVER - GUEST ACCESS ");
    } else {
        info(std::string(kSetup) + " : MAC CORVAN SERVER - GUEST ACCESS ");
    }
    return root;
}

void Cache::computeCacheDirectory() {
    std::lock_guard<CacheMutex> lock(cacheLock);
    std::string profile;
    {
        std::lock_guard<std::mutex> slock(statusMutex);
        if (!settings.empty() && settings.front())
            profile = (*settings.front())["profile"];
    }
    // The profile names a folder of its own; one that could climb out of the base is refused.
    if (!Util::isSafeComponent(profile)) {
        error("Corvan::Cache::ensureSession : profile [" + profile + "] cannot name a cache folder");
        return;
    }
    static const std::string op = "Corvan::Cache::ensureSession";
    const std::string fallback = dataDirectory_ + "/" + profile + "/Cache";
    std::string location;
    XmlRecordList overrides;
    std::ifstream in(appDataFolder_ + "/CorvanDrive/config.xml");
    if (in)
        overrides = CorvanXmlParser::parseCorvanXML(in, "config");
    Util::dropUnusableNumbers(overrides); // an unusable number leaves its default in place
    readLimits(overrides);
    if (!overrides.empty() && overrides.front() && overrides.front()->count("cachelocation"))
        location = Poco::trim((*overrides.front())["cachelocation"]);

    cacheDirectory_ = fallback;
    if (!location.empty() && Poco::toUpper(location) != "DEFAULT") {
        // A relative folder would depend on the working folder (the program's own folder), and
        // "" or blanks used to put the tree at the file system's root: only an absolute folder
        // that can be created moves the tree, anything else leaves it in the data folder.
        if (location.front() != '/') {
            error(op + " : cache location [" + location + "] is not an absolute folder; the cache stays in " +
                  fallback);
        } else {
            const std::string wanted = Util::stripTrailingSeparator(location) + "/" + profile + "/Cache";
            std::error_code ec;
            fs::create_directories(wanted, ec);
            if (ec || !fs::is_directory(wanted, ec))
                error(op + " : cannot create cache location " + wanted + " : " +
                      (ec ? ec.message() : std::string("not a folder")) + "; the cache stays in " + fallback);
            else
                cacheDirectory_ = wanted;
        }
    } else if (!overrides.empty() && overrides.front() && overrides.front()->count("cachelocation") &&
               location.empty()) {
        info(op + " : empty cache location; the cache stays in " + fallback);
    }
    std::error_code ec;
    fs::create_directories(cacheDirectory_, ec);
    if (ec) {
        error(op + " : cannot create " + cacheDirectory_ + " : " + ec.message());
        return;
    }
    cacheDirectoryReady = true;
}

void Cache::ensureSession() {
    {
        std::lock_guard<CacheMutex> lock(cacheLock);
        if (!cacheDirectoryReady)
            computeCacheDirectory();
        if (!connected) {
            // The first login: everything else waits for it anyway.
            ServerCallUnderLock login;
            std::string ignored;
            setupServerConnection(ignored);
            if (!cacheDirectoryReady)
                computeCacheDirectory();
            return;
        }
    }
    // A lost session is restored without the cache lock (unless the caller holds it); while
    // offline, nobody would answer.
    if (!offline_)
        restoreSession();
}

bool Cache::restoreSession() {
    static const std::string op = "Corvan::Cache::restoreSession";
    auto conn = connector();
    if (!conn || !conn->sessionLost() || shuttingDown)
        return true;
    std::lock_guard<std::mutex> relogin(reloginMutex);
    if (!conn->sessionLost()) // another thread has logged in meanwhile
        return true;
    const LoginMode before = conn->loginMode();
    info(op + " : the server lost the session; logging in again");
    if (!conn->Authenticate(false)) {
        error(op + " : Error authenticating with Corvan server!");
        return false;
    }
    // The login decides guest or administrator access afresh; a cloud server is always treated
    // as the profile's own, as at the first login.
    XmlRecord status = firstStatus(nullptr);
    if (status) {
        auto os = status->find("OS");
        if (os != status->end() && os->second == "CORVAN_CLOUD")
            conn->setLoginMode(LoginProfile);
    }
    if (conn->loginMode() != before)
        error(op + " : the server now grants another kind of access than at the first login");
    info(op + " Authentication succeeded ");
    return true;
}

std::string Cache::cacheDirectory() {
    std::lock_guard<CacheMutex> lock(cacheLock);
    return cacheDirectoryReady ? cacheDirectory_ : std::string();
}

void Cache::refreshServerStatus() {
    if (offline_)
        return; // the last figures stand
    auto conn = connector();
    XmlRecordList status;
    if (!conn || !conn->getServerStatus(status)) {
        error("Corvan::Cache::refreshServerStatus : Error getting server status! ");
        return;
    }
    std::lock_guard<std::mutex> lock(statusMutex);
    iv_ServerStat = status;
}

XmlRecord Cache::firstStatus(const char* check) const {
    std::lock_guard<std::mutex> lock(statusMutex);
    if (iv_ServerStat.empty() || !iv_ServerStat.front()) {
        if (check)
            throw std::logic_error(std::string("corvancbfs_Cache: check failed: ") + check);
        return XmlRecord();
    }
    return iv_ServerStat.front();
}

std::string Cache::serverStatusField(const std::string& name) const {
    XmlRecord status = firstStatus(nullptr);
    if (!status)
        return std::string();
    auto it = status->find(name);
    return it == status->end() ? std::string() : it->second;
}

bool Cache::statusOsIs(const char* os) {
    XmlRecord status = firstStatus("!iv_ServerStat.empty()");
    auto it = status->find("OS");
    return it != status->end() && it->second == os;
}

bool Cache::isCorvanBoxServer() {
    return statusOsIs("CORVAN_BOX");
}
bool Cache::isCloudServer() {
    return statusOsIs("CORVAN_CLOUD");
}
bool Cache::isWindowsServer() {
    return statusOsIs("CORVAN_WIN32");
}
bool Cache::isMacServer() {
    return statusOsIs("CORVAN_DARWIN");
}
bool Cache::isLinuxServer() {
    return statusOsIs("CORVAN_LINUX");
}

bool Cache::serverSupportsRmc() {
    XmlRecord status = firstStatus(nullptr);
    return status && status->count("rmclevel") > 0;
}

std::uint64_t Cache::volumeTotalSectors() {
    XmlRecord status = firstStatus(nullptr);
    if (!status || !status->count("sizelimit"))
        return 0;
    return Util::extractSectors((*status)["sizelimit"]);
}

std::uint64_t Cache::volumeUsedSectors() {
    XmlRecord status = firstStatus(nullptr);
    if (!status || !status->count("sizelimit"))
        return 0;
    return Util::extractSectors((*status)["storageusage"]);
}

void Cache::getRmcCommands(XmlRecordList& commands) {
    commands.clear();
    if (!serverSupportsRmc())
        return;
    auto conn = connector();
    XmlRecordList fresh;
    if (!conn || !conn->getAndAckRmcCommands(fresh)) {
        error("Corvan::Cache::getRmcCommands : Error getting Rmc Commands!");
        return;
    }
    std::lock_guard<std::mutex> lock(statusMutex);
    commands = pendingRmcCommands;
    pendingRmcCommands.clear();
    commands.insert(commands.end(), fresh.begin(), fresh.end());
}

bool Cache::hasExplorerApp() {
    {
        std::lock_guard<std::mutex> lock(statusMutex);
        pluginList.clear();
    }
    auto conn = connector();
    if (!connected || !conn)
        return false;
    XmlRecordList plugins;
    if (!conn->getInstalledPluginList(plugins))
        return false;
    std::lock_guard<std::mutex> lock(statusMutex);
    pluginList = plugins;
    for (const XmlRecord& r : pluginList)
        if (r && r->count("name") && r->at("name") == "explorer")
            return true;
    return false;
}

std::string Cache::serverAddress() {
    XmlRecordList records = readSettings();
    std::string url = records.empty() || !records.front() ? std::string() : (*records.front())["url"];
    if (url.find("http://") != std::string::npos)
        return url.substr(7);
    if (url.find("https://") != std::string::npos)
        return url.substr(8);
    return url;
}

std::string Cache::currentProfile() {
    XmlRecordList records = readSettings();
    return records.empty() || !records.front() ? std::string() : (*records.front())["profile"];
}

void Cache::shutdown() {
    stopProbe();
    cleanup();
    shuttingDown = true;
    stopDownloads();
    std::lock_guard<CacheMutex> lock(cacheLock);
    listingDone.notify_all(); // nobody waits for a listing that will not be applied
}

void Cache::stopUploads() {
    if (uploadQueue_)
        uploadQueue_->stopActivity();
}

bool Cache::uploadInProgress() {
    // A request counts from the moment it is queued until its last chunk is answered: the
    // queue knows it before the transfer has started.
    const bool active = uploadQueue_->isBusy() || CorvanConnector::uploadActive.load();
    trace(std::string("Corvan::Cache::uploadInProgress") +
          "Upload in progress = " + (active ? "true" : "false"));
    return active;
}

std::string Cache::uploadStatusText() {
    // The upload being sent counts too: "complete" only once it has ended.
    if (uploadQueue_->isBusy()) {
        uploadWasActive = true;
        return "Upload to server in progress";
    }
    if (uploadWasActive) {
        uploadWasActive = false;
        return "Upload to server complete";
    }
    return "";
}

void Cache::setDirectoryChangeNotifier(DirectoryChangeNotifier n) {
    std::lock_guard<std::mutex> lock(statusMutex);
    notifier = std::move(n);
}

void Cache::notifyChange(const std::string& drivePath) {
    DirectoryChangeNotifier n;
    {
        std::lock_guard<std::mutex> lock(statusMutex);
        n = notifier;
    }
    if (!n)
        return;
    try {
        n(drivePath);
    } catch (const std::exception& e) {
        debug("Corvan::Cache::notifyChange : " + drivePath + " : " + e.what());
    }
}

namespace Util {

std::uint64_t extractSectors(const std::string& text) {
    Poco::Logger& root = rootLog();
    if (text.empty())
        return 0;
    Poco::StringTokenizer parts(text, " ", Poco::StringTokenizer::TOK_TRIM);
    if (parts.count() != 2)
        return 0;
    std::int64_t n = 0;
    try {
        std::size_t used = 0;
        const std::string& number = parts[0];
        if (number.empty() || number.find_first_not_of("+-0123456789") != std::string::npos)
            throw std::invalid_argument(number);
        n = std::stoll(number, &used, 10);
        if (used != number.size())
            throw std::invalid_argument(number);
    } catch (const std::exception&) {
        root.error("Corvan::Util::extractSectors Failed parsing " + text);
        return 0;
    }
    const std::uint64_t value = static_cast<std::uint64_t>(n);
    const std::string unit = Poco::toUpper(parts[1]);
    if (unit == "GB")
        return value * 2100840ULL;
    if (unit == "MB")
        return value * 2100ULL;
    if (unit == "KB")
        return value * 2ULL;
    if (unit == "BYTES")
        return value / 476ULL;
    root.error("Corvan::Util::extractSectors" + parts[1] + " : Unknown type. ");
    return 0;
}

} // namespace Util
} // namespace Corvan
