#pragma once
// What every drive test of this process shares: its own APPDATA and mount root (made before
// main, removed at exit with every mount below it), shell commands, file helpers and a foreign
// mount that takes a drive letter the way another device would.
//
// The cache and the kit are one per process, so the folders are chosen once per test program;
// tests keep apart by using their own account (cache tree) and their own server.

#include <cstddef>
#include <string>

namespace DriveTest {

const std::string& appData();
const std::string& mountRoot();
/// A fresh folder below the process's temporary folder.
std::string scratchFolder(const std::string& name);

/// The whole log so far.
std::string logText();
/// Writes $APPDATA/CorvanDrive/config.xml with the given "config" children ("" removes the file).
void writeOverrideFile(const std::string& configChildren);

struct CommandResult {
    int status = -1;
    std::string output; // stdout and stderr
};
/// Runs a shell command line (paths here never hold spaces or quotes).
CommandResult run(const std::string& command);
// Runs `script` with bash, as a user's shell would (its redirections flush and close in their
// own order).
CommandResult bash(const std::string& script);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
/// Deterministic bytes that differ at every position of interest.
std::string patternBytes(std::size_t size, unsigned seed);

/// A tmpfs mounted on a letter's folder below the mount root: the letter is "in use" by another
/// device while the object lives.
class ForeignMount {
public:
    explicit ForeignMount(char letter);
    ~ForeignMount();
    ForeignMount(const ForeignMount&) = delete;
    ForeignMount& operator=(const ForeignMount&) = delete;
    bool ok() const { return mounted; }

private:
    std::string folder;
    bool mounted = false;
};

} // namespace DriveTest
