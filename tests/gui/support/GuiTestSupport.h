#pragma once
// Shared helpers of the shell's tests: private temporary folders for APPDATA, the autostart
// folder and the mount root; the in-process reference server; a wx application started the
// way the GUI program starts (MyApp::OnInit with recording prompts); and small probes of the
// outcome (mounts, files, log lines).
//
// Every test executable starts one MyApp in a gtest Environment, so all tests of one executable
// share it (ctest runs each test in its own process, where it is fresh). The environment's
// TearDown leaves through the exit sequence and unmounts whatever is still mounted.

#include "app/MyApp.h"
#include "app/Prompts.h"

#include "TempFolder.h"

#include <memory>
#include <string>
#include <vector>

namespace CorvanDev {
class Server;
struct Scenario;
} // namespace CorvanDev

namespace CorvanTest {

/// The folders of one test process, exported as APPDATA, XDG_CONFIG_HOME and
/// CORVANDRIVE_MOUNT_ROOT before any drive or cache object exists.
struct TestWorld {
    TempFolder appData{"gui-appdata"};
    TempFolder xdgConfig{"gui-xdg"};
    TempFolder mountRoot{"gui-mnt"};
    TestWorld();
    std::string dataFolder() const { return appData.path() + "/CorvanDrive/data"; }
    std::string logFile() const { return dataFolder() + "/corvandrive.log"; }
    std::string databaseFile() const { return dataFolder() + "/corvandrive.db"; }
    std::string configFile() const { return appData.path() + "/CorvanDrive/config.xml"; }
    /// Writes config.xml with one "config" record of the given keys.
    void writeOverrides(const std::vector<std::pair<std::string, std::string>>& keys) const;
};

/// Starts wx with a MyApp whose prompts are recorded and whose opener is recorded, then
/// runs OnInit with `args` (argv[0] is added). Call once per process.
class AppHarness {
public:
    explicit AppHarness(std::vector<std::string> args = {});
    ~AppHarness();
    bool onInitResult() const { return initResult; }
    Corvan::MyApp& app() { return *app_; }
    Corvan::RecordingPrompts& prompts() { return *prompts_; }
    std::vector<std::string> opened() const;
    void clearOpened();
    /// Runs pending events and deferred deletions.
    void pump();
    /// The exit sequence without confirmation, unless the program already left.
    void leave();

private:
    Corvan::MyApp* app_ = nullptr; // owned by wx
    std::shared_ptr<Corvan::RecordingPrompts> prompts_;
    std::shared_ptr<std::vector<std::string>> opened_;
    std::vector<std::string> argStore;
    std::vector<char*> argv;
    int argc = 0;
    bool initResult = false;
    bool left = false;
};

/// Stores settings rows the way the dialog does (Util::setSettings on the cache's database).
void storeSettings(const std::string& url, const std::string& profile, const std::string& password,
                   const std::string& mountPoint = "H:");

/// True when `folder` is a mount point of this machine right now.
bool isMountPoint(const std::string& folder);
/// Lazily unmounts `folder` if something is still mounted there (a test's safety net).
void forceUnmount(const std::string& folder);

std::string readWholeFile(const std::string& path);
bool fileExists(const std::string& path);
/// Number of lines of the file containing `needle`.
std::size_t countLines(const std::string& path, const std::string& needle);

/// A child process with its standard input from `input` and its output in files; killed
/// (SIGKILL) if still running when the object goes.
class ChildProcess {
public:
    ChildProcess(const std::string& program, const std::vector<std::string>& args, const std::string& input,
                 const std::string& outputFolder);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    int pid() const { return pid_; }
    /// Exit status, or -1 when the process has not ended within `seconds` (or died by a signal).
    int wait(int seconds);
    bool running();
    void signal(int sig);
    std::string out() const { return readWholeFile(outFile); }
    std::string err() const { return readWholeFile(errFile); }

private:
    int pid_ = -1;
    int status_ = -1;
    bool ended = false;
    std::string outFile, errFile;
};

/// The box records (kind Box) of the prompts, as "title|text".
std::vector<std::string> boxes(const Corvan::RecordingPrompts& prompts);

} // namespace CorvanTest
