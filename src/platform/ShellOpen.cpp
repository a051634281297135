#include "platform/Platform.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/Process.h>
#include <Poco/String.h>
#include <Poco/URI.h>

#include <mutex>
#include <thread>

namespace Corvan {
namespace Platform {

namespace {

std::mutex gOpenMutex; // guards gOpenFunction
ShellOpenFunction gOpenFunction;

bool runXdgOpen(const std::string& target) {
    try {
        Poco::Process::Args args{target};
        Poco::ProcessHandle handle = Poco::Process::launch("xdg-open", args);
        // xdg-open returns once it has handed the target over; reap it without blocking the caller.
        std::thread([handle]() mutable {
            try {
                handle.wait();
            } catch (...) {
            }
        }).detach();
        return true;
    } catch (const Poco::Exception&) {
        return false;
    }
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
