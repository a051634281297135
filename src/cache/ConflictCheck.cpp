// Edits on both sides: before an edited copy goes up, the server's file is compared with the
// version the copy was made from (its baseline). When someone else changed it meanwhile, ours is
// uploaded beside it as "name (conflict YYYY-MM-DD HHMMSS).ext" and theirs keeps the name, so
// neither version is lost; the user is told once.
//
// Per upload of a copy:
//   deleted or renamed on the drive since it was staged      -> not sent (the queue deletes the
//     old name on the server, as after a send)
//   no baseline (a copy from an earlier run, a new file)  -> uploaded as always
//   the server does not list the name                     -> uploaded as always (recreated)
//   the server lists the baseline's size and time         -> uploaded as always
//   (baseline time not known yet: our own accepted upload, the size alone decides)
//   the server lists another size or time                 -> conflict copy uploaded, the
//     listing refreshed, which replaces the local copy with the server's version unless in use
//   the listing cannot be had                             -> checked against the listing the
//     drive holds (uploaded as always when it holds none)
//   the copy met a conflict before and stayed in use      -> uploaded again as the same
//     conflict copy, until the copy is replaced by the server's version
// The server's listing is fetched once per folder per burst of uploads to it (kept in
// conflictListings until the queue holds nothing more for that folder, or an upload fails).

#include "cache/ConflictCheck.h"

#include "cache/Cache.h"

#include "cache/CacheInternal.h"
#include "cache/CorvanFile.h"
#include "cache/PathUtil.h"
#include "connector/CorvanConnector.h"
#include "uploads/UploadQueue.h"

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>

namespace fs = std::filesystem;

namespace Corvan {

using namespace CacheDetail;

namespace {
const char* const kConflict = "Corvan::Cache::uploadOnConflict";
std::atomic<unsigned long> conflictCounter{0};

// "report.txt" -> "report (conflict 2026-12-16 031502).txt"; a leading dot is part of the stem.
std::string conflictName(const std::string& name, int attempt) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H%M%S", &local);
    const auto dot = name.rfind('.');
    const bool hasExt = dot != std::string::npos && dot > 0;
    const std::string stem = hasExt ? name.substr(0, dot) : name;
    const std::string ext = hasExt ? name.substr(dot) : "";
    return stem + " (conflict " + stamp + (attempt > 1 ? " " + std::to_string(attempt) : "") + ")" + ext;
}

std::string childOf(const std::string& folder, const std::string& name) {
    const std::string base = Util::stripTrailingSeparator(folder);
    return (base == "\\" || base.empty()) ? "\\" + name : base + "\\" + name;
}
} // namespace

ConflictCheck::ConflictCheck(Cache& cache) : cache_(cache) {}

void ConflictCheck::noteSentInBurst(const std::string& serverFolder, const std::string& name,
                                    std::int64_t sent, std::uint64_t seq) {
    if (auto burst = conflictListings.find(serverFolder); burst != conflictListings.end())
        burst->second[name] = Baseline{sent, 0, seq, {}, {}};
}

void ConflictCheck::endConflictBurst(const std::string& serverFolder) {
    std::lock_guard<CacheMutex> lock(cache_.cacheLock);
    conflictListings.erase(serverFolder);
}

bool ConflictCheck::uploadOnConflict(const std::string& serverFolder, const std::string& localFile,
                                     const std::function<bool()>& unchanged, UploadResult& result) {
    ConflictUpload job;
    job.name = Util::splitLocalPath(localFile).second;
    bool haveListing = false;
    {
        std::lock_guard<CacheMutex> lock(cache_.cacheLock);
        try {
            job.drivePath = childOf(cache_.translation_->corvanToDrive(serverFolder), job.name);
        } catch (const std::exception&) {
            return false; // an untranslatable folder holds no copy with a baseline
        }
        job.local = Util::localCopyPath(cache_.cacheDirectory_, job.drivePath);
        if (cache_.uploadQueue_->awaitsRemoteDelete(job.local)) {
            // Deleted or renamed on the drive before it went out: its bytes are not to be sent.
            // The queue still removes the old name from the server, as after a send.
            info(std::string(kConflict) + " : " + job.drivePath +
                 " was deleted or renamed before its upload; not sent");
            result = UploadResult::sent();
            return true;
        }
        auto it = cache_.baselines.find(job.local);
        if (it == cache_.baselines.end() || it->second.size < 0)
            return false;
        job.base = it->second;
        haveListing = conflictListings.count(serverFolder) > 0;
    }
    job.again = !job.base.conflictCopy.empty();
    if (!job.again && !haveListing && !listForConflictCheck(serverFolder, job))
        return false;
    job.copyName = job.base.conflictCopy;
    if (!job.again && !pickConflictName(serverFolder, job))
        return false;
    result = sendConflictCopy(serverFolder, localFile, job.copyName, unchanged);
    if (result.kind != UploadResult::Kind::Sent)
        return true;
    noteConflictCopySent(serverFolder, localFile, job);
    return true;
}

bool ConflictCheck::listForConflictCheck(const std::string& serverFolder, const ConflictUpload& job) {
    // Uploads accepted while the listing is on its way are newer than what it shows.
    const std::uint64_t seq = cache_.uploadQueue_->deliverySeq();
    auto conn = cache_.connector();
    XmlRecordList entries, meta;
    std::map<std::string, Baseline> listed;
    if (!conn || !conn->getFileList(serverFolder, entries, meta, 1)) {
        // The listing the drive holds is the best word left on the server's version.
        std::lock_guard<CacheMutex> lock(cache_.cacheLock);
        auto held = cache_.index.find(job.drivePath);
        if (held == cache_.index.end() || held->second->getServerSize() < 0) {
            error(std::string(kConflict) + " : cannot list " + serverFolder + " to check " + job.drivePath +
                  " for changes on the server; uploading it");
            return false;
        }
        error(std::string(kConflict) + " : cannot list " + serverFolder + " to check " + job.drivePath +
              " for changes on the server; checking it against the listing held");
        listed[job.name] = Baseline{
            held->second->getServerSize(),
            held->second->getServerWriteTime(),
            cache_.listingFetchedAt(Util::stripTrailingSeparator(Util::splitPath(job.drivePath).first)),
            {},
            {}};
        entries.clear();
    }
    for (const XmlRecord& e : entries) {
        if (!e || !e->count("name") || (e->count("type") && e->at("type") == "dir"))
            continue;
        Baseline b;
        b.seq = seq;
        char* end = nullptr;
        const std::string& size = e->count("fullsize") ? e->at("fullsize") : std::string();
        b.size = size.empty() ? -1 : std::strtoll(size.c_str(), &end, 10);
        if (e->count("modifiedepoch"))
            b.time = Util::unixToFileTime(std::strtoll(e->at("modifiedepoch").c_str(), nullptr, 10));
        listed[e->at("name")] = b;
    }
    std::lock_guard<CacheMutex> lock(cache_.cacheLock);
    auto& kept = conflictListings[serverFolder];
    const std::string folder = Util::splitPath(job.drivePath).first;
    for (auto& [n, b] : listed) {
        // One of ours that went up meanwhile: the listing shows its earlier version, which
        // would pass for someone else's change at that file's next upload.
        if (n != job.name && cache_.uploadQueue_->deliveredSince(
                                 Util::localCopyPath(cache_.cacheDirectory_, childOf(folder, n)), seq))
            continue;
        kept[n] = b;
    }
    return true;
}

bool ConflictCheck::pickConflictName(const std::string& serverFolder, ConflictUpload& job) {
    std::lock_guard<CacheMutex> lock(cache_.cacheLock);
    auto& listed = conflictListings[serverFolder];
    auto entry = listed.find(job.name);
    if (entry == listed.end())
        return false; // gone from the server: ours is the only version
    const Baseline server = entry->second;
    // Judged on the copy's own baseline, so that a date learnt here stays with it.
    auto own = cache_.baselines.find(job.local);
    Baseline& base = own != cache_.baselines.end() ? own->second : job.base;
    if (judgeServerVersion(base, server.size, server.time, server.seq) != Verdict::Changed)
        return false;
    for (int attempt = 1; job.copyName.empty() || listed.count(job.copyName); ++attempt)
        job.copyName = conflictName(job.name, attempt);
    info(std::string(kConflict) + " : " + job.drivePath + " changed on the server (" +
         std::to_string(server.size) + " bytes) since this copy was made from its version of " +
         std::to_string(base.size) + " bytes; uploading ours as " + job.copyName);
    return true;
}

UploadResult ConflictCheck::sendConflictCopy(const std::string& serverFolder, const std::string& localFile,
                                             const std::string& copyName,
                                             const std::function<bool()>& unchanged) {
    // The upload sends a file by its own name: a link (or copy) of the copy under the conflict
    // name, in a folder of its own in the staging area beside it. A link shares the copy's
    // bytes, so the unchanged check still covers a change made while it is sent.
    const fs::path folder = fs::path(Util::stagingPath(localFile)).parent_path() /
                            ("conflict-" + std::to_string(++conflictCounter));
    const fs::path copy = folder / copyName;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (!ec) {
        fs::create_hard_link(localFile, copy, ec);
        if (ec)
            fs::copy_file(localFile, copy, fs::copy_options::overwrite_existing, ec);
    }
    if (ec) {
        error(std::string(kConflict) + " : cannot stage " + copy.string() + " : " + ec.message());
        fs::remove_all(folder, ec);
        return UploadResult::failed();
    }
    const UploadResult result = cache_.changes_->uploadDirect(serverFolder, copy.string(), unchanged);
    fs::remove_all(folder, ec);
    return result;
}

void ConflictCheck::noteConflictCopySent(const std::string& serverFolder, const std::string& localFile,
                                         const ConflictUpload& job) {
    const std::string& drivePath = job.drivePath;
    const std::string& copyName = job.copyName;
    // This request is done: the server holds our bytes, under the other name.
    cache_.uploadQueue_->noteDelivered(localFile);
    if (job.again) {
        info(std::string(kConflict) + " : " + drivePath +
             " is still kept apart from the server's version, as " + copyName);
    } else {
        info(std::string(kConflict) + " : both versions of " + drivePath +
             " are kept: the server's under its name, ours as " + copyName);
        cache_.session_->addNotice(
            drivePath + " was changed on the server while you edited it: both versions are kept, yours as " +
            copyName);
    }
    std::string parent;
    {
        std::lock_guard<CacheMutex> lock(cache_.cacheLock);
        conflictListings[serverFolder][copyName] = Baseline{};
        parent = Util::splitPath(drivePath).first;
        // The name now stands for the server's version: the listing below replaces the copy with
        // it (a new baseline), unless the copy is in use or holds newer edits; those go to the
        // same conflict copy, never over the server's version, until the copy is replaced.
        if (auto kept = cache_.baselines.find(job.local); kept != cache_.baselines.end())
            kept->second.conflictCopy = copyName;
    }
    try {
        cache_.listings_->enumerateFolder(parent, "*", true, 0);
    } catch (const std::exception& e) {
        error(std::string(kConflict) + " : refetch of " + parent + " failed: " + e.what());
    }
    cache_.session_->notifyChange(drivePath);
}

ConflictCheck::Verdict ConflictCheck::judgeServerVersion(Baseline& base, std::int64_t size,
                                                         std::uint64_t time, std::uint64_t listedAt) {
    if (base.time == 0) {
        // Our own upload, not dated yet: only a listing requested after the server took it may
        // date it. One requested before may still show the version that upload replaced.
        if (base.seq > 0 && listedAt < base.seq)
            return Verdict::Undecided;
        if (size == base.size) {
            if (time == 0)
                return Verdict::Same;
            base.time = time;
            // What was sent before this version can no longer be dated: only dated versions
            // stay, so an undated one never passes for someone else's later write of its size.
            for (auto it = base.sent.begin(); it != base.sent.end();) {
                if (it->seq == base.seq && base.seq > 0)
                    (it++)->time = time;
                else if (it->time == 0)
                    it = base.sent.erase(it);
                else
                    ++it;
            }
            return Verdict::Same;
        }
    } else if (size == base.size && (time == 0 || time == base.time)) {
        return Verdict::Same;
    }
    for (const SentVersion& v : base.sent)
        if (v.size == size && v.time != 0 && (time == 0 || v.time == time))
            return Verdict::Same;
    return Verdict::Changed;
}

void ConflictCheck::noteSentVersion(const std::string& local, std::int64_t sent, std::uint64_t seq) {
    constexpr std::size_t kVersionsKept = 4;
    Baseline& base = cache_.baselines[local];
    base.size = sent;
    base.time = 0;
    base.seq = seq;
    base.conflictCopy.clear();
    base.sent.push_back(SentVersion{sent, 0, seq});
    if (base.sent.size() > kVersionsKept)
        base.sent.erase(base.sent.begin(), base.sent.end() - kVersionsKept);
}

} // namespace Corvan
