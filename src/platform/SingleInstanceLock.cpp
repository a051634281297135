#include "platform/Platform.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace Corvan {
namespace Platform {

SingleInstanceLock::SingleInstanceLock(const std::string& name) : lockName(name) {}

SingleInstanceLock::~SingleInstanceLock() {
    unlock();
}

bool SingleInstanceLock::tryLock() {
    if (lockFd >= 0)
        return true;
    // The path is fixed at the first attempt: the data folder follows APPDATA, which a test may
    // change later, but a held lock must keep naming the file it locked.
    if (lockPath.empty())
        lockPath = dataFolder() + "/" + lockName + ".lock";
    if (!ensurePrivateFolder(lockPath.substr(0, lockPath.rfind('/'))))
        return false;
    int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // flock locks belong to the open file description, so a second tryLock in this same process
    // through another object is refused as well, just as a second process is.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    lockFd = fd;
    return true;
}

void SingleInstanceLock::unlock() {
    if (lockFd < 0)
        return;
    ::flock(lockFd, LOCK_UN);
    ::close(lockFd);
    lockFd = -1;
}

} // namespace Platform
} // namespace Corvan
