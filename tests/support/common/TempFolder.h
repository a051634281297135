#pragma once
// The one temporary-folder helper of the tests: a fresh private folder under the system's
// temporary folder, removed with everything in it at the end, but never while a file system is
// still mounted at or below it (recursing into a live drive would delete the files it serves).

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace CorvanTest {

/// Makes "<temporary folder>/corvan-<tag>-XXXXXX" (mode 0700) and returns its path; throws
/// std::runtime_error when it cannot.
inline std::string makeTempFolder(const std::string& tag) {
    std::string pattern = (std::filesystem::temp_directory_path() / ("corvan-" + tag + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot make a temporary folder for " + tag + ": " + std::strerror(errno));
    return pattern;
}

/// A mount point as /proc/self/mountinfo writes it (space, tab, newline and backslash as \ooo).
inline std::string unescapeMountPath(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string::npos) {
                out += static_cast<char>(std::stoi(digits, nullptr, 8));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

/// Whether anything is mounted at `path` or below it.
inline bool mountedAtOrBelow(const std::string& path) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        // id parent major:minor root mount-point options...
        std::istringstream fields(line);
        std::string id, parent, device, root, escaped;
        if (!(fields >> id >> parent >> device >> root >> escaped))
            continue;
        const std::string mountPoint = unescapeMountPath(escaped);
        if (mountPoint == path || mountPoint.rfind(path + "/", 0) == 0)
            return true;
    }
    return false;
}

/// Removes `path` with everything in it, unless something is still mounted there (then it is
/// left for the system's clean-up of its temporary folder). Returns whether `path` is gone.
inline bool removeTempFolder(const std::string& path) {
    if (mountedAtOrBelow(path))
        return false;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    return !std::filesystem::exists(path, ec);
}

/// A fresh folder "corvan-<tag>-XXXXXX" under the temporary folder for the object's lifetime.
class TempFolder {
public:
    explicit TempFolder(const std::string& tag) : path_(makeTempFolder(tag)) {}
    ~TempFolder() { remove(); }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const { return path_; }
    /// Removes the folder now (see removeTempFolder); the destructor does it otherwise.
    bool remove() { return removeTempFolder(path_); }

private:
    std::string path_;
};

} // namespace CorvanTest
