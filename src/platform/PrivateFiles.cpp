/*
 * Keeps the user's files closed to group and others, through the umask for new files and through a
 * walk over existing ones. closeToOthers deals with the entry it is given and passes an open
 * folder to closeBelow, which calls itself for each subfolder. A failure on one entry is noted and
 * the walk goes on with the next.
 */
#include "platform/Platform.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Corvan {
namespace Platform {

namespace {

std::atomic<bool> gUmaskSaved{false};
std::atomic<unsigned> gStartUmask{022};

// Keeps the first failure; later ones are dropped because `problem` is no longer empty.
// closeToOthers must therefore clear it before the walk.
void note(std::string& problem, const std::string& path, int error) {
    if (problem.empty())
        problem = path + ": " + std::strerror(error);
}

// Works below an open folder by descriptor, so that a folder renamed or replaced by a link while
// the walk runs can never lead it outside the tree it was given.
std::size_t closeBelow(int folderFd, const std::string& shown, std::string& problem) {
    // fdopendir takes over the descriptor it gets and closedir closes it. Listing through a
    // duplicate leaves `folderFd` open for the calls below and for the caller to close.
    const int listFd = ::dup(folderFd);
    if (listFd < 0) {
        note(problem, shown, errno);
        return 0;
    }
    DIR* dir = ::fdopendir(listFd);
    if (!dir) {
        note(problem, shown, errno);
        ::close(listFd);
        return 0;
    }
    std::size_t changed = 0;
    while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string path = shown + "/" + name;
        struct stat st {};
        if (::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) // gone meanwhile: nothing to close
                note(problem, path, errno);
            continue;
        }
        if (S_ISLNK(st.st_mode))
            continue;
        if (S_ISDIR(st.st_mode)) {
            // The entry may have changed since fstatat: O_NOFOLLOW and O_DIRECTORY make the open
            // fail if a link or a plain file now has this name.
            const int child =
                ::openat(folderFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) {
                note(problem, path, errno);
                continue;
            }
            if ((st.st_mode & 077) != 0) {
                // The mask 07700 keeps the owner bits and the setuid, setgid and sticky bits:
                // 02755 becomes 02700.
                if (::fchmod(child, st.st_mode & 07700) == 0)
                    ++changed;
                else
                    note(problem, path, errno);
            }
            changed += closeBelow(child, path, problem);
            ::close(child);
        } else if ((st.st_mode & 077) != 0) {
            if (::fchmodat(folderFd, name.c_str(), st.st_mode & 07700, 0) == 0)
                ++changed;
            else
                note(problem, path, errno);
        }
    }
    ::closedir(dir);
    return changed;
}

} // namespace

void usePrivateFileModes() {
    const mode_t previous = ::umask(077);
    // A second call gets 077 back from umask; the flag keeps that from replacing the value saved
    // by the first.
    if (!gUmaskSaved.exchange(true))
        gStartUmask = static_cast<unsigned>(previous);
}

unsigned startUmask() {
    if (gUmaskSaved)
        return gStartUmask;
    // The umask can only be read through this call by setting one, so the old value is put back at
    // once.
    const mode_t current = ::umask(022);
    ::umask(current);
    return static_cast<unsigned>(current);
}

std::size_t closeToOthers(const std::string& path, std::string& problem) {
    problem.clear();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT)
            note(problem, path, errno);
        return 0;
    }
    if (S_ISLNK(st.st_mode))
        return 0;
    if (!S_ISDIR(st.st_mode)) {
        if ((st.st_mode & 077) == 0)
            return 0;
        if (::chmod(path.c_str(), st.st_mode & 07700) == 0)
            return 1;
        note(problem, path, errno);
        return 0;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        note(problem, path, errno);
        return 0;
    }
    std::size_t changed = 0;
    if ((st.st_mode & 077) != 0) {
        if (::fchmod(fd, st.st_mode & 07700) == 0)
            ++changed;
        else
            note(problem, path, errno);
    }
    // Adds to the folder's own count: a 0755 folder holding one 0644 and one 0600 file gives 2.
    changed += closeBelow(fd, path, problem);
    ::close(fd);
    return changed;
}

} // namespace Platform
} // namespace Corvan
