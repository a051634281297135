// FuseMount: one live FUSE 3 mount of the kit's volume at one folder (internal to the kit).
//
// What is guaranteed: the constructor returns only once the kernel has finished the FUSE handshake,
// or throws ECBFSError having left nothing mounted. Requests are served by a fixed pool of worker
// threads that read /dev/fuse directly and hand each request to libfuse's high-level layer, which
// calls the operations of FuseOperations.cpp. unmount() never hangs: it stops event delivery (every
// later request fails with EIO without reaching a handler), unmounts the folder (detaching it with
// MNT_DETACH when the volume is busy), aborts the connection when the kernel's FUSE control file
// system offers that, waits a bounded time for the workers and, if a handler still has not
// returned, leaves its thread to finish on its own. Workers stop only when the kernel ends the
// connection (fuse_session_exit is deliberately not used: a request that no worker reads would
// leave its caller waiting for good). The libfuse objects are shared with the workers, so they
// live until the last worker is gone and are never freed under a running request.
//
// What can go wrong: a handler that never returns keeps its thread (and the application waiting on
// that request) alive, but not the mount; the folder is free again when unmount() returns. A file
// still open on a detached volume gets EIO and no events until it is closed.
//
// Locking: FuseSession::lock guards the worker count, the handshake flag and the notification
// queue; itemsLock the open-item table. Neither is held while libfuse or a handler runs, and
// neither is taken while holding the other.
#pragma once

#include "kit/CallbackFileSystem.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct fuse;
struct fuse_operations;

namespace Corvan::Kit {

// What every request of one mounted volume needs; shared by all its mounts and their workers.
struct VolumeContext {
    CallbackFileSystem* owner = nullptr;
    EventHandlers events;
    struct timespec mountTime {};
    unsigned uid = 0;
    unsigned gid = 0;
};

struct FuseSession {
    ~FuseSession();

    struct fuse* fuse = nullptr;
    std::string folder;
    std::shared_ptr<const VolumeContext> volume;
    // Set when unmounting starts: from then on no request reaches a handler.
    std::atomic<bool> closing{false};

    std::mutex lock;
    std::condition_variable changed;
    int running = 0;       // workers and the notifier still inside their loops
    bool initDone = false; // the kernel's handshake has been answered
    bool stopNotifier = false;
    struct Notification {
        std::string path; // FUSE form, "/Docs/a.txt"
        bool parentToo = false;
        std::shared_ptr<std::promise<void>> delivered;
    };
    std::deque<Notification> notifications;

    // Open files and folders by the key kept in fi->fh (FuseOperations.cpp).
    std::mutex itemsLock;
    uint64_t lastItemKey = 0;
    std::map<uint64_t, std::shared_ptr<void>> openItems;
    // Files deleted while open, by the hidden name FUSE keeps them under until their last close
    // ("\\Docs\\.fuse_hidden..."): the open item they were deleted as.
    std::map<std::u16string, std::shared_ptr<void>> hiddenItems;
};

class FuseMount {
public:
    // Mounts the volume at folder (which must exist and not be a mount point) with the given
    // fsname, and waits up to timeoutMs for the handshake.
    FuseMount(const std::string& folder, const std::string& fsName,
              std::shared_ptr<const VolumeContext> volume, int timeoutMs);
    ~FuseMount(); // unmount()
    FuseMount(const FuseMount&) = delete;
    FuseMount& operator=(const FuseMount&) = delete;

    void unmount();
    const std::string& folder() const { return mFolder; }
    // Queues a cache invalidation of path (and of its folder when parentToo); the future is ready
    // once it has been handed to the kernel (or dropped because the mount went away).
    std::future<void> invalidate(const std::string& path, bool parentToo);
    // Files and folders open on this mount (their release not yet handled).
    std::size_t openItemCount() const;

private:
    void startThreads();
    std::string mFolder;
    std::shared_ptr<FuseSession> mSession;
    std::vector<std::thread> mThreads;
    bool mMounted = false;
};

// The FUSE device the kit mounts through: /dev/fuse, or CORVANDRIVE_FUSE_DEVICE when set (so a
// test can show what a user without a usable device meets).
std::string fuseDevicePath();
// Why mounting at folder through device fails, in the system's terms and with the fix
// ("/dev/fuse is missing: ..."); empty when no cause is found (then the caller says it cannot tell).
std::string mountFailureCause(const std::string& folder, const std::string& device);
// The cause of the last mount that failed in this process (empty when none, or already taken).
std::string takeMountFailure();

// True on the kit's own worker threads.
bool onKitWorkerThread();

// The operations table (FuseOperations.cpp).
const ::fuse_operations* kitOperations();

} // namespace Corvan::Kit
