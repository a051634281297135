// CallbackFileSystem: the file-system kit. It presents a volume whose every request is answered by
// event handlers of the program, and serves it at a folder per mount point (a FUSE 3 mount).
//
// How it is used, in this order:
//   1. set the event handlers (setOnGetFileInfo(...) etc.); only while no storage exists, later
//      calls throw ECBFSError. The handlers of the "required" list below must all be set before
//      mountMedia; OnIsDirectoryEmpty, OnFlushFile and OnGetOpenFileInfo are optional.
//   2. setStorageType(0); createStorage().
//   3. addMountingPoint(u"H:;server;CorvanDrive", MountPointFlags::NetworkDrive, {1, 1}): the
//      letter before the first ";" chooses the folder <mount root>/H (see DriveLetters.h), created
//      when missing.
//   4. mountMedia(30000): mounts every mount point and raises OnMount once the volume is live.
//   5. notifyDirectoryChange(path, action, wait) whenever the program learns that a folder or file
//      changed behind the volume's back.
//   6. teardown: for n = mountingPointCount() - 1 down to 0 deleteMountingPoint(n);
//      if (active()) unmountMedia(true); if (storagePresent()) deleteStorage(true).
//      The destructor does step 6 itself and ignores every error.
//
// Events. Every handler gets the kit object first. Paths are drive paths in UTF-16: "\" is the root,
// "\Docs\a.txt" a file. A FileHandle names an item the kit is working on; handlers read only its
// fileName(). Handlers run on the kit's worker threads, several at once, possibly for the same item.
// A handler refuses a request by throwing ECBFSError with a Windows error code (mapped to errno by
// the kit); any other exception leaving a handler fails the request with EIO. A handler that returns
// normally has succeeded.
//
// Locking: one mutex guards the handler table, the storage state and the mount points; it is never
// held while a handler runs, so handlers may call notifyDirectoryChange (which never blocks a worker
// thread) but must not call the set-up or teardown operations.
//
// Failure: set-up operations throw ECBFSError and leave the object as it was before the call (a
// failed mountMedia leaves nothing mounted). Teardown never hangs: a handler that never returns
// cannot keep a folder mounted, its request is abandoned and the mount is detached.
#pragma once

#include "kit/ECBFSError.h"

#include <any>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Corvan::Kit {

// A Windows file time: 100-nanosecond intervals since 1601-01-01 00:00 UTC. 0 means "not given".
using FileTime = int64_t;
FileTime fileTimeFromUnix(const struct timespec& ts);
struct timespec unixFromFileTime(FileTime fileTime);
FileTime fileTimeNow();

// Windows file attribute bits the kit understands.
namespace FileAttribute {
constexpr uint32_t ReadOnly = 0x1; // shown as a mode without write permission
constexpr uint32_t Directory = 0x10;
constexpr uint32_t Archive = 0x20;
constexpr uint32_t Normal = 0x80;
} // namespace FileAttribute

// Action codes of notifyDirectoryChange (the Windows change-notification actions).
namespace NotifyAction {
constexpr uint32_t Added = 1;
constexpr uint32_t Removed = 2;
constexpr uint32_t Modified = 3;
constexpr uint32_t RenamedOldName = 4;
constexpr uint32_t RenamedNewName = 5;
} // namespace NotifyAction

namespace MountPointFlags {
// The mount point text names a drive, a server and a share: "X:;server;share".
constexpr uint32_t NetworkDrive = 0x40000;
} // namespace MountPointFlags

// Who a mount point is for: two 32-bit words (a logon session id). Stored, not interpreted.
struct MountId {
    uint32_t lowPart = 0;
    uint32_t highPart = 0;
};

// How the system opened a file: the bits a FileHandle of an open file carries.
namespace OpenAccess {
constexpr uint32_t Writing = 0x1;    // opened for writing (alone or with reading)
constexpr uint32_t Truncating = 0x2; // the open empties the file (O_TRUNC): its old bytes are not needed
} // namespace OpenAccess

// The item a request is about. For the open, read, write, size, sync, fstat and close events of an
// open file it also says how that descriptor was opened (OpenAccess bits; 0 for a request by name)
// and carries what OnOpenFile put in its context: the kit keeps that with the descriptor and hands
// it back with every later event of it, so a handler needs no look-up by name, and a file renamed
// or removed while open still reaches its handlers. Through a descriptor, fileName() is the name
// it was opened under, which a rename or removal since may have made stale.
class FileHandle {
public:
    explicit FileHandle(std::u16string fileName, uint32_t access = 0, std::shared_ptr<void> context = nullptr)
        : mFileName(std::move(fileName)), mAccess(access), mContext(std::move(context)) {}
    const std::u16string& fileName() const { return mFileName; }
    uint32_t access() const { return mAccess; }
    bool forWriting() const { return (mAccess & OpenAccess::Writing) != 0; }
    bool truncating() const { return (mAccess & OpenAccess::Truncating) != 0; }
    const std::shared_ptr<void>& context() const { return mContext; }
    void setContext(std::shared_ptr<void> context) { mContext = std::move(context); }

private:
    std::u16string mFileName;
    uint32_t mAccess = 0;
    std::shared_ptr<void> mContext;
};

// What OnGetFileInfo and OnEnumerateDirectory report about one item. The kit fills the initial
// values before calling the handler; whatever a handler leaves alone keeps them.
struct ItemInfo {
    bool exists = false; // OnGetFileInfo only
    FileTime creationTime = 0;
    FileTime lastAccessTime = 0;
    FileTime lastWriteTime = 0;
    int64_t endOfFile = 0;
    int64_t allocationSize = 0;
    int64_t fileId = 0;
    uint32_t attributes = FileAttribute::Normal; // Directory bit set: a folder
    // Permission bits (0777) to show; -1: the kit's own (0644 for a file, 0755 for a folder,
    // without the write bits when ReadOnly). A file shown without the owner's write bit is not
    // opened for writing (EACCES).
    int32_t mode = -1;
};

// What OnSetFileAttributes is asked to change. A zero time or zero attributes means "leave as is".
struct AttributeChange {
    FileTime creationTime = 0;
    FileTime lastAccessTime = 0;
    FileTime lastWriteTime = 0;
    FileTime changeTime = 0;
    uint32_t attributes = 0;
    // chmod: the permission bits (0777) asked for; -1 means "leave as is".
    int32_t mode = -1;
};

class CallbackFileSystem;

// The event handlers. The kit's initial value of every out argument is given in the comment.
using MountHandler = std::function<void(CallbackFileSystem&)>;
// out totalSectors, out freeSectors (512-byte sectors); initial 0, 0.
using GetVolumeSizeHandler = std::function<void(CallbackFileSystem&, int64_t&, int64_t&)>;
// out label, initially empty; the kit passes on at most 32 characters.
using GetVolumeLabelHandler = std::function<void(CallbackFileSystem&, std::u16string&)>;
using SetVolumeLabelHandler = std::function<void(CallbackFileSystem&, const std::u16string&)>;
// out volume id, initially 0.
using GetVolumeIdHandler = std::function<void(CallbackFileSystem&, uint32_t&)>;
// path, attributes (FileAttribute::Directory for a folder).
using CreateFileHandler = std::function<void(CallbackFileSystem&, const std::u16string&, uint32_t)>;
// the file being opened, with how it is opened; the handler may set its context, which comes back
// with every later event of the descriptor, as the access does.
using OpenFileHandler = std::function<void(CallbackFileSystem&, FileHandle&)>;
using FileHandler = std::function<void(CallbackFileSystem&, const FileHandle&)>;
// path, out info (exists initially false).
using GetFileInfoHandler = std::function<void(CallbackFileSystem&, const std::u16string&, ItemInfo&)>;
// fstat: the open file (with its context), out info (exists initially false).
using GetOpenFileInfoHandler = std::function<void(CallbackFileSystem&, const FileHandle&, ItemInfo&)>;
// folder, in/out context (empty on the first call of a listing; the handler may keep anything in it
// until OnCloseEnumeration), mask ("*" for everything, otherwise one exact name), restart (true on
// the first call of a listing), out found (initially false), out name, out info.
using EnumerateDirectoryHandler =
    std::function<void(CallbackFileSystem&, const FileHandle&, std::any&, const std::u16string&, bool, bool&,
                       std::u16string&, ItemInfo&)>;
using CloseEnumerationHandler = std::function<void(CallbackFileSystem&, const FileHandle&, std::any&)>;
// file, new allocation size or new end of file.
using SetSizeHandler = std::function<void(CallbackFileSystem&, const FileHandle&, int64_t)>;
using SetFileAttributesHandler =
    std::function<void(CallbackFileSystem&, const FileHandle&, const AttributeChange&)>;
// file, out allowed (initially true).
using CanFileBeDeletedHandler = std::function<void(CallbackFileSystem&, const FileHandle&, bool&)>;
// file, new path.
using RenameOrMoveFileHandler =
    std::function<void(CallbackFileSystem&, const FileHandle&, const std::u16string&)>;
// file, position, buffer, count, out count done (initially 0). A read that delivers 0 bytes is the
// end of the file; a write that reports 0 bytes done for a non-empty buffer fails with EIO, because
// a writer told "nothing written, no error" would loop or lose the data silently.
using ReadFileHandler =
    std::function<void(CallbackFileSystem&, const FileHandle&, int64_t, void*, uint32_t, uint32_t&)>;
using WriteFileHandler =
    std::function<void(CallbackFileSystem&, const FileHandle&, int64_t, const void*, uint32_t, uint32_t&)>;
// path, out empty (initially true); not empty refuses the request with WinError::DirNotEmpty.
using IsDirectoryEmptyHandler = std::function<void(CallbackFileSystem&, const std::u16string&, bool&)>;
// fsync of a file (the data is to reach its storage now), or nullptr for the whole volume. A close
// is not a flush: the system closes a descriptor while others may still write (a shell's dup2),
// so the file's last OnCloseFile is where it is done.
using FlushFileHandler = std::function<void(CallbackFileSystem&, const FileHandle*)>;

// The handler table. Required ones in the kit's check order, then the optional ones.
struct EventHandlers {
    MountHandler onMount;
    MountHandler onUnmount;
    GetVolumeSizeHandler onGetVolumeSize;
    GetVolumeLabelHandler onGetVolumeLabel;
    SetVolumeLabelHandler onSetVolumeLabel;
    GetVolumeIdHandler onGetVolumeId;
    CreateFileHandler onCreateFile;
    OpenFileHandler onOpenFile;
    FileHandler onCloseFile;
    GetFileInfoHandler onGetFileInfo;
    EnumerateDirectoryHandler onEnumerateDirectory;
    SetSizeHandler onSetAllocationSize;
    SetSizeHandler onSetEndOfFile;
    SetFileAttributesHandler onSetFileAttributes;
    CanFileBeDeletedHandler onCanFileBeDeleted;
    FileHandler onDeleteFile;
    RenameOrMoveFileHandler onRenameOrMoveFile;
    ReadFileHandler onReadFile;
    WriteFileHandler onWriteFile;
    CloseEnumerationHandler onCloseEnumeration;
    // optional
    IsDirectoryEmptyHandler onIsDirectoryEmpty;
    FlushFileHandler onFlushFile;
    // What an open descriptor is (fstat, and the size checks of fallocate); without it the kit
    // asks OnGetFileInfo with the name the descriptor was opened under.
    GetOpenFileInfoHandler onGetOpenFileInfo;
};

class CallbackFileSystem {
public:
    CallbackFileSystem();
    ~CallbackFileSystem(); // tears down like step 6 above, ignoring errors
    CallbackFileSystem(const CallbackFileSystem&) = delete;
    CallbackFileSystem& operator=(const CallbackFileSystem&) = delete;

    // Step 1. Each throws ECBFSError (WinError::AccessDenied) once a storage exists.
    void setOnMount(MountHandler handler);
    void setOnUnmount(MountHandler handler);
    void setOnGetVolumeSize(GetVolumeSizeHandler handler);
    void setOnGetVolumeLabel(GetVolumeLabelHandler handler);
    void setOnSetVolumeLabel(SetVolumeLabelHandler handler);
    void setOnGetVolumeId(GetVolumeIdHandler handler);
    void setOnCreateFile(CreateFileHandler handler);
    void setOnOpenFile(OpenFileHandler handler);
    void setOnCloseFile(FileHandler handler);
    void setOnGetFileInfo(GetFileInfoHandler handler);
    void setOnEnumerateDirectory(EnumerateDirectoryHandler handler);
    void setOnSetAllocationSize(SetSizeHandler handler);
    void setOnSetEndOfFile(SetSizeHandler handler);
    void setOnSetFileAttributes(SetFileAttributesHandler handler);
    void setOnCanFileBeDeleted(CanFileBeDeletedHandler handler);
    void setOnDeleteFile(FileHandler handler);
    void setOnRenameOrMoveFile(RenameOrMoveFileHandler handler);
    void setOnReadFile(ReadFileHandler handler);
    void setOnWriteFile(WriteFileHandler handler);
    void setOnCloseEnumeration(CloseEnumerationHandler handler);
    void setOnIsDirectoryEmpty(IsDirectoryEmptyHandler handler);
    void setOnFlushFile(FlushFileHandler handler);
    void setOnGetOpenFileInfo(GetOpenFileInfoHandler handler);
    // All at once (same rule).
    void setEventHandlers(EventHandlers handlers);

    // Step 2. Only kind 0 (a disk volume) exists; another throws WinError::InvalidParameter.
    void setStorageType(uint32_t storageType);
    uint32_t storageType() const;
    void createStorage(); // throws WinError::AlreadyExists when one exists
    bool storagePresent() const;
    // Unmounts first when forceUnmount, else throws WinError::Busy while mounted.
    void deleteStorage(bool forceUnmount);

    // Step 3. text: "X:" or "X:;server;share" (X a letter A-Z, either case). Throws
    // WinError::InvalidParameter for another form or without a storage, WinError::AlreadyExists
    // for a letter already added. Added while mounted, it is mounted at once.
    void addMountingPoint(const std::u16string& text, uint32_t flags, MountId id);
    int mountingPointCount() const;
    std::u16string mountingPoint(int index) const; // the text as added
    // The folder a mount point is served at ("<mount root>/X").
    std::string mountingPointFolder(int index) const;
    // Unmounts that folder when mounted (never hangs). Throws WinError::InvalidParameter for a bad index.
    void deleteMountingPoint(int index);

    // Step 4. timeoutMs bounds the wait for the volume to come up. Throws ECBFSError naming the
    // first required handler that is unset (WinError::InvalidFunction), without a storage
    // (WinError::NotReady), when already mounted (WinError::Busy), or when a folder cannot be
    // mounted (its reason, e.g. WinError::AccessDenied when it is already a mount point).
    void mountMedia(int timeoutMs);
    bool active() const; // the media is mounted
    // Ends every mount, raises OnUnmount, returns when no worker will call a handler again (or after
    // a bounded wait for a handler that does not return). force is accepted for compatibility: open
    // files never keep the media mounted.
    void unmountMedia(bool force);

    // Step 5. path: a drive path ("\Docs" or "\Docs\a.txt"); action: a NotifyAction code. The kit
    // lets the kernel keep no lookups, attributes or listings at all, so those are always fresh; what
    // the kernel may still hold is the pages of a file, which this drops for path (and for its
    // folder when an item was added, removed or renamed). Without wait
    // the notification is queued and the call returns at once; with wait it returns once delivered
    // (from a handler thread it never waits, to keep a request from waiting on itself).
    // Returns false when nothing is mounted.
    bool notifyDirectoryChange(const std::u16string& path, uint32_t action, bool wait);

    // Files and folders the system holds open on the mounted volume now. The kernel hands a
    // close to the kit after the closing call has returned; this falls to 0 once every close
    // has reached its handler.
    std::size_t openItemCount() const;

private:
    struct Impl;
    std::unique_ptr<Impl> mImpl;
};

// The process's one kit object, created on first use, torn down at exit.
CallbackFileSystem& processKit();

} // namespace Corvan::Kit
