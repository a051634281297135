/*
 * Works out where the program keeps its files and makes those folders. Each path function starts
 * from appDataFolder, which reads the environment, and appends fixed parts. The forms that take a
 * folder as argument apply the same layout to another root, so a change of layout belongs in them.
 */
#include "platform/Platform.h"

#include <Poco/Environment.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Path.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Corvan {
namespace Platform {

namespace {

std::string envValue(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

std::string stripTrailingSlash(std::string path) {
    // The size check keeps the root folder: "/home/u//" becomes "/home/u", but "/" stays "/".
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

std::string homeFolder() {
    std::string home = envValue("HOME");
    if (!home.empty())
        return home;
    if (const passwd* pw = getpwuid(geteuid()))
        if (pw->pw_dir)
            return pw->pw_dir;
    return "/";
}

} // namespace

std::string appDataFolder() {
    std::string folder = envValue("APPDATA");
    if (folder.empty())
        folder = envValue("XDG_CONFIG_HOME");
    if (folder.empty())
        folder = stripTrailingSlash(homeFolder()) + "/.config";
    return stripTrailingSlash(folder);
}

namespace {
std::string programDataFolderIn(const std::string& appData) {
    return appData + "/CorvanDrive";
}
} // namespace

std::string programDataFolder() {
    return programDataFolderIn(appDataFolder());
}
std::string dataFolderIn(const std::string& appData) {
    return programDataFolderIn(appData) + "/data";
}
std::string dataFolder() {
    return dataFolderIn(appDataFolder());
}
std::string configFilePath() {
    return programDataFolder() + "/config.xml";
}
std::string logFilePath() {
    return dataFolder() + "/corvandrive.log";
}
std::string databaseFileIn(const std::string& dataFolder) {
    return dataFolder + "/corvandrive.db";
}
std::string databasePath() {
    return databaseFileIn(dataFolder());
}

bool ensureFolder(const std::string& path) {
    try {
        Poco::File folder(path);
        folder.createDirectories();
        // An existing plain file at `path` makes createDirectories do nothing, so this check is
        // what turns that case into false.
        return folder.isDirectory();
    } catch (const Poco::Exception&) {
        return false;
    }
}

bool ensurePrivateFolder(const std::string& path) {
    if (!ensureFolder(path))
        return false;
    struct stat st {};
    // A mode of 0755 has 055 in common with 077, so it is changed to 0700; a folder already at
    // 0700 is left without a chmod call.
    if (::stat(path.c_str(), &st) != 0)
        return false;
    // Also tightens a folder made open by an earlier version or by hand.
    return (st.st_mode & 077) == 0 || ::chmod(path.c_str(), st.st_mode & 0700) == 0;
}

std::string getProgramFolder() {
    char buf[PATH_MAX + 1];
    ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
    if (n <= 0)
        return std::string();
    // readlink writes no terminating zero, so the length must come from `n`.
    std::string exe(buf, static_cast<std::size_t>(n));
    std::string::size_type slash = exe.rfind('/');
    if (slash == std::string::npos)
        return std::string();
    // For "/app" the slash is at 0 and substr would give "", which enterProgramFolder takes as
    // failure; "/opt/x/app" gives "/opt/x".
    return slash == 0 ? std::string("/") : exe.substr(0, slash);
}

bool enterProgramFolder() {
    std::string folder = getProgramFolder();
    return !folder.empty() && chdir(folder.c_str()) == 0;
}

std::string osDisplayName() {
    return Poco::Environment::osDisplayName();
}
std::string osVersion() {
    return Poco::Environment::osVersion();
}

} // namespace Platform
} // namespace Corvan
