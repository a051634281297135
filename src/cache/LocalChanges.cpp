// Local changes to the server: new files and folders, uploads of written files, deletes and
// renames. The local copy changes first; folder operations go to the server at once, file
// contents later through the upload queue.

#include "cache/LocalChanges.h"

#include "cache/Cache.h"

#include "cache/CacheInternal.h"
#include "cache/CorvanFile.h"
#include "cache/PathUtil.h"
#include "connector/CorvanConnector.h"
#include "uploads/UploadQueue.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace Corvan {

using namespace CacheDetail;

LocalChanges::LocalChanges(Cache& cache) : cache_(cache) {}

namespace {
constexpr std::int64_t kChunkSize = 10485760;

// The drive path of `name` inside the drive folder `folder` ("\\" or "\\Docs", with or without
// a trailing separator).
std::string childPath(const std::string& folder, const std::string& name) {
    const std::string base = Util::stripTrailingSeparator(folder);
    return (base == "\\" || base.empty()) ? "\\" + name : base + "\\" + name;
}

// Moves every mark of `from` and of the items below it to `to`.
void moveMarks(std::set<std::string>& marks, const std::string& from, const std::string& to) {
    std::vector<std::string> carried;
    if (marks.erase(from))
        carried.push_back(to);
    for (auto it = marks.lower_bound(from + "\\"); it != marks.end() && it->rfind(from + "\\", 0) == 0;) {
        carried.push_back(to + it->substr(from.size()));
        it = marks.erase(it);
    }
    marks.insert(carried.begin(), carried.end());
}

// Forgets the marks of `path` and of the items below it.
void eraseMarks(std::set<std::string>& marks, const std::string& path) {
    marks.erase(path);
    for (auto it = marks.lower_bound(path + "\\"); it != marks.end() && it->rfind(path + "\\", 0) == 0;)
        it = marks.erase(it);
}
} // namespace

LocalChanges::NameClaim::NameClaim(LocalChanges& cache, std::unique_lock<CacheMutex>& lock,
                                   std::vector<std::string> names)
    : cache_(cache), names_(std::move(names)) {
    auto busy = [&] {
        return std::any_of(names_.begin(), names_.end(),
                           [&](const std::string& n) { return cache_.nameClaimed(n); });
    };
    if (busy()) {
        waited_ = true;
        cache_.nameReleased.wait(lock, [&] { return !busy(); });
    }
    for (const std::string& n : names_)
        cache_.claimedNames.insert(n);
}

LocalChanges::NameClaim::~NameClaim() {
    // Released under the lock the claim was taken with (held again by then).
    for (const std::string& n : names_)
        cache_.claimedNames.erase(n);
    cache_.nameReleased.notify_all();
}

bool LocalChanges::nameClaimed(const std::string& name) const {
    if (claimedNames.empty())
        return false;
    // The name itself, anything below it, or a folder it is in.
    if (claimedNames.count(name))
        return true;
    auto below = claimedNames.lower_bound(name + "\\");
    if (below != claimedNames.end() && below->rfind(name + "\\", 0) == 0)
        return true;
    for (std::string above = name;;) {
        const std::size_t cut = above.find_last_of('\\');
        if (cut == std::string::npos || cut == 0)
            return false;
        above.resize(cut);
        if (claimedNames.count(above))
            return true;
    }
}

LocalChanges::FreshMark LocalChanges::folderChanging(const std::string& folder) {
    FreshMark mark;
    mark.key = Util::stripTrailingSeparator(folder);
    auto fresh = cache_.listingFreshness.find(mark.key);
    mark.wasFresh = fresh != cache_.listingFreshness.end() && cache_.listingMap.count(mark.key) &&
                    fresh->second.generation == cache_.listings_->folderGeneration(mark.key);
    cache_.listings_->folderChanged(mark.key);
    mark.generation = cache_.listings_->folderGeneration(mark.key);
    return mark;
}

void LocalChanges::listingMended(const FreshMark& mark) {
    const bool untouched = cache_.listings_->folderGeneration(mark.key) == mark.generation;
    // Changed again: a listing requested while the server was busy with the operation may not
    // show its result, and must not be applied.
    cache_.listings_->folderChanged(mark.key);
    auto fresh = cache_.listingFreshness.find(mark.key);
    if (mark.wasFresh && untouched && fresh != cache_.listingFreshness.end() &&
        cache_.listingMap.count(mark.key))
        fresh->second.generation = cache_.listings_->folderGeneration(mark.key);
}

void LocalChanges::putEmptyListing(const std::string& key) {
    if (cache_.listingMap.count(key))
        return;
    cache_.listings_->putListing(key, {});
    cache_.listingFreshness[key] =
        Cache::Freshness{std::chrono::steady_clock::now(), cache_.listings_->folderGeneration(key)};
    // As good as listed just now: a name looked up in it next (mkdir -p, a file created in it)
    // is known missing, without asking.
    cache_.listings_->noteListingRequest(key);
}

namespace {

// The shape of rsync's temporary name for a file it receives: "." + the name + "." + six random
// letters and digits (mkstemp), renamed to the name once complete.
enum class RsyncShape {
    None,     // not the shape
    Random,   // the six mix letters and digits, or are capitals: rsync's, never a user's
    WordLike, // six small letters or six digits ("sample", "202401"): a user's name as likely
};

RsyncShape rsyncShape(const std::string& name) {
    constexpr std::size_t kRandom = 6;
    if (name.size() < kRandom + 3 || name[0] != '.' || name[name.size() - kRandom - 1] != '.')
        return RsyncShape::None;
    bool lower = false, upper = false, digit = false;
    for (std::size_t i = name.size() - kRandom; i < name.size(); ++i) {
        const char c = name[i];
        const bool isLower = c >= 'a' && c <= 'z', isUpper = c >= 'A' && c <= 'Z',
                   isDigit = c >= '0' && c <= '9';
        if (!isLower && !isUpper && !isDigit)
            return RsyncShape::None;
        lower = lower || isLower;
        upper = upper || isUpper;
        digit = digit || isDigit;
    }
    const bool oneKind = int(lower) + int(upper) + int(digit) == 1;
    return oneKind && !upper ? RsyncShape::WordLike : RsyncShape::Random;
}

} // namespace

bool Cache::isSyncableName(const std::string& name) {
    if (name == "Thumbs.db" || name.rfind("~$", 0) == 0 || rsyncShape(name) == RsyncShape::Random)
        return false;
    const auto dot = name.rfind('.');
    return dot == std::string::npos || name.substr(dot + 1) != "tmp";
}

std::chrono::milliseconds Cache::uploadSettleDelay(const std::string& name) {
    // rsync renames a file the moment it has closed it; a user's file waits only this long.
    return rsyncShape(name) == RsyncShape::WordLike ? std::chrono::milliseconds(3000)
                                                    : std::chrono::milliseconds(0);
}

bool LocalChanges::canStoreName(const std::string& drivePath) {
    constexpr std::size_t kNameMax = 255;
    constexpr std::size_t kPathMax = 4096; // with its terminating NUL
    // The copy's staging name (".corvantmp/" beside it, and a suffix) must fit as well.
    constexpr std::size_t kStagingRoom = 64;
    if (Util::splitPath(drivePath).second.size() > kNameMax)
        return false;
    return cache_.cacheDirectory_.empty() ||
           Util::localCopyPath(cache_.cacheDirectory_, drivePath).size() + kStagingRoom < kPathMax;
}

namespace {

// Creates `local` empty with one exclusive open, which both asks and creates: 0, or the
// system's error (EEXIST when it is there already).
int createExclusive(const std::string& local) {
    const int fd = ::open(local.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return errno;
    ::close(fd);
    return 0;
}

// Makes `local` as an empty file unless it exists, and its folder with it: 0 (`made` says
// whether it was made now), or the system's error.
int createEmptyCopy(const std::string& local, bool& made) {
    int failed = createExclusive(local);
    if (failed == ENOENT) {
        std::error_code ec;
        fs::create_directories(Util::splitLocalPath(local).first, ec);
        failed = ec ? ec.value() : createExclusive(local);
    }
    made = failed == 0;
    return failed == EEXIST ? 0 : failed;
}

} // namespace

bool LocalChanges::createFile(const std::string& drivePath, int* systemError) {
    // Nothing goes to the server here: its contents do later, through the upload queue.
    if (cache_.shuttingDown)
        return false;
    cache_.ensureSession();
    std::unique_lock<CacheMutex> lock(cache_.cacheLock);
    try {
        // A delete or rename of this name on its way to the server ends first.
        NameClaim claim(*this, lock, {Util::stripTrailingSeparator(drivePath)});
        if (!cache_.cacheDirectoryReady || !Util::isSafeDrivePath(drivePath) || drivePath == "\\") {
            error("Corvan::Cache::createFile : cannot create " + drivePath);
            return false;
        }
        const auto [parent, name] = Util::splitPath(drivePath);
        const std::string local = Util::localCopyPath(cache_.cacheDirectory_, drivePath);
        bool made = false;
        if (const int failed = createEmptyCopy(local, made)) {
            error("Corvan::Cache::createFile : cannot create " + local + ": " + std::strerror(failed));
            if (systemError)
                *systemError = failed;
            return false;
        }
        if (made)
            cache_.baselines.erase(local); // a new file is based on no server version
        const std::string serverFolder = cache_.translation_->driveToCorvan(parent);
        // A name no listing showed is one the server does not hold: deleting or renaming it
        // before its first upload goes through must not depend on the server.
        if (!cache_.index.count(drivePath))
            cache_.localOnly.insert(drivePath);
        cache_.pendingLocal.insert(drivePath);
        cache_.listings_->folderChanged(parent);
        cache_.addLocalItem(parent, drivePath);
        RecordPtr record = cache_.listings_->findRecord(drivePath);
        if (record) {
            record->setRemoteFolderPathUtf8(serverFolder);
            record->setNameWithPathUtf8(serverFolder + "/" + name);
            record->setNameUtf8(name);
            if (!Cache::isSyncableName(name))
                record->setNoUpload();
        } else {
            error("Corvan::Cache::createFile File record for " + drivePath + " not found!");
        }
    } catch (const std::exception& e) {
        error("Corvan::Cache::createFile Exception " + std::string(e.what()) + " creating file " + drivePath);
        // The file is not there as the drive needs it: the creator must learn that, and why.
        const auto* failure = dynamic_cast<const std::system_error*>(&e);
        if (systemError)
            *systemError = failure ? failure->code().value() : EIO;
        return false;
    }
    return true;
}

bool LocalChanges::createFolder(const std::string& drivePath) {
    if (cache_.shuttingDown)
        return false;
    cache_.ensureSession();
    std::unique_lock<CacheMutex> lock(cache_.cacheLock);
    const std::string key = Util::stripTrailingSeparator(drivePath);
    std::unique_ptr<NameClaim> claim;
    std::string serverName, serverParent, parent, local;
    FreshMark mark;
    try {
        if (!cache_.cacheDirectoryReady || !Util::isSafeDrivePath(drivePath) || drivePath == "\\") {
            error("Corvan::Cache::createFolder : cannot create " + drivePath);
            return false;
        }
        claim = std::make_unique<NameClaim>(*this, lock, std::vector<std::string>{key});
        parent = Util::splitPath(drivePath).first;
        mark = folderChanging(parent);
        const std::string serverPath = cache_.translation_->driveToCorvan(drivePath);
        std::tie(serverParent, serverName) = Util::splitPath(serverPath);
        local = Util::localCopyPath(cache_.cacheDirectory_, drivePath);
        fs::create_directories(local);
    } catch (const std::exception& e) {
        error("Corvan::Cache::createFolder Exception " + std::string(e.what()) + " creating file " +
              drivePath);
        return false;
    }
    auto conn = cache_.connector();
    const bool online = !cache_.session_->isOffline();
    lock.unlock();
    bool made = false;
    try {
        made = online && conn && conn->createRemoteFolder(serverName, Util::toSlashPath(serverParent));
    } catch (const std::exception& e) {
        error("Corvan::Cache::createFolder : " + drivePath + " : " + e.what());
    }
    lock.lock();
    if (made) {
        // The server made it just now, empty: its parent's listing gains it in place and its own
        // listing is known without asking. Files can go on being written into it should the
        // server go away before it is listed.
        try {
            if (cache_.listingMap.count(mark.key))
                cache_.addLocalItem(parent, key);
            listingMended(mark);
            putEmptyListing(key);
        } catch (const std::exception& e) {
            error("Corvan::Cache::createFolder : " + drivePath + " : " + e.what());
        }
        return true;
    }
    error("Corvan::Cache::createFolder Error creating remote folder " + serverName + " in " + serverParent);
    // Refused: the drive stays as the server is. The folder was made empty just now (a folder
    // already there holds something and stays).
    std::error_code ec;
    fs::remove(local, ec);
    return false;
}

UploadResult LocalChanges::uploadDirect(const std::string& serverFolder, const std::string& localFile,
                                        const std::function<bool()>& unchanged, std::int64_t* sentSize,
                                        std::int64_t resumeAt) {
    auto conn = cache_.connector();
    bool ok = false;
    std::string refusal;
    bool final = false;
    try {
        ok = conn && conn->chunkedUploadFile(serverFolder, localFile, "explorer", kChunkSize, &refusal,
                                             &final, unchanged, sentSize, resumeAt);
    } catch (const std::exception& e) {
        error("Corvan::Cache::writeRemoteFile Caught exception " + std::string(e.what()) +
              " attempting to upload file " + localFile + " ==> " + serverFolder);
        ok = false;
    }
    if (ok)
        return UploadResult::sent();
    error("Corvan::Cache::writeRemoteFile Error uploading file " + localFile + " to " + serverFolder);
    if (refusal.empty())
        return UploadResult::failed();
    return {final ? UploadResult::Kind::RefusedForGood : UploadResult::Kind::Refused, refusal};
}

UploadResult LocalChanges::writeRemoteFile(const std::string& serverFolder, const std::string& localFile,
                                           const std::function<bool()>& unchanged) {
    // Leading chunks sent while the file was written, if any and still the copy's bytes.
    const std::int64_t resumeAt = cache_.uploadQueue_->takePresent(localFile);
    if (cache_.shuttingDown)
        return UploadResult::failed();
    const std::string name = Util::splitLocalPath(localFile).second;
    if (!Cache::isSyncableName(name))
        return UploadResult::sent();
    std::error_code ec;
    if (!fs::exists(localFile, ec))
        return UploadResult::sent();
    // Someone else changed the server's file since our copy was made: both versions are kept.
    UploadResult conflict;
    if (cache_.conflicts_->uploadOnConflict(serverFolder, localFile, unchanged, conflict)) {
        cache_.conflicts_->endConflictBurst(
            serverFolder); // the folder was listed again, or the upload failed
        return conflict;
    }
    // A failed or refused upload is reported as such, so that the queue keeps and retries it.
    std::int64_t sent = -1;
    UploadResult result = uploadDirect(serverFolder, localFile, unchanged, &sent, resumeAt);
    // Refused because its folder went away on the server (renamed or deleted on another
    // device): the file goes where this drive shows it, in the folder made again.
    if (result.kind != UploadResult::Kind::Sent && result.kind != UploadResult::Kind::Failed &&
        restoreTargetFolder(serverFolder))
        result = uploadDirect(serverFolder, localFile, unchanged, &sent, 0);
    if (result.kind != UploadResult::Kind::Sent) {
        cache_.conflicts_->endConflictBurst(serverFolder);
        return result;
    }
    {
        // Marked delivered and given its baseline in one step: a listing applied in between
        // would find the copy sent yet still based on the version this upload replaced, and
        // take our own write for someone else's change.
        std::lock_guard<CacheMutex> lock(cache_.cacheLock);
        cache_.uploadQueue_->noteDelivered(localFile);
        // Read after the server took the upload: a listing requested at this number or later
        // shows it (or something newer).
        const std::uint64_t deliveredAt = cache_.uploadQueue_->deliverySeq();
        try {
            const std::string drivePath = childPath(cache_.translation_->corvanToDrive(serverFolder), name);
            cache_.localOnly.erase(drivePath);
            const std::string local = Util::localCopyPath(cache_.cacheDirectory_, drivePath);
            // Renamed or deleted while it was sent: what bears the name now, if anything, is
            // another file, not based on these bytes.
            std::error_code localEc;
            const bool sameCopy =
                !cache_.uploadQueue_->awaitsRemoteDelete(local) && fs::exists(local, localEc);
            // The server holds these bytes now: the record shows what was sent (a later download
            // of the file is checked against this size) with no server date yet, and the copy is
            // based on it; the server's date for it comes with the first listing requested from
            // now on. The folder is not listed again for each file sent: copying many files into
            // one folder would list it once per file.
            auto it = cache_.index.find(drivePath);
            if (sent >= 0 && it != cache_.index.end()) {
                it->second->setServerSize(sent);
                it->second->setServerWriteTime(0);
            }
            if (sent >= 0 && sameCopy) {
                cache_.conflicts_->noteSentVersion(local, sent, deliveredAt);
                if (!cache_.uploadQueue_->hasUnsentChanges(local))
                    cache_.pendingLocal.erase(drivePath); // the server holds what the drive shows
            }
            if (sent >= 0)
                cache_.conflicts_->noteSentInBurst(serverFolder, name, sent, deliveredAt);
        } catch (const std::exception&) {
            // an untranslatable folder holds no drive path to forget
        }
    }
    // Sent copies may go now, like downloaded ones: without this, a cache filled by writes
    // would shrink only before the next download.
    cache_.copies_->keepWithinLimits(sent);
    if (!cache_.uploadQueue_->hasWaitingFor(serverFolder))
        cache_.conflicts_->endConflictBurst(serverFolder);
    return UploadResult::sent();
}

// The upload queue's clean-up of a name that was renamed or deleted on the drive while its
// upload was being sent. A "not found" is expected when the name never reached the server.
bool LocalChanges::deleteStale(const std::string& serverFolder, const std::string& name) {
    auto conn = cache_.connector();
    if (!conn || !conn->deleteRemoteFile(serverFolder, name))
        return false;
    cache_.conflicts_->endConflictBurst(serverFolder);
    try {
        cache_.listings_->enumerateFolder(cache_.translation_->corvanToDrive(serverFolder), "*", true, 0);
    } catch (const std::exception& e) {
        debug("Corvan::Cache::deleteStale : refetch of " + serverFolder + " failed: " + e.what());
    }
    return true;
}

// Asks the server for the folder's listing: true only when the server answered and does not
// list `name`. A failed request proves nothing and answers false.
bool LocalChanges::serverLacks(const std::string& serverFolder, const std::string& name) {
    return serverHolds(serverFolder, name) == 0;
}

int LocalChanges::serverHolds(const std::string& serverFolder, const std::string& name) {
    auto conn = cache_.connector();
    XmlRecordList entries, meta;
    if (!conn || !conn->getFileList(serverFolder, entries, meta, 1))
        return -1;
    for (const XmlRecord& e : entries) {
        if (!e)
            continue;
        for (const char* key : {"name", "shortname"}) {
            auto it = e->find(key);
            if (it != e->end() && it->second == name)
                return 1;
        }
    }
    return 0;
}

int LocalChanges::serverHoldsFolder(const std::string& driveFolder, int depth) {
    const std::string folder = Util::stripTrailingSeparator(driveFolder);
    if (folder.empty() || folder == "\\")
        return 1;
    if (depth > 64)
        return -1;
    const auto [driveParent, name] = Util::splitPath(folder);
    const std::string parent = driveParent.empty() ? "\\" : Util::stripTrailingSeparator(driveParent);
    const int holds = serverHolds(cache_.translation_->driveToCorvan(parent), name);
    if (holds != -1)
        return holds;
    // The parent could not be listed: gone as well, or no answer at all.
    return serverHoldsFolder(parent, depth + 1) == 0 ? 0 : -1;
}

// Makes the drive folder on the server, and its missing parents first (at most `depth` more
// levels): true when the server holds it afterwards.
bool LocalChanges::makeServerFolder(const std::string& driveFolder, int depth) {
    const std::string folder = Util::stripTrailingSeparator(driveFolder);
    if (folder.empty() || folder == "\\" || depth > 64)
        return false;
    auto conn = cache_.connector();
    if (!conn)
        return false;
    const auto [driveParent, name] = Util::splitPath(folder);
    const std::string parent = driveParent.empty() ? "\\" : Util::stripTrailingSeparator(driveParent);
    const auto [serverParent, serverName] = Util::splitPath(cache_.translation_->driveToCorvan(folder));
    if (conn->createRemoteFolder(serverName, Util::toSlashPath(serverParent)))
        return true;
    // Refused: another upload made it a moment ago, or its own parent is gone as well.
    const int holds = serverHoldsFolder(folder, 0);
    if (holds != 0)
        return holds == 1;
    if (parent == "\\" || !makeServerFolder(parent, depth + 1))
        return false;
    return conn->createRemoteFolder(serverName, Util::toSlashPath(serverParent)) ||
           serverHoldsFolder(folder, 0) == 1;
}

bool LocalChanges::restoreTargetFolder(const std::string& serverFolder) {
    const char* const op = "Corvan::Cache::restoreTargetFolder";
    if (cache_.shuttingDown || cache_.session_->isOffline())
        return false;
    std::string folder, parent;
    try {
        folder = Util::stripTrailingSeparator(cache_.translation_->corvanToDrive(serverFolder));
        if (folder.empty() || folder == "\\")
            return false;
        const std::string above = Util::splitPath(folder).first;
        parent = above.empty() ? "\\" : Util::stripTrailingSeparator(above);
        const int holds = serverHoldsFolder(folder, 0);
        if (holds == -1)
            return false;
        if (holds == 1) {
            // There: the refusal had another reason, unless this drive made the folder again a
            // moment ago for another of the files written into it (the refusal came before).
            std::lock_guard<std::mutex> lock(restoredFoldersMutex);
            auto made = restoredFolders.find(serverFolder);
            return made != restoredFolders.end() &&
                   std::chrono::steady_clock::now() - made->second < std::chrono::minutes(10);
        }
        // Marked before it is made: an upload refused a moment ago that finds the folder there
        // must know it is the one made for it, not there all along.
        {
            std::lock_guard<std::mutex> lock(restoredFoldersMutex);
            restoredFolders[serverFolder] = std::chrono::steady_clock::now();
        }
        if (!makeServerFolder(folder, 0)) {
            error(std::string(op) + " : the folder " + folder +
                  " is gone from the server and could not be made again; its files stay here");
            return false;
        }
    } catch (const std::exception& e) {
        error(std::string(op) + " : " + serverFolder + " : " + e.what());
        return false;
    }
    info(std::string(op) + " : the folder " + folder +
         " was gone from the server (renamed or deleted elsewhere); made it again for the files written into "
         "it");
    bool tell = false;
    {
        std::lock_guard<std::mutex> lock(restoredFoldersMutex);
        tell = restoredFoldersTold.insert(serverFolder).second;
    }
    if (tell)
        cache_.session_->addNotice(
            "The folder " + Util::toSlashPath(folder) +
            " was renamed or deleted on the server while files were written into it here; it was "
            "made again on the server to hold them");
    // The parent's listing shows the folder again (and whatever took its place).
    try {
        cache_.listings_->enumerateFolder(parent, "*", true, 0);
    } catch (const std::exception& e) {
        debug(std::string(op) + " : refetch of " + parent + " failed: " + e.what());
    }
    return true;
}

// A delete of an item the server has never held (created here, its upload waiting, retrying or
// in flight) succeeds without the server: the waiting upload is cancelled, one in flight is
// followed by a server delete of the name once it ends (UploadQueue::forgetRequest). For a
// pending item that the server may hold, a failed server delete is a success when the server's
// own listing shows the name is not there. A refusal for anything else stays a refusal.
bool LocalChanges::deleteFile(std::shared_ptr<CorvanFile> record) {
    if (cache_.shuttingDown || !record)
        return false;
    std::unique_lock<CacheMutex> lock(cache_.cacheLock);
    const std::string drivePath = record->getDisplayNameWithPathUtf8();
    if (!cache_.cacheDirectoryReady || !Util::isSafeDrivePath(drivePath) || drivePath == "\\") {
        error("Corvan::Cache::deleteFile : refusing to delete " + drivePath);
        return false;
    }
    NameClaim claim(*this, lock, {drivePath});
    if (claim.waited() && !cache_.index.count(drivePath) && !cache_.retainedRecords.count(drivePath)) {
        // The operation waited for went first and took the name with it (deleted, or renamed
        // away): nothing of it is left to delete.
        debug("Corvan::Cache::deleteFile : " + drivePath + " went meanwhile");
        return true;
    }
    const auto [parent, name] = Util::splitPath(drivePath);
    const FreshMark mark = folderChanging(parent);
    const std::string local = Util::localCopyPath(cache_.cacheDirectory_, drivePath);
    const bool pending = cache_.hasUnsentChanges(drivePath, local) || cache_.uploadQueue_->isInFlight(local);
    // An upload the server accepted a moment ago makes the name the server's, whatever the
    // marks say (the upload's own bookkeeping waits for the cache lock we hold).
    const bool claimed = cache_.uploadQueue_->claimDeliveredUpload(local);
    const bool neverOnServer = cache_.localOnly.count(drivePath) > 0 && !claimed;
    if (cache_.session_->isOffline() && Cache::isSyncableName(name) &&
        !record->getRemoteFolderPathUtf8().empty() && !neverOnServer) {
        // Deleted here only, it would come back with the next listing.
        error("Corvan::Cache::deleteFile : offline: " + drivePath + " is not deleted");
        return false;
    }
    std::error_code ec;
    fs::remove_all(local, ec);
    if (ec)
        debug("Corvan::Cache::deleteFile Error [" + ec.message() + "] deleting " + local);
    cache_.baselines.erase(local);
    cache_.conflicts_->forgetBursts(); // what the conflict check listed no longer holds
    // The user deleted it: a waiting upload of it (or below it) has nothing left to send.
    cache_.uploadQueue_->forgetRequest(local);
    eraseMarks(cache_.pendingLocal, drivePath);
    eraseMarks(cache_.localOnly, drivePath);
    const std::string serverFolder = record->getRemoteFolderPathUtf8();
    if (!Cache::isSyncableName(name) || serverFolder.empty() || neverOnServer) {
        if (neverOnServer)
            debug("Corvan::Cache::deleteFile : " + drivePath + " never reached the server; deleted locally");
        cache_.listings_->dropRecord(drivePath);
        listingMended(mark);
        return true;
    }
    auto conn = cache_.connector();
    const std::string serverName = record->getNameUtf8();
    // The request goes without the cache lock: lookups and reads of everything else go on
    // meanwhile, and the record stays listed until the server has answered.
    lock.unlock();
    bool deleted = false, absent = false;
    try {
        deleted = conn && conn->deleteRemoteFile(serverFolder, serverName);
        // Not there yet because its upload is still being sent: the queue deletes the name as
        // soon as that upload ends (forgetRequest above).
        absent = !deleted && pending &&
                 (cache_.uploadQueue_->awaitsRemoteDelete(local) || serverLacks(serverFolder, serverName));
    } catch (const std::exception& e) {
        error("Corvan::Cache::deleteFile : " + drivePath + " : " + e.what());
    }
    lock.lock();
    if (!deleted && !absent) {
        error("Corvan::Cache::deleteFile Error deleting remote file " + serverName);
        listingMended(mark); // nothing changed: the listing still shows the server's folder
        return false;
    }
    if (!deleted)
        debug("Corvan::Cache::deleteFile : " + drivePath + " is not on the server; deleted locally");
    // The server took the delete: the folder's listing loses this one record and stays as it is.
    // Listing the folder again after each delete made deleting n files cost n listings of it.
    cache_.listings_->dropRecord(drivePath);
    listingMended(mark);
    return true;
}

// Once a rename goes ahead, the local rename stands. A waiting (or in-flight) upload of the old
// name is carried to the new one (UploadQueue::moveRequest), so the server ends with the
// newest bytes under the new name; the server is asked to rename only a name it may hold, and
// when that fails for a file whose changes it has not received yet, the new name is uploaded
// and the old one deleted instead. Offline only a name the server never held is renamed; any
// other rename is refused before anything changes.
bool LocalChanges::renameFile(const std::string& oldDrivePath, const std::string& newDrivePath,
                              std::shared_ptr<CorvanFile> record) {
    if (cache_.shuttingDown || !record)
        return false;
    std::unique_lock<CacheMutex> lock(cache_.cacheLock);
    auto claim = std::make_unique<NameClaim>(
        *this, lock,
        std::vector<std::string>{Util::stripTrailingSeparator(record->getDisplayNameWithPathUtf8()),
                                 Util::stripTrailingSeparator(newDrivePath)});
    RenamePlan plan;
    if (!planRename(oldDrivePath, newDrivePath, *record, plan))
        return false;
    if (cache_.session_->isOffline() && plan.oldSync && !plan.neverOnServer) {
        // Renamed here only, the server would keep the old name, and it would come back with the
        // next listing beside the new one. Refused before anything changes, as a delete is.
        error("Corvan::Cache::renameFile : offline: " + plan.recordPath + " is not renamed");
        return false;
    }
    std::vector<FreshMark> marks{folderChanging(plan.oldParent)};
    if (Util::stripTrailingSeparator(plan.newParent) != marks.front().key)
        marks.push_back(folderChanging(plan.newParent));
    const bool serverRenamed = plan.serverFirst;
    if (plan.serverFirst && !renameOnServerFirst(lock, plan))
        return false;
    cache_.conflicts_->forgetBursts(); // what the conflict check listed no longer holds
    moveRenameMarks(plan);
    renameLocalCopy(plan);
    // Renamed by the server as asked: its folders' listings are mended in place, not fetched
    // again. Otherwise what the server holds now is learnt from them, listed again below.
    const bool mend = serverRenamed && !cache_.session_->isOffline() && mendRenamedListings(plan);
    if (mend) {
        if (!plan.pending)
            cache_.pendingLocal.erase(plan.newDrivePath); // the server holds it under the new name
        for (const FreshMark& mark : marks)
            listingMended(mark);
    }
    lock.unlock();
    renameRemotely(plan, *record);
    lock.lock();
    if (!mend)
        forgetOldNames(plan);
    claim.reset();
    const bool refetch = !mend && !cache_.session_->isOffline();
    // Moved into a folder never listed: listed now, so that the new name is found at once.
    const bool listNewParent =
        !cache_.session_->isOffline() && plan.isMove &&
        (refetch || !cache_.listingMap.count(Util::stripTrailingSeparator(plan.newParent)));
    lock.unlock();
    if (refetch || listNewParent) {
        try {
            if (refetch)
                cache_.listings_->enumerateFolder(plan.oldParent, "*", true, 0);
            if (listNewParent)
                cache_.listings_->enumerateFolder(plan.newParent, "*", true, 0);
        } catch (const std::exception& e) {
            error("Corvan::Cache::renameFile : refetch failed: " + std::string(e.what()));
        }
    }
    return true;
}

bool LocalChanges::renameOnServerFirst(std::unique_lock<CacheMutex>& lock, RenamePlan& plan) {
    // Sent without the cache lock; both names are claimed meanwhile.
    bool renamed = false;
    if (!cache_.session_->isOffline()) {
        lock.unlock();
        try {
            renamed = renameOnServer(plan.oldDrivePath, plan.newDrivePath);
        } catch (const std::exception& e) {
            error("Corvan::Cache::renameFile : " + plan.recordPath + " : " + e.what());
        }
        lock.lock();
    }
    if (!renamed) {
        error("Corvan::Cache::renameFile : the server refused to rename " + plan.recordPath + " to " +
              plan.newDrivePath);
        cache_.staleFolders.insert(plan.newParent);
        return false;
    }
    // Written to while the server renamed it: the new bytes go up under the new name, and
    // the old name goes again should that upload have made it meanwhile (renameSyncedItem).
    if (cache_.hasUnsentChanges(plan.recordPath, plan.oldLocal) ||
        cache_.uploadQueue_->isInFlight(plan.oldLocal)) {
        plan.pending = true;
        plan.serverFirst = false;
    }
    return true;
}

bool LocalChanges::planRename(const std::string& oldDrivePath, const std::string& newDrivePath,
                              const CorvanFile& record, RenamePlan& plan) {
    plan.oldDrivePath = oldDrivePath;
    plan.newDrivePath = newDrivePath;
    plan.recordPath = record.getDisplayNameWithPathUtf8();
    const std::string& recordPath = plan.recordPath;
    const auto [oldParent, oldName] = Util::splitPath(recordPath);
    plan.oldParent = oldParent;
    plan.oldName = oldName;
    cache_.staleFolders.insert(plan.oldParent);
    plan.found = cache_.listings_->findRecord(oldDrivePath);
    if (!plan.found) {
        error("Corvan::Cache::renameFile Unknown file/folder " + oldDrivePath);
        return false;
    }
    if (!cache_.cacheDirectoryReady || !Util::isSafeDrivePath(newDrivePath) ||
        !Util::isSafeDrivePath(recordPath) || newDrivePath == "\\") {
        error("Corvan::Cache::renameFile : refusing to rename " + recordPath + " to " + newDrivePath);
        return false;
    }
    plan.isFolder = plan.found->isDirectory();
    const auto [newParent, newName] = Util::splitPath(newDrivePath);
    plan.newParent = newParent;
    plan.newName = newName;
    plan.oldLocal = Util::localCopyPath(cache_.cacheDirectory_, recordPath);
    plan.newLocal = Util::localCopyPath(cache_.cacheDirectory_, newDrivePath);
    plan.isMove = Util::splitLocalPath(plan.newLocal).first != Util::splitLocalPath(plan.oldLocal).first;
    plan.pending =
        cache_.hasUnsentChanges(recordPath, plan.oldLocal) || cache_.uploadQueue_->isInFlight(plan.oldLocal);
    const bool claimed = cache_.uploadQueue_->claimDeliveredUpload(plan.oldLocal);
    plan.neverOnServer = cache_.localOnly.count(recordPath) > 0 && !claimed;
    // A target the server listed keeps the server's claim on the new name.
    plan.targetOnServer = cache_.listings_->findRecord(newDrivePath) && !cache_.localOnly.count(newDrivePath);
    plan.oldSync = Cache::isSyncableName(plan.oldName);
    plan.newSync = Cache::isSyncableName(plan.newName);
    // An upload of the new name is waiting or being sent (an earlier version saved under it): a
    // rename on the server would race with it, and that upload would then put the earlier bytes
    // over the renamed ones. The renamed file goes up under the new name after it instead.
    plan.targetBusy = !plan.isFolder && (cache_.uploadQueue_->isInFlight(plan.newLocal) ||
                                         cache_.uploadQueue_->hasUnsentChanges(plan.newLocal));
    // An item the server holds as we do is renamed there first: a refusal leaves both sides
    // as they were, and the caller learns it.
    plan.serverFirst =
        plan.oldSync && plan.newSync && !plan.pending && !plan.neverOnServer && !plan.targetBusy;
    return true;
}

void LocalChanges::moveRenameMarks(const RenamePlan& plan) {
    // For a folder, the marks of everything below it move too.
    eraseMarks(cache_.pendingLocal, plan.newDrivePath);
    eraseMarks(cache_.localOnly, plan.newDrivePath);
    moveMarks(cache_.pendingLocal, plan.recordPath, plan.newDrivePath);
    moveMarks(cache_.localOnly, plan.recordPath, plan.newDrivePath);
    if (plan.targetOnServer)
        cache_.localOnly.erase(plan.newDrivePath);
    cache_.pendingLocal.insert(plan.newDrivePath);
}

void LocalChanges::renameLocalCopy(RenamePlan& plan) {
    const std::string& oldLocal = plan.oldLocal;
    const std::string& newLocal = plan.newLocal;
    auto renameLocal = [&] {
        std::error_code rec;
        if (auto base = cache_.baselines.find(oldLocal); base != cache_.baselines.end()) {
            const Cache::Baseline kept = base->second;
            cache_.baselines.erase(base);
            cache_.baselines[newLocal] = kept;
        }
        if (!fs::exists(oldLocal, rec))
            return;
        fs::create_directories(Util::splitLocalPath(newLocal).first, rec);
        fs::rename(oldLocal, newLocal, rec);
        if (rec)
            debug("Corvan::Cache::renameFile : local rename " + oldLocal + " -> " + newLocal + " : " +
                  rec.message());
    };
    if (plan.targetBusy)
        cache_.uploadQueue_->noteReplacing(newLocal);
    try {
        plan.newServerFolder =
            cache_.translation_->driveToCorvan(Util::stripTrailingSeparator(plan.newParent));
        // An upload still waiting for the old name goes to the new one, so the server ends with
        // the new name holding the new bytes even when it never had the old name. The local copy
        // is renamed in the same step, so the queue sees the file and its request move together.
        plan.carried = cache_.uploadQueue_->moveRequest(
            oldLocal, newLocal,
            plan.isFolder ? cache_.translation_->driveToCorvan(plan.newDrivePath) : plan.newServerFolder,
            plan.isFolder, renameLocal);
    } catch (const std::exception& e) {
        error("Corvan::Cache::renameFile : " + plan.recordPath + " -> " + plan.newDrivePath + " : " +
              e.what());
        renameLocal();
        plan.newServerFolder.clear();
    }
}

void LocalChanges::renameRemotely(const RenamePlan& plan, const CorvanFile& record) {
    std::error_code ec;
    auto conn = cache_.connector();
    try {
        const bool isFile = !plan.isFolder && fs::is_regular_file(plan.newLocal, ec);
        // The new name's previous server copy is still being sent and is deleted once that ends;
        // the renamed bytes must follow that delete, not precede it.
        if (!plan.carried && cache_.uploadQueue_->awaitsRemoteDelete(plan.newLocal))
            uploadRenamedFile(plan, isFile);
        if (plan.oldSync && plan.newSync) {
            renameSyncedItem(plan, record, conn, isFile);
        } else if (plan.oldSync && !plan.newSync) {
            // A regular name became a temporary one: the server's copy of it goes (the folder is
            // listed again afterwards).
            const RecordPtr& found = plan.found;
            if (found && conn && !plan.neverOnServer &&
                !conn->deleteRemoteFile(found->getRemoteFolderPathUtf8(), found->getNameUtf8()))
                error("Corvan::Cache::renameFile Error deleting remote file " + found->getNameUtf8());
        } else if (!plan.oldSync && plan.newSync && !plan.isFolder) {
            // A temporary name became a regular one: its contents go to the server through the
            // queue (in place or moved), never inside this request.
            uploadRenamedFile(plan, isFile);
        }
    } catch (const std::exception& e) {
        error("Corvan::Cache::renameFile : " + plan.recordPath + " -> " + plan.newDrivePath + " : " +
              e.what());
    }
}

void LocalChanges::renameSyncedItem(const RenamePlan& plan, const CorvanFile& record,
                                    const std::shared_ptr<CorvanConnector>& conn, bool isFile) {
    if (plan.neverOnServer) {
        debug("Corvan::Cache::renameFile : " + plan.recordPath +
              " never reached the server; its upload goes to " + plan.newDrivePath);
    } else if (plan.serverFirst) {
        // renamed on the server before anything changed here
    } else if (plan.targetBusy && isFile) {
        debug("Corvan::Cache::renameFile : " + plan.newDrivePath + " is being sent; uploading " +
              plan.recordPath + " under that name after it");
        uploadInsteadOfRename(plan, conn, isFile);
    } else if (!conn ||
               !conn->renameOrMoveRemoteFile(cache_.translation_->driveToCorvan(plan.oldDrivePath),
                                             cache_.translation_->driveToCorvan(plan.newDrivePath))) {
        if (plan.pending && isFile) {
            // The server lacks the old name or refused to move it.
            debug("Corvan::Cache::renameFile : server rename of " + plan.recordPath + " failed; uploading " +
                  plan.newDrivePath + " instead");
            uploadInsteadOfRename(plan, conn, isFile);
        } else {
            error("Corvan::Cache::renameFile : Error renaming remote file " + record.getNameUtf8() +
                  " to name " + plan.newName);
        }
    }
}

void LocalChanges::uploadRenamedFile(const RenamePlan& plan, bool isFile) {
    if (isFile && plan.newSync && !plan.newServerFolder.empty())
        cache_.uploadQueue_->addUploadRequest(plan.newServerFolder, plan.newLocal);
}

void LocalChanges::uploadInsteadOfRename(const RenamePlan& plan, const std::shared_ptr<CorvanConnector>& conn,
                                         bool isFile) {
    if (!plan.carried)
        uploadRenamedFile(plan, isFile);
    const std::string oldServerFolder = plan.found->getRemoteFolderPathUtf8();
    if (!oldServerFolder.empty() && conn && !serverLacks(oldServerFolder, plan.oldName) &&
        !conn->deleteRemoteFile(oldServerFolder, plan.oldName))
        error("Corvan::Cache::renameFile Error deleting remote file " + plan.oldName);
}

void LocalChanges::forgetOldNames(const RenamePlan& plan) {
    const std::string& recordPath = plan.recordPath;
    cache_.listings_->retainBusyRecords();
    forgetRetainedUnder(recordPath);
    if (cache_.session_->isOffline()) {
        mendListingsOffline(plan);
        return;
    }
    dropListingsOf(
        {Util::stripTrailingSeparator(plan.oldParent), Util::stripTrailingSeparator(plan.newParent)},
        {recordPath, plan.newDrivePath});
}

void LocalChanges::forgetRetainedUnder(const std::string& recordPath) {
    // The renamed item's records keep their old names: none of them may stand for whatever
    // takes those names next.
    for (auto it = cache_.retainedRecords.begin(); it != cache_.retainedRecords.end();)
        it = it->first == recordPath || it->first.rfind(recordPath + "\\", 0) == 0
                 ? cache_.retainedRecords.erase(it)
                 : std::next(it);
}

bool LocalChanges::mendRenamedListings(const RenamePlan& plan) {
    const std::string newKey = Util::stripTrailingSeparator(plan.newParent);
    const RecordPtr moved = plan.found;
    if (!moved || plan.newServerFolder.empty())
        return false;
    std::string serverPath;
    try {
        serverPath = cache_.translation_->driveToCorvan(plan.newDrivePath);
    } catch (const std::exception&) {
        return false;
    }
    forgetRetainedUnder(plan.recordPath);
    // What was listed inside a renamed folder is listed again under its new name when needed.
    dropListingsOf({}, {plan.recordPath, plan.newDrivePath});
    cache_.listings_->dropRecord(plan.newDrivePath); // replaced by the rename
    cache_.listings_->dropRecord(plan.recordPath);
    cache_.staleFolders.erase(plan.oldParent);
    if (!cache_.listingMap.count(newKey))
        return true; // listed when next needed
    // The server's item under its new name: as listed before, in its new place. A record in
    // use stays with the handles that hold it, under the name they opened.
    RecordPtr r = cache_.listings_->makeRecord(plan.newName, serverPath, plan.newName, plan.newDrivePath);
    r->setRemoteFolderPathUtf8(plan.newServerFolder);
    r->setDirectory(moved->isDirectory());
    r->setReadOnly(moved->isReadOnly());
    r->setSize(moved->getSize());
    r->setServerSize(moved->getServerSize());
    r->setLastWriteTime(moved->getLastWriteTime());
    r->setServerWriteTime(moved->getServerWriteTime());
    cache_.listings_->appendToListing(newKey, r);
    return true;
}

// Offline no folder can be listed again: dropped, the two folders could not be shown at all
// until the server is back. Their listings are mended instead: the old name goes, the new one
// comes from its local copy, and both folders are listed afresh once the server answers.
void LocalChanges::mendListingsOffline(const RenamePlan& plan) {
    const std::string oldKey = Util::stripTrailingSeparator(plan.oldParent);
    const std::string newKey = Util::stripTrailingSeparator(plan.newParent);
    dropListingsOf({}, {plan.recordPath, plan.newDrivePath});
    cache_.listings_->dropRecord(plan.recordPath);
    cache_.listings_->dropRecord(plan.newDrivePath);
    for (const std::string& key : {oldKey, newKey}) {
        cache_.listings_->folderChanged(key);
        cache_.staleFolders.insert(key + "\\");
    }
    cache_.addLocalItem(plan.newParent, plan.newDrivePath);
}

void LocalChanges::dropListingsOf(const std::vector<std::string>& folders,
                                  const std::vector<std::string>& trees) {
    auto touched = [&](const std::string& key) {
        if (std::find(folders.begin(), folders.end(), key) != folders.end())
            return true;
        for (const std::string& tree : trees)
            if (key == tree || key.rfind(tree + "\\", 0) == 0)
                return true;
        return false;
    };
    // A listing on its way for one of them must not land with the names it had before.
    for (const auto& fetch : cache_.listingFetches)
        if (touched(fetch.first))
            cache_.listings_->folderChanged(fetch.first);
    for (const std::string& folder : folders)
        cache_.listings_->folderChanged(folder);
    for (auto it = cache_.listingMap.begin(); it != cache_.listingMap.end();) {
        const std::string key = it->first;
        ++it;
        if (touched(key)) {
            cache_.listings_->folderChanged(key);
            cache_.listings_->eraseListing(key);
        }
    }
}

// Renames on the server. When the new name is taken there by a file the drive has not listed
// yet, that file is replaced, as a rename over a listed file replaces it; a folder in the way
// is never deleted.
bool LocalChanges::renameOnServer(const std::string& oldDrivePath, const std::string& newDrivePath) {
    auto conn = cache_.connector();
    if (!conn)
        return false;
    const std::string from = cache_.translation_->driveToCorvan(oldDrivePath);
    const std::string to = cache_.translation_->driveToCorvan(newDrivePath);
    if (conn->renameOrMoveRemoteFile(from, to))
        return true;
    const auto [newParent, newName] = Util::splitPath(newDrivePath);
    const std::string newServerFolder =
        cache_.translation_->driveToCorvan(Util::stripTrailingSeparator(newParent));
    XmlRecordList entries, meta;
    if (!conn->getFileList(newServerFolder, entries, meta, 1))
        return false;
    const bool fileInTheWay = std::any_of(entries.begin(), entries.end(), [&](const XmlRecord& e) {
        if (!e)
            return false;
        auto name = e->find("name");
        auto type = e->find("type");
        return name != e->end() && name->second == newName && (type == e->end() || type->second != "dir");
    });
    if (!fileInTheWay)
        return false;
    info("Corvan::Cache::renameFile : " + newDrivePath + " exists on the server; replacing it");
    return conn->deleteRemoteFile(newServerFolder, newName) && conn->renameOrMoveRemoteFile(from, to);
}

void LocalChanges::noteLocalWrite(const std::string& serverFolder, const std::string& localPath) {
    cache_.uploadQueue_->noteWriting(serverFolder, localPath);
}

void LocalChanges::noteLocalBytes(const std::string& localPath, std::int64_t position, std::int64_t end) {
    cache_.uploadQueue_->noteWrite(localPath, position, end);
}

void LocalChanges::enableSendWhileWritten() {
    // A copy into the drive of a large file then reaches the server about when the copy ends,
    // instead of starting only then. Files of two chunks or less are sent after their close.
    cache_.uploadQueue_->setPresend(
        [this](const std::string& serverFolder, const std::string& localFile,
               const std::function<bool(std::int64_t)>& mayRead,
               const std::function<void(std::int64_t)>& sent) {
            auto conn = cache_.connector();
            if (cache_.shuttingDown || cache_.session_->isOffline() || !conn ||
                !Cache::isSyncableName(Util::splitLocalPath(localFile).second))
                return false;
            return conn->sendLeadingChunks(serverFolder, localFile, "explorer", kChunkSize, mayRead, sent);
        },
        2 * kChunkSize);
}

void Cache::noteLocalWrite(const std::string& serverFolder, const std::string& localPath) {
    changes_->noteLocalWrite(serverFolder, localPath);
}

void Cache::noteLocalBytes(const std::string& localPath, std::int64_t position, std::int64_t end) {
    changes_->noteLocalBytes(localPath, position, end);
}

} // namespace Corvan
