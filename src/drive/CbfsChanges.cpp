// Delete, rename and attribute events. The one rule applied here is the read-only rule: an item
// the server does not let us upload to cannot be deleted, moved or renamed. The cache does the
// work on the local copy and the server.

#include "drive/CbfsHandlers.h"
#include "drive/CbfsText.h"
#include "drive/RangeReader.h"

#include "cache/Cache.h"
#include "cache/CorvanFile.h"
#include "cache/PathUtil.h"
#include "config/Logging.h"

#include <Poco/Logger.h>

namespace Corvan {

namespace {} // namespace

void CbFsCanFileBeDeleted(Kit::CallbackFileSystem&, const Kit::FileHandle& file, bool& allowed) {
    const std::string path = toUtf8(file.fileName());
    logDebug("CbFsCanFileBeDeleted : " + path);
    CorvanFilePtr record = Cache::instance().listings().lookupRecord(path);
    if (!record)
        return;
    if (record->isReadOnly()) {
        logDebug("CbFsCanFileBeDeleted READ ONLY - Cannot delete");
        allowed = false;
    } else {
        logDebug("CbFsCanFileBeDeleted Delete allowed");
        allowed = true;
    }
}

void CbFsDeleteFile(Kit::CallbackFileSystem&, const Kit::FileHandle& file) {
    const std::string path = toUtf8(file.fileName());
    Cache& cache = Cache::instance();
    CorvanFilePtr record = cache.listings().lookupRecord(path);
    if (!record)
        return;
    RangeReader::instance().forget(path);
    // Descriptors still open on the file go on working, as on a local disk: its copy stays for them.
    const std::string kept = record->keepCopyWhileOpen();
    const bool deleted = cache.changes().deleteFile(record);
    record->removalDone(deleted, kept);
    if (!deleted) {
        poco_error(cbfsLog(), "CbFsDeleteFile : " + path + " : Error deleting file");
        // The server still has the item (its next listing shows it again): say so now.
        throw Kit::ECBFSError(u"delete refused", cache.session().isOffline() ? Kit::WinError::NotReady
                                                                             : Kit::WinError::AccessDenied);
    }
    cache.kept().forgetKeptAttributes(path);
}

void CbFsRenameOrMoveFile(Kit::CallbackFileSystem&, const Kit::FileHandle& file,
                          const std::u16string& newPath) {
    const std::string oldPath = toUtf8(file.fileName());
    const std::string newPath8 = toUtf8(newPath);
    Cache& cache = Cache::instance();
    CorvanFilePtr record = cache.listings().lookupRecord(oldPath);
    if (!record)
        return;
    if (record->isReadOnly()) {
        poco_error(cbfsLog(),
                   "CbFsRenameOrMoveFile File " + oldPath + " is read only. Cannot rename or move");
        // Refused, not silently ignored: the item keeps its old name, and the program that asked
        // must not believe otherwise.
        throw Kit::ECBFSError(u"read only", Kit::WinError::AccessDenied);
    }
    RangeReader::instance().forget(oldPath);
    RangeReader::instance().forget(newPath8);
    if (!Util::canTravel(Util::splitPath(newPath8).second)) {
        poco_error(cbfsLog(),
                   "CbFsRenameOrMoveFile : " + newPath8 + " : a control character cannot be part of a name");
        throw Kit::ECBFSError(u"invalid name", Kit::WinError::InvalidName);
    }
    if (!cache.changes().canStoreName(newPath8)) {
        poco_error(cbfsLog(), "CbFsRenameOrMoveFile : " + newPath8 + " : the name or its path is too long");
        throw Kit::ECBFSError(u"name too long", Kit::WinError::FilenameTooLong);
    }
    if (!cache.changes().renameFile(oldPath, newPath8, record)) {
        poco_error(cbfsLog(), "CbFsRenameOrMoveFile : Error renaming file");
        // Refused (by the server, or as unsafe): the item keeps its old name on both sides.
        throw Kit::ECBFSError(u"rename failed", cache.session().isOffline() ? Kit::WinError::NotReady
                                                                            : Kit::WinError::AccessDenied);
    }
    cache.kept().moveKeptTime(oldPath, newPath8);
    noteDriveRename(oldPath, newPath8);
}

void CbFsSetFileAttributes(Kit::CallbackFileSystem&, const Kit::FileHandle& file,
                           const Kit::AttributeChange& change) {
    const std::string path = toUtf8(file.fileName());
    logDebug("CbFsSetFileAttributes : " + path);
    Cache& cache = Cache::instance();
    if (change.mode >= 0) {
        // The server has no modes: they are kept on this computer. Write permission on an item
        // the server will not let us change cannot be granted.
        CorvanFilePtr record = cache.listings().lookupRecord(path);
        if (record && record->isReadOnly() && (change.mode & 0222) != 0)
            throw Kit::ECBFSError(u"the server keeps this item read-only", Kit::WinError::PrivilegeNotHeld);
        cache.kept().keepMode(path, change.mode);
    }
    // The server stamps files with their arrival: a modification time the user sets is kept
    // here (see Cache::keepWriteTime). The other times (access, creation) are not kept.
    if (change.lastWriteTime != 0)
        cache.kept().keepWriteTime(path, static_cast<std::uint64_t>(change.lastWriteTime));
}

} // namespace Corvan
