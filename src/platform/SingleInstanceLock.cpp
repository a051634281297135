#include "platform/Platform.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace Corvan {
namespace Platform {

SingleInstanceLock::SingleInstanceLock(const std::string& name) : m_name(name) {}

SingleInstanceLock::~SingleInstanceLock() {
    unlock();
}

bool SingleInstanceLock::tryLock() {
    if (m_fd >= 0)
        return true;
    // The path is fixed at the first attempt: the data folder follows APPDATA, which a test may
    // change later, but a held lock must keep naming the file it locked.
    if (m_path.empty())
        m_path = dataFolder() + "/" + m_name + ".lock";
    if (!ensurePrivateFolder(m_path.substr(0, m_path.rfind('/'))))
        return false;
    int fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // flock locks belong to the open file description, so a second tryLock in this same process
    // through another object is refused as well, just as a second process is.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    m_fd = fd;
    return true;
}

void SingleInstanceLock::unlock() {
    if (m_fd < 0)
        return;
    ::flock(m_fd, LOCK_UN);
    ::close(m_fd);
    m_fd = -1;
}

} // namespace Platform
} // namespace Corvan
