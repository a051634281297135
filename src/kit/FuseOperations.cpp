// The kit's request table: each FUSE request of the high-level API becomes the kit's events.
//
//   getattr              OnGetFileInfo; on a miss the direct name lookup (OnEnumerateDirectory of
//                        the parent with the name as mask and restart set, OnCloseEnumeration), then
//                        OnGetFileInfo again. The root is always a folder.
//   opendir/readdir/     one enumeration context per open folder: at offset 0 OnEnumerateDirectory
//   releasedir           with "*" until found is false, kept and handed out in pieces at the
//                        offsets that follow; OnCloseEnumeration
//   create/mknod, mkdir  OnCreateFile (Directory for a folder), then OnOpenFile for a created file
//   open                 OnOpenFile (then OnSetEndOfFile 0 for O_TRUNC)
//   read, write          OnReadFile, OnWriteFile
//   fsync                OnFlushFile
//   flush                not served: a close() of one descriptor says nothing about the file
//                        being done (others may share it), so the kernel stops asking
//   release              OnCloseFile, with the access the descriptor was opened with
//   truncate, fallocate  OnSetEndOfFile, OnSetAllocationSize
//   unlink, rmdir        OnCanFileBeDeleted (EACCES), for a folder also emptiness (ENOTEMPTY),
//                        then OnDeleteFile
//   rename               an existing target goes first through the delete events, then
//                        OnRenameOrMoveFile
//   chmod, utimens       OnSetFileAttributes (chmod's set-id and sticky bits: EPERM)
//   chown                succeeds when it asks for the owner shown, else EPERM
//   statfs               OnGetVolumeSize (512-byte sectors)
//
// Through a descriptor (read, write, fsync, release, ftruncate, fstat, fallocate) FUSE gives no
// path: the handlers get what the descriptor carries, the name it was opened under, its access
// and the context OnOpenFile gave it, so a file renamed or removed while open keeps working.
//
// Every operation here only translates: paths to drive paths, results to struct stat, and
// exceptions to errno (ECBFSError by its code, a request the system called off EINTR, anything
// else EIO). A path with "\" in it could never name an item of the drive and is refused with
// EINVAL before any handler sees it.
#include "config/Logging.h"
#include "kit/FuseMount.h"
#include "kit/Interruption.h"
#include "kit/KitErrno.h"
#include "platform/TextConvert.h"

#include <fuse.h>

#include <Poco/Logger.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <linux/falloc.h>
#include <malloc.h>
#include <memory>
#include <vector>

namespace Corvan::Kit {

namespace {

// A listing that never ends would hang the reader; no real folder comes near this.
constexpr size_t kMaxEntries = size_t(1) << 22;
// A listing copy larger than this hands its memory back to the system when the folder is closed.
constexpr size_t kTrimAfterEntries = 1000;
constexpr double kCacheSeconds = 1.0;

// An open file or folder. fi->fh holds its key in the session's table, which owns it, so that
// items whose release never comes (the connection ended first) go with the session.
struct OpenItem {
    explicit OpenItem(std::u16string p, uint32_t a = 0) : path(std::move(p)), access(a) {}
    // The path it was opened under, used when FUSE gives none (an open file that was unlinked).
    std::u16string path;
    // Files only: how it was opened (OpenAccess bits) and what OnOpenFile made of it, told again
    // with each of its events.
    uint32_t access = 0;
    std::shared_ptr<void> fileContext;
    // Folders only: the enumeration context of the listing in progress.
    std::any context;
    bool enumerated = false;
    // Folders only: the listing read at offset 0, served in pieces at the offsets that follow.
    // Kept compact, since a folder of 100 000 entries is held whole while it is being read: the
    // names one after another in one buffer (each ended by a NUL), and per entry only what
    // differs between entries; a deque never copies what it holds to grow.
    struct Entry {
        std::uint32_t name = 0; // offset of the name in `names`
        mode_t mode = 0;
        off_t size = 0;
        blkcnt_t blocks = 0;
        struct timespec mtim {};
        struct timespec atim {};
    };
    std::string names;
    std::deque<Entry> entries;

    void add(const std::string& name, const struct stat& st) {
        Entry e;
        e.name = static_cast<std::uint32_t>(names.size());
        names.append(name).push_back('\0');
        e.mode = st.st_mode;
        e.size = st.st_size;
        e.blocks = st.st_blocks;
        e.mtim = st.st_mtim;
        e.atim = st.st_atim;
        entries.push_back(e);
    }
    const char* nameOf(const Entry& e) const { return names.c_str() + e.name; }
};

FuseSession& session() {
    return *static_cast<FuseSession*>(fuse_get_context()->private_data);
}

void keepItem(struct fuse_file_info* fi, std::shared_ptr<OpenItem> item) {
    FuseSession& s = session();
    std::lock_guard<std::mutex> guard(s.itemsLock);
    fi->fh = ++s.lastItemKey;
    s.openItems[fi->fh] = std::move(item);
}

std::shared_ptr<OpenItem> openItem(struct fuse_file_info* fi) {
    if (fi == nullptr) {
        return nullptr;
    }
    FuseSession& s = session();
    std::lock_guard<std::mutex> guard(s.itemsLock);
    auto it = s.openItems.find(fi->fh);
    return it == s.openItems.end() ? nullptr : std::static_pointer_cast<OpenItem>(it->second);
}

std::shared_ptr<OpenItem> takeItem(struct fuse_file_info* fi) {
    FuseSession& s = session();
    std::lock_guard<std::mutex> guard(s.itemsLock);
    auto it = s.openItems.find(fi->fh);
    if (it == s.openItems.end()) {
        return nullptr;
    }
    auto item = std::static_pointer_cast<OpenItem>(it->second);
    s.openItems.erase(it);
    return item;
}

// "/Docs/a.txt" -> u"\Docs\a.txt". A "\" inside a name cannot be told from a separator of the drive.
std::u16string drivePath(const char* path) {
    if (std::strchr(path, '\\') != nullptr) {
        throw ECBFSError(u"A name on the drive cannot contain \\", WinError::InvalidName);
    }
    std::u16string result = Text::toUtf16(path);
    std::replace(result.begin(), result.end(), u'/', u'\\');
    return result;
}

// FUSE keeps a file deleted while open under a hidden name (".fuse_hidden...") in its folder until
// its last close, asking the volume to rename it there. The drive deletes it instead; the kit
// answers for the hidden name from the descriptor it was deleted as.
// Its form exactly: ".fuse_hidden" and 16 hexadecimal digits.
bool isHiddenName(const std::u16string& path) {
    const std::u16string name = path.substr(path.find_last_of(u'\\') + 1);
    if (name.size() != 28 || name.compare(0, 12, u".fuse_hidden") != 0) {
        return false;
    }
    return std::all_of(name.begin() + 12, name.end(), [](char16_t c) {
        return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
    });
}

std::shared_ptr<OpenItem> hiddenItem(const std::u16string& path) {
    if (!isHiddenName(path)) {
        return nullptr;
    }
    FuseSession& s = session();
    std::lock_guard<std::mutex> guard(s.itemsLock);
    auto it = s.hiddenItems.find(path);
    return it == s.hiddenItems.end() ? nullptr : std::static_pointer_cast<OpenItem>(it->second);
}

// An open item of the file at `path` (the one with a context, when there is one).
std::shared_ptr<OpenItem> openItemAt(const std::u16string& path) {
    FuseSession& s = session();
    std::lock_guard<std::mutex> guard(s.itemsLock);
    std::shared_ptr<OpenItem> found;
    for (const auto& [key, value] : s.openItems) {
        auto item = std::static_pointer_cast<OpenItem>(value);
        if (item->path == path && (!found || (!found->fileContext && item->fileContext))) {
            found = item;
        }
    }
    return found;
}

// The file a request through an open descriptor is about, with the access it was opened with
// and its context. FUSE gives no path through a descriptor (nullpath_ok): the item is known by
// what it carries, which also holds for one renamed or removed since.
FileHandle requestFile(const char* path, struct fuse_file_info* fi) {
    if (const auto item = openItem(fi)) {
        return FileHandle(path != nullptr ? drivePath(path) : item->path, item->access, item->fileContext);
    }
    if (path != nullptr) {
        std::u16string named = drivePath(path);
        if (const auto hidden = hiddenItem(named)) {
            return FileHandle(hidden->path, hidden->access, hidden->fileContext);
        }
        return FileHandle(std::move(named));
    }
    throw ECBFSError(u"The request names no item", WinError::InvalidParameter);
}

// What an item is: through a descriptor, asked of the descriptor when the volume can say.
ItemInfo lookUp(const VolumeContext& v, const std::u16string& path);
ItemInfo infoOf(const VolumeContext& v, const FileHandle& file) {
    if (file.context() && v.events.onGetOpenFileInfo) {
        ItemInfo info;
        v.events.onGetOpenFileInfo(*v.owner, file, info);
        return info;
    }
    return lookUp(v, file.fileName());
}

uint32_t accessOf(int flags) {
    uint32_t access = 0;
    if ((flags & O_ACCMODE) != O_RDONLY) {
        access |= OpenAccess::Writing;
    }
    if (flags & O_TRUNC) {
        access |= OpenAccess::Truncating;
    }
    return access;
}

std::pair<std::u16string, std::u16string> splitParent(const std::u16string& path) {
    const auto slash = path.find_last_of(u'\\');
    std::u16string parent = slash == 0 ? u"\\" : path.substr(0, slash);
    return {parent, path.substr(slash + 1)};
}

bool validEntryName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.size() <= 255 &&
           name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

void fillStat(const VolumeContext& volume, const ItemInfo& info, struct stat* st) {
    std::memset(st, 0, sizeof *st);
    const bool folder = (info.attributes & FileAttribute::Directory) != 0;
    st->st_mode = folder ? (S_IFDIR | 0755) : (S_IFREG | 0644);
    if (info.attributes & FileAttribute::ReadOnly) {
        st->st_mode &= ~0222;
    }
    if (info.mode >= 0) {
        st->st_mode = (st->st_mode & S_IFMT) | (static_cast<mode_t>(info.mode) & 0777);
    }
    st->st_nlink = folder ? 2 : 1;
    st->st_uid = volume.uid;
    st->st_gid = volume.gid;
    st->st_size = std::max<int64_t>(info.endOfFile, 0);
    // Large blocks make copying tools use large reads and writes.
    st->st_blksize = 128 * 1024;
    st->st_blocks = (std::max<int64_t>(std::max(info.allocationSize, info.endOfFile), 0) + 511) / 512;
    const FileTime written = info.lastWriteTime;
    auto timeOf = [&](FileTime t) {
        if (t <= 0) {
            t = written;
        }
        return t > 0 ? unixFromFileTime(t) : volume.mountTime;
    };
    st->st_mtim = timeOf(written);
    st->st_atim = timeOf(info.lastAccessTime);
    st->st_ctim = st->st_mtim;
}

// The kernel calls a request off when its caller is killed or gets a signal, and leaves the
// caller unkillable until the request is answered: the handlers' waits for the server look
// here and give up (Interruption.h). Valid only while this thread serves a request.
bool requestCalledOff() {
    return fuse_interrupted() != 0;
}

// A request called off gets EINTR whatever made it fail: the failure is most likely the
// handler giving up, and the caller is gone or about to see the signal anyway.
int calledOff(const char* operation, const char* path, const char* why) {
    cbfsLog().information(std::string("Corvan::Kit::") + operation + " " + (path ? path : "") +
                          " : called off by the system (" + why + "); answered EINTR");
    return -EINTR;
}

// Runs one request: nothing reaches a handler once the mount is going away, no exception
// leaves towards libfuse, and a request the kernel calls off stops waiting for the server.
template <typename Body> int serve(const char* operation, const char* path, Body&& body) {
    FuseSession& s = session();
    if (s.closing) {
        return -EIO;
    }
    const InterruptionScope interruption(requestCalledOff);
    try {
        return body(*s.volume);
    } catch (const RequestInterrupted& e) {
        return calledOff(operation, path, e.what());
    } catch (const ECBFSError& e) {
        if (requestCalledOff()) {
            return calledOff(operation, path, e.what());
        }
        const int err = errnoFromWinError(e.errorCode());
        if (cbfsLog().debug()) {
            cbfsLog().debug(std::string("Corvan::Kit::") + operation + " " + (path ? path : "") + " : " +
                            e.what() + " Errorcode:" + std::to_string(e.errorCode()));
        }
        return -err;
    } catch (const std::exception& e) {
        if (requestCalledOff()) {
            return calledOff(operation, path, e.what());
        }
        cbfsLog().error(std::string("Corvan::Kit::") + operation + " " + (path ? path : "") +
                        " : handler failed: " + e.what());
        return -EIO;
    } catch (...) {
        cbfsLog().error(std::string("Corvan::Kit::") + operation + " " + (path ? path : "") +
                        " : handler failed with an unknown exception");
        return -EIO;
    }
}

// OnGetFileInfo, and on a miss the direct name lookup through the parent's enumeration.
ItemInfo lookUp(const VolumeContext& v, const std::u16string& path) {
    ItemInfo info;
    if (path == u"\\") {
        info.exists = true;
        info.attributes = FileAttribute::Directory;
        return info;
    }
    v.events.onGetFileInfo(*v.owner, path, info);
    if (info.exists) {
        return info;
    }
    const auto [parent, name] = splitParent(path);
    FileHandle folder(parent);
    std::any context;
    bool found = false;
    std::u16string foundName;
    ItemInfo entry;
    try {
        v.events.onEnumerateDirectory(*v.owner, folder, context, name, true, found, foundName, entry);
    } catch (...) {
        v.events.onCloseEnumeration(*v.owner, folder, context);
        throw;
    }
    v.events.onCloseEnumeration(*v.owner, folder, context);
    ItemInfo again;
    v.events.onGetFileInfo(*v.owner, path, again);
    if (again.exists) {
        return again;
    }
    if (found && foundName == name) {
        entry.exists = true;
        return entry;
    }
    return again;
}

bool isFolder(const ItemInfo& info) {
    return (info.attributes & FileAttribute::Directory) != 0;
}

// True when the folder lists at least one entry. Asking the folder itself, rather than only
// trusting OnIsDirectoryEmpty, keeps a folder whose listing was never fetched from counting as
// empty and being deleted with everything in it.
bool listsAnything(const VolumeContext& v, const std::u16string& folderPath) {
    FileHandle folder(folderPath);
    std::any context;
    bool found = false;
    std::u16string name;
    ItemInfo entry;
    try {
        v.events.onEnumerateDirectory(*v.owner, folder, context, u"*", true, found, name, entry);
    } catch (...) {
        v.events.onCloseEnumeration(*v.owner, folder, context);
        throw;
    }
    v.events.onCloseEnumeration(*v.owner, folder, context);
    return found;
}

// The delete events for one item: refusal EACCES, a non-empty folder ENOTEMPTY.
int deleteItem(const VolumeContext& v, const std::u16string& path, bool folder) {
    FileHandle item(path);
    bool allowed = true;
    v.events.onCanFileBeDeleted(*v.owner, item, allowed);
    if (!allowed) {
        return -EACCES;
    }
    if (folder) {
        bool empty = true;
        if (v.events.onIsDirectoryEmpty) {
            v.events.onIsDirectoryEmpty(*v.owner, path, empty);
        }
        if (!empty || listsAnything(v, path)) {
            return -ENOTEMPTY;
        }
    }
    v.events.onDeleteFile(*v.owner, item);
    return 0;
}

void* kitInit(struct fuse_conn_info* conn, struct fuse_config* cfg) {
    // The kernel may keep names and attributes for a second: a folder of thousands of files is
    // listed with its attributes in one pass (readdirplus) instead of one lookup per name. Every
    // change the drive learns of is invalidated at once through notifyDirectoryChange; a change
    // made on the server shows at the folder's next listing. Missing names are never remembered,
    // so a file that appears is seen at once.
    cfg->entry_timeout = kCacheSeconds;
    cfg->attr_timeout = kCacheSeconds;
    cfg->negative_timeout = 0;
    cfg->use_ino = 0;
    // Requests through a descriptor are served by what the descriptor carries, not by a name:
    // a file renamed or removed while open keeps working through it, as on a local disk.
    cfg->nullpath_ok = 1;
    cfg->kernel_cache = 0;
    // File contents stay in the page cache between opens while the file's size and time are
    // unchanged; any other version is read afresh.
    cfg->auto_cache = 1;
    // A file deleted while open is deleted on the drive at once; FUSE keeps its node under a
    // hidden name until the last close, so that fstat through a descriptor still finds it (the
    // kit answers for that name, see isHiddenName). Nothing of it reaches the server.
    cfg->hard_remove = 0;
    // Truncating opens reach the handlers as open, then set end of file, as on the original system.
    if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) {
        conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
    }
    conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
    // Writes come in pieces of up to 1 MiB instead of 128 KiB: a large copy into the drive costs
    // an eighth of the requests.
    conn->max_write = 1U << 20;
    // Every listing carries its attributes, not only its first part: `ls -l` of a large folder
    // then needs no lookup per name.
    if (conn->capable & FUSE_CAP_READDIRPLUS) {
        conn->want |= FUSE_CAP_READDIRPLUS;
        conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
    }
    FuseSession& s = session();
    {
        std::lock_guard<std::mutex> guard(s.lock);
        s.initDone = true;
    }
    s.changed.notify_all();
    return &s;
}

int kitGetattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
    return serve("getattr", path, [&](const VolumeContext& v) {
        if (fi == nullptr && isHiddenName(drivePath(path)) && !hiddenItem(drivePath(path))) {
            return -ENOENT; // FUSE choosing a hidden name: no such name ever reaches the drive
        }
        const bool byDescriptor = fi != nullptr || (path != nullptr && hiddenItem(drivePath(path)));
        const ItemInfo info = byDescriptor ? infoOf(v, requestFile(path, fi)) : lookUp(v, drivePath(path));
        if (!info.exists) {
            return -ENOENT;
        }
        fillStat(v, info, st);
        return 0;
    });
}

int kitOpendir(const char* path, struct fuse_file_info* fi) {
    return serve("opendir", path, [&](const VolumeContext&) {
        keepItem(fi, std::make_shared<OpenItem>(drivePath(path)));
        return 0;
    });
}

int kitReaddir(const char* path, void* buf, fuse_fill_dir_t filler, off_t offset, struct fuse_file_info* fi,
               enum fuse_readdir_flags flags) {
    return serve("readdir", path, [&](const VolumeContext& v) {
        const auto item = openItem(fi);
        FileHandle folder(item->path);
        const std::string shown = Text::toUtf8(item->path);
        // Offset 0 reads the folder as it is now (a rewind starts a fresh enumeration); the
        // kernel then asks for the rest piece by piece at the offsets handed out below. With
        // offsets, the library can give every entry an inode, so a listing with attributes
        // (readdirplus) spares the kernel a lookup per name.
        if (offset == 0) {
            if (item->enumerated) {
                item->enumerated = false;
                v.events.onCloseEnumeration(*v.owner, folder, item->context);
                item->context.reset();
            }
            item->enumerated = true;
            item->entries.clear();
            item->names.clear();
            struct stat dot {};
            dot.st_mode = S_IFDIR;
            item->add(".", dot);
            item->add("..", dot);
            for (size_t count = 0;; ++count) {
                if (count == kMaxEntries) {
                    cbfsLog().error("Corvan::Kit::readdir " + shown + " : listing cut after " +
                                    std::to_string(kMaxEntries) + " entries");
                    break;
                }
                bool found = false;
                std::u16string name;
                ItemInfo info;
                v.events.onEnumerateDirectory(*v.owner, folder, item->context, u"*", count == 0, found, name,
                                              info);
                if (!found) {
                    break;
                }
                std::string name8 = Text::toUtf8(name);
                if (!validEntryName(name8)) {
                    cbfsLog().warning("Corvan::Kit::readdir " + shown + " : entry \"" + name8 +
                                      "\" cannot be a file name here and is not shown");
                    continue;
                }
                struct stat st;
                fillStat(v, info, &st);
                item->add(name8, st);
            }
        }
        const auto plus =
            (flags & FUSE_READDIR_PLUS) ? FUSE_FILL_DIR_PLUS : static_cast<fuse_fill_dir_flags>(0);
        for (size_t i = static_cast<size_t>(std::max<off_t>(offset, 0)); i < item->entries.size(); ++i) {
            const OpenItem::Entry& entry = item->entries[i];
            const bool dots = i < 2;
            struct stat st;
            std::memset(&st, 0, sizeof st);
            st.st_mode = entry.mode;
            if (!dots) {
                st.st_nlink = S_ISDIR(entry.mode) ? 2 : 1;
                st.st_uid = v.uid;
                st.st_gid = v.gid;
                st.st_size = entry.size;
                st.st_blksize = 128 * 1024;
                st.st_blocks = entry.blocks;
                st.st_mtim = entry.mtim;
                st.st_atim = entry.atim;
                st.st_ctim = entry.mtim;
            }
            if (filler(buf, item->nameOf(entry), &st, static_cast<off_t>(i + 1),
                       dots ? static_cast<fuse_fill_dir_flags>(0) : plus) != 0) {
                break; // the kernel's buffer is full: it comes back for the rest
            }
        }
        return 0;
    });
}

int kitReleasedir(const char* path, struct fuse_file_info* fi) {
    auto item = takeItem(fi);
    if (!item || !item->enumerated) {
        return 0;
    }
    const bool large = item->entries.size() > kTrimAfterEntries;
    const int result = serve("releasedir", path, [&](const VolumeContext& v) {
        v.events.onCloseEnumeration(*v.owner, FileHandle(item->path), item->context);
        return 0;
    });
    // The copy of a big folder's listing is gone: its pages go back to the system at once, so
    // that listing the folder again and again does not leave the process larger each time.
    item.reset();
    if (large) {
        malloc_trim(0);
    }
    return result;
}

int kitCreate(const char* path, mode_t, struct fuse_file_info* fi) {
    return serve("create", path, [&](const VolumeContext& v) {
        // A file made now has no old bytes to keep.
        auto item = std::make_shared<OpenItem>(drivePath(path), accessOf(fi->flags) | OpenAccess::Truncating);
        v.events.onCreateFile(*v.owner, item->path, FileAttribute::Normal);
        FileHandle file(item->path, item->access);
        v.events.onOpenFile(*v.owner, file);
        item->fileContext = file.context();
        keepItem(fi, std::move(item));
        return 0;
    });
}

int kitMknod(const char* path, mode_t mode, dev_t) {
    if (!S_ISREG(mode)) {
        return -EPERM; // the drive holds files and folders only
    }
    return serve("mknod", path, [&](const VolumeContext& v) {
        v.events.onCreateFile(*v.owner, drivePath(path), FileAttribute::Normal);
        return 0;
    });
}

int kitMkdir(const char* path, mode_t) {
    return serve("mkdir", path, [&](const VolumeContext& v) {
        v.events.onCreateFile(*v.owner, drivePath(path), FileAttribute::Directory);
        return 0;
    });
}

int kitOpen(const char* path, struct fuse_file_info* fi) {
    return serve("open", path, [&](const VolumeContext& v) {
        auto item = std::make_shared<OpenItem>(drivePath(path), accessOf(fi->flags));
        if ((fi->flags & O_ACCMODE) != O_RDONLY) {
            // A file the user made read-only (chmod a-w) is refused for writing, as on a local disk.
            const ItemInfo info = lookUp(v, item->path);
            if (info.exists && info.mode >= 0 && (info.mode & 0200) == 0) {
                return -EACCES;
            }
        }
        FileHandle file(item->path, item->access);
        v.events.onOpenFile(*v.owner, file);
        item->fileContext = file.context();
        if (fi->flags & O_TRUNC) {
            try {
                v.events.onSetEndOfFile(*v.owner, file, 0);
            } catch (...) {
                // The open succeeded as far as the handlers know: balance it before failing.
                v.events.onCloseFile(*v.owner, file);
                throw;
            }
        }
        fi->noflush = 1;
        keepItem(fi, std::move(item));
        return 0;
    });
}

int kitRead(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
    return serve("read", path, [&](const VolumeContext& v) {
        uint32_t done = 0;
        const auto count = static_cast<uint32_t>(std::min<size_t>(size, UINT32_MAX));
        v.events.onReadFile(*v.owner, requestFile(path, fi), offset, buf, count, done);
        return static_cast<int>(std::min(done, count));
    });
}

int kitWrite(const char* path, const char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
    return serve("write", path, [&](const VolumeContext& v) {
        uint32_t done = 0;
        const auto count = static_cast<uint32_t>(std::min<size_t>(size, UINT32_MAX));
        v.events.onWriteFile(*v.owner, requestFile(path, fi), offset, buf, count, done);
        if (done == 0 && count != 0) {
            return -EIO;
        }
        return static_cast<int>(std::min(done, count));
    });
}

int kitFsync(const char* path, int, struct fuse_file_info* fi) {
    return serve("fsync", path, [&](const VolumeContext& v) {
        if (v.events.onFlushFile) {
            const FileHandle file = requestFile(path, fi);
            v.events.onFlushFile(*v.owner, &file);
        }
        return 0;
    });
}

int kitRelease(const char* path, struct fuse_file_info* fi) {
    const auto item = openItem(fi);
    const int result = serve("release", path, [&](const VolumeContext& v) {
        if (item || path != nullptr) {
            v.events.onCloseFile(*v.owner, requestFile(path, fi));
        }
        return 0;
    });
    // Only now: whoever waits for every open item to go (openItemCount) finds the close handled.
    takeItem(fi);
    return result;
}

int kitTruncate(const char* path, off_t size, struct fuse_file_info* fi) {
    return serve("truncate", path, [&](const VolumeContext& v) {
        v.events.onSetEndOfFile(*v.owner, requestFile(path, fi), size);
        return 0;
    });
}

int kitFallocate(const char* path, int mode, off_t offset, off_t length, struct fuse_file_info* fi) {
    if ((mode & ~FALLOC_FL_KEEP_SIZE) != 0) {
        return -EOPNOTSUPP; // holes and ranges are not something the drive can keep
    }
    return serve("fallocate", path, [&](const VolumeContext& v) {
        const FileHandle file = requestFile(path, fi);
        const int64_t end = static_cast<int64_t>(offset) + length;
        const ItemInfo info = infoOf(v, file);
        // A smaller allocation would cut the file; only ever grow it.
        if (end > info.allocationSize) {
            v.events.onSetAllocationSize(*v.owner, file, end);
        }
        if (!(mode & FALLOC_FL_KEEP_SIZE) && end > info.endOfFile) {
            v.events.onSetEndOfFile(*v.owner, file, end);
        }
        return 0;
    });
}

int kitUnlink(const char* path) {
    return serve("unlink", path, [&](const VolumeContext& v) {
        const std::u16string item = drivePath(path);
        if (isHiddenName(item)) {
            // The last close of a file deleted while open: the drive deleted it already.
            FuseSession& s = session();
            std::lock_guard<std::mutex> guard(s.itemsLock);
            if (s.hiddenItems.erase(item) != 0) {
                return 0;
            }
        }
        return deleteItem(v, item, false);
    });
}

int kitRmdir(const char* path) {
    return serve("rmdir", path, [&](const VolumeContext& v) { return deleteItem(v, drivePath(path), true); });
}

int kitRename(const char* from, const char* to, unsigned int flags) {
    if (flags & RENAME_EXCHANGE) {
        return -EINVAL;
    }
    return serve("rename", from, [&](const VolumeContext& v) {
        const std::u16string source = drivePath(from);
        const std::u16string target = drivePath(to);
        if (source == target) {
            return 0;
        }
        if (isHiddenName(target) && !isHiddenName(source)) {
            // FUSE hides a file deleted while open: it is deleted now, and its descriptors keep
            // what they carry. (Its last descriptor may be closing right now: then there is
            // none to keep.)
            auto open = openItemAt(source);
            if (!open) {
                open = std::make_shared<OpenItem>(source);
            }
            if (const int err = deleteItem(v, source, false); err != 0) {
                return err;
            }
            FuseSession& s = session();
            std::lock_guard<std::mutex> guard(s.itemsLock);
            s.hiddenItems[target] = open;
            return 0;
        }
        ItemInfo existing;
        v.events.onGetFileInfo(*v.owner, target, existing);
        if (existing.exists) {
            if (flags & RENAME_NOREPLACE) {
                return -EEXIST;
            }
            ItemInfo moving;
            v.events.onGetFileInfo(*v.owner, source, moving);
            if (isFolder(existing) && !isFolder(moving)) {
                return -EISDIR;
            }
            if (!isFolder(existing) && isFolder(moving)) {
                return -ENOTDIR;
            }
            // Saving by writing a temporary file and renaming it over the original needs the
            // original out of the way first.
            if (const int err = deleteItem(v, target, isFolder(existing)); err != 0) {
                return err;
            }
        }
        v.events.onRenameOrMoveFile(*v.owner, FileHandle(source), target);
        return 0;
    });
}

// Permission bits go to OnSetFileAttributes, which keeps them or refuses; set-user-id, set-group-id
// and sticky bits have no meaning on the drive and are refused here, rather than accepted and lost.
int kitChmod(const char* path, mode_t mode, struct fuse_file_info* fi) {
    return serve("chmod", path, [&](const VolumeContext& v) {
        if (mode & 07000) {
            cbfsLog().debug(std::string("Corvan::Kit::chmod ") + (path ? path : "") +
                            " : special mode bits refused, the drive cannot keep them");
            return -EPERM;
        }
        AttributeChange change;
        change.mode = static_cast<int32_t>(mode & 0777);
        // The same in the kit's attribute terms: no write bit at all is read-only.
        change.attributes = (mode & 0222) ? FileAttribute::Normal : FileAttribute::ReadOnly;
        if (S_ISDIR(mode)) {
            change.attributes = FileAttribute::Directory | (change.attributes & FileAttribute::ReadOnly);
        }
        v.events.onSetFileAttributes(*v.owner, requestFile(path, fi), change);
        return 0;
    });
}

// The drive shows every item as the mounting user's: any other owner cannot be kept.

int kitChown(const char* path, uid_t uid, gid_t gid, struct fuse_file_info* fi) {
    return serve("chown", path, [&](const VolumeContext& v) {
        const ItemInfo info = fi != nullptr ? infoOf(v, requestFile(path, fi)) : lookUp(v, drivePath(path));
        if (!info.exists) {
            return -ENOENT;
        }
        const bool sameUser = uid == static_cast<uid_t>(-1) || uid == v.uid;
        const bool sameGroup = gid == static_cast<gid_t>(-1) || gid == v.gid;
        return sameUser && sameGroup ? 0 : -EPERM;
    });
}

int kitUtimens(const char* path, const struct timespec tv[2], struct fuse_file_info* fi) {
    return serve("utimens", path, [&](const VolumeContext& v) {
        auto convert = [](const struct timespec& t) -> FileTime {
            if (t.tv_nsec == UTIME_OMIT) {
                return 0;
            }
            return t.tv_nsec == UTIME_NOW ? fileTimeNow() : fileTimeFromUnix(t);
        };
        AttributeChange change;
        if (tv != nullptr) {
            change.lastAccessTime = convert(tv[0]);
            change.lastWriteTime = convert(tv[1]);
        } else {
            change.lastAccessTime = change.lastWriteTime = fileTimeNow();
        }
        v.events.onSetFileAttributes(*v.owner, requestFile(path, fi), change);
        return 0;
    });
}

int kitStatfs(const char* path, struct statvfs* st) {
    return serve("statfs", path, [&](const VolumeContext& v) {
        int64_t total = 0;
        int64_t free = 0;
        v.events.onGetVolumeSize(*v.owner, total, free);
        total = std::max<int64_t>(total, 0);
        // A server reporting more used than it has shows a full drive, not a huge free figure.
        free = std::clamp<int64_t>(free, 0, total);
        std::memset(st, 0, sizeof *st);
        st->f_bsize = 512;
        st->f_frsize = 512;
        st->f_blocks = static_cast<fsblkcnt_t>(total);
        st->f_bfree = static_cast<fsblkcnt_t>(free);
        st->f_bavail = static_cast<fsblkcnt_t>(free);
        st->f_namemax = 255;
        return 0;
    });
}

struct fuse_operations makeOperations() {
    struct fuse_operations ops;
    std::memset(&ops, 0, sizeof ops);
    ops.init = kitInit;
    ops.getattr = kitGetattr;
    ops.opendir = kitOpendir;
    ops.readdir = kitReaddir;
    ops.releasedir = kitReleasedir;
    ops.create = kitCreate;
    ops.mknod = kitMknod;
    ops.mkdir = kitMkdir;
    ops.open = kitOpen;
    ops.read = kitRead;
    ops.write = kitWrite;
    ops.fsync = kitFsync;
    ops.release = kitRelease;
    ops.truncate = kitTruncate;
    ops.fallocate = kitFallocate;
    ops.unlink = kitUnlink;
    ops.rmdir = kitRmdir;
    ops.rename = kitRename;
    ops.chmod = kitChmod;
    ops.chown = kitChown;
    ops.utimens = kitUtimens;
    ops.statfs = kitStatfs;
    return ops;
}

} // namespace

const ::fuse_operations* kitOperations() {
    static const struct fuse_operations ops = makeOperations();
    return &ops;
}

} // namespace Corvan::Kit
