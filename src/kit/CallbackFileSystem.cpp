/*
 * Runs the life cycle of a drive served by callbacks and converts times between file time and Unix
 * form. A caller sets the handlers, calls createStorage, which freezes them, adds mount points by
 * drive letter and calls mountMedia, which checks the handlers and hands one shared VolumeContext
 * to a FuseMount per mount point. unmountMedia and deleteStorage undo this in turn, and the
 * destructor does so for whatever is left. Mount points may also come and go while the media is
 * mounted. notifyDirectoryChange and openItemCount copy the list of mounts out of the shared Impl
 * state and then work on the copy.
 */
#include "kit/CallbackFileSystem.h"
#include "config/Logging.h"

#include "kit/DriveLetters.h"
#include "kit/FuseMount.h"
#include "platform/TextConvert.h"

#include <Poco/Logger.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace Corvan::Kit {

namespace {

// Seconds between 1601-01-01 and 1970-01-01, in file-time units.
constexpr int64_t kUnixEpochAsFileTime = 116444736000000000LL;
// A file-time unit is 100 ns, which is also where the factor 100 in the two conversions below
// comes from.
constexpr int64_t kTicksPerSecond = 10000000LL;

// The kit passes on at most this many characters of a volume label.
constexpr size_t kMaxLabelLength = 32;

// Wait bound for notifyDirectoryChange with wait set: the kernel may be waiting on a request whose
// handler waits on the caller.
constexpr auto kNotifyWait = std::chrono::seconds(5);

// Creates each missing component of folder; false when it cannot be made a folder.
bool makeFolders(const std::string& folder, std::vector<std::string>& created) {
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        // Searching from pos + 1 steps over the leading slash: "/a/b" gives "/a" first, then, when
        // no slash is left, the whole "/a/b", which ends the loop.
        pos = folder.find('/', pos + 1);
        partial = folder.substr(0, pos);
        if (partial.empty()) {
            continue;
        }
        struct stat st;
        // stat follows symbolic links, so a link to a folder counts as a folder here.
        if (::stat(partial.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                return false;
            }
            continue;
        }
        if (::mkdir(partial.c_str(), 0755) == 0) {
            // Only folders made by this call are listed. One that appeared between the stat and
            // the mkdir (EEXIST) is accepted but not listed, so it is not removed after the
            // unmount.
            created.push_back(partial);
        } else if (errno != EEXIST) {
            return false;
        }
    }
    return true;
}

// Resolves links and relative parts. realpath needs the path to exist; when it fails, the path
// comes back as it was given.
std::string canonical(const std::string& path) {
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

// "X:" or "X:;server;share" -> 'X'; 0 for any other form.
char letterOf(const std::u16string& text) {
    // Without a semicolon find returns npos and the whole text is kept, so "x:" and
    // "X:;server;share" both come down to two characters and yield 'X'.
    const std::u16string drive = text.substr(0, text.find(u';'));
    if (drive.size() != 2 || drive[1] != u':') {
        return 0;
    }
    const char16_t c = drive[0];
    if (c >= u'a' && c <= u'z') {
        return static_cast<char>(c - u'a' + 'A');
    }
    if (c >= u'A' && c <= u'Z') {
        return static_cast<char>(c);
    }
    return 0;
}

} // namespace

// Precision below 100 ns is cut off: one second and 250 ns after the Unix epoch becomes
// 116444736000000000 + 10000000 + 2.
FileTime fileTimeFromUnix(const struct timespec& ts) {
    return kUnixEpochAsFileTime + static_cast<int64_t>(ts.tv_sec) * kTicksPerSecond + ts.tv_nsec / 100;
}

struct timespec unixFromFileTime(FileTime fileTime) {
    const int64_t sinceEpoch = fileTime - kUnixEpochAsFileTime;
    int64_t seconds = sinceEpoch / kTicksPerSecond;
    int64_t rest = sinceEpoch % kTicksPerSecond;
    // Division rounds toward zero, so a time before 1970 leaves a negative remainder, while
    // tv_nsec must lie in 0 to 999999999. One unit before the epoch gives seconds 0 and rest -1,
    // which becomes seconds -1 and rest 9999999, that is 999999900 ns.
    if (rest < 0) {
        rest += kTicksPerSecond;
        --seconds;
    }
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>(rest * 100);
    return ts;
}

FileTime fileTimeNow() {
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return fileTimeFromUnix(ts);
}

// State behind the public class. The flags build on each other: active is set only while storage
// is true, and volume is non-null exactly while active is.
struct CallbackFileSystem::Impl {
    struct MountPoint {
        std::u16string text;
        uint32_t flags = 0;
        MountId id;
        std::string folder;
        std::vector<std::string> createdFolders; // removed again after the unmount, if still empty
        // Null while the point is only registered; unmountPoint relies on this to tell whether
        // there is anything to undo.
        std::shared_ptr<FuseMount> mount;
    };

    // Serialises the set-up and teardown operations; held while OnMount, OnUnmount and the volume
    // queries of mountMedia run. Taken before stateLock.
    std::mutex operationLock;
    // Guards every field below; never held while a handler runs or a mount comes and goes.
    mutable std::mutex stateLock;
    EventHandlers handlers;
    uint32_t storageType = 0;
    bool storage = false;
    bool active = false;
    std::vector<MountPoint> points;
    std::shared_ptr<const VolumeContext> volume;

    // Stores one handler in the slot named by a pointer to member. Refusing changes once the
    // storage exists lets the mount operations read handlers without stateLock.
    template <typename Handler> void set(Handler EventHandlers::*slot, Handler handler) {
        std::lock_guard<std::mutex> guard(stateLock);
        if (storage) {
            throw ECBFSError(u"Event handlers can only be set before the storage is created",
                             WinError::AccessDenied);
        }
        handlers.*slot = std::move(handler);
    }

    // Mounts one mount point with the current volume; throws ECBFSError.
    static void mountPoint(MountPoint& point, const std::shared_ptr<const VolumeContext>& volume,
                           const std::string& fsName, int timeoutMs) {
        std::vector<std::string> created;
        if (!makeFolders(point.folder, created)) {
            throw ECBFSError(Text::toUtf16("The drive folder " + point.folder + " cannot be created"),
                             WinError::AccessDenied);
        }
        // Recorded before the mount is tried, so that the catch block below knows which folders to
        // take away again.
        point.createdFolders = created;
        // Done after makeFolders because only an existing folder can be resolved; the check and
        // the mount then both use the resolved path.
        const std::string folder = canonical(point.folder);
        if (isMountPoint(folder)) {
            throw ECBFSError(Text::toUtf16("The drive folder " + folder + " is already in use"),
                             WinError::AccessDenied);
        }
        try {
            point.mount = std::make_shared<FuseMount>(folder, fsName, volume, timeoutMs);
        } catch (...) {
            removeCreatedFolders(point);
            throw;
        }
    }

    static void removeCreatedFolders(MountPoint& point) {
        // Only what the kit made, and only while it is empty.
        for (auto it = point.createdFolders.rbegin(); it != point.createdFolders.rend(); ++it) {
            // Goes from the deepest folder upward, since a parent can only be removed once its
            // child is gone. When one rmdir fails, the folders above it still contain it, so going
            // on would be pointless.
            if (::rmdir(it->c_str()) != 0) {
                break;
            }
        }
        point.createdFolders.clear();
    }

    // Does nothing for a point without a mount, so it can be called on every point after a
    // mountMedia that failed halfway. The folders go last, because a folder cannot be removed
    // while something is mounted on it.
    static void unmountPoint(MountPoint& point) {
        if (!point.mount) {
            return;
        }
        point.mount->unmount();
        point.mount.reset();
        removeCreatedFolders(point);
    }

    // Builds the file system name from the volume label. The callers hold operationLock with the
    // storage present, so handlers cannot change here even though stateLock is not taken. A
    // throwing label handler is logged and does not stop the mount; an empty label gives the
    // fallback name.
    std::string fsName(CallbackFileSystem& owner) {
        std::u16string label;
        try {
            handlers.onGetVolumeLabel(owner, label);
        } catch (const std::exception& e) {
            cbfsLog().error(std::string("Corvan::Kit::CallbackFileSystem::mountMedia volume label: ") +
                            e.what());
        }
        if (label.size() > kMaxLabelLength) {
            label.resize(kMaxLabelLength);
        }
        std::string name = Text::toUtf8(label);
        return name.empty() ? "CorvanDrive" : name;
    }
};

CallbackFileSystem::CallbackFileSystem() : mImpl(std::make_unique<Impl>()) {}

CallbackFileSystem::~CallbackFileSystem() {
    try {
        // Counts down because deleteMountingPoint erases from the list and shifts the later
        // indexes. With the points gone, unmountMedia has only the state to reset and onUnmount to
        // call.
        for (int n = mountingPointCount() - 1; n >= 0; --n) {
            deleteMountingPoint(n);
        }
        if (active()) {
            unmountMedia(true);
        }
        if (storagePresent()) {
            deleteStorage(true);
        }
    } catch (...) {
        // Teardown at exit: nothing left to tell.
    }
}

// This setter and those that follow go through Impl::set, so they throw AccessDenied once
// createStorage has run, until deleteStorage is called.
void CallbackFileSystem::setOnMount(MountHandler h) {
    mImpl->set(&EventHandlers::onMount, std::move(h));
}
void CallbackFileSystem::setOnUnmount(MountHandler h) {
    mImpl->set(&EventHandlers::onUnmount, std::move(h));
}
void CallbackFileSystem::setOnGetVolumeSize(GetVolumeSizeHandler h) {
    mImpl->set(&EventHandlers::onGetVolumeSize, std::move(h));
}
void CallbackFileSystem::setOnGetVolumeLabel(GetVolumeLabelHandler h) {
    mImpl->set(&EventHandlers::onGetVolumeLabel, std::move(h));
}
void CallbackFileSystem::setOnSetVolumeLabel(SetVolumeLabelHandler h) {
    mImpl->set(&EventHandlers::onSetVolumeLabel, std::move(h));
}
void CallbackFileSystem::setOnGetVolumeId(GetVolumeIdHandler h) {
    mImpl->set(&EventHandlers::onGetVolumeId, std::move(h));
}
void CallbackFileSystem::setOnCreateFile(CreateFileHandler h) {
    mImpl->set(&EventHandlers::onCreateFile, std::move(h));
}
void CallbackFileSystem::setOnOpenFile(OpenFileHandler h) {
    mImpl->set(&EventHandlers::onOpenFile, std::move(h));
}
// Takes the same handler type as setOnDeleteFile, so the compiler would not notice if the two
// slots were mixed up; the same goes for the two SetSizeHandler setters.
void CallbackFileSystem::setOnCloseFile(FileHandler h) {
    mImpl->set(&EventHandlers::onCloseFile, std::move(h));
}
void CallbackFileSystem::setOnGetFileInfo(GetFileInfoHandler h) {
    mImpl->set(&EventHandlers::onGetFileInfo, std::move(h));
}
void CallbackFileSystem::setOnEnumerateDirectory(EnumerateDirectoryHandler h) {
    mImpl->set(&EventHandlers::onEnumerateDirectory, std::move(h));
}
void CallbackFileSystem::setOnSetAllocationSize(SetSizeHandler h) {
    mImpl->set(&EventHandlers::onSetAllocationSize, std::move(h));
}
void CallbackFileSystem::setOnSetEndOfFile(SetSizeHandler h) {
    mImpl->set(&EventHandlers::onSetEndOfFile, std::move(h));
}
void CallbackFileSystem::setOnSetFileAttributes(SetFileAttributesHandler h) {
    mImpl->set(&EventHandlers::onSetFileAttributes, std::move(h));
}
void CallbackFileSystem::setOnCanFileBeDeleted(CanFileBeDeletedHandler h) {
    mImpl->set(&EventHandlers::onCanFileBeDeleted, std::move(h));
}
void CallbackFileSystem::setOnDeleteFile(FileHandler h) {
    mImpl->set(&EventHandlers::onDeleteFile, std::move(h));
}
void CallbackFileSystem::setOnRenameOrMoveFile(RenameOrMoveFileHandler h) {
    mImpl->set(&EventHandlers::onRenameOrMoveFile, std::move(h));
}
void CallbackFileSystem::setOnReadFile(ReadFileHandler h) {
    mImpl->set(&EventHandlers::onReadFile, std::move(h));
}
void CallbackFileSystem::setOnWriteFile(WriteFileHandler h) {
    mImpl->set(&EventHandlers::onWriteFile, std::move(h));
}
void CallbackFileSystem::setOnCloseEnumeration(CloseEnumerationHandler h) {
    mImpl->set(&EventHandlers::onCloseEnumeration, std::move(h));
}
// This handler, onFlushFile and onGetOpenFileInfo are not in the required list of mountMedia, so a
// mount goes ahead with them unset.
void CallbackFileSystem::setOnIsDirectoryEmpty(IsDirectoryEmptyHandler h) {
    mImpl->set(&EventHandlers::onIsDirectoryEmpty, std::move(h));
}
void CallbackFileSystem::setOnFlushFile(FlushFileHandler h) {
    mImpl->set(&EventHandlers::onFlushFile, std::move(h));
}
void CallbackFileSystem::setOnGetOpenFileInfo(GetOpenFileInfoHandler h) {
    mImpl->set(&EventHandlers::onGetOpenFileInfo, std::move(h));
}

// Replaces the whole set at once: a slot left empty in the argument also clears a handler set
// earlier.
void CallbackFileSystem::setEventHandlers(EventHandlers handlers) {
    std::lock_guard<std::mutex> guard(mImpl->stateLock);
    if (mImpl->storage) {
        throw ECBFSError(u"Event handlers can only be set before the storage is created",
                         WinError::AccessDenied);
    }
    mImpl->handlers = std::move(handlers);
}

void CallbackFileSystem::setStorageType(uint32_t type) {
    if (type != 0) {
        throw ECBFSError(u"Only the disk storage kind (0) is supported", WinError::InvalidParameter);
    }
    std::lock_guard<std::mutex> guard(mImpl->stateLock);
    mImpl->storageType = type;
}

uint32_t CallbackFileSystem::storageType() const {
    std::lock_guard<std::mutex> guard(mImpl->stateLock);
    return mImpl->storageType;
}

// Only sets a flag, but from here on the handlers are fixed and addMountingPoint and mountMedia
// are allowed.
void CallbackFileSystem::createStorage() {
    std::lock_guard<std::mutex> operation(mImpl->operationLock);
    std::lock_guard<std::mutex> guard(mImpl->stateLock);
    if (mImpl->storage) {
        throw ECBFSError(u"The storage exists already", WinError::AlreadyExists);
    }
    mImpl->storage = true;
}

bool CallbackFileSystem::storagePresent() const {
    std::lock_guard<std::mutex> guard(mImpl->stateLock);
    return mImpl->storage;
}

void CallbackFileSystem::deleteStorage(bool forceUnmount) {
    // active and unmountMedia take the locks themselves and std::mutex is not recursive, so this
    // part has to run before the locks are taken below.
    if (active()) {
        if (!forceUnmount) {
            throw ECBFSError(u"The storage is mounted", WinError::Busy);
        }
        unmountMedia(true);
    }
    std::lock_guard<std::mutex> operation(mImpl->operationLock);
    std::lock_guard<std::mutex> guard(mImpl->stateLock);
    // The handlers are kept and may be changed again from now on; the mount points are dropped and
    // must be added anew for the next storage.
    mImpl->storage = false;
    mImpl->points.clear();
}

// Registers a mount point and, when the media is mounted already, mounts it at once. The checks
// run under stateLock, the mount itself after that lock is released, with operationLock keeping
// other set-up calls out in between.
void CallbackFileSystem::addMountingPoint(const std::u16string& text, uint32_t flags, MountId id) {
    std::lock_guard<std::mutex> operation(mImpl->operationLock);
    const char letter = letterOf(text);
    Impl::MountPoint point;
    std::shared_ptr<const VolumeContext> volume;
    {
        std::lock_guard<std::mutex> guard(mImpl->stateLock);
        if (!mImpl->storage) {
            throw ECBFSError(u"No storage exists", WinError::InvalidParameter);
        }
        if (letter == 0) {
            throw ECBFSError(u"Invalid mount point " + text, WinError::InvalidParameter);
        }
        for (const auto& existing : mImpl->points) {
            // Compares letters, not texts, so "x:" is refused when "X:;server;share" is there
            // already: both would use the same folder.
            if (letterOf(existing.text) == letter) {
                throw ECBFSError(u"Mount point " + text + u" exists already", WinError::AlreadyExists);
            }
        }
        point.text = text;
        point.flags = flags;
        point.id = id;
        point.folder = letterFolder(letter);
        // Null while nothing is mounted; the point is then just listed, and mountMedia mounts it
        // later.
        volume = mImpl->active ? mImpl->volume : nullptr;
    }
    if (volume) {
        // When this throws, the point has not been added to the list, so a failed mount leaves no
        // entry behind. A point added this way does not trigger onMount.
        Impl::mountPoint(point, volume, mImpl->fsName(*this), 30000);
    }
    std::lock_guard<std::mutex> guard(mImpl->stateLock);
    mImpl->points.push_back(std::move(point));
}

int CallbackFileSystem::mountingPointCount() const {
    std::lock_guard<std::mutex> guard(mImpl->stateLock);
    return static_cast<int>(mImpl->points.size());
}

std::u16string CallbackFileSystem::mountingPoint(int index) const {
    std::lock_guard<std::mutex> guard(mImpl->stateLock);
    if (index < 0 || index >= static_cast<int>(mImpl->points.size())) {
        throw ECBFSError(u"No such mount point", WinError::InvalidParameter);
    }
    // Returns the text as it was given to addMountingPoint, including any server and share part.
    return mImpl->points[index].text;
}

std::string CallbackFileSystem::mountingPointFolder(int index) const {
    std::lock_guard<std::mutex> guard(mImpl->stateLock);
    if (index < 0 || index >= static_cast<int>(mImpl->points.size())) {
        throw ECBFSError(u"No such mount point", WinError::InvalidParameter);
    }
    // This is the folder derived from the drive letter, not the link-free path that mountPoint
    // resolves for the mount.
    return mImpl->points[index].folder;
}

void CallbackFileSystem::deleteMountingPoint(int index) {
    std::lock_guard<std::mutex> operation(mImpl->operationLock);
    Impl::MountPoint point;
    {
        std::lock_guard<std::mutex> guard(mImpl->stateLock);
        if (index < 0 || index >= static_cast<int>(mImpl->points.size())) {
            throw ECBFSError(u"No such mount point", WinError::InvalidParameter);
        }
        // The point leaves the list first and is unmounted after stateLock is released, so a slow
        // unmount does not hold up calls that only read the state. Later points move down by one
        // index. The media stays active even when the last point goes.
        point = std::move(mImpl->points[index]);
        mImpl->points.erase(mImpl->points.begin() + index);
    }
    Impl::unmountPoint(point);
}

// Mounts all listed points or none. With an empty list it still succeeds and makes the media
// active, and points added later are mounted straight away. The timeout is passed to each mount
// separately, not shared between them.
void CallbackFileSystem::mountMedia(int timeoutMs) {
    std::lock_guard<std::mutex> operation(mImpl->operationLock);
    std::vector<Impl::MountPoint*> points;
    auto volume = std::make_shared<VolumeContext>();
    {
        std::lock_guard<std::mutex> guard(mImpl->stateLock);
        if (!mImpl->storage) {
            throw ECBFSError(u"No storage exists", WinError::NotReady);
        }
        if (mImpl->active) {
            throw ECBFSError(u"The media is mounted already", WinError::Busy);
        }
        const EventHandlers& h = mImpl->handlers;
        const std::pair<bool, const char16_t*> required[] = {
            {bool(h.onMount), u"OnMount"},
            {bool(h.onUnmount), u"OnUnmount"},
            {bool(h.onGetVolumeSize), u"OnGetVolumeSize"},
            {bool(h.onGetVolumeLabel), u"OnGetVolumeLabel"},
            {bool(h.onSetVolumeLabel), u"OnSetVolumeLabel"},
            {bool(h.onGetVolumeId), u"OnGetVolumeId"},
            {bool(h.onCreateFile), u"OnCreateFile"},
            {bool(h.onOpenFile), u"OnOpenFile"},
            {bool(h.onCloseFile), u"OnCloseFile"},
            {bool(h.onGetFileInfo), u"OnGetFileInfo"},
            {bool(h.onEnumerateDirectory), u"OnEnumerateDirectory"},
            {bool(h.onSetAllocationSize), u"OnSetAllocationSize"},
            {bool(h.onSetEndOfFile), u"OnSetEndOfFile"},
            {bool(h.onSetFileAttributes), u"OnSetFileAttributes"},
            {bool(h.onCanFileBeDeleted), u"OnCanFileBeDeleted"},
            {bool(h.onDeleteFile), u"OnDeleteFile"},
            {bool(h.onRenameOrMoveFile), u"OnRenameOrMoveFile"},
            {bool(h.onReadFile), u"OnReadFile"},
            {bool(h.onWriteFile), u"OnWriteFile"},
            {bool(h.onCloseEnumeration), u"OnCloseEnumeration"},
        };
        // Stops at the first empty slot and names it in the error; nothing has been mounted or
        // changed by then.
        for (const auto& [set, name] : required) {
            if (!set) {
                throw ECBFSError(std::u16string(u"The ") + name + u" event handler is not set",
                                 WinError::InvalidFunction);
            }
        }
        volume->owner = this;
        // A copy, so calls made through the volume context need no stateLock.
        volume->events = mImpl->handlers;
        for (auto& point : mImpl->points) {
            points.push_back(&point);
        }
    }
    ::clock_gettime(CLOCK_REALTIME, &volume->mountTime);
    volume->uid = ::getuid();
    volume->gid = ::getgid();
    const std::string fsName = mImpl->fsName(*this);
    // Mount points change only under operationLock, which is held: the pointers stay valid.
    try {
        for (auto* point : points) {
            Impl::mountPoint(*point, volume, fsName, timeoutMs);
        }
    } catch (...) {
        // Covers the points that were never reached too; unmountPoint skips those. The points stay
        // listed, so mountMedia can be tried again.
        for (auto* point : points) {
            Impl::unmountPoint(*point);
        }
        throw;
    }
    {
        std::lock_guard<std::mutex> guard(mImpl->stateLock);
        // Set only after every point is mounted, so a failed mount leaves the media inactive.
        mImpl->active = true;
        mImpl->volume = volume;
    }
    // The media already counts as mounted here, so a std::exception from a handler is only logged.
    // If onGetVolumeId throws, onMount is not called. The volume id itself is not used further.
    // operationLock is still held, so these handlers must not call anything that takes it, such as
    // addMountingPoint or unmountMedia.
    try {
        uint32_t volumeId = 0;
        volume->events.onGetVolumeId(*this, volumeId);
        volume->events.onMount(*this);
    } catch (const std::exception& e) {
        cbfsLog().error(std::string("Corvan::Kit::CallbackFileSystem::mountMedia OnMount: ") + e.what());
    }
}

bool CallbackFileSystem::active() const {
    std::lock_guard<std::mutex> guard(mImpl->stateLock);
    return mImpl->active;
}

// The argument has no effect: the unmount goes ahead either way. Without mounted media this
// returns quietly and onUnmount is not called. The mount points stay listed, so a later mountMedia
// brings them back.
void CallbackFileSystem::unmountMedia(bool) {
    std::lock_guard<std::mutex> operation(mImpl->operationLock);
    std::shared_ptr<const VolumeContext> volume;
    std::vector<Impl::MountPoint*> points;
    {
        std::lock_guard<std::mutex> guard(mImpl->stateLock);
        if (!mImpl->active) {
            return;
        }
        // This reference keeps the context, and the handlers copied into it, alive for the
        // onUnmount call after the member has been reset.
        volume = mImpl->volume;
        for (auto& point : mImpl->points) {
            points.push_back(&point);
        }
    }
    for (auto* point : points) {
        Impl::unmountPoint(*point);
    }
    {
        std::lock_guard<std::mutex> guard(mImpl->stateLock);
        mImpl->active = false;
        mImpl->volume.reset();
    }
    try {
        // Runs after every point is unmounted and active is false, still under operationLock.
        volume->events.onUnmount(*this);
    } catch (const std::exception& e) {
        cbfsLog().error(std::string("Corvan::Kit::CallbackFileSystem::unmountMedia OnUnmount: ") + e.what());
    }
}

// Tells each mount that a path changed. Returns false only when no media is mounted; true means
// the notices were handed over, not that they were delivered in time.
bool CallbackFileSystem::notifyDirectoryChange(const std::u16string& path, uint32_t action, bool wait) {
    std::vector<std::shared_ptr<FuseMount>> mounts;
    {
        std::lock_guard<std::mutex> guard(mImpl->stateLock);
        if (!mImpl->active) {
            return false;
        }
        for (const auto& point : mImpl->points) {
            if (point.mount) {
                // The copied pointers keep the mounts alive once stateLock is released, so
                // invalidate is called without it.
                mounts.push_back(point.mount);
            }
        }
    }
    // Turns a Windows-style path into the form with a leading slash and no trailing one: "\docs\"
    // becomes "/docs", and an empty path becomes "/". The size check keeps the root from being
    // stripped to nothing.
    std::string fusePath = Text::toUtf8(path);
    std::replace(fusePath.begin(), fusePath.end(), '\\', '/');
    while (fusePath.size() > 1 && fusePath.back() == '/') {
        fusePath.pop_back();
    }
    if (fusePath.empty() || fusePath[0] != '/') {
        fusePath.insert(fusePath.begin(), '/');
    }
    // An item that came, went or was renamed changes its folder's listing too.
    const bool parentToo = action != NotifyAction::Modified && fusePath != "/";
    std::vector<std::future<void>> pending;
    for (const auto& mount : mounts) {
        pending.push_back(mount->invalidate(fusePath, parentToo));
    }
    // A kit worker thread never waits here, even when asked to, since it may itself be running the
    // handler that the kernel is waiting for.
    if (wait && !onKitWorkerThread()) {
        // One deadline serves all mounts, so the call waits about five seconds in total, however
        // many there are. A wait that runs out is not reported.
        const auto deadline = std::chrono::steady_clock::now() + kNotifyWait;
        for (auto& delivered : pending) {
            delivered.wait_until(deadline);
        }
    }
    return true;
}

// Adds up the open items of all mounts, 0 when none is mounted. The mounts are asked one after
// another without stateLock, so the sum is a momentary figure.
std::size_t CallbackFileSystem::openItemCount() const {
    std::vector<std::shared_ptr<FuseMount>> mounts;
    {
        std::lock_guard<std::mutex> guard(mImpl->stateLock);
        for (const auto& point : mImpl->points) {
            if (point.mount) {
                mounts.push_back(point.mount);
            }
        }
    }
    std::size_t count = 0;
    for (const auto& mount : mounts) {
        count += mount->openItemCount();
    }
    return count;
}

// The one instance for the process, built on the first call, which the language makes thread-safe.
// It is destroyed at normal exit, when its destructor unmounts what is still mounted.
CallbackFileSystem& processKit() {
    static CallbackFileSystem kit;
    return kit;
}

} // namespace Corvan::Kit
