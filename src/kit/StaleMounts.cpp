/*
 * Finds dead FUSE mounts in the kernel's mount table and detaches them through a fusermount3 child
 * process. The table is filtered by type, place and owner into a list first; each entry is then
 * probed, unmounted and checked again. Nothing is kept between calls, and one mount that cannot be
 * removed does not stop the rest.
 */
#include "kit/StaleMounts.h"
#include "config/Logging.h"

#include "kit/DriveLetters.h"

#include <Poco/Logger.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Corvan::Kit {

namespace {

const char* const kOp = "Corvan::Kit::clearStaleMounts";
const char* const kOurFsType = "fuse.corvandrive"; // FuseMount's subtype

// mountinfo writes space, tab, newline and backslash as \ooo.
std::string decodeField(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // Three characters must follow the backslash; a shorter or non-octal tail is copied as it
        // stands. "My\040Drive" gives octal 40, which is 32, a space: "My Drive".
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string::npos) {
                out += static_cast<char>(std::strtol(digits.c_str(), nullptr, 8));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

// Compares whole options, so "user_id=100" does not match "user_id=1000" as a substring search
// would.
bool hasOption(const std::string& options, const std::string& wanted) {
    std::istringstream in(options);
    std::string option;
    while (std::getline(in, option, ','))
        if (option == wanted)
            return true;
    return false;
}

// Runs fusermount3 with `args` and the mount point, without a shell; true on exit status 0.
bool runFusermount(const std::vector<const char*>& args, const std::string& mountPoint) {
    // Built before fork(), so the child allocates nothing: another thread could have held the
    // allocator's lock at the fork.
    std::vector<const char*> argv{"fusermount3"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("--");
    argv.push_back(mountPoint.c_str());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0)
        return false;
    // _exit skips the parent's exit handlers and buffered output, and 127 makes a fusermount3 that
    // cannot be started count as a failure.
    if (pid == 0) {
        ::execvp(argv[0], const_cast<char* const*>(argv.data()));
        ::_exit(127);
    }
    int status = 0;
    // A signal may cut the wait short; without the retry, status would be read before the child
    // has ended.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Any other statfs error, such as EACCES, counts as not dead, so the mount is left alone.
bool isDead(const std::string& mountPoint) {
    struct statfs st;
    return ::statfs(mountPoint.c_str(), &st) != 0 && errno == ENOTCONN;
}

} // namespace

bool parseMountInfoLine(const std::string& line, MountInfoLine& out) {
    // id parent major:minor root mountpoint options [optional fields...] - fstype source superoptions
    std::istringstream fields(line);
    std::string id, parent, device, root, mountPoint, options, field;
    if (!(fields >> id >> parent >> device >> root >> mountPoint >> options))
        return false;
    // The number of optional fields varies, even down to none, so only the lone "-" shows where
    // the file-system type follows.
    while (fields >> field && field != "-") {
    }
    if (field != "-")
        return false;
    std::string fsType, source, superOptions;
    if (!(fields >> fsType >> source >> superOptions))
        return false;
    // Written only once the whole line has parsed; on false, `out` keeps its former values.
    out.mountPoint = decodeField(mountPoint);
    out.fsType = fsType;
    out.superOptions = superOptions;
    return true;
}

std::vector<std::string> clearStaleMounts() {
    std::vector<std::string> cleared;
    char resolved[PATH_MAX];
    const std::string root = mountRoot();
    // mountinfo lists resolved paths, so a root reached through a symlink would match nothing.
    const std::string realRoot = ::realpath(root.c_str(), resolved) != nullptr ? std::string(resolved) : root;
    // The slash keeps out the root itself and siblings: with root "/a/b", "/a/bc/X" does not
    // match.
    const std::string below = realRoot + "/";
    const std::string ourUser = "user_id=" + std::to_string(::getuid());

    std::vector<std::string> candidates;
    {
        std::ifstream in("/proc/self/mountinfo");
        std::string line;
        MountInfoLine info;
        while (std::getline(in, line))
            if (parseMountInfoLine(line, info) && info.fsType == kOurFsType &&
                info.mountPoint.compare(0, below.size(), below) == 0 && hasOption(info.superOptions, ourUser))
                candidates.push_back(info.mountPoint);
    }
    for (const std::string& mountPoint : candidates) {
        if (!isDead(mountPoint))
            continue;
        cbfsLog().warning(std::string(kOp) + " : " + mountPoint +
                          " was left mounted by an earlier run and is not connected; unmounting it");
        // The lazy form runs only when the plain unmount has failed.
        bool done = runFusermount({"-u"}, mountPoint) || runFusermount({"-u", "-z"}, mountPoint);
        if (!done && ::geteuid() == 0)
            done = ::umount2(mountPoint.c_str(), MNT_DETACH) == 0;
        // A successful exit status is not enough: the path is reported as cleared only when
        // isMountPoint agrees.
        if (done && !isMountPoint(mountPoint)) {
            cbfsLog().information(std::string(kOp) + " : " + mountPoint + " unmounted");
            cleared.push_back(mountPoint);
        } else {
            cbfsLog().error(std::string(kOp) + " : cannot unmount " + mountPoint +
                            "; its drive letter stays in use");
        }
    }
    return cleared;
}

} // namespace Corvan::Kit
