// File events: create, open, read, write, size changes, flush and close. An event on a
// descriptor reaches the item's record through the descriptor itself (the kit hands its
// context), so a file renamed or removed while open keeps working; only an event without one
// looks the record up by drive path. The record does the work on its local copy, and these
// handlers decide when the server is involved:
//   - a file below the download limit is fetched whole the first time it is opened for
//     reading only, or read; a large one is only started by the open, and its reads take the
//     bytes as they arrive. An open for writing fetches nothing: a writer that empties the file
//     (O_TRUNC, or a truncate to 0 before any read) never needs the old bytes, and one that
//     reads or writes in place fetches them at its first read or write;
//   - a file at or above it is never fetched for reading: with no local copy its reads are
//     served by ranged downloads with a read-ahead window (RangeReader); once a write has
//     fetched it, it is read from the copy;
//   - a written file is queued for upload when its last writing handle is released, or when
//     it is synced (fsync), which leaves the copy open, since writes may follow it. A close()
//     of one descriptor is not the end of the file: others may share it and go on writing.
//   - an event for an item whose record cannot be found fails with EIO: answering "0 bytes"
//     would look like an empty file to the reader and like a saved write to the writer.

#include "drive/CbfsHandlers.h"
#include "drive/CbfsText.h"
#include "drive/RangeReader.h"

#include "cache/Cache.h"
#include "cache/CorvanFile.h"
#include "cache/PathUtil.h"
#include "config/Logging.h"

#include <Poco/File.h>
#include <Poco/Logger.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>

namespace Corvan {

namespace {

// The system's errors that mean the cache's disk is full.
bool diskFull(int systemError) {
    return systemError == ENOSPC || systemError == EDQUOT;
}

// The kit's code for what failed, so the user meets the reason itself (the kit turns it back
// into errno). Whatever has no closer code is an I/O error.
std::uint32_t kitCodeOf(int systemError) {
    if (diskFull(systemError))
        return Kit::WinError::DiskFull;
    switch (systemError) {
    case ENAMETOOLONG:
        return Kit::WinError::FilenameTooLong;
    case EACCES:
    case EPERM:
        return Kit::WinError::AccessDenied;
    case EROFS:
        return Kit::WinError::WriteProtect;
    case ENOENT:
        return Kit::WinError::FileNotFound;
    case EINVAL:
    case EFBIG:
        return Kit::WinError::InvalidParameter;
    case ENOMEM:
        return Kit::WinError::NotEnoughMemory;
    default:
        return Kit::WinError::NotReady;
    }
}

// The renames made on the drive, in order, so that a descriptor opened under an older name finds
// its file's new one. Only the latest are kept: a descriptor that slept through more than that
// many stays with the record it has.
class RenameLog {
public:
    std::uint64_t latestSeq() const { return next.load(); }

    void add(const std::string& oldPath, const std::string& newPath) {
        std::lock_guard<std::mutex> guard(lock);
        entries.emplace_back(oldPath, newPath);
        if (entries.size() > kKept) {
            entries.pop_front();
            ++first;
        }
        ++next;
    }

    // Applies to `path` the renames made since `seen`, and brings `seen` up to now.
    void applyRenamesSince(std::string& path, std::uint64_t& seen) const {
        if (seen == next.load())
            return;
        std::lock_guard<std::mutex> guard(lock);
        for (std::uint64_t i = std::max(seen, first); i < first + entries.size(); ++i) {
            const auto& [from, to] = entries[static_cast<std::size_t>(i - first)];
            if (path == from)
                path = to;
            else if (path.size() > from.size() && path.compare(0, from.size(), from) == 0 &&
                     path[from.size()] == '\\')
                path = to + path.substr(from.size()); // moved with its folder
        }
        seen = next.load();
    }

private:
    static constexpr std::size_t kKept = 4096;
    mutable std::mutex lock; // guards entries and first
    std::deque<std::pair<std::string, std::string>> entries;
    std::uint64_t first = 0; // the number of the oldest entry kept
    std::atomic<std::uint64_t> next{0};
};

RenameLog& renameLog() {
    static RenameLog log;
    return log;
}

// What an open descriptor carries (the kit's context slot): the record it works on, the name of
// the file now and how it was opened.
struct OpenFile {
    std::mutex lock; // guards record, path and renamesSeen
    CorvanFilePtr record;
    std::string path;
    bool writing = false;
    std::uint64_t renamesSeen = 0;
};

bool belowDownloadLimit(const CorvanFile& record) {
    return record.getSize() < cbfsMaxDownloadSize();
}

// Whether the record's contents are on disk already (opened or written in this session, or a
// copy kept from an earlier one): such a file is read from the copy whatever its size.
bool hasLocalCopy(Cache& cache, const CorvanFile& record) {
    if (!record.getLocalPath().empty())
        return true;
    if (cache.cacheDirectory().empty())
        return false;
    try {
        Poco::File copy(cache.localCopyPath(record.getDisplayNameWithPathUtf8()));
        return copy.exists() && copy.isFile();
    } catch (...) {
        return false;
    }
}

void failRequest(const char* what, std::uint32_t code) {
    throw Kit::ECBFSError(toUtf16(what), code);
}

} // namespace

void CbFsCreateFile(Kit::CallbackFileSystem&, const std::u16string& path, std::uint32_t attributes) {
    Cache& cache = Cache::instance();
    const std::string drivePath = toUtf8(path);
    if (!Util::canTravel(Util::splitPath(drivePath).second)) {
        poco_error(cbfsLog(),
                   "CbFsCreateFile : " + drivePath + " : a control character cannot be part of a name");
        failRequest("invalid name", Kit::WinError::InvalidName);
    }
    if (!cache.changes().canStoreName(drivePath)) {
        poco_error(cbfsLog(), "CbFsCreateFile : " + drivePath + " : the name or its path is too long");
        failRequest("name too long", Kit::WinError::FilenameTooLong);
    }
    // An item made inside a folder the server will not accept uploads to would live only here
    // and never reach the server: refuse it while the user can still see the error.
    const std::string parent = Util::stripTrailingSeparator(Util::splitPath(drivePath).first);
    if (!parent.empty() && parent != "\\") {
        CorvanFilePtr parentRecord = cache.listings().lookupRecord(parent);
        if (parentRecord && parentRecord->isReadOnly()) {
            poco_error(cbfsLog(), "CbFsCreateFile : " + drivePath + " : folder " + parent + " is read only");
            failRequest("read only folder", Kit::WinError::AccessDenied);
        }
    }
    if (attributes & Kit::FileAttribute::Directory) {
        if (!cache.changes().createFolder(drivePath)) {
            poco_error(cbfsLog(), "CbFsCreateFile : " + drivePath + " : Error creating folder");
            failRequest("folder not created",
                        cache.session().isOffline() ? Kit::WinError::NotReady : Kit::WinError::AccessDenied);
        }
    } else if (int failed = 0; !cache.changes().createFile(drivePath, &failed)) {
        poco_error(cbfsLog(), "CbFsCreateFile : " + drivePath + " : Error creating file");
        failRequest("file not created", kitCodeOf(failed));
    } else if (CorvanFilePtr record = cache.listings().findRecord(drivePath)) {
        record->markNew();
    }
}

CorvanFilePtr recordOfFile(const Kit::FileHandle& file) {
    const auto open = std::static_pointer_cast<OpenFile>(file.context());
    if (!open)
        return Cache::instance().listings().lookupRecord(toUtf8(file.fileName()));
    std::lock_guard<std::mutex> guard(open->lock);
    renameLog().applyRenamesSince(open->path, open->renamesSeen);
    // Renamed (or moved with its folder) since: the descriptor goes over to the record of the new
    // name, which sends what is written from now on. A deleted file keeps its record.
    if (!open->record->isRemoved() && open->record->getDisplayNameWithPathUtf8() != open->path) {
        CorvanFilePtr moved = Cache::instance().listings().lookupRecord(open->path);
        if (moved && moved != open->record && !moved->isDirectory()) {
            moved->opened(open->writing);
            if (open->record->handedOver(open->writing))
                moved->markNew();
            open->record = moved;
        }
    }
    return open->record;
}

void noteDriveRename(const std::string& oldPath, const std::string& newPath) {
    renameLog().add(oldPath, newPath);
}

void CbFsOpenFile(Kit::CallbackFileSystem&, Kit::FileHandle& file) {
    const std::string path = toUtf8(file.fileName());
    auto open = std::make_shared<OpenFile>();
    open->renamesSeen = renameLog().latestSeq();
    CorvanFilePtr record = Cache::instance().listings().lookupRecord(path);
    if (!record || record->isDirectory())
        return;
    open->record = record;
    open->path = path;
    open->writing = file.forWriting();
    record->opened(file.forWriting());
    try {
        // Only started: the first reads are answered while the rest of the file arrives.
        if (!file.forWriting() && belowDownloadLimit(*record))
            record->openForReading();
    } catch (...) {
        record->released(file.forWriting()); // the open fails: no release will come for it
        throw;
    }
    file.setContext(std::move(open));
}

void CbFsReadFile(Kit::CallbackFileSystem&, const Kit::FileHandle& file, std::int64_t position, void* buffer,
                  std::uint32_t count, std::uint32_t& done) {
    Cache& cache = Cache::instance();
    CorvanFilePtr record = recordOfFile(file);
    if (!record) {
        poco_error(cbfsLog(), "CbFsReadFile : File record " + toUtf8(file.fileName()) + " not found");
        failRequest("record not found", Kit::WinError::NotReady);
    }
    if (record->isDirectory())
        return;
    if (belowDownloadLimit(*record) || hasLocalCopy(cache, *record)) {
        record->Read(static_cast<char*>(buffer), position, count, done);
        return;
    }
    done = RangeReader::instance().read(record, position, static_cast<char*>(buffer), count);
}

void CbFsWriteFile(Kit::CallbackFileSystem&, const Kit::FileHandle& file, std::int64_t position,
                   const void* buffer, std::uint32_t count, std::uint32_t& done) {
    CorvanFilePtr record = recordOfFile(file);
    if (!record) {
        poco_error(cbfsLog(), "CbFsWriteFile : File record " + toUtf8(file.fileName()) + " not found");
        failRequest("record not found", Kit::WinError::NotReady);
    }
    const std::string& drivePath = record->getDisplayNameWithPathUtf8();
    RangeReader::instance().forget(drivePath);
    int failed = 0;
    record->Write(static_cast<const char*>(buffer), position, count, done, &failed);
    if (done == 0 && count != 0 && diskFull(failed))
        failRequest("disk full", Kit::WinError::DiskFull);
    // The record has logged the refusal; the writer must learn it too, or it believes the data
    // is saved.
    if (record->isReadOnly())
        failRequest("read only", Kit::WinError::AccessDenied);
}

void CbFsSetEndOfFile(Kit::CallbackFileSystem&, const Kit::FileHandle& file, std::int64_t size) {
    CorvanFilePtr record = recordOfFile(file);
    if (!record) {
        poco_error(cbfsLog(), "CbFsSetEndOfFile : File record " + toUtf8(file.fileName()) + " not found ");
        failRequest("not found", Kit::WinError::FileNotFound);
    }
    const std::string& drivePath = record->getDisplayNameWithPathUtf8();
    RangeReader::instance().forget(drivePath);
    if (const Outcome changed = record->set_EndOfFile(size); !changed) {
        poco_error(cbfsLog(), "CbFsSetEndOfFile : " + drivePath + " : size not changed to " +
                                  std::to_string(size) + ": " + std::strerror(changed.error()));
        failRequest("size not changed", kitCodeOf(changed.error()));
    }
}

void CbFsSetAllocationSize(Kit::CallbackFileSystem&, const Kit::FileHandle&, std::int64_t) {}

void CbFsFlushFile(Kit::CallbackFileSystem&, const Kit::FileHandle* file) {
    if (file == nullptr)
        return;
    CorvanFilePtr record = recordOfFile(*file);
    if (record && !record->isDirectory())
        record->flushed();
}

void CbFsCloseFile(Kit::CallbackFileSystem&, const Kit::FileHandle& file) {
    CorvanFilePtr record = recordOfFile(file);
    RangeReader::instance().forget(record ? record->getDisplayNameWithPathUtf8() : toUtf8(file.fileName()));
    if (record && !record->isDirectory())
        record->released(file.forWriting());
}

} // namespace Corvan
