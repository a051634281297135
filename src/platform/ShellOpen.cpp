#include "platform/Platform.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/String.h>
#include <Poco/URI.h>

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace Corvan {
namespace Platform {

namespace {

std::mutex gOpenMutex; // guards gOpenFunction
ShellOpenFunction gOpenFunction;

bool runXdgOpen(const std::string& target) {
    // The program itself runs with a private umask; what the user opens (a file manager, a
    // browser) creates the user's own files, with the umask the user chose.
    const mode_t userMask = static_cast<mode_t>(startUmask());
    const char* argv[] = {"xdg-open", target.c_str(), nullptr};
    // A pipe closed by a successful exec tells a missing xdg-open from a started one.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return false;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(report[0]);
        ::close(report[1]);
        return false;
    }
    if (pid == 0) {
        ::close(report[0]);
        ::umask(userMask);
        ::execvp(argv[0], const_cast<char* const*>(argv));
        const int error = errno;
        ssize_t ignored = ::write(report[1], &error, sizeof(error));
        (void)ignored;
        ::_exit(127);
    }
    ::close(report[1]);
    int error = 0;
    ssize_t n;
    while ((n = ::read(report[0], &error, sizeof(error))) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    const bool started = n == 0;
    // xdg-open returns once it has handed the target over; reap it without blocking the caller.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return started;
}

bool hasControlCharacters(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f)
            return true;
    return false;
}

// The checked form of the target, or "" when it must not be opened.
std::string checkedTarget(const std::string& target) {
    if (target.empty() || hasControlCharacters(target))
        return std::string();
    const std::string lower = Poco::toLower(target);
    if (lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0) {
        try {
            Poco::URI uri(target);
            if ((uri.getScheme() == "http" || uri.getScheme() == "https") && !uri.getHost().empty())
                return target;
        } catch (const Poco::Exception&) {
        }
        return std::string();
    }
    if (lower.find("://") != std::string::npos || target.find(':') == 1)
        return std::string(); // another scheme, or a drive-letter text that was never mapped
    try {
        // Absolute, so that a folder named like an option ("-x") can never reach xdg-open as one.
        Poco::Path path(target);
        path.makeAbsolute();
        const std::string absolute = path.toString();
        Poco::File folder(absolute);
        if (folder.exists() && folder.isDirectory())
            return absolute;
    } catch (const Poco::Exception&) {
    }
    return std::string();
}

} // namespace

bool shellOpen(const std::string& target) {
    const std::string checked = checkedTarget(target);
    if (checked.empty())
        return false;
    ShellOpenFunction fn;
    {
        std::lock_guard<std::mutex> lock(gOpenMutex);
        fn = gOpenFunction;
    }
    return fn ? fn(checked) : runXdgOpen(checked);
}

void setShellOpenFunction(ShellOpenFunction fn) {
    std::lock_guard<std::mutex> lock(gOpenMutex);
    gOpenFunction = std::move(fn);
}

} // namespace Platform
} // namespace Corvan
