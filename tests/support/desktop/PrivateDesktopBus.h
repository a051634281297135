#pragma once
// A desktop session of the test's own: a private D-Bus session bus (nothing on it starts on
// demand, so only what a test starts answers), and on it, as a test asks, the stand-in panel
// (StatusNotifierWatcher) and notification server of desktop_standins.py, and a real Secret
// Service: gnome-keyring-daemon unlocked with a known password, its keyrings in the test's folder.
//
// Use: one per test process, made before anything in the process touches the session bus (GIO
// keeps its first session connection for the whole process); it exports DBUS_SESSION_BUS_ADDRESS.
// events(kind) reads what the stand-ins recorded. Everything started is killed by the destructor.
// Failure: a helper that does not come up within a generous time makes its start...() false.

#include "platform/SessionBus.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace CorvanTest {

class PrivateDesktopBus {
public:
    explicit PrivateDesktopBus(const std::string& folder) : folder_(folder) {
        const std::string conf = folder_ + "/bus.conf";
        std::ofstream(conf) << "<busconfig><type>session</type><listen>unix:path=" << folder_
                            << "/bus</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                               "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                               "<allow own=\"*\"/></policy></busconfig>\n";
        busPid_ = spawn({"dbus-daemon", "--nofork", "--config-file=" + conf}, {}, "");
        setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + folder_ + "/bus").c_str(), 1);
        struct stat st;
        up_ = waitFor([&] { return ::stat((folder_ + "/bus").c_str(), &st) == 0; });
    }
    ~PrivateDesktopBus() {
        stopStandins();
        stopKeyring();
        stop(busPid_);
    }
    PrivateDesktopBus(const PrivateDesktopBus&) = delete;
    PrivateDesktopBus& operator=(const PrivateDesktopBus&) = delete;

    bool up() const { return up_; }
    std::string logPath() const { return folder_ + "/standins.log"; }

    /// Starts the stand-in panel and/or notification server; true once their names are owned.
    bool startStandins(bool watcher, bool notifications) {
        std::vector<std::string> args = {"/usr/bin/python3", CORVAN_DESKTOP_STANDINS, "--log", logPath()};
        if (watcher)
            args.push_back("--watcher");
        if (notifications)
            args.push_back("--notifications");
        const std::size_t before = events("ready").size();
        standinsPid_ = spawn(args, {}, "");
        return waitFor([&] { return events("ready").size() > before; });
    }
    /// Ends the stand-ins as a panel that quits does (its names are released).
    void stopStandins() { stop(standinsPid_); }

    /// Starts gnome-keyring-daemon on the bus, unlocked with `password` (its keyrings live in the
    /// test's folder and survive a restart); true once the Secret Service answers.
    bool startKeyring(const std::string& password = "test-keyring-password") {
        const std::string home = folder_ + "/keyring-home";
        for (const std::string& d : {home, home + "/data", home + "/run"})
            ::mkdir(d.c_str(), 0700);
        keyringPid_ =
            spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                  {{"HOME", home}, {"XDG_DATA_HOME", home + "/data"}, {"XDG_RUNTIME_DIR", home + "/run"}},
                  password);
        return waitFor([] { return Corvan::Platform::busNameAnswers("org.freedesktop.secrets"); });
    }
    void stopKeyring() {
        stop(keyringPid_);
        waitFor([] { return !Corvan::Platform::busNameAnswers("org.freedesktop.secrets"); });
    }

    /// The recorded events of one kind ("register", "item", "tooltip", "notify", "ready"), in order.
    std::vector<Poco::JSON::Object::Ptr> events(const std::string& kind) const {
        std::vector<Poco::JSON::Object::Ptr> out;
        std::ifstream in(logPath());
        std::string line;
        while (std::getline(in, line)) {
            try {
                Poco::JSON::Parser parser;
                auto obj = parser.parse(line).extract<Poco::JSON::Object::Ptr>();
                if (obj->getValue<std::string>("event") == kind)
                    out.push_back(obj);
            } catch (...) {
                // a line being written right now; read again later
            }
        }
        return out;
    }

    /// Polls `condition` every 50 ms, running `pump` in between; false after 60 s.
    static bool waitFor(const std::function<bool()>& condition, const std::function<void()>& pump = {}) {
        for (int i = 0; i < 1200; ++i) {
            if (condition())
                return true;
            if (pump)
                pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return condition();
    }

private:
    static pid_t spawn(const std::vector<std::string>& args,
                       const std::vector<std::pair<std::string, std::string>>& env,
                       const std::string& input) {
        int pipeFds[2] = {-1, -1};
        if (::pipe(pipeFds) != 0)
            return -1;
        pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(pipeFds[0], STDIN_FILENO);
            ::close(pipeFds[0]);
            ::close(pipeFds[1]);
            for (const auto& kv : env)
                setenv(kv.first.c_str(), kv.second.c_str(), 1);
            std::vector<char*> argv;
            for (const std::string& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(pipeFds[0]);
        if (!input.empty())
            (void)::write(pipeFds[1], input.data(), input.size());
        ::close(pipeFds[1]);
        return pid;
    }
    static void stop(pid_t& pid) {
        if (pid <= 0)
            return;
        ::kill(pid, SIGTERM);
        int status = 0;
        for (int i = 0; i < 100 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (::waitpid(pid, &status, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        pid = -1;
    }

    std::string folder_;
    pid_t busPid_ = -1, standinsPid_ = -1, keyringPid_ = -1;
    bool up_ = false;
};

} // namespace CorvanTest
