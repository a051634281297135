/*
 * Sets up and observes a GUI test that runs the wx application inside the test process.
 * Environment variables point the program at temporary folders, then the harness builds the
 * application, starts wx and calls its init directly, with no main loop, so queued events move
 * only when the test pumps them. Teardown runs in the opposite order: exit sequence, pump, wx
 * cleanup. The remaining helpers look at results from outside, through the mount table, files, and
 * child processes whose output goes to files.
 */
#include "GuiTestSupport.h"

#include "app/ShellCore.h"
#include "cache/Cache.h"
#include "config/Settings.h"

#include <Poco/File.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <wx/app.h>
#include <wx/init.h>

namespace CorvanTest {

// The TempFolder members are constructed before this body runs, so their paths already exist here.
// The final 1 overwrites values inherited from the caller's environment.
TestWorld::TestWorld() {
    setenv("APPDATA", appData.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", xdgConfig.path().c_str(), 1);
    setenv("CORVANDRIVE_MOUNT_ROOT", mountRoot.path().c_str(), 1);
}

// Keys become element names and values are written unescaped, so both must already be valid XML:
// {"a", "1"} becomes <a>1</a>. An existing config.xml is replaced.
void TestWorld::writeOverrides(const std::vector<std::pair<std::string, std::string>>& keys) const {
    Poco::File(appData.path() + "/CorvanDrive").createDirectories();
    std::ofstream out(configFile());
    out << "<?xml version=\"1.0\"?>\n<corvan><config>";
    for (const auto& kv : keys)
        out << "<" << kv.first << ">" << kv.second << "</" << kv.first << ">";
    out << "</config></corvan>\n";
}

AppHarness::AppHarness(std::vector<std::string> args)
    : prompts_(std::make_shared<Corvan::RecordingPrompts>()),
      opened_(std::make_shared<std::vector<std::string>>()) {
    argStore.push_back("CorvanDrive");
    for (auto& a : args)
        argStore.push_back(a);
    // Pointers are taken only once argStore is complete, because growing the vector could move the
    // strings and leave argv dangling.
    for (auto& a : argStore)
        argv.push_back(a.data());
    // The terminating null is not counted in argc: one extra argument gives argc 2 and three argv
    // entries.
    argv.push_back(nullptr);
    argc = static_cast<int>(argStore.size());

    // A wx assertion would open a modal box and hang the test: make it a test failure.
    wxSetAssertHandler(
        [](const wxString& file, int line, const wxString& func, const wxString& cond, const wxString& msg) {
            ADD_FAILURE() << "wx assertion " << cond.utf8_str() << " in " << func.utf8_str() << " at "
                          << file.utf8_str() << ":" << line << " " << msg.utf8_str();
        });
    app_ = new Corvan::MyApp;
    app_->setPrompts(prompts_);
    // The lambda holds its own shared_ptr, so the list stays valid for as long as the opener
    // exists.
    auto opened = opened_;
    app_->setOpener([opened](const std::string& target) { opened->push_back(target); });
    // Must precede wxEntryStart, which would otherwise create an application object itself.
    wxApp::SetInstance(app_);
    if (!wxEntryStart(argc, argv.data()))
        throw std::runtime_error("wx could not start (is there a display? run under xvfb-run -a)");
    initResult = app_->CallOnInit();
    pump();
}

AppHarness::~AppHarness() {
    leave();
    wxEntryCleanup();
}

std::vector<std::string> AppHarness::opened() const {
    return *opened_;
}

void AppHarness::clearOpened() {
    opened_->clear();
}

void AppHarness::pump() {
    if (!wxTheApp)
        return;
    wxTheApp->ProcessPendingEvents();
    wxTheApp->ProcessIdle(); // sends idle events and runs the deferred deletions
}

void AppHarness::leave() {
    // Setting left before the exit sequence makes a repeated or nested call return at once. After
    // a failed init there is nothing to leave.
    if (left || !initResult)
        return;
    left = true;
    if (!Corvan::appExiting)
        app_->exitSequence(false);
    pump();
}

void storeSettings(const std::string& url, const std::string& profile, const std::string& password,
                   const std::string& mountPoint) {
    Corvan::XmlRecord r = Corvan::makeRecord();
    (*r)["url"] = url;
    (*r)["profile"] = profile;
    (*r)["password"] = password;
    (*r)["remoteans"] = "";
    (*r)["mountpoint"] = mountPoint;
    Corvan::writeSettings(Corvan::XmlRecordList{r});
}

bool isMountPoint(const std::string& folder) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, devno, root, mountPoint;
        // The fifth field of a mountinfo line is the mount point. It is compared as text, so
        // folder must be absolute and have no trailing slash.
        fields >> id >> parent >> devno >> root >> mountPoint;
        if (mountPoint == folder)
            return true;
    }
    return false;
}

void forceUnmount(const std::string& folder) {
    if (isMountPoint(folder)) {
        // The path is wrapped in single quotes for the shell, so it must not contain one. If
        // fusermount3 fails, a lazy umount is tried and its result ignored.
        std::string cmd = "fusermount3 -u -z '" + folder + "' >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0)
            std::system(("umount -l '" + folder + "' >/dev/null 2>&1").c_str());
    }
}

std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    // A file that cannot be opened yields an empty string, the same as an empty file.
    out << in.rdbuf();
    return out.str();
}

bool fileExists(const std::string& path) {
    struct stat st {};
    // True for folders as well, and symbolic links are followed.
    return ::stat(path.c_str(), &st) == 0;
}

std::size_t countLines(const std::string& path, const std::string& needle) {
    std::ifstream in(path);
    std::string line;
    std::size_t n = 0;
    // Counts lines, not occurrences: a line holding needle twice adds 1.
    while (std::getline(in, line))
        if (line.find(needle) != std::string::npos)
            ++n;
    return n;
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::string& input, const std::string& outputFolder) {
    // Shared by all instances, so children using the same output folder get separate files.
    static int serial = 0;
    ++serial;
    outFile = outputFolder + "/child" + std::to_string(serial) + ".out";
    errFile = outputFolder + "/child" + std::to_string(serial) + ".err";
    int in[2];
    if (pipe(in) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<std::string> store{program};
    store.insert(store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : store)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        dup2(in[0], 0);
        int o = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(o, 1);
        dup2(e, 2);
        close(in[0]);
        // If the child kept this write end, it would never see end of input on its own stdin.
        close(in[1]);
        // The test process may block signals; the child starts with none blocked.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execv(program.c_str(), argv.data());
        // Reached only when execv fails; _exit skips the exit handlers and stream buffers copied
        // from the parent.
        _exit(127);
    }
    close(in[0]);
    std::size_t done = 0;
    // A write may accept only part of the data, so the loop continues from done; an error drops
    // the rest.
    while (done < input.size()) {
        ssize_t n = write(in[1], input.data() + done, input.size() - done);
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    close(in[1]);
}

ChildProcess::~ChildProcess() {
    if (!ended && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

bool ChildProcess::running() {
    if (ended)
        return false;
    int st = 0;
    // WNOHANG returns 0 while the child lives. Once it is reaped, ended blocks further waitpid and
    // kill calls, as the pid may be reused.
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        ended = true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    return !ended;
}

int ChildProcess::wait(int seconds) {
    // Twenty polls of 50 ms per second: wait(2) sleeps at most 40 times, and wait(0) only checks
    // once.
    for (int i = 0; i < seconds * 20 && running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return running() ? -1 : status_;
}

void ChildProcess::signal(int sig) {
    if (!ended)
        kill(pid_, sig);
}

std::vector<std::string> boxes(const Corvan::RecordingPrompts& prompts) {
    std::vector<std::string> out;
    for (const auto& r : prompts.recordsOf(Corvan::PromptRecord::Kind::Box))
        out.push_back(r.title + "|" + r.text);
    return out;
}

} // namespace CorvanTest
