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

    session_ = std::make_unique<ServerSession>(database_, cacheLock, shuttingDown);
    translation_ = std::make_unique<PathTranslation>(cacheLock, *session_, cacheDirectory_);
    copies_ = std::make_unique<LocalCopies>(
        cacheLock, cacheDirectory_, cacheDirectoryReady, database_, *session_,
        [this](const std::string& drivePath, const std::string& localPath, std::uintmax_t size) {
            return evictable(drivePath, localPath, size);
        },
        [this](const std::string& localPath) { baselines.erase(localPath); });
    changes_ = std::make_unique<LocalChanges>(*this);
    listings_ = std::make_unique<FolderListings>(*this);
    kept_ = std::make_unique<KeptAttributes>(*this, dbFile);
    conflicts_ = std::make_unique<ConflictCheck>(*this);
    uploadQueue_ = std::make_unique<UploadQueue>(
        [this](const std::string& folder, const std::string& file,
               const UploadQueue::UnchangedCheck& unchanged) {
            return changes_->writeRemoteFile(folder, file, unchanged);
        },
        [this](const std::string& folder, const std::string& name) {
            return changes_->deleteStale(folder, name);
        },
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
    changes_->enableSendWhileWritten();
    // A server that restarted has forgotten the session: the queue logs in again before it
    // sends, rather than retrying with a session the server refuses.
    // While offline the queue does not try: the server is back when the probe says so.
    uploadQueue_->setSessionCheck([this] { return !session_->isOffline() && session_->restoreSession(); });
    uploadQueue_->setRefusalListener([this](const std::string& localPath, const std::string& reason) {
        session_->addNotice("The server refused the upload of " + Util::splitLocalPath(localPath).second +
                            ": " + reason);
    });
    // Back online, the queue sends at once rather than after its retry delay.
    session_->setOnlineListener([this] { uploadQueue_->retryNow(); });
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
    session_->stopProbe();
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
        listingMap.clear();
    }
    uploadQueue_.reset();
}

std::shared_ptr<CorvanConnector> Cache::connector() const {
    return session_->connector();
}

void Cache::setupServerConnection(std::string& message) {
    cleanup();
    session_->setConnected(false);

    for (const char* name : {"url", "profile", "sha1password"})
        if (!database_->configExists("config", name))
            return;

    XmlRecordList records = session_->readSettings();
    if (records.empty()) {
        error(std::string(kSetup) + " : Server configuration setting data is empty!");
        return;
    }

    auto conn = session_->makeConnector(records);
    if (!conn->Authenticate(false)) {
        error(std::string(kSetup) + " : Error authenticating with Corvan server!");
        message = conn->takeLastMessage();
        return;
    }
    info(std::string(kSetup) + " Authentication succeeded ");

    if (!session_->fetchLoginStatus(*conn))
        return;
    if (!session_->serverSupportsRmc()) {
        info(std::string(kSetup) + " Server does not support RMC");
    } else if (!session_->takeLoginCommands(*conn, message, [this] {
                   computeCacheDirectory();
                   if (cacheLock.heldByThisThread())
                       wipeWhenUnlocked = true; // ensureSession runs it once the lock is free
                   else
                       wipeCacheContents();
               })) {
        session_->forget(false);
        return;
    }

    const std::string root = session_->serverRoot(*conn);
    translation_->setRoot(root);
    session_->setConnected(true);
    // Uploads left over from an earlier run of this account go out now that its server is
    // reachable; another account's stay held.
    computeCacheDirectory();
    if (cacheDirectoryReady)
        uploadQueue_->releaseRestored(cacheDirectory() + "/");
}

void Cache::computeCacheDirectory() {
    std::lock_guard<CacheMutex> lock(cacheLock);
    const std::string profile = session_->settingsField("profile");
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
    copies_->readLimits(overrides);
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
    bool firstLogin = false;
    {
        std::lock_guard<CacheMutex> lock(cacheLock);
        if (!cacheDirectoryReady)
            computeCacheDirectory();
        if (!session_->isConnected()) {
            // The first login: everything else waits for it anyway.
            ServerCallUnderLock login;
            std::string ignored;
            setupServerConnection(ignored);
            if (!cacheDirectoryReady)
                computeCacheDirectory();
            firstLogin = true;
        }
    }
    if (wipeWhenUnlocked.exchange(false))
        wipeCacheContents();
    if (firstLogin)
        return;
    // A lost session is restored without the cache lock (unless the caller holds it); while
    // offline, nobody would answer.
    if (!session_->isOffline())
        session_->restoreSession();
}

std::string Cache::cacheDirectory() {
    std::lock_guard<CacheMutex> lock(cacheLock);
    return cacheDirectoryReady ? cacheDirectory_ : std::string();
}

void Cache::shutdown() {
    session_->stopProbe();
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

} // namespace Corvan
