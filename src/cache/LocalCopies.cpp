// The local copies: open counts, last uses and the size bound (see LocalCopies.h).

#include "cache/LocalCopies.h"

#include "cache/CacheMutex.h"
#include "cache/ServerSession.h"

#include "cache/CacheInternal.h"
#include "cache/PathUtil.h"
#include "config/FsDB.h"
#include "connector/RateLimiter.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

namespace Corvan {

using namespace CacheDetail;

namespace {
// Evicts `copies` in their order (least recently used first) until `fits` holds; `total` and
// `freed` follow what went.
template <typename Copies, typename Fits, typename Evict>
void evictUntil(const Copies& copies, const Fits& fits, const Evict& evict, std::uintmax_t& total,
                std::uintmax_t& freed) {
    // `fits` is asked again before each copy and sees `total` and `freed` through references, so
    // both must change as soon as a copy goes. A refused copy is passed over and the next one
    // tried. The loop may also end with nothing left to evict, so callers check the result
    // themselves.
    for (const auto& c : copies) {
        if (fits())
            break;
        if (evict(c)) {
            total -= c.size;
            freed += c.size;
        }
    }
}

// Also the log prefix of keepWithinLimits and of the helpers both share, so every line about
// eviction carries this one name.
const char* const kEvict = "Corvan::Cache::makeRoom";

// Rounds up, so that a small non-zero size never shows as nothing: 1 byte gives 1 MiB, 1048577
// bytes give 2 MiB, 0 stays 0 MiB.
std::string mib(std::uintmax_t bytes) {
    return std::to_string((bytes + 1048575) / 1048576) + " MiB";
}
} // namespace

LocalCopies::LocalCopies(CacheMutex& cacheLock, const std::string& cacheDirectory,
                         const std::atomic<bool>& directoryReady, std::shared_ptr<FsDB> database,
                         ServerSession& session, EvictableCheck evictable, EvictedListener evicted)
    : cacheLock_(cacheLock), cacheDirectory_(cacheDirectory), directoryReady_(directoryReady),
      database_(std::move(database)), session_(session), evictable_(std::move(evictable)),
      evicted_(std::move(evicted)) {}

bool LocalCopies::removeUnlessOpen(const std::string& localPath) {
    // Held across both the check and the removal: otherwise openCopy could open the file in
    // between, and its stream would write to a deleted file.
    std::lock_guard<std::mutex> lock(openCopiesMutex);
    if (openCopies.count(localPath))
        return false;
    std::error_code ec;
    fs::remove(localPath, ec);
    // fs::remove sets no error for a file that does not exist, so a copy already gone counts as
    // removed.
    return !ec;
}

std::unique_ptr<std::fstream> LocalCopies::openCopy(const std::string& localPath) {
    std::lock_guard<std::mutex> lock(openCopiesMutex);
    std::error_code ec;
    if (localPath.empty() || !fs::is_regular_file(localPath, ec))
        return nullptr;
    auto stream = std::make_unique<std::fstream>(localPath, std::ios::in | std::ios::out | std::ios::binary);
    if (!stream->is_open())
        return nullptr;
    // Counted only once the stream is open, so a caller that got null has nothing to give back
    // through releaseCopy.
    ++openCopies[localPath];
    lastUse[localPath] = ++useClock;
    return stream;
}

void LocalCopies::releaseCopy(const std::string& localPath) {
    std::lock_guard<std::mutex> lock(openCopiesMutex);
    auto it = openCopies.find(localPath);
    // The entry goes with its last stream, because removeUnlessOpen looks only for the key and not
    // at the count. A path that was never counted is ignored.
    if (it != openCopies.end() && --it->second <= 0)
        openCopies.erase(it);
}

void LocalCopies::readLimits(const XmlRecordList& overrides) {
    // The override file wins over the stored setting: it is the administrator's word.
    auto setting = [&](const char* name, std::uint64_t fallback) {
        std::uint64_t value = fallback;
        std::string text;
        // Only the first override record is read. A name present there with an empty text still
        // keeps the database from being asked, and the fallback applies.
        if (!overrides.empty() && overrides.front() && overrides.front()->count(name))
            text = overrides.front()->at(name);
        else if (database_) {
            try {
                text = database_->getConfigValue("config", name, "");
            } catch (const std::exception& e) {
                error(std::string("Corvan::Cache::readLimits : ") + name + " : " + e.what());
            }
        }
        if (!text.empty() && !parseCount(text, value)) {
            error(std::string("Corvan::Cache::readLimits : ") + name + " [" + text +
                  "] is not a whole number; using " + std::to_string(fallback));
            // Set again so that the result does not depend on what the failed parse left in
            // `value`.
            value = fallback;
        }
        return value;
    };
    const Limits defaults;
    // Settings are in MiB and the fields in bytes, so the default is divided on the way in and the
    // result multiplied on the way out: 10240 MiB becomes 10737418240 bytes.
    limits_.sizeBytes = setting("cachesizelimitmb", defaults.sizeBytes / 1048576) * 1048576;
    limits_.freeSpaceBytes = setting("cachefreespacemb", defaults.freeSpaceBytes / 1048576) * 1048576;
    RateLimiter::uploads().setRateKiBps(setting("uploadlimitkbps", 0));
    RateLimiter::downloads().setRateKiBps(setting("downloadlimitkbps", 0));
    info("Corvan::Cache::readLimits : cache limit " +
         (limits_.sizeBytes ? mib(limits_.sizeBytes) : std::string("none")) + ", free space kept " +
         mib(limits_.freeSpaceBytes) + ", upload limit " +
         std::to_string(RateLimiter::uploads().rateKiBps()) + " KiB/s, download limit " +
         std::to_string(RateLimiter::downloads().rateKiBps()) + " KiB/s (0: none)");
}

LocalCopies::Limits LocalCopies::limits() {
    // The two bounds are written one after the other by readLimits, so they are copied out under
    // the lock to belong together.
    std::lock_guard<CacheMutex> lock(cacheLock_);
    return limits_;
}

void LocalCopies::noteUse(const std::string& localPath) {
    std::lock_guard<std::mutex> lock(openCopiesMutex);
    // The clock is a counter raised before use, so the first tick is 1 and 0 stays free to mean
    // "not used in this run".
    lastUse[localPath] = ++useClock;
}

// A file in the cache tree, as makeRoom weighs it.
struct LocalCopies::CachedCopy {
    std::string local;
    std::uintmax_t size;
    std::uint64_t used; // tick of its last use (useClock), 0 when not used in this run
    fs::file_time_type written;
};

// Tries the cheap answers first (no size limit, or a recent estimate), then counts the tree and
// evicts. A cache that stays over its size limit is only reported; too little disk space alone
// makes the answer false.
bool LocalCopies::makeRoom(std::int64_t bytes, const std::string& forLocal) {
    const std::uintmax_t wanted = bytes > 0 ? static_cast<std::uintmax_t>(bytes) : 0;
    const Limits lim = limits_;
    std::error_code ec;
    const fs::space_info space = fs::space(cacheDirectory_, ec);
    // UINTMAX_MAX stands for "free space unknown", which never refuses a download. roomOnDisk
    // tests it before adding `freed`, since the sum would wrap around.
    const std::uintmax_t available = ec ? UINTMAX_MAX : space.available;
    auto roomOnDisk = [&](std::uintmax_t freed) {
        return available == UINTMAX_MAX || available + freed >= wanted + lim.freeSpaceBytes;
    };
    if (lim.sizeBytes == 0 && roomOnDisk(0))
        return true;
    // Counting a large cache tree before every download would make each one slower than the
    // last: while the cache is well below its limit (half of it, leaving room for what is
    // written meanwhile) a recent count plus what was downloaded since is enough.
    const auto now = std::chrono::steady_clock::now();
    // The time of the count is not renewed here, so a full count comes at the latest with the
    // first call ten seconds after the last one. A default time point means the tree was never
    // counted. With a limit of 10240 MiB the shortcut ends once estimate and download together
    // pass 5120 MiB.
    if (estimatedAt != std::chrono::steady_clock::time_point{} &&
        now - estimatedAt < std::chrono::seconds(10) && estimatedTotal + wanted <= lim.sizeBytes / 2 &&
        roomOnDisk(0)) {
        estimatedTotal += wanted;
        return true;
    }

    std::uintmax_t total = 0;
    const std::vector<CachedCopy> copies = cachedCopies(forLocal, total);
    std::uintmax_t freed = 0;
    // With a limit of 100 MiB, 90 held and 20 wanted, 110 does not fit; evicting a 15 MiB copy
    // leaves 75 + 20 = 95, and the loop stops.
    auto fits = [&] { return (lim.sizeBytes == 0 || total + wanted <= lim.sizeBytes) && roomOnDisk(freed); };
    evictUntil(
        copies, fits, [this](const CachedCopy& c) { return evictCopy(c); }, total, freed);

    estimatedTotal = total + wanted;
    estimatedAt = now;
    noteOverLimit(total, wanted, lim.sizeBytes);
    if (!roomOnDisk(freed)) {
        error(std::string(kEvict) + " : not downloading " + forLocal + " (" + std::to_string(wanted) +
              " bytes): the disk holding the cache has " + mib(available + freed) + " free, and " +
              mib(lim.freeSpaceBytes) + " must stay free");
        return false;
    }
    return true;
}

void LocalCopies::keepWithinLimits(std::int64_t sentBytes) {
    std::lock_guard<CacheMutex> lock(cacheLock_);
    // Without a tree set up there is nothing to walk, and the paths below build on this directory.
    if (!directoryReady_ || cacheDirectory_.empty())
        return;
    const Limits lim = limits_;
    std::error_code ec;
    const fs::space_info space = fs::space(cacheDirectory_, ec);
    const std::uintmax_t available = ec ? UINTMAX_MAX : space.available;
    // A disk below its free-space floor (or full) gets back what sent copies hold.
    const bool diskShort = available != UINTMAX_MAX && available < lim.freeSpaceBytes;
    if (lim.sizeBytes == 0 && !diskShort)
        return;
    // What was just sent is in the tree now (it was written there): counted into the estimate,
    // so that writes, not only downloads, bring the next full count nearer.
    if (sentBytes > 0)
        estimatedTotal += static_cast<std::uintmax_t>(sentBytes);
    const auto now = std::chrono::steady_clock::now();
    // A short disk skips the estimate: that figure tells how large the cache is, not how full its
    // disk.
    if (!diskShort && estimatedAt != std::chrono::steady_clock::time_point{} &&
        now - estimatedAt < std::chrono::seconds(10) && estimatedTotal <= lim.sizeBytes / 2)
        return;

    std::uintmax_t total = 0;
    const std::vector<CachedCopy> copies = cachedCopies("", total);
    std::uintmax_t freed = 0;
    // Unlike in makeRoom nothing is added to `total`: the bytes just sent are already among the
    // files counted.
    auto fits = [&] {
        return (lim.sizeBytes == 0 || total <= lim.sizeBytes) &&
               (available == UINTMAX_MAX || available + freed >= lim.freeSpaceBytes);
    };
    evictUntil(
        copies, fits, [this](const CachedCopy& c) { return evictCopy(c); }, total, freed);
    estimatedTotal = total;
    estimatedAt = now;
    // Staying over the limit is only logged here and leaves the notice flag as it was; falling
    // back within it ends the episode, so that noteOverLimit may tell the user again.
    if (lim.sizeBytes != 0 && total > lim.sizeBytes)
        debug(std::string(kEvict) + " : after an upload the cache holds " + mib(total) +
              ", over its limit of " + mib(lim.sizeBytes) + ": the rest is in use or not yet sent");
    else
        overLimitNoticed = false;
}

std::vector<LocalCopies::CachedCopy> LocalCopies::cachedCopies(const std::string& forLocal,
                                                               std::uintmax_t& total) {
    std::vector<CachedCopy> copies;
    std::error_code ec;
    {
        // Held for the whole walk because `lastUse` is read for each file; opening, releasing and
        // noting a use wait until it ends.
        std::lock_guard<std::mutex> useLock(openCopiesMutex);
        for (fs::recursive_directory_iterator
                 it(cacheDirectory_, fs::directory_options::skip_permission_denied, ec),
             end;
             !ec && it != end; it.increment(ec)) {
            // Kept apart from `ec`, so that a file that vanishes or cannot be read is skipped
            // without ending the walk.
            std::error_code fileEc;
            if (!it->is_regular_file(fileEc))
                continue;
            const std::uintmax_t size = it->file_size(fileEc);
            if (fileEc)
                continue;
            total += size;
            const std::string local = it->path().string();
            // Staging files (downloads and uploads under way) count, but are never candidates.
            if (it->path().parent_path().filename() == Util::stagingFolderName() || local == forLocal)
                continue;
            auto used = lastUse.find(local);
            copies.push_back(
                {local, size, used == lastUse.end() ? 0 : used->second, it->last_write_time(fileEc)});
        }
    }
    if (ec)
        error(std::string(kEvict) + " : cannot list " + cacheDirectory_ + " : " + ec.message());
    // Copies not used in this run all have tick 0, so they come first, ordered by their write
    // time; the others follow by tick. Ticks 0 (written Tuesday), 7 and 0 (written Monday) sort as
    // Monday's, Tuesday's, then 7.
    std::sort(copies.begin(), copies.end(), [](const CachedCopy& a, const CachedCopy& b) {
        return a.used != b.used ? a.used < b.used : a.written < b.written;
    });
    return copies;
}

bool LocalCopies::evictCopy(const CachedCopy& c) {
    // The drive path is what follows the cache directory, with backslashes: under "/cache", the
    // copy "/cache/docs/a.txt" becomes "\docs\a.txt". This relies on the walk having started at
    // that same directory.
    std::string drivePath = c.local.substr(cacheDirectory_.size());
    std::replace(drivePath.begin(), drivePath.end(), '/', '\\');
    // The order matters: the second call deletes the file, so it may run only after the cache has
    // agreed.
    if (!evictable_(drivePath, c.local, c.size) || !removeUnlessOpen(c.local))
        return false;
    ++evictions;
    evicted_(c.local);
    {
        // Taken anew because removeUnlessOpen has let it go, and only after `evicted_` returned,
        // as nothing else may be called under this mutex.
        std::lock_guard<std::mutex> useLock(openCopiesMutex);
        lastUse.erase(c.local);
    }
    info(std::string(kEvict) + " : evicted " + drivePath + " (" + std::to_string(c.size) +
         " bytes) to keep the cache within its limit; it is downloaded again when opened (" +
         std::to_string(evictions.load()) + " evicted so far)");
    return true;
}

void LocalCopies::noteOverLimit(std::uintmax_t total, std::uintmax_t wanted, std::uint64_t limit) {
    // Fitting again, or having no limit, ends the episode, so the next time over the limit is told
    // to the user anew.
    if (limit == 0 || total + wanted <= limit) {
        overLimitNoticed = false;
        return;
    }
    // Only what may not go is left: the download goes ahead, so the file can be read.
    error(std::string(kEvict) + " : the cache holds " + mib(total) + " and cannot shrink to its limit of " +
          mib(limit) + ": what is left is in use or not yet sent to the server");
    // The log line above is written each time, the user's notice only for the first time in an
    // episode.
    if (!overLimitNoticed)
        session_.addNotice("The local cache is over its limit of " + mib(limit) +
                           ": the files it holds are in use or not yet sent to the server");
    overLimitNoticed = true;
}

} // namespace Corvan
