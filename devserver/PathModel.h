// How one kind of Corvan server names the files of the served folder, and the way back.
//
//   CORVAN_LINUX, CORVAN_DARWIN, CORVAN_CLOUD, and a CORVAN_BOX seen by a guest: the empty path is
//     the list of shares, one per top folder of the root ("/Docs"); below it "/Docs/a/b.txt".
//   CORVAN_BOX seen by an administrator: everything lives below "/media" ("/media/Docs/a.txt"); the
//     empty path lists "/media" alone. A guest's "/media/..." and an administrator's "/Docs" are
//     refused, so a client that picks the wrong root for its access level is caught.
//   CORVAN_WIN32: the empty path lists the drive roots "C:" (path "C:\"), each served from the folder
//     root/<letter>; below them "C:\Docs\a.txt" ("/" accepted as a separator too).
//
// resolve() refuses (PathError) anything that could leave the root: "." or ".." components, empty
// components, a drive the scenario does not have, and a symbolic link leading outside the root.
// It does not require the path to exist.
#pragma once

#include "devserver/DevServer.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace CorvanDev {

class PathError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ResolvedPath {
    bool top = false;          // the kind's virtual top level (the empty path)
    std::string local;         // absolute local path (empty for the top level)
    std::string canonical;     // the server path as the server itself writes it
    bool isShareLevel = false; // a folder whose entries are the kind's roots (isroot 1)
};

struct TopEntry {
    std::string name;  // `name` of the entry
    std::string path;  // its server path
    std::string local; // the local folder behind it
};

class PathModel {
public:
    PathModel(std::string root, std::string os, std::vector<std::string> windowsDrives);

    ResolvedPath resolve(const std::string& serverPath, Access access) const; // throws PathError
    std::vector<TopEntry> topEntries(Access access) const;
    std::string childPath(const ResolvedPath& folder, const std::string& name) const;
    // A name the client may create: one path component, no separator of this kind, not "." or
    // "..", not the server's own staging names.
    bool validName(const std::string& name) const;
    std::string serverPathFor(const std::string& relative, Access access) const;
    bool isWindows() const { return windows_; }
    bool isBoxAdmin(Access access) const { return box_ && access == Access::Admin; }

    static constexpr const char* StagingPrefix = ".corvan-upload-";

private:
    void checkInsideRoot(const std::string& local) const;

    std::string root_;     // as given
    std::string realRoot_; // with links resolved
    bool windows_ = false;
    bool box_ = false;
    std::vector<std::string> drives_; // upper case letters
};

} // namespace CorvanDev
