// File contents: the local copy of a file is downloaded whole, into a temporary file in the
// folder's staging area, and renamed into place only when the download succeeded. So a copy is
// either absent or complete; a cut download never becomes the file.
//
// Download states (per local path):
//   absent --start--> downloading (temp file in ".corvantmp", cache lock released; readers may
//                     use the bytes held so far through its CopyDownload)
//          --ok, and its length is the size the server listed--> renamed into place (under the
//            lock) --> present
//          --failed, cut or of another length--> copy stays absent (or the old copy stays,
//            when forced); the bytes that arrived are kept as a partial copy of that server
//            version, and the next download of the same version asks only for the rest
// Two threads asking for the same copy at once: the second joins the first's download.

#include "cache/Cache.h"

#include "cache/CacheInternal.h"
#include "cache/CopyDownload.h"
#include "cache/CorvanFile.h"
#include "cache/PathUtil.h"
#include "connector/CorvanConnector.h"
#include "kit/Interruption.h"
#include "uploads/UploadQueue.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;

namespace Corvan {

using namespace CacheDetail;

namespace {
std::condition_variable_any downloadDone; // signalled (with cacheLock) when a download ends
std::atomic<unsigned long> downloadCounter{0};
} // namespace

// Under the cache lock: either the copy is there (Present), or a download of it runs already
// (Joined: `running` is it), or one was made and registered (Started: `running` is it, and the
// caller runs it), or no copy can be had (Failed).
Cache::DownloadStart Cache::prepareDownload(std::unique_lock<CacheMutex>& lock, const std::string& name,
                                            const std::string& nameWithPath,
                                            const std::string& displayNameWithPath, std::string& localPath,
                                            bool force, std::shared_ptr<CopyDownload>& running,
                                            PendingDownload& job) {
    if (!cacheDirectoryReady)
        computeCacheDirectory(); // cleared by clearCacheContents; the account is still the same
    if (!cacheDirectoryReady || !Util::isSafeDrivePath(displayNameWithPath)) {
        error("Corvan::Cache::cacheFile : no local copy possible for " + displayNameWithPath);
        return DownloadStart::Failed;
    }
    localPath = Util::localCopyPath(cacheDirectory_, displayNameWithPath);
    // A forced refresh runs inside reconciliation, which holds the lock: it must not wait.
    if (!force) {
        const auto active = activeDownloads.find(localPath);
        if (active != activeDownloads.end()) {
            running = active->second;
            return DownloadStart::Joined;
        }
    }
    std::error_code ec;
    if (fs::exists(localPath, ec) && !force) {
        copies_->noteUse(localPath);
        return DownloadStart::Present;
    }
    const auto record = listings_->findRecord(displayNameWithPath);
    if (!record)
        return DownloadStart::Present;
    if (session_->isOffline()) {
        error("Corvan::Cache::cacheFile : offline: cannot download " + displayNameWithPath);
        return DownloadStart::Failed;
    }
    // What the server listed for the file: a reply of another length (an error page sent with
    // 200, a file that is not this one) is not the file.
    const std::int64_t serverSize = record->getServerSize();
    const std::uint64_t serverTime = record->getServerWriteTime();
    // Room first: least recently used copies go, and a disk below its free-space floor takes
    // no more downloads.
    if (!copies_->makeRoom(serverSize, localPath))
        return DownloadStart::Failed;

    std::string temp;
    std::int64_t resumeAt = 0;
    if (!stageDownload(localPath, name, nameWithPath, serverSize, serverTime, temp, resumeAt))
        return DownloadStart::Failed;
    running = std::make_shared<CopyDownload>(localPath, temp, serverSize);
    running->held(resumeAt);
    downloading.insert(localPath);
    if (!force)
        activeDownloads[localPath] = running;
    job = PendingDownload{name, nameWithPath, serverSize, serverTime, resumeAt, force};
    (void)lock;
    return DownloadStart::Started;
}

bool Cache::stageDownload(const std::string& localPath, const std::string& name,
                          const std::string& nameWithPath, std::int64_t serverSize, std::uint64_t serverTime,
                          std::string& temp, std::int64_t& resumeAt) {
    std::error_code ec;
    const auto parent = Util::splitLocalPath(localPath).first;
    const std::string staging = parent + "/" + Util::stagingFolderName();
    fs::create_directories(staging, ec);
    if (ec) {
        error("Corvan::Cache::cacheFile Error downloading file " + nameWithPath + " : " + name + " (" +
              ec.message() + ")");
        return false;
    }
    // What an earlier, cut download of this very version left: only the rest is asked for.
    const auto partial = partialCopies.find(localPath);
    if (partial != partialCopies.end()) {
        const PartialCopy kept = partial->second;
        partialCopies.erase(partial);
        const auto got = fs::file_size(kept.temp, ec);
        if (!ec && kept.size == serverSize && kept.time == serverTime && serverSize >= 0 && got > 0 &&
            static_cast<std::int64_t>(got) < serverSize) {
            temp = kept.temp;
            resumeAt = static_cast<std::int64_t>(got);
        } else {
            fs::remove(kept.temp, ec);
        }
    }
    if (temp.empty()) {
        temp = staging + "/" +
               Util::temporaryName(Util::splitLocalPath(localPath).second,
                                   ".download-" + std::to_string(++downloadCounter));
        // Made now, so that readers can open it before the first byte arrives.
        std::ofstream(temp, std::ios::binary | std::ios::trunc);
        if (!fs::exists(temp, ec)) {
            error("Corvan::Cache::cacheFile Error downloading file " + nameWithPath + " : " + name +
                  " (cannot make " + temp + ")");
            return false;
        }
    }
    return true;
}

namespace {

// The transfer of a download into its temporary file, with no lock held. Bytes are shown to
// readers, and kept for a resume, only from a reply that announces the listed length
// (`genuine`): an error page sent with 200 is never read as the file, and is refused by the
// length check, which leaves nothing of it.
bool transfer(const std::shared_ptr<CorvanConnector>& conn, CopyDownload& download,
              const std::string& nameWithPath, const std::string& name, std::int64_t resumeAt,
              std::int64_t serverSize, bool& genuine) {
    const std::string& temp = download.tempPath();
    auto held = [&](std::int64_t bytes, std::int64_t total) {
        genuine = serverSize >= 0 && total == serverSize;
        return download.held(genuine ? bytes : 0);
    };
    bool ok = false;
    try {
        ok = conn && conn->downloadFile(nameWithPath, name, temp, "", resumeAt > 0 ? resumeAt : -1, -1, held);
    } catch (const std::exception& e) {
        error("Corvan::Cache::cacheFile : " + std::string(e.what()));
        ok = false;
    }
    std::error_code ec;
    const auto got = fs::file_size(temp, ec);
    if (ok && serverSize >= 0 && (ec || static_cast<std::int64_t>(got) != serverSize)) {
        error("Corvan::Cache::cacheFile Error downloading file " + nameWithPath + " : " + name +
              " (received " + (ec ? std::string("no") : std::to_string(got)) + " bytes, the server lists " +
              std::to_string(serverSize) + ")");
        ok = false;
        fs::remove(temp, ec); // too long, or not this file at all: nothing in it is worth keeping
    }
    return ok;
}

} // namespace

// Runs a download that prepareDownload started: the transfer without the cache lock (unless the
// caller holds it, as a forced refresh does), then the copy into place under it.
bool Cache::runDownload(std::unique_lock<CacheMutex>& lock, const std::shared_ptr<CopyDownload>& download,
                        const PendingDownload& job) {
    const std::string& localPath = download->localPath();
    const std::string& temp = download->tempPath();
    const std::string& nameWithPath = job.nameWithPath;
    const std::string& name = job.name;
    auto conn = connector();
    lock.unlock();                   // the transfer runs without the cache lock (unless the caller holds it)
    bool genuine = job.resumeAt > 0; // a kept partial came from a reply of the listed length
    bool ok = transfer(conn, *download, nameWithPath, name, job.resumeAt, job.serverSize, genuine);
    std::error_code ec;
    lock.lock();
    downloading.erase(localPath);
    const auto active = activeDownloads.find(localPath);
    if (active != activeDownloads.end() && active->second == download)
        activeDownloads.erase(active); // a forced refresh never stands for another's download
    downloadDone.notify_all();

    if (!ok) {
        // A cut transfer of a known version keeps what arrived, for the next download to finish.
        std::error_code sizeError;
        const auto kept = fs::file_size(temp, sizeError);
        if (genuine && !sizeError && kept > 0 && static_cast<std::int64_t>(kept) < job.serverSize &&
            !shuttingDown)
            partialCopies[localPath] = PartialCopy{temp, job.serverSize, job.serverTime};
        else
            fs::remove(temp, ec);
        download->finish(false);
        error("Corvan::Cache::cacheFile Error downloading file " + nameWithPath + " : " + name);
        return false;
    }
    if (!job.force && fs::exists(localPath, ec)) {
        // The file appeared meanwhile (created or written on the drive): never overwrite it. The
        // readers of this download keep the server's version they started with.
        fs::remove(temp, ec);
        download->finish(false);
        return true;
    }
    if (shuttingDown) {
        fs::remove(temp, ec);
        download->finish(false);
        return false;
    }
    fs::rename(temp, localPath, ec);
    if (ec) {
        error("Corvan::Cache::cacheFile Error downloading file " + nameWithPath + " : " + name +
              " (cannot put it in place: " + ec.message() + ")");
        fs::remove(temp, ec);
        download->finish(false);
        return false;
    }
    {
        Baseline& base = baselines[localPath];
        // Fetched again before a listing dated our own upload: still that upload, still waiting
        // for a listing requested after it. The versions this copy sent stay known.
        const bool ownUndated =
            job.serverTime == 0 && base.time == 0 && base.seq > 0 && base.size == job.serverSize;
        base.size = job.serverSize;
        base.time = job.serverTime;
        base.conflictCopy.clear();
        if (!ownUndated)
            base.seq = 0;
    }
    copies_->noteUse(localPath);
    download->finish(true);
    return true;
}

bool Cache::cacheFile(const std::string& name, const std::string& nameWithPath,
                      const std::string& displayNameWithPath, std::string& localPath, bool force) {
    if (shuttingDown)
        return false;
    if (!force && Kit::interruptible() && !cacheLock.heldByThisThread()) {
        // A request of the system that can be called off (its caller killed) must be able to
        // stop waiting at any moment, which it cannot inside a transfer: the download runs on a
        // thread of its own and goes on for the others when this caller gives up. One that
        // another caller started and that failed is tried once afresh.
        for (int attempt = 0; attempt < 2; ++attempt) {
            std::shared_ptr<CopyDownload> running;
            if (!startCacheFile(name, nameWithPath, displayNameWithPath, localPath, running))
                return false;
            if (!running || running->waitEnd())
                return true;
        }
        return false;
    }
    std::unique_lock<CacheMutex> lock(cacheLock);
    for (;;) {
        std::shared_ptr<CopyDownload> running;
        PendingDownload job;
        switch (
            prepareDownload(lock, name, nameWithPath, displayNameWithPath, localPath, force, running, job)) {
        case DownloadStart::Present:
            return true;
        case DownloadStart::Failed:
            return false;
        case DownloadStart::Started:
            return runDownload(lock, running, job);
        case DownloadStart::Joined:
            // Another thread is fetching the same copy: wait for its outcome instead of racing
            // it, then look again (a failed one is tried afresh, as the caller asked for a copy).
            Kit::waitInterruptibly(
                downloadDone, lock,
                [&] { return !(activeDownloads.count(localPath) && activeDownloads[localPath] == running); },
                "the download of " + displayNameWithPath);
            break;
        }
    }
}

bool Cache::startCacheFile(const std::string& name, const std::string& nameWithPath,
                           const std::string& displayNameWithPath, std::string& localPath,
                           std::shared_ptr<CopyDownload>& running) {
    running.reset();
    if (shuttingDown)
        return false;
    std::unique_lock<CacheMutex> lock(cacheLock);
    std::shared_ptr<CopyDownload> download;
    PendingDownload job;
    switch (prepareDownload(lock, name, nameWithPath, displayNameWithPath, localPath, false, download, job)) {
    case DownloadStart::Present:
        return true;
    case DownloadStart::Failed:
        return false;
    case DownloadStart::Joined:
        running = download;
        return true;
    case DownloadStart::Started:
        break;
    }
    if (!startCountedThread([this, download, job] {
            std::unique_lock<CacheMutex> own(cacheLock);
            runDownload(own, download, job);
        })) {
        // No thread to spare: this caller fetches the copy itself, as before streaming existed.
        error("Corvan::Cache::startCacheFile : no thread for the download");
        return runDownload(lock, download, job);
    }
    running = download;
    return true;
}

bool Cache::dropOutdatedCopy(const CorvanFile& record, const std::string& localPath) {
    std::lock_guard<CacheMutex> lock(cacheLock);
    const auto it = baselines.find(localPath);
    // A copy from an earlier run: nothing to compare with. A copy whose upload went to a
    // conflict copy is left to that logic.
    if (it == baselines.end() || it->second.size < 0 || !it->second.conflictCopy.empty())
        return false;
    const std::string& drivePath = record.getDisplayNameWithPathUtf8();
    // Our own upload, or a version the listing that the record comes from cannot tell apart
    // from it, is not outdated: only a listing requested after our last upload was taken
    // may say the server holds another version.
    const std::string folder = Util::stripTrailingSeparator(Util::splitPath(drivePath).first);
    if (conflicts_->judgeServerVersion(it->second, record.getServerSize(), record.getServerWriteTime(),
                                       listingFetchedAt(folder)) != ConflictCheck::Verdict::Changed)
        return false;
    if (uploadQueue_->deliveredSince(localPath, listingFetchedAt(folder)))
        return false;
    if (activeDownloads.count(localPath) || hasUnsentChanges(drivePath, localPath) ||
        !copies_->removeUnlessOpen(localPath))
        return false;
    baselines.erase(it);
    info("Corvan::Cache::dropOutdatedCopy : " + drivePath +
         " : the copy holds an older version than the server lists; fetched again");
    return true;
}

bool Cache::startCountedThread(std::function<void()> work) {
    {
        std::lock_guard<std::mutex> threads(downloadThreadsMutex);
        ++downloadThreads;
    }
    try {
        std::thread([this, work = std::move(work)] {
            work();
            std::lock_guard<std::mutex> threads(downloadThreadsMutex);
            --downloadThreads;
            downloadThreadsEnded.notify_all();
        }).detach();
        return true;
    } catch (const std::system_error&) {
        std::lock_guard<std::mutex> threads(downloadThreadsMutex);
        --downloadThreads;
        downloadThreadsEnded.notify_all();
        return false;
    }
}

void Cache::stopDownloads() {
    {
        std::lock_guard<CacheMutex> lock(cacheLock);
        for (auto& active : activeDownloads)
            active.second->cancel();
    }
    // A transfer stops at its next write; one the server holds back blocks until the server
    // answers or the transfer times out. The end of the program does not wait for that.
    std::unique_lock<std::mutex> threads(downloadThreadsMutex);
    if (downloadsAbandoned)
        return; // waited for once already (shutdown, then the cache's end)
    downloadsAbandoned = true;
    if (!downloadThreadsEnded.wait_for(threads, std::chrono::seconds(15),
                                       [&] { return downloadThreads == 0; }))
        error("Corvan::Cache::stopDownloads : " + std::to_string(downloadThreads) +
              " download(s) still waiting for the server");
}

} // namespace Corvan
