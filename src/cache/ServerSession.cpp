// The server session: the login's steps, the status questions, the offline state and its probe,
// and the notices for the user (see ServerSession.h).

#include "cache/ServerSession.h"

#include "cache/CacheInternal.h"
#include "cache/CacheMutex.h"
#include "config/FsDB.h"
#include "config/Settings.h"
#include "connector/CorvanConnector.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include <Poco/String.h>
#include <Poco/StringTokenizer.h>

namespace Corvan {

using namespace CacheDetail;

namespace {
const char* const kSetup = "Corvan::Cache::setupServerConnection";
} // namespace

// The cache lock and the shutdown flag are kept as references, so both must outlive the session.
ServerSession::ServerSession(std::shared_ptr<FsDB> database, const CacheMutex& cacheLock,
                             const std::atomic<bool>& shuttingDown)
    : database_(std::move(database)), cacheLock_(cacheLock), shuttingDown_(shuttingDown) {}

// The probe thread works on this object, and destroying a std::thread that is still joinable ends
// the program, so it is stopped and joined first.
ServerSession::~ServerSession() {
    stopProbe();
}

// Hands out a copy of the shared pointer, so a caller can finish its request without the mutex
// even when makeConnector puts another connector in its place. It is null until the first
// makeConnector.
std::shared_ptr<CorvanConnector> ServerSession::connector() const {
    std::lock_guard<std::mutex> lock(connectorMutex);
    return connector_;
}

// The database is read before the mutex is taken, so status questions do not wait for it.
// settingsField reads the copy kept here and sees a change in the database only after another call
// of this.
XmlRecordList ServerSession::readSettings() {
    XmlRecordList fresh = Util::getSettings(database_);
    std::lock_guard<std::mutex> lock(statusMutex);
    settings = fresh;
    return fresh;
}

// Both callbacks capture this session, so it must outlive the requests that may call them. The
// connector is published only once they are set, so no thread gets it from connector() without
// them.
std::shared_ptr<CorvanConnector> ServerSession::makeConnector(const XmlRecordList& records) {
    auto conn = std::make_shared<CorvanConnector>(records, true, "Corvan Drive");
    conn->setReachabilityListener(
        [this](bool reachable, const std::string& why) { noteReachability(reachable, why); });
    // A request made while holding the cache lock would keep the other threads waiting for the
    // server. Such a request is logged unless a ServerCallUnderLock marks it as intended; with
    // CORVAN_LOCK_CHECKS_ABORT set to "1" the process stops there, which shows the call stack.
    conn->setRequestCheck([this](const std::string& path) {
        if (!cacheLock_.heldByThisThread() || ServerCallUnderLock::active())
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

// The status is stored only when the request succeeded and brought at least one record, so a
// failed login step leaves the earlier one in place. The server kind questions depend on it, so
// this comes before serverRoot.
bool ServerSession::fetchLoginStatus(CorvanConnector& conn) {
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

// False means the login must not go on, and `message` then holds the text for the user. Commands
// other than the two handled here are queued for getRmcCommands.
bool ServerSession::takeLoginCommands(CorvanConnector& conn, std::string& message,
                                      const std::function<void()>& wipe) {
    XmlRecordList commands;
    if (!conn.getAndAckRmcCommands(commands)) {
        error(std::string(kSetup) + " : Error getting Rmc Commands!");
        message = conn.takeLastMessage();
        return false;
    }
    info(std::string(kSetup) + " : " + std::to_string(commands.size()) + " Rmc Commands Received ");
    for (const XmlRecord& command : commands) {
        const std::string id = command ? (*command)["remote_command_id"] : std::string();
        // The wipe runs before the login is refused. Either refusal ends the loop, so commands
        // further down the list are not queued.
        if (id == "10001") {
            wipe();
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

// Needs a stored status, since isCloudServer throws std::logic_error without one. The result is
// "/media" for a CorvanBox server with profile access and empty in the other cases; the remaining
// branches only log.
std::string ServerSession::serverRoot(CorvanConnector& conn) {
    std::string root;
    if (isCloudServer()) {
        info(std::string(kSetup) + " : CORVAN CLOUD SERVER");
        // Set whatever access the login gave, and restoreSession repeats it after logging in
        // again.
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

// Returns true when there is nothing to restore, which includes having no connector and shutting
// down; false only when the new login failed.
bool ServerSession::restoreSession() {
    static const std::string op = "Corvan::Cache::restoreSession";
    auto conn = connector();
    if (!conn || !conn->sessionLost() || shuttingDown_)
        return true;
    // Several requests can find the session lost at once. The first logs in while the others wait
    // here, and the second test lets them leave without another login.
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
    // A different kind of access is only logged; the restored session goes on with it.
    if (conn->loginMode() != before)
        error(op + " : the server now grants another kind of access than at the first login");
    info(op + " Authentication succeeded ");
    return true;
}

// The request runs without statusMutex, so readers keep getting the old figures meanwhile, and a
// failed request leaves those in place.
void ServerSession::refreshServerStatus() {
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

// With `check` set, a missing status raises std::logic_error naming the question; with null it
// gives a null record. The returned pointer keeps its record alive after iv_ServerStat is
// replaced, so callers read it without the mutex.
XmlRecord ServerSession::firstStatus(const char* check) const {
    std::lock_guard<std::mutex> lock(statusMutex);
    if (iv_ServerStat.empty() || !iv_ServerStat.front()) {
        if (check)
            throw std::logic_error(std::string("Corvan::Cache : no server status yet for ") + check);
        return XmlRecord();
    }
    return iv_ServerStat.front();
}

// An empty string stands for a missing field as well as for settings not read yet.
std::string ServerSession::settingsField(const std::string& name) const {
    std::lock_guard<std::mutex> lock(statusMutex);
    if (settings.empty() || !settings.front())
        return std::string();
    auto it = settings.front()->find(name);
    return it == settings.front()->end() ? std::string() : it->second;
}

// The connector is reset before statusMutex is taken, so its work does not run under that lock.
// Once the status is gone, the server kind questions throw again until another status is stored;
// the settings stay.
void ServerSession::forget(bool resetConnector) {
    if (resetConnector)
        if (auto conn = connector())
            conn->resetSession();
    std::lock_guard<std::mutex> lock(statusMutex);
    pendingRmcCommands.clear();
    iv_ServerStat.clear();
}

std::string ServerSession::serverStatusField(const std::string& name) const {
    XmlRecord status = firstStatus(nullptr);
    if (!status)
        return std::string();
    auto it = status->find(name);
    return it == status->end() ? std::string() : it->second;
}

// A status without an OS field answers false for every kind, while having no status at all throws.
// PathTranslation relies on that std::logic_error to fall back to "/" paths.
bool ServerSession::statusOsIs(const char* os) {
    XmlRecord status = firstStatus("the server kind");
    auto it = status->find("OS");
    return it != status->end() && it->second == os;
}

bool ServerSession::isCorvanBoxServer() {
    return statusOsIs("CORVAN_BOX");
}
bool ServerSession::isCloudServer() {
    return statusOsIs("CORVAN_CLOUD");
}
bool ServerSession::isWindowsServer() {
    return statusOsIs("CORVAN_WIN32");
}
bool ServerSession::isMacServer() {
    return statusOsIs("CORVAN_DARWIN");
}
bool ServerSession::isLinuxServer() {
    return statusOsIs("CORVAN_LINUX");
}

// Only the presence of the field counts, not its value; without a status the answer is false.
bool ServerSession::serverSupportsRmc() {
    XmlRecord status = firstStatus(nullptr);
    return status && status->count("rmclevel") > 0;
}

// 0 stands for no status, no size limit or a text extractSectors cannot read.
std::uint64_t ServerSession::volumeTotalSectors() {
    XmlRecord status = firstStatus(nullptr);
    if (!status || !status->count("sizelimit"))
        return 0;
    return Util::extractSectors((*status)["sizelimit"]);
}

std::uint64_t ServerSession::volumeUsedSectors() {
    XmlRecord status = firstStatus(nullptr);
    if (!status || !status->count("sizelimit"))
        return 0;
    return Util::extractSectors((*status)["storageusage"]);
}

void ServerSession::getRmcCommands(XmlRecordList& commands) {
    // Emptied first, so the caller gets an empty list and not its old one when the server has no
    // support or the request fails.
    commands.clear();
    if (!serverSupportsRmc())
        return;
    auto conn = connector();
    XmlRecordList fresh;
    // On failure the commands queued at login stay queued for the next call.
    if (!conn || !conn->getAndAckRmcCommands(fresh)) {
        error("Corvan::Cache::getRmcCommands : Error getting Rmc Commands!");
        return;
    }
    std::lock_guard<std::mutex> lock(statusMutex);
    // Commands held back at login come before the fresh ones, and the queue is emptied under the
    // same lock, so two callers cannot both get them.
    commands = pendingRmcCommands;
    pendingRmcCommands.clear();
    commands.insert(commands.end(), fresh.begin(), fresh.end());
}

// The old list is dropped before asking, so a failed request does not leave plugins of an earlier
// answer behind. The request itself runs between the two locks.
bool ServerSession::hasExplorerApp() {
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

std::string ServerSession::serverAddress() {
    XmlRecordList records = readSettings();
    std::string url = records.empty() || !records.front() ? std::string() : (*records.front())["url"];
    if (url.find("http://") != std::string::npos)
        return url.substr(7);
    if (url.find("https://") != std::string::npos)
        return url.substr(8);
    return url;
}

std::string ServerSession::currentProfile() {
    XmlRecordList records = readSettings();
    return records.empty() || !records.front() ? std::string() : (*records.front())["profile"];
}

void ServerSession::setDirectoryChangeNotifier(DirectoryChangeNotifier n) {
    std::lock_guard<std::mutex> lock(statusMutex);
    notifier = std::move(n);
}

// The notifier is copied under the mutex and called after its release, so it may call back into
// the session without a deadlock. A std::exception from it is only logged, so the change being
// reported does not fail with it.
void ServerSession::notifyChange(const std::string& drivePath) {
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

void ServerSession::addNotice(const std::string& text) {
    std::lock_guard<std::mutex> lock(statusMutex);
    notices.push_back(text);
}

// Called on the requesting thread, which may hold the cache lock: takes only its own locks.
void ServerSession::noteReachability(bool reachable, const std::string& why) {
    if (reachable) {
        // exchange lets just one thread act on the change of state: when two replies arrive
        // together, the second finds false and leaves, so there is one notice and one call of the
        // listener.
        if (!offline_.exchange(false))
            return;
        info("Corvan::Cache : CorvanDrive is online again");
        addNotice("CorvanDrive is online again");
        std::function<void()> listener;
        {
            std::lock_guard<std::mutex> lock(statusMutex);
            listener = onlineListener;
        }
        // Called without statusMutex, on the thread whose request was answered, which can be the
        // probe thread.
        if (listener)
            listener();
        return;
    }
    {
        // Updated on each failure, even when already offline, so offlineReason gives the latest
        // cause and not the first.
        std::lock_guard<std::mutex> lock(statusMutex);
        lastOfflineReason = why;
    }
    if (offline_.exchange(true))
        return;
    error("Corvan::Cache : CorvanDrive is offline: the server does not answer (" + why + ")");
    addNotice("CorvanDrive is offline: the server does not answer (" + why + ")");
    // offline_ is already true here. A probe still running tests it under this mutex before it
    // ends, so it either sees the flag and goes on, or has cleared probeRunning and a new one is
    // started.
    std::lock_guard<std::mutex> lock(probeMutex);
    if (probeRunning || probeStopped)
        return;
    // Joining under probeMutex cannot deadlock: probeRunning is false only after the old thread
    // has released the mutex for the last time. The join is needed because assigning to a joinable
    // std::thread ends the program.
    if (probeThread.joinable())
        probeThread.join(); // an earlier probe that has ended
    probeRunning = true;
    probeThread = std::thread([this] { probeUntilOnline(); });
}

void ServerSession::setOnlineListener(std::function<void()> listener) {
    std::lock_guard<std::mutex> lock(statusMutex);
    onlineListener = std::move(listener);
}

// The swap empties the list under the lock, so each notice is handed out once.
std::vector<std::string> ServerSession::takeNotices() {
    std::vector<std::string> taken;
    std::lock_guard<std::mutex> lock(statusMutex);
    taken.swap(notices);
    return taken;
}

std::string ServerSession::offlineReason() {
    std::lock_guard<std::mutex> lock(statusMutex);
    return lastOfflineReason;
}

namespace {
// Time since boot including suspend, and the wall clock: the monotonic clock stands still while
// the machine sleeps.
std::chrono::milliseconds bootTime() {
    timespec t{};
    ::clock_gettime(CLOCK_BOOTTIME, &t);
    // Whole milliseconds: 12 s and 345678901 ns give 12345.
    return std::chrono::milliseconds(static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000);
}
std::chrono::milliseconds wallTime() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
}
} // namespace

// Waits, asks the server and repeats until it answers or stopProbe is called. probeMutex is held
// except during a wait and the request, so the loop's conditions and the clearing of probeRunning
// at the end form one step for noteReachability.
void ServerSession::probeUntilOnline() {
    auto delay = std::chrono::milliseconds(1000);
    const auto longest = std::chrono::milliseconds(30000);
    const auto slice = std::chrono::milliseconds(1000);
    std::unique_lock<std::mutex> lock(probeMutex);
    while (!probeStopped && offline_) {
        // Waits in slices: after a resume from suspend, or when the clock jumps (a network that
        // comes back often does both), the server is asked at once instead of after the delay.
        const auto until = std::chrono::steady_clock::now() + delay;
        while (!probeStopped) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= until)
                break;
            const auto beforeBoot = bootTime(), beforeWall = wallTime();
            // The wait gives up the mutex, which lets stopProbe set its flag, and the predicate
            // ends the wait as soon as that is seen. The last slice is cut to what is left of the
            // delay.
            probeWake.wait_for(lock, std::min<std::chrono::steady_clock::duration>(slice, until - now),
                               [this] { return probeStopped; });
            const auto stepped = std::chrono::steady_clock::now() - now;
            // steady_clock stands still during a suspend, so what the other clocks gained beyond
            // it is sleep or a clock change. After a minute of suspend within a 1 s slice, boot
            // time has moved 61 s and the steady clock 1 s, so slept is 60 s, above the 2 s
            // allowed for jitter.
            const auto slept = bootTime() - beforeBoot - stepped, jumped = wallTime() - beforeWall - stepped;
            if (slept > std::chrono::seconds(2) || jumped > std::chrono::seconds(2) ||
                jumped < -std::chrono::seconds(2)) {
                info("Corvan::Cache::probeUntilOnline : the machine resumed or its clock moved; asking the "
                     "server now");
                delay = std::chrono::milliseconds(1000);
                break;
            }
        }
        if (probeStopped)
            break;
        // The mutex must be free during the request: noteReachability may take it on this same
        // thread, and stopProbe needs it to set its flag.
        lock.unlock();
        auto conn = connector();
        XmlRecordList status;
        if (conn) {
            try {
                conn->getServerStatus(status); // any reply calls noteReachability(true)
            } catch (const std::exception& e) {
                debug(std::string("Corvan::Cache::probeUntilOnline : ") + e.what());
            }
        }
        lock.lock();
        // With no resume or clock jump the waits are 1, 2, 4, 8, 16 and then 30 s. A jump sets the
        // delay back to 1 s, so the wait after that request is 2 s.
        delay = std::min(delay * 2, longest);
    }
    probeRunning = false;
}

// The flag is set under the mutex so the probe cannot miss it between its test and its wait. The
// join comes after the release, because the probe needs the mutex to finish; a request under way
// is waited for. No probe starts once the flag is set.
void ServerSession::stopProbe() {
    {
        std::lock_guard<std::mutex> lock(probeMutex);
        probeStopped = true;
    }
    probeWake.notify_all();
    if (probeThread.joinable())
        probeThread.join();
}

namespace Util {

// Reads texts of the form "10 GB" and returns 0 for what it cannot read. The unit's case does not
// matter: "10 gb" gives 10 * 2100840 = 21008400, and "1000 bytes" gives 1000 / 476 = 2, rounded
// down.
std::uint64_t extractSectors(const std::string& text) {
    Poco::Logger& root = rootLog();
    if (text.empty())
        return 0;
    Poco::StringTokenizer parts(text, " ", Poco::StringTokenizer::TOK_TRIM);
    // Exactly one space must separate number and unit: empty tokens are kept, so "10  GB" with two
    // spaces has three parts and gives 0.
    if (parts.count() != 2)
        return 0;
    std::int64_t n = 0;
    try {
        std::size_t used = 0;
        const std::string& number = parts[0];
        // "12.5" stops here on its point. "1-2" has only permitted characters, but stoll reads
        // just the 1, so the length test below refuses it. A number too large for stoll throws as
        // well and ends in the same handler.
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
