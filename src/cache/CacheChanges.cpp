// Local changes to the server: new files and folders, uploads of written files, deletes and
// renames. The local copy changes first; folder operations go to the server at once, file
// contents later through the upload queue.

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

Cache::NameClaim::NameClaim(Cache& cache, std::unique_lock<CacheMutex>& lock, std::vector<std::string> names)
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

Cache::NameClaim::~NameClaim() {
    // Released under the lock the claim was taken with (held again by then).
    for (const std::string& n : names_)
        cache_.claimedNames.erase(n);
    cache_.nameReleased.notify_all();
}

bool Cache::nameClaimed(const std::string& name) const {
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

Cache::FreshMark Cache::folderChanging(const std::string& folder) {
    FreshMark mark;
    mark.key = Util::stripTrailingSeparator(folder);
    auto fresh = listingFreshness.find(mark.key);
    mark.wasFresh = fresh != listingFreshness.end() && listings.count(mark.key) &&
                    fresh->second.generation == folderGeneration(mark.key);
    folderChanged(mark.key);
    mark.generation = folderGeneration(mark.key);
    return mark;
}

void Cache::listingMended(const FreshMark& mark) {
    const bool untouched = folderGeneration(mark.key) == mark.generation;
    // Changed again: a listing requested while the server was busy with the operation may not
    // show its result, and must not be applied.
    folderChanged(mark.key);
    auto fresh = listingFreshness.find(mark.key);
    if (mark.wasFresh && untouched && fresh != listingFreshness.end() && listings.count(mark.key))
        fresh->second.generation = folderGeneration(mark.key);
}

void Cache::putEmptyListing(const std::string& key) {
    if (listings.count(key))
        return;
    putListing(key, {});
    listingFreshness[key] = Freshness{std::chrono::steady_clock::now(), folderGeneration(key)};
    // As good as listed just now: a name looked up in it next (mkdir -p, a file created in it)
    // is known missing, without asking.
    noteListingRequest(key);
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

bool Cache::canStoreName(const std::string& drivePath) {
    constexpr std::size_t kNameMax = 255;
    constexpr std::size_t kPathMax = 4096; // with its terminating NUL
    // The copy's staging name (".corvantmp/" beside it, and a suffix) must fit as well.
    constexpr std::size_t kStagingRoom = 64;
    if (Util::splitPath(drivePath).second.size() > kNameMax)
        return false;
    return cacheDirectory_.empty() ||
           Util::localCopyPath(cacheDirectory_, drivePath).size() + kStagingRoom < kPathMax;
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

bool Cache::createFile(const std::string& drivePath, int* systemError) {
    // Nothing goes to the server here: its contents do later, through the upload queue.
    if (shuttingDown)
        return false;
    ensureSession();
    std::unique_lock<CacheMutex> lock(cacheLock);
    try {
        // A delete or rename of this name on its way to the server ends first.
        NameClaim claim(*this, lock, {Util::stripTrailingSeparator(drivePath)});
        if (!cacheDirectoryReady || !Util::isSafeDrivePath(drivePath) || drivePath == "\\") {
            error("Corvan::Cache::createFile : cannot create " + drivePath);
            return false;
        }
        const auto [parent, name] = Util::splitPath(drivePath);
        const std::string local = Util::localCopyPath(cacheDirectory_, drivePath);
        bool made = false;
        if (const int failed = createEmptyCopy(local, made)) {
            error("Corvan::Cache::createFile : cannot create " + local + ": " + std::strerror(failed));
            if (systemError)
                *systemError = failed;
            return false;
        }
        if (made)
            baselines.erase(local); // a new file is based on no server version
        const std::string serverFolder = translation_->driveToCorvan(parent);
        // A name no listing showed is one the server does not hold: deleting or renaming it
        // before its first upload goes through must not depend on the server.
        if (!index.count(drivePath))
            localOnly.insert(drivePath);
        pendingLocal.insert(drivePath);
        folderChanged(parent);
        addLocalItem(parent, drivePath);
        RecordPtr record = findRecord(drivePath);
        if (record) {
            record->setRemoteFolderPathUtf8(serverFolder);
            record->setNameWithPathUtf8(serverFolder + "/" + name);
            record->setNameUtf8(name);
            if (!isSyncableName(name))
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

bool Cache::createFolder(const std::string& drivePath) {
    if (shuttingDown)
        return false;
    ensureSession();
    std::unique_lock<CacheMutex> lock(cacheLock);
    const std::string key = Util::stripTrailingSeparator(drivePath);
    std::unique_ptr<NameClaim> claim;
    std::string serverName, serverParent, parent, local;
    FreshMark mark;
    try {
        if (!cacheDirectoryReady || !Util::isSafeDrivePath(drivePath) || drivePath == "\\") {
            error("Corvan::Cache::createFolder : cannot create " + drivePath);
            return false;
        }
        claim = std::make_unique<NameClaim>(*this, lock, std::vector<std::string>{key});
        parent = Util::splitPath(drivePath).first;
        mark = folderChanging(parent);
        const std::string serverPath = translation_->driveToCorvan(drivePath);
        std::tie(serverParent, serverName) = Util::splitPath(serverPath);
        local = Util::localCopyPath(cacheDirectory_, drivePath);
        fs::create_directories(local);
    } catch (const std::exception& e) {
        error("Corvan::Cache::createFolder Exception " + std::string(e.what()) + " creating file " +
              drivePath);
        return false;
    }
    auto conn = connector();
    const bool online = !session_->isOffline();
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
            if (listings.count(mark.key))
                addLocalItem(parent, key);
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

UploadResult Cache::uploadDirect(const std::string& serverFolder, const std::string& localFile,
                                 const std::function<bool()>& unchanged, std::int64_t* sentSize,
                                 std::int64_t resumeAt) {
    auto conn = connector();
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

UploadResult Cache::writeRemoteFile(const std::string& serverFolder, const std::string& localFile,
                                    const std::function<bool()>& unchanged) {
    // Leading chunks sent while the file was written, if any and still the copy's bytes.
    const std::int64_t resumeAt = uploadQueue_->takePresent(localFile);
    if (shuttingDown)
        return UploadResult::failed();
    const std::string name = Util::splitLocalPath(localFile).second;
    if (!isSyncableName(name))
        return UploadResult::sent();
    std::error_code ec;
    if (!fs::exists(localFile, ec))
        return UploadResult::sent();
    // Someone else changed the server's file since our copy was made: both versions are kept.
    UploadResult conflict;
    if (uploadOnConflict(serverFolder, localFile, unchanged, conflict)) {
        endConflictBurst(serverFolder); // the folder was listed again, or the upload failed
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
        endConflictBurst(serverFolder);
        return result;
    }
    {
        // Marked delivered and given its baseline in one step: a listing applied in between
        // would find the copy sent yet still based on the version this upload replaced, and
        // take our own write for someone else's change.
        std::lock_guard<CacheMutex> lock(cacheLock);
        uploadQueue_->noteDelivered(localFile);
        // Read after the server took the upload: a listing requested at this number or later
        // shows it (or something newer).
        const std::uint64_t deliveredAt = uploadQueue_->deliverySeq();
        try {
            const std::string drivePath = childPath(translation_->corvanToDrive(serverFolder), name);
            localOnly.erase(drivePath);
            const std::string local = Util::localCopyPath(cacheDirectory_, drivePath);
            // Renamed or deleted while it was sent: what bears the name now, if anything, is
            // another file, not based on these bytes.
            std::error_code localEc;
            const bool sameCopy = !uploadQueue_->awaitsRemoteDelete(local) && fs::exists(local, localEc);
            // The server holds these bytes now: the record shows what was sent (a later download
            // of the file is checked against this size) with no server date yet, and the copy is
            // based on it; the server's date for it comes with the first listing requested from
            // now on. The folder is not listed again for each file sent: copying many files into
            // one folder would list it once per file.
            auto it = index.find(drivePath);
            if (sent >= 0 && it != index.end()) {
                it->second->setServerSize(sent);
                it->second->setServerWriteTime(0);
            }
            if (sent >= 0 && sameCopy) {
                noteSentVersion(local, sent, deliveredAt);
                if (!uploadQueue_->hasUnsentChanges(local))
                    pendingLocal.erase(drivePath); // the server holds what the drive shows
            }
            if (sent >= 0)
                if (auto burst = conflictListings.find(serverFolder); burst != conflictListings.end())
                    burst->second[name] = Baseline{sent, 0, deliveredAt, {}, {}};
        } catch (const std::exception&) {
            // an untranslatable folder holds no drive path to forget
        }
    }
    // Sent copies may go now, like downloaded ones: without this, a cache filled by writes
    // would shrink only before the next download.
    copies_->keepWithinLimits(sent);
    if (!uploadQueue_->hasWaitingFor(serverFolder))
        endConflictBurst(serverFolder);
    return UploadResult::sent();
}

// The upload queue's clean-up of a name that was renamed or deleted on the drive while its
// upload was being sent. A "not found" is expected when the name never reached the server.
bool Cache::deleteStale(const std::string& serverFolder, const std::string& name) {
    auto conn = connector();
    if (!conn || !conn->deleteRemoteFile(serverFolder, name))
        return false;
    endConflictBurst(serverFolder);
    try {
        enumerateFolder(translation_->corvanToDrive(serverFolder), "*", true, 0);
    } catch (const std::exception& e) {
        debug("Corvan::Cache::deleteStale : refetch of " + serverFolder + " failed: " + e.what());
    }
    return true;
}

// Asks the server for the folder's listing: true only when the server answered and does not
// list `name`. A failed request proves nothing and answers false.
bool Cache::serverLacks(const std::string& serverFolder, const std::string& name) {
    return serverHolds(serverFolder, name) == 0;
}

int Cache::serverHolds(const std::string& serverFolder, const std::string& name) {
    auto conn = connector();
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

int Cache::serverHoldsFolder(const std::string& driveFolder, int depth) {
    const std::string folder = Util::stripTrailingSeparator(driveFolder);
    if (folder.empty() || folder == "\\")
        return 1;
    if (depth > 64)
        return -1;
    const auto [driveParent, name] = Util::splitPath(folder);
    const std::string parent = driveParent.empty() ? "\\" : Util::stripTrailingSeparator(driveParent);
    const int holds = serverHolds(translation_->driveToCorvan(parent), name);
    if (holds != -1)
        return holds;
    // The parent could not be listed: gone as well, or no answer at all.
    return serverHoldsFolder(parent, depth + 1) == 0 ? 0 : -1;
}

// Makes the drive folder on the server, and its missing parents first (at most `depth` more
// levels): true when the server holds it afterwards.
bool Cache::makeServerFolder(const std::string& driveFolder, int depth) {
    const std::string folder = Util::stripTrailingSeparator(driveFolder);
    if (folder.empty() || folder == "\\" || depth > 64)
        return false;
    auto conn = connector();
    if (!conn)
        return false;
    const auto [driveParent, name] = Util::splitPath(folder);
    const std::string parent = driveParent.empty() ? "\\" : Util::stripTrailingSeparator(driveParent);
    const auto [serverParent, serverName] = Util::splitPath(translation_->driveToCorvan(folder));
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

bool Cache::restoreTargetFolder(const std::string& serverFolder) {
    const char* const op = "Corvan::Cache::restoreTargetFolder";
    if (shuttingDown || session_->isOffline())
        return false;
    std::string folder, parent;
    try {
        folder = Util::stripTrailingSeparator(translation_->corvanToDrive(serverFolder));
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
        session_->addNotice(
            "The folder " + Util::toSlashPath(folder) +
            " was renamed or deleted on the server while files were written into it here; it was "
            "made again on the server to hold them");
    // The parent's listing shows the folder again (and whatever took its place).
    try {
        enumerateFolder(parent, "*", true, 0);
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
bool Cache::deleteFile(std::shared_ptr<CorvanFile> record) {
    if (shuttingDown || !record)
        return false;
    std::unique_lock<CacheMutex> lock(cacheLock);
    const std::string drivePath = record->getDisplayNameWithPathUtf8();
    if (!cacheDirectoryReady || !Util::isSafeDrivePath(drivePath) || drivePath == "\\") {
        error("Corvan::Cache::deleteFile : refusing to delete " + drivePath);
        return false;
    }
    NameClaim claim(*this, lock, {drivePath});
    if (claim.waited() && !index.count(drivePath) && !retainedRecords.count(drivePath)) {
        // The operation waited for went first and took the name with it (deleted, or renamed
        // away): nothing of it is left to delete.
        debug("Corvan::Cache::deleteFile : " + drivePath + " went meanwhile");
        return true;
    }
    const auto [parent, name] = Util::splitPath(drivePath);
    const FreshMark mark = folderChanging(parent);
    const std::string local = Util::localCopyPath(cacheDirectory_, drivePath);
    const bool pending = hasUnsentChanges(drivePath, local) || uploadQueue_->isInFlight(local);
    // An upload the server accepted a moment ago makes the name the server's, whatever the
    // marks say (the upload's own bookkeeping waits for the cache lock we hold).
    const bool claimed = uploadQueue_->claimDeliveredUpload(local);
    const bool neverOnServer = localOnly.count(drivePath) > 0 && !claimed;
    if (session_->isOffline() && isSyncableName(name) && !record->getRemoteFolderPathUtf8().empty() &&
        !neverOnServer) {
        // Deleted here only, it would come back with the next listing.
        error("Corvan::Cache::deleteFile : offline: " + drivePath + " is not deleted");
        return false;
    }
    std::error_code ec;
    fs::remove_all(local, ec);
    if (ec)
        debug("Corvan::Cache::deleteFile Error [" + ec.message() + "] deleting " + local);
    baselines.erase(local);
    conflictListings.clear(); // what the conflict check listed no longer holds
    // The user deleted it: a waiting upload of it (or below it) has nothing left to send.
    uploadQueue_->forgetRequest(local);
    eraseMarks(pendingLocal, drivePath);
    eraseMarks(localOnly, drivePath);
    const std::string serverFolder = record->getRemoteFolderPathUtf8();
    if (!isSyncableName(name) || serverFolder.empty() || neverOnServer) {
        if (neverOnServer)
            debug("Corvan::Cache::deleteFile : " + drivePath + " never reached the server; deleted locally");
        dropRecord(drivePath);
        listingMended(mark);
        return true;
    }
    auto conn = connector();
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
                 (uploadQueue_->awaitsRemoteDelete(local) || serverLacks(serverFolder, serverName));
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
    dropRecord(drivePath);
    listingMended(mark);
    return true;
}

// Once a rename goes ahead, the local rename stands. A waiting (or in-flight) upload of the old
// name is carried to the new one (UploadQueue::moveRequest), so the server ends with the
// newest bytes under the new name; the server is asked to rename only a name it may hold, and
// when that fails for a file whose changes it has not received yet, the new name is uploaded
// and the old one deleted instead. Offline only a name the server never held is renamed; any
// other rename is refused before anything changes.
bool Cache::renameFile(const std::string& oldDrivePath, const std::string& newDrivePath,
                       std::shared_ptr<CorvanFile> record) {
    if (shuttingDown || !record)
        return false;
    std::unique_lock<CacheMutex> lock(cacheLock);
    auto claim = std::make_unique<NameClaim>(
        *this, lock,
        std::vector<std::string>{Util::stripTrailingSeparator(record->getDisplayNameWithPathUtf8()),
                                 Util::stripTrailingSeparator(newDrivePath)});
    RenamePlan plan;
    if (!planRename(oldDrivePath, newDrivePath, *record, plan))
        return false;
    if (session_->isOffline() && plan.oldSync && !plan.neverOnServer) {
        // Renamed here only, the server would keep the old name, and it would come back with the
        // next listing beside the new one. Refused before anything changes, as a delete is.
        error("Corvan::Cache::renameFile : offline: " + plan.recordPath + " is not renamed");
        return false;
    }
    std::vector<FreshMark> marks{folderChanging(plan.oldParent)};
    if (Util::stripTrailingSeparator(plan.newParent) != marks.front().key)
        marks.push_back(folderChanging(plan.newParent));
    const bool serverRenamed = plan.serverFirst;
    if (plan.serverFirst) {
        // Sent without the cache lock; both names are claimed meanwhile.
        bool renamed = false;
        if (!session_->isOffline()) {
            lock.unlock();
            try {
                renamed = renameOnServer(oldDrivePath, newDrivePath);
            } catch (const std::exception& e) {
                error("Corvan::Cache::renameFile : " + plan.recordPath + " : " + e.what());
            }
            lock.lock();
        }
        if (!renamed) {
            error("Corvan::Cache::renameFile : the server refused to rename " + plan.recordPath + " to " +
                  newDrivePath);
            staleFolders.insert(plan.newParent);
            return false;
        }
        // Written to while the server renamed it: the new bytes go up under the new name, and
        // the old name goes again should that upload have made it meanwhile (renameSyncedItem).
        if (hasUnsentChanges(plan.recordPath, plan.oldLocal) || uploadQueue_->isInFlight(plan.oldLocal)) {
            plan.pending = true;
            plan.serverFirst = false;
        }
    }
    conflictListings.clear(); // what the conflict check listed no longer holds
    moveRenameMarks(plan);
    renameLocalCopy(plan);
    // Renamed by the server as asked: its folders' listings are mended in place, not fetched
    // again. Otherwise what the server holds now is learnt from them, listed again below.
    const bool mend = serverRenamed && !session_->isOffline() && mendRenamedListings(plan);
    if (mend) {
        if (!plan.pending)
            pendingLocal.erase(plan.newDrivePath); // the server holds it under the new name
        for (const FreshMark& mark : marks)
            listingMended(mark);
    }
    lock.unlock();
    renameRemotely(plan, *record);
    lock.lock();
    if (!mend)
        forgetOldNames(plan);
    claim.reset();
    const bool refetch = !mend && !session_->isOffline();
    // Moved into a folder never listed: listed now, so that the new name is found at once.
    const bool listNewParent = !session_->isOffline() && plan.isMove &&
                               (refetch || !listings.count(Util::stripTrailingSeparator(plan.newParent)));
    lock.unlock();
    if (refetch || listNewParent) {
        try {
            if (refetch)
                enumerateFolder(plan.oldParent, "*", true, 0);
            if (listNewParent)
                enumerateFolder(plan.newParent, "*", true, 0);
        } catch (const std::exception& e) {
            error("Corvan::Cache::renameFile : refetch failed: " + std::string(e.what()));
        }
    }
    return true;
}

bool Cache::planRename(const std::string& oldDrivePath, const std::string& newDrivePath,
                       const CorvanFile& record, RenamePlan& plan) {
    plan.oldDrivePath = oldDrivePath;
    plan.newDrivePath = newDrivePath;
    plan.recordPath = record.getDisplayNameWithPathUtf8();
    const std::string& recordPath = plan.recordPath;
    const auto [oldParent, oldName] = Util::splitPath(recordPath);
    plan.oldParent = oldParent;
    plan.oldName = oldName;
    staleFolders.insert(plan.oldParent);
    plan.found = findRecord(oldDrivePath);
    if (!plan.found) {
        error("Corvan::Cache::renameFile Unknown file/folder " + oldDrivePath);
        return false;
    }
    if (!cacheDirectoryReady || !Util::isSafeDrivePath(newDrivePath) || !Util::isSafeDrivePath(recordPath) ||
        newDrivePath == "\\") {
        error("Corvan::Cache::renameFile : refusing to rename " + recordPath + " to " + newDrivePath);
        return false;
    }
    plan.isFolder = plan.found->isDirectory();
    const auto [newParent, newName] = Util::splitPath(newDrivePath);
    plan.newParent = newParent;
    plan.newName = newName;
    plan.oldLocal = Util::localCopyPath(cacheDirectory_, recordPath);
    plan.newLocal = Util::localCopyPath(cacheDirectory_, newDrivePath);
    plan.isMove = Util::splitLocalPath(plan.newLocal).first != Util::splitLocalPath(plan.oldLocal).first;
    plan.pending = hasUnsentChanges(recordPath, plan.oldLocal) || uploadQueue_->isInFlight(plan.oldLocal);
    const bool claimed = uploadQueue_->claimDeliveredUpload(plan.oldLocal);
    plan.neverOnServer = localOnly.count(recordPath) > 0 && !claimed;
    // A target the server listed keeps the server's claim on the new name.
    plan.targetOnServer = findRecord(newDrivePath) && !localOnly.count(newDrivePath);
    plan.oldSync = isSyncableName(plan.oldName);
    plan.newSync = isSyncableName(plan.newName);
    // An upload of the new name is waiting or being sent (an earlier version saved under it): a
    // rename on the server would race with it, and that upload would then put the earlier bytes
    // over the renamed ones. The renamed file goes up under the new name after it instead.
    plan.targetBusy = !plan.isFolder && (uploadQueue_->isInFlight(plan.newLocal) ||
                                         uploadQueue_->hasUnsentChanges(plan.newLocal));
    // An item the server holds as we do is renamed there first: a refusal leaves both sides
    // as they were, and the caller learns it.
    plan.serverFirst =
        plan.oldSync && plan.newSync && !plan.pending && !plan.neverOnServer && !plan.targetBusy;
    return true;
}

void Cache::moveRenameMarks(const RenamePlan& plan) {
    // For a folder, the marks of everything below it move too.
    eraseMarks(pendingLocal, plan.newDrivePath);
    eraseMarks(localOnly, plan.newDrivePath);
    moveMarks(pendingLocal, plan.recordPath, plan.newDrivePath);
    moveMarks(localOnly, plan.recordPath, plan.newDrivePath);
    if (plan.targetOnServer)
        localOnly.erase(plan.newDrivePath);
    pendingLocal.insert(plan.newDrivePath);
}

void Cache::renameLocalCopy(RenamePlan& plan) {
    const std::string& oldLocal = plan.oldLocal;
    const std::string& newLocal = plan.newLocal;
    auto renameLocal = [&] {
        std::error_code rec;
        if (auto base = baselines.find(oldLocal); base != baselines.end()) {
            const Baseline kept = base->second;
            baselines.erase(base);
            baselines[newLocal] = kept;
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
        uploadQueue_->noteReplacing(newLocal);
    try {
        plan.newServerFolder = translation_->driveToCorvan(Util::stripTrailingSeparator(plan.newParent));
        // An upload still waiting for the old name goes to the new one, so the server ends with
        // the new name holding the new bytes even when it never had the old name. The local copy
        // is renamed in the same step, so the queue sees the file and its request move together.
        plan.carried = uploadQueue_->moveRequest(
            oldLocal, newLocal,
            plan.isFolder ? translation_->driveToCorvan(plan.newDrivePath) : plan.newServerFolder,
            plan.isFolder, renameLocal);
    } catch (const std::exception& e) {
        error("Corvan::Cache::renameFile : " + plan.recordPath + " -> " + plan.newDrivePath + " : " +
              e.what());
        renameLocal();
        plan.newServerFolder.clear();
    }
}

void Cache::renameRemotely(const RenamePlan& plan, const CorvanFile& record) {
    std::error_code ec;
    auto conn = connector();
    try {
        const bool isFile = !plan.isFolder && fs::is_regular_file(plan.newLocal, ec);
        // The new name's previous server copy is still being sent and is deleted once that ends;
        // the renamed bytes must follow that delete, not precede it.
        if (!plan.carried && uploadQueue_->awaitsRemoteDelete(plan.newLocal))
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

void Cache::renameSyncedItem(const RenamePlan& plan, const CorvanFile& record,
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
    } else if (!conn || !conn->renameOrMoveRemoteFile(translation_->driveToCorvan(plan.oldDrivePath),
                                                      translation_->driveToCorvan(plan.newDrivePath))) {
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

void Cache::uploadRenamedFile(const RenamePlan& plan, bool isFile) {
    if (isFile && plan.newSync && !plan.newServerFolder.empty())
        uploadQueue_->addUploadRequest(plan.newServerFolder, plan.newLocal);
}

void Cache::uploadInsteadOfRename(const RenamePlan& plan, const std::shared_ptr<CorvanConnector>& conn,
                                  bool isFile) {
    if (!plan.carried)
        uploadRenamedFile(plan, isFile);
    const std::string oldServerFolder = plan.found->getRemoteFolderPathUtf8();
    if (!oldServerFolder.empty() && conn && !serverLacks(oldServerFolder, plan.oldName) &&
        !conn->deleteRemoteFile(oldServerFolder, plan.oldName))
        error("Corvan::Cache::renameFile Error deleting remote file " + plan.oldName);
}

void Cache::forgetOldNames(const RenamePlan& plan) {
    const std::string& recordPath = plan.recordPath;
    retainBusyRecords();
    forgetRetainedUnder(recordPath);
    if (session_->isOffline()) {
        mendListingsOffline(plan);
        return;
    }
    dropListingsOf(
        {Util::stripTrailingSeparator(plan.oldParent), Util::stripTrailingSeparator(plan.newParent)},
        {recordPath, plan.newDrivePath});
}

void Cache::forgetRetainedUnder(const std::string& recordPath) {
    // The renamed item's records keep their old names: none of them may stand for whatever
    // takes those names next.
    for (auto it = retainedRecords.begin(); it != retainedRecords.end();)
        it = it->first == recordPath || it->first.rfind(recordPath + "\\", 0) == 0 ? retainedRecords.erase(it)
                                                                                   : std::next(it);
}

bool Cache::mendRenamedListings(const RenamePlan& plan) {
    const std::string newKey = Util::stripTrailingSeparator(plan.newParent);
    const RecordPtr moved = plan.found;
    if (!moved || plan.newServerFolder.empty())
        return false;
    std::string serverPath;
    try {
        serverPath = translation_->driveToCorvan(plan.newDrivePath);
    } catch (const std::exception&) {
        return false;
    }
    forgetRetainedUnder(plan.recordPath);
    // What was listed inside a renamed folder is listed again under its new name when needed.
    dropListingsOf({}, {plan.recordPath, plan.newDrivePath});
    dropRecord(plan.newDrivePath); // replaced by the rename
    dropRecord(plan.recordPath);
    staleFolders.erase(plan.oldParent);
    if (!listings.count(newKey))
        return true; // listed when next needed
    // The server's item under its new name: as listed before, in its new place. A record in
    // use stays with the handles that hold it, under the name they opened.
    RecordPtr r = makeRecord(plan.newName, serverPath, plan.newName, plan.newDrivePath);
    r->setRemoteFolderPathUtf8(plan.newServerFolder);
    r->setDirectory(moved->isDirectory());
    r->setReadOnly(moved->isReadOnly());
    r->setSize(moved->getSize());
    r->setServerSize(moved->getServerSize());
    r->setLastWriteTime(moved->getLastWriteTime());
    r->setServerWriteTime(moved->getServerWriteTime());
    appendToListing(newKey, r);
    return true;
}

// Offline no folder can be listed again: dropped, the two folders could not be shown at all
// until the server is back. Their listings are mended instead: the old name goes, the new one
// comes from its local copy, and both folders are listed afresh once the server answers.
void Cache::mendListingsOffline(const RenamePlan& plan) {
    const std::string oldKey = Util::stripTrailingSeparator(plan.oldParent);
    const std::string newKey = Util::stripTrailingSeparator(plan.newParent);
    dropListingsOf({}, {plan.recordPath, plan.newDrivePath});
    dropRecord(plan.recordPath);
    dropRecord(plan.newDrivePath);
    for (const std::string& key : {oldKey, newKey}) {
        folderChanged(key);
        staleFolders.insert(key + "\\");
    }
    addLocalItem(plan.newParent, plan.newDrivePath);
}

void Cache::dropListingsOf(const std::vector<std::string>& folders, const std::vector<std::string>& trees) {
    auto touched = [&](const std::string& key) {
        if (std::find(folders.begin(), folders.end(), key) != folders.end())
            return true;
        for (const std::string& tree : trees)
            if (key == tree || key.rfind(tree + "\\", 0) == 0)
                return true;
        return false;
    };
    // A listing on its way for one of them must not land with the names it had before.
    for (const auto& fetch : listingFetches)
        if (touched(fetch.first))
            folderChanged(fetch.first);
    for (const std::string& folder : folders)
        folderChanged(folder);
    for (auto it = listings.begin(); it != listings.end();) {
        const std::string key = it->first;
        ++it;
        if (touched(key)) {
            folderChanged(key);
            eraseListing(key);
        }
    }
}

// Renames on the server. When the new name is taken there by a file the drive has not listed
// yet, that file is replaced, as a rename over a listed file replaces it; a folder in the way
// is never deleted.
bool Cache::renameOnServer(const std::string& oldDrivePath, const std::string& newDrivePath) {
    auto conn = connector();
    if (!conn)
        return false;
    const std::string from = translation_->driveToCorvan(oldDrivePath);
    const std::string to = translation_->driveToCorvan(newDrivePath);
    if (conn->renameOrMoveRemoteFile(from, to))
        return true;
    const auto [newParent, newName] = Util::splitPath(newDrivePath);
    const std::string newServerFolder = translation_->driveToCorvan(Util::stripTrailingSeparator(newParent));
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

void Cache::noteLocalWrite(const std::string& serverFolder, const std::string& localPath) {
    uploadQueue_->noteWriting(serverFolder, localPath);
}

void Cache::noteLocalBytes(const std::string& localPath, std::int64_t position, std::int64_t end) {
    uploadQueue_->noteWrite(localPath, position, end);
}

void Cache::enableSendWhileWritten() {
    // A copy into the drive of a large file then reaches the server about when the copy ends,
    // instead of starting only then. Files of two chunks or less are sent after their close.
    uploadQueue_->setPresend(
        [this](const std::string& serverFolder, const std::string& localFile,
               const std::function<bool(std::int64_t)>& mayRead,
               const std::function<void(std::int64_t)>& sent) {
            auto conn = connector();
            if (shuttingDown || session_->isOffline() || !conn ||
                !isSyncableName(Util::splitLocalPath(localFile).second))
                return false;
            return conn->sendLeadingChunks(serverFolder, localFile, "explorer", kChunkSize, mayRead, sent);
        },
        2 * kChunkSize);
}

} // namespace Corvan
