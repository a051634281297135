// Local changes to the server: new files and folders, uploads of written files, deletes and
// renames. The local copy changes first; folder operations go to the server at once, file
// contents later through the upload queue.

#include "cache/Cache.h"

#include "cache/CacheInternal.h"
#include "cache/PathUtil.h"
#include "connector/CorvanConnector.h"
#include "drive/CbfsActivity.h"
#include "drive/CorvanFile.h"

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace Corvan {

using namespace CacheDetail;

namespace {
constexpr std::int64_t kChunkSize = 10485760;
} // namespace

bool Cache::isSyncableName(const std::string& name) {
    if (name == "Thumbs.db" || name.rfind("~$", 0) == 0)
        return false;
    const auto dot = name.rfind('.');
    return dot == std::string::npos || name.substr(dot + 1) != "tmp";
}

bool Cache::createFile(const std::string& drivePath) {
    if (shuttingDown)
        return false;
    std::lock_guard<std::recursive_mutex> lock(cacheLock);
    try {
        ensureSession();
        if (!cacheDirectoryReady || !Util::isSafeDrivePath(drivePath) || drivePath == "\\") {
            error("Corvan::Cache::createFile : cannot create " + drivePath);
            return false;
        }
        const auto [parent, name] = Util::splitPath(drivePath);
        const std::string local = Util::localCopyPath(cacheDirectory_, drivePath);
        if (!fs::exists(local)) {
            fs::create_directories(Util::splitLocalPath(local).first);
            std::ofstream created(local, std::ios::binary);
            if (!created)
                throw std::runtime_error("cannot create " + local);
        }
        const std::string serverFolder = driveToCorvan(parent);
        pendingLocal.insert(drivePath);
        updateWithLocalCacheData(parent);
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
    }
    return true;
}

bool Cache::createFolder(const std::string& drivePath) {
    if (shuttingDown)
        return false;
    std::lock_guard<std::recursive_mutex> lock(cacheLock);
    std::string serverName, serverParent, parent;
    try {
        ensureSession();
        if (!cacheDirectoryReady || !Util::isSafeDrivePath(drivePath) || drivePath == "\\") {
            error("Corvan::Cache::createFolder : cannot create " + drivePath);
            return false;
        }
        parent = Util::splitPath(drivePath).first;
        const std::string serverPath = driveToCorvan(drivePath);
        std::tie(serverParent, serverName) = Util::splitPath(serverPath);
        fs::create_directories(Util::localCopyPath(cacheDirectory_, drivePath));
    } catch (const std::exception& e) {
        error("Corvan::Cache::createFolder Exception " + std::string(e.what()) + " creating file " +
              drivePath);
        return false;
    }
    auto conn = connector();
    if (conn && conn->createRemoteFolder(serverName, Util::toSlashPath(serverParent))) {
        try {
            enumerateFolder(parent, "*", true, 0);
        } catch (const std::exception& e) {
            error("Corvan::Cache::createFolder : refetch of " + parent + " failed: " + e.what());
        }
        return true;
    }
    error("Corvan::Cache::createFolder Error creating remote folder " + serverName + " in " + serverParent);
    // The local folder stays, and stays visible: what the user puts in it is not purged by the
    // next listing of the parent.
    pendingLocal.insert(drivePath);
    return false;
}

bool Cache::uploadDirect(const std::string& serverFolder, const std::string& localFile) {
    auto conn = connector();
    bool ok = false;
    try {
        ok = conn && conn->chunkedUploadFile(serverFolder, localFile, "explorer", kChunkSize);
    } catch (const std::exception& e) {
        error("Corvan::Cache::writeRemoteFile Caught exception " + std::string(e.what()) +
              " attempting to upload file " + localFile + " ==> " + serverFolder);
        ok = false;
    }
    if (!ok)
        error("Corvan::Cache::writeRemoteFile Error uploading file " + localFile + " to " + serverFolder);
    return ok;
}

bool Cache::writeRemoteFile(const std::string& serverFolder, const std::string& localFile) {
    if (shuttingDown)
        return false;
    const std::string name = Util::splitLocalPath(localFile).second;
    if (!isSyncableName(name))
        return true;
    std::error_code ec;
    if (!fs::exists(localFile, ec))
        return true;
    // A failed or refused upload is reported as such, so that the queue keeps and retries it.
    if (!uploadDirect(serverFolder, localFile))
        return false;
    uploadQueue_->noteDelivered(localFile);
    try {
        enumerateFolder(corvanToDrive(serverFolder), "*", true, 0);
    } catch (const std::exception& e) {
        error("Corvan::Cache::writeRemoteFile Caught exception " + std::string(e.what()) +
              " attempting to upload file " + localFile + " ==> " + serverFolder);
    }
    return true;
}

bool Cache::deleteStale(const std::string& serverFolder, const std::string& name) {
    auto conn = connector();
    return conn && conn->deleteRemoteFile(serverFolder, name);
}

bool Cache::deleteFile(std::shared_ptr<CorvanFile> record) {
    if (shuttingDown || !record)
        return false;
    std::lock_guard<std::recursive_mutex> lock(cacheLock);
    const std::string drivePath = record->getDisplayNameWithPathUtf8();
    if (!cacheDirectoryReady || !Util::isSafeDrivePath(drivePath) || drivePath == "\\") {
        error("Corvan::Cache::deleteFile : refusing to delete " + drivePath);
        return false;
    }
    const auto [parent, name] = Util::splitPath(drivePath);
    const std::string local = Util::localCopyPath(cacheDirectory_, drivePath);
    std::error_code ec;
    fs::remove_all(local, ec);
    if (ec)
        debug("Corvan::Cache::deleteFile Error [" + ec.message() + "] deleting " + local);
    // The user deleted it: a waiting upload of it (or below it) has nothing left to send.
    uploadQueue_->forgetRequest(local);
    pendingLocal.erase(drivePath);
    if (isSyncableName(name) && !record->getRemoteFolderPathUtf8().empty()) {
        auto conn = connector();
        if (!conn || !conn->deleteRemoteFile(record->getRemoteFolderPathUtf8(), record->getNameUtf8())) {
            error("Corvan::Cache::deleteFile Error deleting remote file " + record->getNameUtf8());
            return false;
        }
        try {
            enumerateFolder(parent, "*", true, 0);
        } catch (const std::exception& e) {
            error("Corvan::Cache::deleteFile : refetch of " + parent + " failed: " + e.what());
        }
    }
    return true;
}

bool Cache::renameFile(const std::string& oldDrivePath, const std::string& newDrivePath,
                       std::shared_ptr<CorvanFile> record) {
    if (shuttingDown || !record)
        return false;
    std::lock_guard<std::recursive_mutex> lock(cacheLock);
    const std::string recordPath = record->getDisplayNameWithPathUtf8();
    const auto [oldParent, oldName] = Util::splitPath(recordPath);
    staleFolders.insert(oldParent);
    RecordPtr found = findRecord(oldDrivePath);
    if (!found) {
        error("Corvan::Cache::renameFile Unknown file/folder " + oldDrivePath);
        return false;
    }
    if (!cacheDirectoryReady || !Util::isSafeDrivePath(newDrivePath) || !Util::isSafeDrivePath(recordPath) ||
        newDrivePath == "\\") {
        error("Corvan::Cache::renameFile : refusing to rename " + recordPath + " to " + newDrivePath);
        return false;
    }
    const bool isFolder = found->isDirectory();
    const auto [newParent, newName] = Util::splitPath(newDrivePath);
    const std::string oldLocal = Util::localCopyPath(cacheDirectory_, recordPath);
    const std::string newLocal = Util::localCopyPath(cacheDirectory_, newDrivePath);
    const bool isMove = Util::splitLocalPath(newLocal).first != Util::splitLocalPath(oldLocal).first;

    // Pending marks move with the item (for a folder, with everything below it).
    pendingLocal.erase(recordPath);
    for (auto it = pendingLocal.lower_bound(recordPath + "\\");
         it != pendingLocal.end() && it->rfind(recordPath + "\\", 0) == 0;) {
        pendingLocal.insert(newDrivePath + it->substr(recordPath.size()));
        it = pendingLocal.erase(it);
    }
    pendingLocal.insert(newDrivePath);

    std::error_code ec;
    if (fs::exists(oldLocal, ec)) {
        fs::create_directories(Util::splitLocalPath(newLocal).first, ec);
        fs::rename(oldLocal, newLocal, ec);
        if (ec)
            debug("Corvan::Cache::renameFile : local rename " + oldLocal + " -> " + newLocal + " : " +
                  ec.message());
    }

    const bool oldSync = isSyncableName(oldName);
    const bool newSync = isSyncableName(newName);
    auto conn = connector();
    try {
        const std::string newServerFolder = driveToCorvan(Util::stripTrailingSeparator(newParent));
        // An upload still waiting for the old name goes to the new one, so the server ends with
        // the new name holding the new bytes even when it never had the old name.
        uploadQueue_->moveRequest(oldLocal, newLocal,
                                  isFolder ? driveToCorvan(newDrivePath) : newServerFolder, isFolder);
        if (oldSync && newSync) {
            if (!conn ||
                !conn->renameOrMoveRemoteFile(driveToCorvan(oldDrivePath), driveToCorvan(newDrivePath)))
                error("Corvan::Cache::renameFile : Error renaming remote file " + record->getNameUtf8() +
                      " to name " + newName);
        } else if (oldSync && !newSync) {
            RecordPtr found2 = findRecord(oldDrivePath);
            if (found2 && conn &&
                !conn->deleteRemoteFile(found2->getRemoteFolderPathUtf8(), found2->getNameUtf8()))
                error("Corvan::Cache::renameFile Error deleting remote file " + found2->getNameUtf8());
            enumerateFolder(oldParent, "*", true, 0);
        } else if (!oldSync && newSync && !isFolder) {
            // A temporary name became a regular one: its contents go to the server through the
            // queue (in place or moved), never inside this request.
            if (fs::is_regular_file(newLocal, ec))
                uploadQueue_->addUploadRequest(newServerFolder, newLocal);
        }
    } catch (const std::exception& e) {
        error("Corvan::Cache::renameFile : " + recordPath + " -> " + newDrivePath + " : " + e.what());
    }

    listings.clear();
    index.clear();
    try {
        enumerateFolder(oldParent, "*", true, 0);
        if (isMove)
            enumerateFolder(newParent, "*", true, 0);
    } catch (const std::exception& e) {
        error("Corvan::Cache::renameFile : refetch failed: " + std::string(e.what()));
    }
    return true;
}

void Cache::noteLocalWrite(const std::string& serverFolder, const std::string& localPath) {
    uploadQueue_->noteWriting(serverFolder, localPath);
}

} // namespace Corvan
