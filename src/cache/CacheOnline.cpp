// The offline state. When a listing, status or command request finds the server gone (connection
// refused, host not found, no answer within the short metadata timeout), the drive goes offline
// at once rather than letting every later caller wait again:
//   - cached copies and the last listings stay usable; `df` answers from the last figures;
//   - what needs the server (an uncached download, a folder never listed, mkdir, rename,
//     delete) fails at once, and the drive's handlers report EIO;
//   - written files stay in the cache and in the upload queue, which does not try while offline.
// A probe asks for the server's status after 1 s, then after a delay doubled each time up to
// 30 s; any reply brings the drive online again: the user is told, and the queue sends at once.
// A lost session is restored by the next request that needs it (listing or upload).
//
// States: online --server gone (noteReachability false)--> offline, probe running
//         offline --any reply (probe or another request)--> online, queue woken

#include "cache/Cache.h"

#include "cache/CacheInternal.h"
#include "connector/CorvanConnector.h"
#include "uploads/UploadQueue.h"

#include <algorithm>
#include <chrono>
#include <ctime>

namespace Corvan {

using namespace CacheDetail;

void Cache::addNotice(const std::string& text) {
    std::lock_guard<std::mutex> lock(statusMutex);
    notices.push_back(text);
}

// Called on the requesting thread, which may hold the cache lock: takes only its own locks.
void Cache::noteReachability(bool reachable, const std::string& why) {
    if (reachable) {
        if (!offline_.exchange(false))
            return;
        info("Corvan::Cache : CorvanDrive is online again");
        addNotice("CorvanDrive is online again");
        if (uploadQueue_)
            uploadQueue_->retryNow();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(statusMutex);
        lastOfflineReason = why;
    }
    if (offline_.exchange(true))
        return;
    error("Corvan::Cache : CorvanDrive is offline: the server does not answer (" + why + ")");
    addNotice("CorvanDrive is offline: the server does not answer (" + why + ")");
    std::lock_guard<std::mutex> lock(probeMutex);
    if (probeRunning || probeStopped)
        return;
    if (probeThread.joinable())
        probeThread.join(); // an earlier probe that has ended
    probeRunning = true;
    probeThread = std::thread([this] { probeUntilOnline(); });
}

std::string Cache::offlineReason() {
    std::lock_guard<std::mutex> lock(statusMutex);
    return lastOfflineReason;
}

namespace {
// Time since boot including suspend, and the wall clock: the monotonic clock stands still while
// the machine sleeps.
std::chrono::milliseconds bootTime() {
    timespec t{};
    ::clock_gettime(CLOCK_BOOTTIME, &t);
    return std::chrono::milliseconds(static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000);
}
std::chrono::milliseconds wallTime() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
}
} // namespace

void Cache::probeUntilOnline() {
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
            probeWake.wait_for(lock, std::min<std::chrono::steady_clock::duration>(slice, until - now),
                               [this] { return probeStopped; });
            const auto stepped = std::chrono::steady_clock::now() - now;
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
        delay = std::min(delay * 2, longest);
    }
    probeRunning = false;
}

void Cache::stopProbe() {
    {
        std::lock_guard<std::mutex> lock(probeMutex);
        probeStopped = true;
    }
    probeWake.notify_all();
    if (probeThread.joinable())
        probeThread.join();
}

} // namespace Corvan
