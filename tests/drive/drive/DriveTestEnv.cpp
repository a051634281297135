/*
 * Gives the drive tests of one process their shared surroundings: a temporary folder tree that the
 * environment variables point to, and helpers for files, shell commands and mounts. The tree hangs
 * on one function-local object, made at the first call that asks for it and shared by every path
 * helper. A global test environment touches it before the first test and, after the last, takes
 * down mounts before deleting the folders they sit in.
 */
#include "DriveTestEnv.h"

#include "config/Logging.h"
#include "kit/CallbackFileSystem.h"
#include "kit/DriveLetters.h"
#include "platform/Platform.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "TempFolder.h"

namespace fs = std::filesystem;

namespace DriveTest {

namespace {

// Members initialise in declaration order, so base must stay first: the other two paths are built
// from it.
struct Folders {
    CorvanTest::TempFolder base{"drive-test"};
    std::string appData = base.path() + "/appdata";
    std::string mountRoot = base.path() + "/mnt";
    Folders() {
        fs::create_directories(appData);
        fs::create_directories(mountRoot);
        ::setenv("APPDATA", appData.c_str(), 1);
        ::setenv("CORVANDRIVE_MOUNT_ROOT", mountRoot.c_str(), 1);
    }
};

Folders& folders() {
    static Folders f;
    return f;
}

// Before the first test: the folders exist and the environment names them (nothing reads it
// earlier; listing the tests makes no folders). At the end of the program: take down whatever
// the kit still serves, then remove the folders.
class Cleanup : public ::testing::Environment {
public:
    void SetUp() override { (void)folders(); }
    void TearDown() override {
        auto& kit = Corvan::Kit::processKit();
        // A throw skips the kit steps still to come, but the detaching and folder removal below
        // run all the same.
        try {
            // Counts down so that a removal can't shift an index still to be visited.
            for (int i = kit.mountingPointCount() - 1; i >= 0; --i)
                kit.deleteMountingPoint(i);
            if (kit.active())
                kit.unmountMedia(true);
            if (kit.storagePresent())
                kit.deleteStorage(true);
        } catch (...) {
        }
        // The slash ends the prefix at a whole folder name: with root /t/mnt, /t/mnt/x matches and
        // /t/mnt2/x does not. MNT_DETACH takes a busy mount out of the tree too.
        for (const std::string& mp : Corvan::Kit::currentMountPoints())
            if (mp.rfind(folders().mountRoot + "/", 0) == 0)
                ::umount2(mp.c_str(), MNT_DETACH);
        Corvan::shutdownLogging();
        folders().base.remove();
    }
};

// Registers during static initialisation, before main; googletest then owns and deletes the
// object.
const bool registered = (::testing::AddGlobalTestEnvironment(new Cleanup), true);

} // namespace

const std::string& appData() {
    return folders().appData;
}

const std::string& mountRoot() {
    return folders().mountRoot;
}

// The counter keeps repeated names apart: "cut" asked for twice gives scratch-1-cut, then
// scratch-2-cut.
std::string scratchFolder(const std::string& name) {
    static int counter = 0;
    std::string path = folders().base.path() + "/scratch-" + std::to_string(++counter) + "-" + name;
    fs::create_directories(path);
    return path;
}

std::string logText() {
    std::ifstream in(Corvan::Platform::logFilePath(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeOverrideFile(const std::string& configChildren) {
    const std::string path = Corvan::Platform::configFilePath();
    if (configChildren.empty()) {
        std::error_code ec;
        fs::remove(path, ec);
        return;
    }
    fs::create_directories(fs::path(path).parent_path());
    writeFile(path, "<?xml version=\"1.0\"?>\n<corvan><config>" + configChildren + "</config></corvan>\n");
}

CommandResult run(const std::string& command) {
    CommandResult result;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return result;
    std::array<char, 4096> buffer{};
    std::size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        result.output.append(buffer.data(), n);
    const int status = ::pclose(pipe);
    // Status stays -1 if the pipe never opened, and becomes -1 if the shell did not exit normally.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

CommandResult bash(const std::string& script) {
    // The script sits in single quotes, so it must hold none itself.
    return run("bash -c '" + script + "'");
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

std::string patternBytes(std::size_t size, unsigned seed) {
    std::mt19937_64 random(seed);
    std::string bytes(size, '\0');
    // Each draw fills eight bytes, lowest first; size 10 takes eight, then two. Equal size and
    // seed give equal bytes, so tests can regenerate expected content.
    for (std::size_t i = 0; i < size; i += 8) {
        const std::uint64_t v = random();
        for (std::size_t k = 0; k < 8 && i + k < size; ++k)
            bytes[i + k] = static_cast<char>((v >> (8 * k)) & 0xff);
    }
    return bytes;
}

ForeignMount::ForeignMount(char letter) : folder(Corvan::Kit::letterFolder(letter)) {
    fs::create_directories(folder);
    mounted = ::mount("corvan-test", folder.c_str(), "tmpfs", 0, "size=1m") == 0;
}

ForeignMount::~ForeignMount() {
    if (mounted)
        ::umount2(folder.c_str(), MNT_DETACH);
}

} // namespace DriveTest
