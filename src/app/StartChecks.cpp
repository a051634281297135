/*
 * Runs two checks at program start and reports each through the log and a returned text, empty
 * when no problem was found. The first tightens permissions on the program's data folder and on
 * the account's folder in a moved cache. The second tests the configured CA file step by step and
 * only reports: it changes no setting.
 */
#include "app/StartChecks.h"

#include "app/TlsSetup.h"
#include "config/Logging.h"
#include "config/Settings.h"
#include "connector/CorvanConnector.h"
#include "platform/Platform.h"

#include <Poco/Logger.h>
#include <Poco/String.h>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace Corvan {

namespace {

const char* const kOp = "Corvan::MyApp::OnInit";

// A count and a problem can come back together, when some entries were closed and another failed.
// Both are then logged, and only the problem is returned.
std::string closeAndLog(const std::string& folder) {
    std::string problem;
    const std::size_t changed = Platform::closeToOthers(folder, problem);
    if (changed > 0)
        cbfsLog().information(std::string(kOp) + " : closed " + std::to_string(changed) +
                              (changed == 1 ? " file or folder" : " files and folders") + " in " + folder +
                              " to other users");
    if (!problem.empty())
        cbfsLog().error(std::string(kOp) + " : cannot close " + problem + " to other users");
    return problem;
}

// The account's folder under a moved cache, as the cache names it: "" when the cache is not
// moved or the name could not be a folder of its own.
std::string movedCacheFolder(const std::string& profile) {
    const XmlRecordList overrides = readConfigFile();
    if (overrides.empty() || !overrides.front())
        return std::string();
    auto it = overrides.front()->find("cachelocation");
    if (it == overrides.front()->end())
        return std::string();
    std::string location = Poco::trim(it->second);
    if (location.empty() || location.front() != '/' || Poco::toUpper(location) == "DEFAULT")
        return std::string();
    // The profile becomes one path component, so a name that would mean the location itself, its
    // parent or a deeper folder is refused; otherwise permissions would change on folders the
    // program did not make.
    if (profile.empty() || profile == "." || profile == ".." ||
        profile.find_first_of("/\\") != std::string::npos)
        return std::string();
    // "/srv/cache//" shrinks to "/srv/cache" and gives "/srv/cache/ann". A lone "/" is kept by the
    // size test and replaced with nothing below, giving "/ann" rather than "//ann".
    while (location.size() > 1 && location.back() == '/')
        location.pop_back();
    // Only the folder the program made for the account: the location itself is the user's.
    return (location == "/" ? std::string() : location) + "/" + profile;
}

} // namespace

std::string closeDataToOthers(const std::string& profile) {
    std::string problem = closeAndLog(Platform::programDataFolder());
    const std::string moved = movedCacheFolder(profile);
    if (!moved.empty()) {
        std::string more = closeAndLog(moved);
        if (problem.empty())
            problem = more;
    }
    return problem;
}

std::string caFileProblem() {
    const std::string file = configuredCaFile();
    if (file.empty())
        return std::string();
    // An empty reason means that the file is usable, so each failing test must fill it, and
    // isUsableCaFile has to leave it empty on success. The fallback text applies when that call
    // fails without giving a cause.
    std::string reason;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0)
        reason = std::strerror(errno);
    else if (!S_ISREG(st.st_mode))
        reason = "not a file";
    else if (::access(file.c_str(), R_OK) != 0)
        reason = std::strerror(errno);
    else if (!CorvanConnector::isUsableCaFile(file, reason) && reason.empty())
        reason = "no PEM certificate in it";
    if (reason.empty()) {
        cbfsLog().information(std::string(kOp) + " : trusting the CA file " + file + " besides the system's");
        return std::string();
    }
    const std::string problem = "the CA file " + file + " named by <" + kCaFileKey + "> in " +
                                Platform::configFilePath() + " cannot be used (" + reason +
                                "); only the system's certificate authorities are trusted";
    cbfsLog().error(std::string(kOp) + " : " + problem);
    return problem;
}

} // namespace Corvan
