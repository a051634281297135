#include "kit/FuseMount.h"
#include "config/Logging.h"

#include "kit/DriveLetters.h"

#include <fuse.h>
#include <fuse_lowlevel.h>

#include <Poco/Logger.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Corvan::Kit {

namespace {

thread_local bool tKitWorker = false;

std::mutex gFailureLock;
std::string gLastFailure;

void noteMountFailure(const std::string& cause) {
    cbfsLog().error("Corvan::Kit::FuseMount : " + cause);
    std::lock_guard<std::mutex> guard(gFailureLock);
    gLastFailure = cause;
}

std::string userName() {
    const struct passwd* pw = ::getpwuid(::geteuid());
    return pw != nullptr && pw->pw_name != nullptr ? pw->pw_name : "uid " + std::to_string(::geteuid());
}

// Whether a program of that name is found along PATH (as execlp would look for it).
bool onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr && *path != '\0' ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

// The device's own problem (missing, not openable), empty when it opens for reading and writing.
std::string deviceProblem(const std::string& device) {
    struct stat st {};
    if (::stat(device.c_str(), &st) != 0 && errno == ENOENT) {
        return device +
               " is missing: the FUSE kernel module is not loaded. Install the package fuse3 and load the "
               "module (sudo modprobe fuse) or restart the computer; inside a container, start it with "
               "--device /dev/fuse.";
    }
    const int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        return device + " is not accessible to user " + userName() + " (" + std::strerror(err) +
               "). It must be readable and writable by every user (crw-rw-rw-, as the package fuse3 sets "
               "it up): ask the administrator to run: sudo chmod 0666 " +
               device + "; inside a container, start it with --device /dev/fuse.";
    }
    ::close(fd);
    return std::string();
}

// How long unmount() waits for the workers before and after aborting the connection. A handler
// that has not returned by then is abandoned, never waited for.
constexpr auto kDetachGrace = std::chrono::milliseconds(300);
constexpr auto kAbortGrace = std::chrono::milliseconds(1500);

constexpr int kReadaheadKiB = 1024;

// Worker threads per mount: requests are served several at once, and an idle thread costs only a
// blocked read.
int workerCount() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return static_cast<int>(std::clamp(cores * 10u, 4u, 64u));
}

// "fsname=..." is parsed by libfuse's option parser, where "," and "\" must be escaped.
std::string escapeOption(const std::string& value) {
    std::string out;
    for (char c : value) {
        if (c == ',' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

// Sequential reads arrive in requests as large as the readahead window; the default window
// (128 KiB) makes a large copy pay one round trip per 128 KiB.
void widenReadahead(const std::string& device) {
    if (device.empty()) {
        return;
    }
    std::ofstream readahead("/sys/class/bdi/" + device + "/read_ahead_kb");
    if (readahead) {
        readahead << kReadaheadKiB << "\n";
    }
}

// The kernel's connection number of a FUSE mount is the minor of its device.
long connectionOf(const std::string& device) {
    const auto colon = device.find(':');
    return colon == std::string::npos ? -1 : std::strtol(device.c_str() + colon + 1, nullptr, 10);
}

// Fails every request still queued or in flight and wakes the workers, when the kernel's FUSE
// control file system is available.
void abortConnection(long connection) {
    if (connection < 0) {
        return;
    }
    std::ofstream abortFile("/sys/fs/fuse/connections/" + std::to_string(connection) + "/abort");
    if (abortFile) {
        abortFile << "1\n";
    }
}

void detachMount(const std::string& folder) {
    // A plain unmount succeeds when nothing on the volume is in use; open files or working folders
    // make it busy, and then the mount is detached from the tree at once and ends with its last user.
    if (::umount2(folder.c_str(), 0) == 0 || errno == EINVAL || errno == ENOENT) {
        return; // EINVAL: not (or no longer) a mount point
    }
    if (::umount2(folder.c_str(), MNT_DETACH) == 0 || errno == EINVAL || errno == ENOENT) {
        return;
    }
    if (errno != EPERM) {
        cbfsLog().error("Corvan::Kit::FuseMount::unmount umount2 " + folder + ": " + std::strerror(errno));
        return;
    }
    // Not root: the setuid helper may detach mounts of the calling user.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execlp("fusermount3", "fusermount3", "-u", "-z", "--", folder.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (pid > 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
}

void workerMain(std::shared_ptr<FuseSession> session) {
    tKitWorker = true;
    struct fuse_session* se = fuse_get_session(session->fuse);
    struct fuse_buf buf;
    std::memset(&buf, 0, sizeof buf);
    // Workers stop only when the kernel ends the connection. After unmount() they go on answering
    // (with EIO) whatever files left open on the detached volume still ask: a request that nobody
    // reads would hang its caller for good.
    for (;;) {
        const int res = fuse_session_receive_buf(se, &buf);
        if (res == -EINTR || res == -EAGAIN) {
            continue;
        }
        if (res <= 0) {
            break; // unmounted or aborted
        }
        fuse_session_process_buf(se, &buf);
    }
    std::free(buf.mem);
    std::lock_guard<std::mutex> guard(session->lock);
    --session->running;
    session->changed.notify_all();
}

// Hands invalidations to the kernel on a thread of their own: the kernel may need locks that a
// request in flight holds, and the handler of that request may be the one asking to notify.
void notifierMain(std::shared_ptr<FuseSession> session) {
    tKitWorker = true;
    std::unique_lock<std::mutex> guard(session->lock);
    for (;;) {
        session->changed.wait(guard,
                              [&] { return session->stopNotifier || !session->notifications.empty(); });
        if (session->notifications.empty()) {
            break; // stopping and nothing left
        }
        FuseSession::Notification item = std::move(session->notifications.front());
        session->notifications.pop_front();
        const bool stopping = session->stopNotifier;
        guard.unlock();
        if (!stopping && !session->closing) {
            // ENOENT (the kernel holds nothing for the path) is the common, harmless answer.
            fuse_invalidate_path(session->fuse, item.path.c_str());
            if (item.parentToo) {
                const auto slash = item.path.find_last_of('/');
                const std::string parent = slash == 0 ? "/" : item.path.substr(0, slash);
                fuse_invalidate_path(session->fuse, parent.c_str());
            }
        }
        if (item.delivered) {
            item.delivered->set_value();
        }
        guard.lock();
    }
    --session->running;
    session->changed.notify_all();
}

} // namespace

std::string fuseDevicePath() {
    const char* device = std::getenv("CORVANDRIVE_FUSE_DEVICE");
    return device != nullptr && *device != '\0' ? device : "/dev/fuse";
}

std::string mountFailureCause(const std::string& folder, const std::string& device) {
    std::string cause = deviceProblem(device);
    if (!cause.empty()) {
        return cause;
    }
    // Without root, libfuse mounts through the setuid helper.
    if (::geteuid() != 0 && !onPath("fusermount3")) {
        return "fusermount3 is missing (it mounts FUSE file systems for users other than root): install "
               "the package fuse3.";
    }
    if (!mountDevice(folder).empty()) {
        return "The mount point " + folder +
               " is busy: something is already mounted there. Unmount it (fusermount3 -u " + folder +
               ") and start again.";
    }
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        return "The mount point " + folder + " cannot be used (" + std::strerror(errno) + ").";
    }
    if (!S_ISDIR(st.st_mode)) {
        return "The mount point " + folder + " is not a folder.";
    }
    return std::string();
}

std::string takeMountFailure() {
    std::lock_guard<std::mutex> guard(gFailureLock);
    std::string cause;
    cause.swap(gLastFailure);
    return cause;
}

bool onKitWorkerThread() {
    return tKitWorker;
}

FuseSession::~FuseSession() {
    if (fuse != nullptr) {
        // The last worker has gone, so the kernel has ended the connection: libfuse sees that on
        // /dev/fuse and only closes it and frees its copy of the folder name, without unmounting
        // anything (a later mount on the same folder is left alone).
        fuse_unmount(fuse);
        fuse_destroy(fuse);
    }
}

FuseMount::FuseMount(const std::string& folder, const std::string& fsName,
                     std::shared_ptr<const VolumeContext> volume, int timeoutMs)
    : mFolder(folder), mSession(std::make_shared<FuseSession>()) {
    mSession->folder = folder;
    mSession->volume = std::move(volume);
    // libfuse only says "fuse: device not found" on stderr; a device that cannot be used is named
    // with its fix before anything is tried.
    const std::string device = fuseDevicePath();
    if (const std::string problem = deviceProblem(device); !problem.empty()) {
        noteMountFailure(problem);
        throw ECBFSError(u"The FUSE device cannot be used", WinError::NotReady);
    }

    const std::string options = "fsname=" + escapeOption(fsName) + ",subtype=corvandrive";
    const char* argv[] = {"corvandrive", "-o", options.c_str()};
    struct fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
    mSession->fuse = fuse_new(&args, kitOperations(), sizeof(struct fuse_operations), mSession.get());
    fuse_opt_free_args(&args);
    if (mSession->fuse == nullptr) {
        throw ECBFSError(u"The file-system library could not be set up", WinError::InternalError);
    }
    if (fuse_mount(mSession->fuse, folder.c_str()) != 0) {
        std::string cause = mountFailureCause(folder, device);
        const bool noDevice = !deviceProblem(device).empty();
        noteMountFailure(cause.empty() ? "The drive could not be mounted at " + folder +
                                             " (the reason is in the messages of libfuse above)."
                                       : cause);
        throw ECBFSError(noDevice ? u"/dev/fuse is not available" : u"The drive folder could not be mounted",
                         noDevice ? WinError::NotReady : WinError::AccessDenied);
    }
    mMounted = true;
    startThreads();

    std::unique_lock<std::mutex> guard(mSession->lock);
    const bool ready = mSession->changed.wait_for(guard, std::chrono::milliseconds(std::max(timeoutMs, 1)),
                                                  [&] { return mSession->initDone; });
    guard.unlock();
    if (!ready) {
        unmount();
        throw ECBFSError(u"The drive did not come up in time", WinError::Timeout);
    }
    widenReadahead(mountDevice(folder));
}

FuseMount::~FuseMount() {
    unmount();
}

void FuseMount::startThreads() {
    const int workers = workerCount();
    {
        std::lock_guard<std::mutex> guard(mSession->lock);
        mSession->running = workers + 1;
    }
    for (int i = 0; i < workers; ++i) {
        mThreads.emplace_back(workerMain, mSession);
    }
    mThreads.emplace_back(notifierMain, mSession);
}

void FuseMount::unmount() {
    if (!mMounted) {
        return;
    }
    mMounted = false;
    mSession->closing = true;
    const long connection = connectionOf(mountDevice(mFolder));
    {
        std::lock_guard<std::mutex> guard(mSession->lock);
        mSession->stopNotifier = true;
        mSession->changed.notify_all();
    }
    // Detaching ends the connection at once unless files on the volume are still open.
    detachMount(mFolder);

    std::unique_lock<std::mutex> guard(mSession->lock);
    auto stopped = [&] { return mSession->running == 0; };
    if (!mSession->changed.wait_for(guard, kDetachGrace, stopped)) {
        guard.unlock();
        abortConnection(connection);
        guard.lock();
        mSession->changed.wait_for(guard, kAbortGrace, stopped);
    }
    const int left = mSession->running;
    guard.unlock();
    for (auto& thread : mThreads) {
        if (left == 0) {
            thread.join();
        } else {
            // These threads hold the session; whichever finishes last frees it.
            thread.detach();
        }
    }
    mThreads.clear();
    if (left != 0) {
        cbfsLog().warning("Corvan::Kit::FuseMount::unmount " + mFolder + ": " + std::to_string(left) +
                          " request threads did not stop; their requests are abandoned");
    }
    mSession.reset();
}

std::size_t FuseMount::openItemCount() const {
    std::lock_guard<std::mutex> guard(mSession->itemsLock);
    return mSession->openItems.size();
}

std::future<void> FuseMount::invalidate(const std::string& path, bool parentToo) {
    auto delivered = std::make_shared<std::promise<void>>();
    std::future<void> result = delivered->get_future();
    if (!mSession || !mMounted) {
        delivered->set_value();
        return result;
    }
    std::lock_guard<std::mutex> guard(mSession->lock);
    if (mSession->stopNotifier) {
        delivered->set_value();
        return result;
    }
    mSession->notifications.push_back({path, parentToo, delivered});
    mSession->changed.notify_all();
    return result;
}

} // namespace Corvan::Kit
