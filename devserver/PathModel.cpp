/*
 * Translates between the paths a client sends and the files below one root folder. resolve()
 * splits the path, strips the drive or /media prefix, checks and joins the remaining components,
 * and lastly has checkInsideRoot() look at the links on disk. childPath() extends an already
 * resolved path, while serverPathFor() builds a server path from a root-relative one. The
 * constructor sets the state and the const methods just read it, so they can be called in any
 * order.
 */
#include "devserver/PathModel.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>

namespace CorvanDev {

namespace {

// Empty parts are kept, so N separators give N + 1 parts and the result is never empty: "/Docs/"
// split on "/" gives "", "Docs", "". Callers rely on this to index parts[0] and to notice doubled
// separators.
std::vector<std::string> splitAny(const std::string& text, const std::string& separators) {
    std::vector<std::string> parts;
    std::string current;
    for (char c : text) {
        if (separators.find(c) != std::string::npos) {
            parts.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    parts.push_back(current);
    return parts;
}

std::string realPath(const std::string& path) {
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer) == nullptr)
        return std::string();
    return buffer;
}

// Components below the root, checked one by one.
std::string joinChecked(const std::string& base, const std::vector<std::string>& components) {
    std::string local = base;
    for (const auto& c : components) {
        if (c.empty())
            throw PathError("empty path component");
        if (c == "." || c == "..")
            throw PathError("path component \"" + c + "\" is not allowed");
        // The file calls take c_str() and would stop at a NUL, so the path checked on disk would
        // differ from the string returned.
        if (c.find('\0') != std::string::npos)
            throw PathError("NUL in path");
        local += "/" + c;
    }
    return local;
}

} // namespace

PathModel::PathModel(std::string root, std::string os, std::vector<std::string> windowsDrives)
    : root_(std::move(root)), windows_(os == Os::Windows), box_(os == Os::Box) {
    // Paths are compared in resolved form, so a root that is itself reached through a link has to
    // be resolved too, or its own files would look outside it.
    realRoot_ = realPath(root_);
    if (realRoot_.empty())
        realRoot_ = root_;
    for (auto d : windowsDrives) {
        if (d.size() != 1 || !std::isalpha(static_cast<unsigned char>(d[0])))
            continue;
        drives_.push_back(std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(d[0])))));
    }
}

void PathModel::checkInsideRoot(const std::string& local) const {
    // The longest existing ancestor decides: links below the root may not lead out of it.
    std::string probe = local;
    while (true) {
        struct stat st;
        // lstat() does not follow links, so a dangling link counts as existing here; realPath()
        // then fails on it and the path is refused.
        if (::lstat(probe.c_str(), &st) == 0)
            break;
        std::size_t slash = probe.rfind('/');
        if (slash == std::string::npos || slash == 0)
            return;
        // For root/Docs/new/a.txt with only Docs on disk, the probe loses a.txt, then new, and
        // stops at Docs.
        probe.erase(slash);
    }
    std::string real = realPath(probe);
    if (real.empty())
        throw PathError("path cannot be resolved");
    // The slash after the root matters: with the root /srv/data, the sibling /srv/database differs
    // at the tenth character and is refused.
    if (real != realRoot_ && real.compare(0, realRoot_.size() + 1, realRoot_ + "/") != 0)
        throw PathError("path leads outside the served folder");
}

ResolvedPath PathModel::resolve(const std::string& serverPath, Access access) const {
    ResolvedPath r;
    if (serverPath.empty()) {
        r.top = true;
        r.isShareLevel = true;
        return r;
    }
    if (windows_) {
        std::vector<std::string> parts = splitAny(serverPath, "\\/");
        const std::string& drive = parts[0];
        if (drive.size() != 2 || drive[1] != ':')
            throw PathError("a Windows server path starts with a drive such as C:");
        std::string letter(1, static_cast<char>(std::toupper(static_cast<unsigned char>(drive[0]))));
        if (std::find(drives_.begin(), drives_.end(), letter) == drives_.end())
            throw PathError("no drive " + drive + " on this server");
        // drive refers to parts[0] and must not be used after this erase; letter is a copy and
        // stays valid.
        parts.erase(parts.begin());
        if (!parts.empty() && parts.back().empty())
            parts.pop_back(); // "C:\" and "C:\Docs\"
        r.local = joinChecked(root_ + "/" + letter, parts);
        r.canonical = letter + ":\\";
        for (std::size_t i = 0; i < parts.size(); ++i)
            r.canonical += (i ? "\\" : "") + parts[i];
    } else {
        if (serverPath[0] != '/')
            throw PathError("a server path starts with /");
        std::vector<std::string> parts = splitAny(serverPath.substr(1), "/");
        if (!parts.empty() && parts.back().empty())
            parts.pop_back();
        if (parts.empty())
            throw PathError("\"/\" is not a folder of this server; the top level is the empty path");
        // On a box the first component decides. For an administrator /media/Docs/a.txt loses
        // "media" and maps to root/Docs/a.txt, while the canonical path keeps it; plain /media
        // maps to the root itself and is the share level.
        if (box_ && access == Access::Admin) {
            if (parts[0] != "media")
                throw PathError("an administrator of this server sees only /media");
            parts.erase(parts.begin());
            r.isShareLevel = parts.empty();
            r.canonical = "/media";
        } else if (box_ && parts[0] == "media") {
            throw PathError("/media is not shared with guests");
        }
        r.local = joinChecked(root_, parts);
        for (const auto& p : parts)
            r.canonical += "/" + p;
    }
    checkInsideRoot(r.local);
    return r;
}

std::vector<TopEntry> PathModel::topEntries(Access access) const {
    std::vector<TopEntry> entries;
    if (windows_) {
        for (const auto& d : drives_)
            entries.push_back({d + ":", d + ":\\", root_ + "/" + d});
    } else if (box_ && access == Access::Admin) {
        entries.push_back({"media", "/media", root_});
    }
    // The share list of the other kinds is the root's folders; the caller reads the directory.
    return entries;
}

std::string PathModel::childPath(const ResolvedPath& folder, const std::string& name) const {
    if (folder.top)
        return "/" + name; // shares; the fixed top entries carry their own paths
    // A drive root's canonical path already ends in a backslash; adding another would give an
    // empty component, which resolve() refuses.
    if (windows_)
        return folder.canonical.back() == '\\' ? folder.canonical + name : folder.canonical + "\\" + name;
    return folder.canonical + "/" + name;
}

bool PathModel::validName(const std::string& name) const {
    if (name.empty() || name == "." || name == "..")
        return false;
    if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
        return false;
    if (windows_ && (name.find('\\') != std::string::npos || name.find(':') != std::string::npos))
        return false;
    return name.compare(0, std::string(StagingPrefix).size(), StagingPrefix) != 0;
}

// Empty parts are dropped, so leading or doubled slashes do not matter, and nothing is checked
// against the drives or the disk. "C/Docs/a.txt" becomes "C:\Docs\a.txt" on Windows, and
// "Docs/a.txt" becomes "/media/Docs/a.txt" for a box administrator.
std::string PathModel::serverPathFor(const std::string& relative, Access access) const {
    std::vector<std::string> parts = splitAny(relative, "/");
    parts.erase(std::remove(parts.begin(), parts.end(), std::string()), parts.end());
    if (windows_) {
        if (parts.empty())
            return "";
        std::string out = parts[0] + ":\\";
        for (std::size_t i = 1; i < parts.size(); ++i)
            out += (i > 1 ? "\\" : "") + parts[i];
        return out;
    }
    std::string out = (box_ && access == Access::Admin) ? "/media" : "";
    for (const auto& p : parts)
        out += "/" + p;
    return out;
}

} // namespace CorvanDev
