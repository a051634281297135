// corvandrive-headless as a script or systemd runs it: --configure takes the password from
// standard input only, validates like the dialog and logs in once before storing; a run mounts
// the drive with the stored settings, refuses a second copy, tells the service manager READY
// only once mounted and STOPPING before it sends its queue, answers `status` and `stop` over its
// control socket, and on SIGTERM waits for the running upload before a clean unmount. The
// password never appears in its output or its log.
#include "GuiTestSupport.h"

#include "app/SettingsForm.h"
#include "app/ShellCore.h"
#include "config/FsDB.h"
#include "config/Settings.h"
#include "config/Version.h"
#include "devserver/DevServer.h"
#include "platform/Platform.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

using namespace Corvan;
using namespace CorvanTest;

namespace {

const char* kPassword = "Pw-7f3a91c2-never-shown";
const char* kAnswer = "Ans-55d0e1-never-shown";

std::string runner() {
    return Platform::getProgramFolder() + "/corvandrive-headless";
}

// The service manager's end of $NOTIFY_SOCKET: a datagram socket that collects what the runner
// reports.
class NotifyListener {
public:
    explicit NotifyListener(const std::string& path) : path_(path) {
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
            throw std::runtime_error("cannot bind " + path);
    }
    ~NotifyListener() {
        close(fd);
        unlink(path_.c_str());
    }
    /// The next message, or "" when none came within `seconds`.
    std::string next(int seconds) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, seconds * 1000) <= 0)
            return "";
        char buffer[4096];
        ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }
    /// Messages up to and including the first that contains `needle` (bounded by `seconds` of
    /// silence); `seen` collects them all.
    bool waitFor(const std::string& needle, std::vector<std::string>& seen, int seconds = 60) {
        while (true) {
            std::string m = next(seconds);
            if (m.empty())
                return false;
            seen.push_back(m);
            if (m.find(needle) != std::string::npos)
                return true;
        }
    }

private:
    int fd = -1;
    std::string path_;
};

std::string contentOf(std::size_t bytes) {
    std::string content(bytes, '\0');
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    return content;
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

class Headless : public ::testing::Test {
protected:
    void SetUp() override {
        CorvanDev::Scenario s;
        s.appVersion = "2.40.0.0";
        s.accounts = {{"alice", kPassword, {}}};
        server = std::make_unique<CorvanDev::Server>(s);
    }
    void TearDown() override {
        forceUnmount(world.mountRoot.path() + "/H");
        server.reset();
    }
    // This test's own database (the process-wide cache belongs to the first test that ran).
    std::shared_ptr<FsDB> database() {
        auto db = std::make_shared<FsDB>();
        EXPECT_TRUE(db->open(world.databaseFile(), ""));
        return db;
    }
    std::string storedValue(const char* name) {
        XmlRecordList list = Util::getSettings(database());
        return (*list.front())[name];
    }
    void expectNoSecret(const std::string& where, const std::string& text) {
        EXPECT_EQ(text.find(kPassword), std::string::npos) << "password in " << where;
        EXPECT_EQ(text.find(kAnswer), std::string::npos) << "remote answer in " << where;
    }

    void configureAlice() {
        ChildProcess configure(runner(), {"--configure", "--url", server->baseUrl(), "--account", "alice"},
                               std::string(kPassword) + "\n", output.path());
        ASSERT_EQ(configure.wait(60), 0) << configure.err();
    }
    std::string mountFolder() const { return world.mountRoot.path() + "/H"; }
    // Starts the runner and waits (bounded) until its drive is mounted.
    std::unique_ptr<ChildProcess> startRunner() {
        auto run = std::make_unique<ChildProcess>(runner(), std::vector<std::string>{}, "", output.path());
        for (int i = 0; i < 1200 && !isMountPoint(mountFolder()) && run->running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(isMountPoint(mountFolder())) << run->err();
        return run;
    }
    // `corvandrive-headless status --json`, parsed.
    Poco::JSON::Object::Ptr status() {
        ChildProcess child(runner(), {"status", "--json"}, "", output.path());
        EXPECT_EQ(child.wait(60), 0) << child.err();
        return Poco::JSON::Parser().parse(child.out()).extract<Poco::JSON::Object::Ptr>();
    }
    // Polls the status (bounded) until `ready` accepts it; returns the last one read.
    Poco::JSON::Object::Ptr statusWhen(const std::function<bool(const Poco::JSON::Object::Ptr&)>& ready) {
        Poco::JSON::Object::Ptr s;
        for (int i = 0; i < 600; ++i) {
            s = status();
            if (ready(s))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return s;
    }

    TestWorld world;
    TempFolder output{"headless-out"};
    std::unique_ptr<CorvanDev::Server> server;
};

TEST_F(Headless, ConfigureTakesThePasswordFromStandardInput) {
    ChildProcess child(runner(), {"--configure", "--url", server->baseUrl(), "--account", "ALICE"},
                       std::string(kPassword) + "\n" + kAnswer + "\n", output.path());
    ASSERT_EQ(child.wait(60), 0) << child.err();
    EXPECT_EQ(storedValue("url"), server->baseUrl());
    EXPECT_EQ(storedValue("profile"), "alice");
    EXPECT_EQ(storedValue("password"), kPassword);
    EXPECT_EQ(storedValue("remoteans"), kAnswer);
    EXPECT_EQ(storedValue("mountpoint"), "H:");
    expectNoSecret("stdout", child.out());
    expectNoSecret("stderr", child.err());
    expectNoSecret("the log", readWholeFile(world.logFile()));
    expectNoSecret("the database file", readWholeFile(world.databaseFile()));
}

TEST_F(Headless, ConfigureRefusesWhatTheDialogRefuses) {
    struct Row {
        std::vector<std::string> args;
        std::string input;
        std::string message;
    };
    const Row rows[] = {
        {{"--configure", "--url", "HTTP://x.example.com", "--account", "bob"}, "pw\n", kInvalidUrlText},
        {{"--configure", "--url", "https://x.example.com", "--account", "bob@mail.com"},
         "\n",
         kEmailAccountText},
        {{"--configure", "--url", "https://x.example.com", "--account", "bob"}, "", kEmptyPasswordText},
        // a password is never taken from the command line
        {{"--configure", "--url", "https://x.example.com", "--account", "bob", "--password", "pw"},
         "pw\n",
         "unknown or incomplete option --password"},
    };
    for (const Row& row : rows) {
        ChildProcess child(runner(), row.args, row.input, output.path());
        EXPECT_EQ(child.wait(60), 2) << row.message;
        EXPECT_NE(child.err().find(row.message), std::string::npos) << child.err();
    }
    EXPECT_FALSE(database()->configExists("config", "url"));
}

// A URL carrying a password, or an account that could climb out of its cache folder or split a
// log line, is refused before anything is stored or sent: the URL's password appears nowhere.
TEST_F(Headless, ConfigureRefusesUserInfoInTheUrlAndOddAccountNames) {
    const std::string secret = "Url-Secret-0c9d";
    struct Row {
        std::string url, account, message;
    };
    const Row rows[] = {
        {"http://alice:" + secret + "@" + server->baseUrl().substr(7), "alice", kUrlUserInfoText},
        {"https://alice@files.example.com", "alice", kUrlUserInfoText},
        {"http://", "alice", kUrlNoHostText},
        {server->baseUrl(), "../alice", kAccountCharactersText},
        {server->baseUrl(), "team/alice", kAccountCharactersText},
        {server->baseUrl(), "team\\alice", kAccountCharactersText},
        {server->baseUrl(), "alice\nE: forged", kAccountCharactersText},
    };
    for (const Row& row : rows) {
        ChildProcess child(runner(), {"--configure", "--url", row.url, "--account", row.account},
                           std::string(kPassword) + "\n", output.path());
        EXPECT_EQ(child.wait(60), 2) << row.url << " " << row.account;
        EXPECT_NE(child.err().find(row.message), std::string::npos) << child.err();
        EXPECT_EQ(child.err().find(secret), std::string::npos) << child.err();
    }
    // Refused before anything was made: not even the database exists.
    EXPECT_FALSE(fileExists(world.databaseFile()) && database()->configExists("config", "url"));
    EXPECT_EQ(server->journal().count("/core/loginprofile"), 0u);
    EXPECT_EQ(readWholeFile(world.logFile()).find(secret), std::string::npos);
    EXPECT_EQ(readWholeFile(world.databaseFile()).find(secret), std::string::npos);
}

TEST_F(Headless, RunMountsAndLeavesOnSigtermAfterTheRunningUpload) {
    {
        ChildProcess configure(runner(), {"--configure", "--url", server->baseUrl(), "--account", "alice"},
                               std::string(kPassword) + "\n", output.path());
        ASSERT_EQ(configure.wait(60), 0) << configure.err();
    }
    server->makeFolder("Docs");
    setenv("CORVANDRIVE_CHECK_INTERVAL_MS", "200", 1);
    const std::string folder = world.mountRoot.path() + "/H";
    ChildProcess run(runner(), {}, "", output.path());
    for (int i = 0; i < 600 && !isMountPoint(folder) && run.running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(isMountPoint(folder)) << run.err();

    // A second runner for the same user is refused and leaves the first one alone.
    ChildProcess second(runner(), {}, "", output.path());
    EXPECT_EQ(second.wait(60), 1);
    EXPECT_NE(second.err().find(kAnotherInstanceText), std::string::npos) << second.err();
    EXPECT_TRUE(isMountPoint(folder));

    // A file of three upload chunks, each held a while by the server; SIGTERM arrives after
    // the first chunk was accepted, so the runner must wait for the other two.
    CorvanDev::Fault slow;
    slow.path = "/upload";
    slow.kind = CorvanDev::Fault::Kind::Delay;
    slow.delayMs = 700;
    slow.occurrence = 0;
    server->armFault(slow);
    std::string content(25 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    {
        std::ofstream out(folder + "/Docs/big.bin", std::ios::binary);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    for (int i = 0; i < 1200 && server->journal().count("/upload") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_GE(server->journal().count("/upload"), 1u) << run.err();
    run.signal(SIGTERM);

    EXPECT_EQ(run.wait(180), 0) << run.err();
    EXPECT_FALSE(isMountPoint(folder));
    ASSERT_TRUE(server->exists("Docs/big.bin"));
    EXPECT_TRUE(server->readFile("Docs/big.bin") == content) << "the upload was cut by the exit";
    EXPECT_NE(run.err().find("SIGTERM"), std::string::npos) << run.err();
    expectNoSecret("stderr", run.err());
    expectNoSecret("the log", readWholeFile(world.logFile()));
    // The next start is not refused: the lock went with the clean exit.
    Platform::SingleInstanceLock next("CorvanDrive");
    EXPECT_TRUE(next.tryLock());
}

TEST_F(Headless, ConfigureLogsInBeforeStoringUnlessOffline) {
    // A wrong password is reported at --configure, and nothing is stored.
    ChildProcess wrong(runner(), {"--configure", "--url", server->baseUrl(), "--account", "alice"},
                       "not-the-password\n", output.path());
    EXPECT_EQ(wrong.wait(60), 3) << wrong.err();
    EXPECT_NE(wrong.err().find("Settings not stored"), std::string::npos) << wrong.err();
    EXPECT_EQ(wrong.err().find("not-the-password"), std::string::npos);
    EXPECT_FALSE(database()->configExists("config", "url"));
    const std::size_t logins = server->journal().count("/core/loginprofile");
    EXPECT_GE(logins, 1u);

    // --offline stores without asking the server.
    ChildProcess offline(runner(),
                         {"--configure", "--url", server->baseUrl(), "--account", "alice", "--offline"},
                         "not-the-password\n", output.path());
    EXPECT_EQ(offline.wait(60), 0) << offline.err();
    EXPECT_EQ(storedValue("password"), "not-the-password");
    EXPECT_EQ(server->journal().count("/core/loginprofile"), logins);

    // The right password passes the check and replaces the stored one.
    configureAlice();
    EXPECT_EQ(storedValue("password"), kPassword);
}

// The runner on a terminal of its own, as a user at a shell runs it.
class TerminalSession {
public:
    TerminalSession(const std::string& program, const std::vector<std::string>& args) {
        pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            std::vector<char*> argv{const_cast<char*>(program.c_str())};
            for (const std::string& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
    }
    ~TerminalSession() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0)
            ::close(master_);
    }
    bool started() const { return pid_ > 0; }
    const std::string& output() const { return out_; }
    // Reads until `text` has appeared and the program has turned echo off to read a secret (at
    // most 60 s).
    bool waitForSecretPrompt(const std::string& text) {
        for (int i = 0; i < 1200; ++i) {
            drain(50);
            termios t{};
            if (out_.find(text, seen_) != std::string::npos && ::tcgetattr(master_, &t) == 0 &&
                (t.c_lflag & ECHO) == 0) {
                seen_ = out_.find(text, seen_) + text.size();
                return true;
            }
        }
        return false;
    }
    void type(const std::string& line) {
        EXPECT_EQ(::write(master_, line.data(), line.size()), (ssize_t)line.size());
    }
    // The exit status (1000 + the signal when one ended it; -1 when it has not ended within 60 s).
    int wait() {
        for (int i = 0; i < 1200; ++i) {
            drain(50);
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                drain(50);
                return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
            }
            // Once the terminal is hung up, poll no longer waits: the pause is taken here.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return -1;
    }

private:
    void drain(int ms) {
        pollfd p{master_, POLLIN, 0};
        while (::poll(&p, 1, ms) > 0 && (p.revents & POLLIN)) {
            char chunk[1024];
            const ssize_t n = ::read(master_, chunk, sizeof chunk);
            if (n <= 0)
                return;
            out_.append(chunk, static_cast<std::size_t>(n));
            ms = 0;
        }
    }
    pid_t pid_ = -1;
    int master_ = -1;
    bool exited_ = false;
    std::string out_;
    std::size_t seen_ = 0;
};

TEST_F(Headless, OnATerminalTheRemoteAnswerIsAskedOnlyWhenTheServerAsksAQuestion) {
    server->updateScenario([](CorvanDev::Scenario& s) {
        s.accounts = {{"alice", kPassword, {}}, {"bob", kPassword, {{"Name of your first pet?", kAnswer}}}};
    });
    struct Row {
        const char* account;
        bool asked;
    };
    for (const Row& row : {Row{"alice", false}, Row{"bob", true}}) {
        SCOPED_TRACE(row.account);
        // Only the server's main profile logs in with a profile login (and its questions).
        server->updateScenario([&](CorvanDev::Scenario& sc) { sc.mainProfile = row.account; });
        TerminalSession t(runner(), {"--configure", "--url", server->baseUrl(), "--account", row.account});
        ASSERT_TRUE(t.started());
        ASSERT_TRUE(t.waitForSecretPrompt("Password: ")) << t.output();
        t.type(std::string(kPassword) + "\n");
        if (row.asked) {
            ASSERT_TRUE(t.waitForSecretPrompt("Remote answer: ")) << t.output();
            t.type(std::string(kAnswer) + "\n");
        }
        EXPECT_EQ(t.wait(), 0) << t.output();
        EXPECT_EQ(t.output().find("emote answer") != std::string::npos, row.asked) << t.output();
        EXPECT_EQ(storedValue("profile"), row.account);
        EXPECT_EQ(storedValue("remoteans"), row.asked ? kAnswer : "");
        expectNoSecret("the terminal", t.output());
    }
}

TEST_F(Headless, CommandLineConventions) {
    struct Row {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    };
    const Row rows[] = {
        {{"--version"}, 0, std::string("corvandrive-headless ") + kClientVersion + "\n", ""},
        {{"--help"}, 0, "usage: corvandrive-headless", ""},
        {{"--log-level", "loud"}, 2, "", "--log-level takes trace, debug, information or error"},
        {{"status", "--offline"}, 2, "", "belong to --configure"},
        {{"stop", "--json"}, 2, "", "--json belongs to status"},
        {{"status"}, 4, "", "not running"},
        {{"stop"}, 4, "", "not running"},
        {{"retry"}, 4, "", "not running"},
        {{"retry", "--json"}, 2, "", "--json belongs to status"},
    };
    for (const Row& row : rows) {
        ChildProcess child(runner(), row.args, "", output.path());
        EXPECT_EQ(child.wait(60), row.status) << row.args.front() << ": " << child.err();
        if (!row.out.empty()) {
            EXPECT_EQ(child.out().rfind(row.out, 0), 0u) << child.out();
        }
        if (!row.err.empty()) {
            EXPECT_NE(child.err().find(row.err), std::string::npos) << child.err();
        }
    }
    // The GUI program answers --version without a display.
    ChildProcess gui(Platform::getProgramFolder() + "/CorvanDrive", {"--version"}, "", output.path());
    EXPECT_EQ(gui.wait(60), 0);
    EXPECT_EQ(gui.out(), std::string("CorvanDrive ") + kClientVersion + "\n");
}

// A queued upload the server first refuses and then holds: status lists it with its size, the
// bytes sent, both attempts and the refusal; once the server takes it, it leaves the list.
// `stop` then ends the runner as SIGTERM would.
TEST_F(Headless, StatusListsAQueuedUploadUntilTheServerTakesIt) {
    configureAlice();
    server->makeFolder("Docs");
    auto run = startRunner();
    ASSERT_TRUE(isMountPoint(mountFolder()));

    auto idle = status();
    EXPECT_TRUE(idle->getValue<bool>("mounted"));
    EXPECT_TRUE(idle->getValue<bool>("online"));
    EXPECT_EQ(idle->getValue<std::string>("mountFolder"), mountFolder());
    EXPECT_EQ(idle->getValue<std::string>("server"), server->baseUrl());
    EXPECT_EQ(idle->getValue<std::string>("account"), "alice");
    EXPECT_EQ(idle->getArray("uploads")->size(), 0u);
    EXPECT_GT(idle->getObject("cache")->getValue<std::int64_t>("freeBytes"), 0);
    // The control socket is this user's alone.
    struct stat st {};
    ASSERT_EQ(lstat((world.dataFolder() + "/control.sock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    CorvanDev::Fault refuse;
    refuse.path = "/upload";
    refuse.kind = CorvanDev::Fault::Kind::Refuse;
    refuse.message = "Quota exceeded";
    server->armFault(refuse);
    CorvanDev::Fault hold;
    hold.path = "/upload";
    hold.kind = CorvanDev::Fault::Kind::Hold;
    server->armFault(hold);
    const std::string content = contentOf(3 * 1024 * 1024 + 17);
    writeFile(mountFolder() + "/Docs/held.bin", content);

    auto held = statusWhen([](const Poco::JSON::Object::Ptr& s) {
        auto uploads = s->getArray("uploads");
        return uploads->size() == 1 && uploads->getObject(0)->getValue<std::string>("state") == "sending" &&
               uploads->getObject(0)->getValue<std::int64_t>("bytesSent") > 0;
    });
    ASSERT_EQ(held->getArray("uploads")->size(), 1u) << run->err();
    auto entry = held->getArray("uploads")->getObject(0);
    EXPECT_EQ(entry->getValue<std::string>("name"), "Docs/held.bin");
    EXPECT_EQ(entry->getValue<std::int64_t>("size"), static_cast<std::int64_t>(content.size()));
    EXPECT_GT(entry->getValue<std::int64_t>("bytesSent"), 0);
    EXPECT_LE(entry->getValue<std::int64_t>("bytesSent"), static_cast<std::int64_t>(content.size()));
    EXPECT_EQ(entry->getValue<int>("attempts"), 2);
    EXPECT_EQ(entry->getValue<std::string>("lastError"), "Quota exceeded");
    EXPECT_NE(held->getValue<std::string>("summary").find("1 file queued"), std::string::npos);
    {
        ChildProcess text(runner(), {"status"}, "", output.path());
        EXPECT_EQ(text.wait(60), 0);
        EXPECT_NE(text.out().find("Docs/held.bin  sending"), std::string::npos) << text.out();
        EXPECT_NE(text.out().find("2 attempts"), std::string::npos) << text.out();
    }

    server->releaseHolds();
    auto done =
        statusWhen([](const Poco::JSON::Object::Ptr& s) { return s->getArray("uploads")->size() == 0; });
    EXPECT_EQ(done->getArray("uploads")->size(), 0u);
    ASSERT_TRUE(server->exists("Docs/held.bin"));
    EXPECT_TRUE(server->readFile("Docs/held.bin") == content);

    ChildProcess stop(runner(), {"stop"}, "", output.path());
    EXPECT_EQ(stop.wait(180), 0) << stop.err();
    EXPECT_EQ(run->wait(60), 0) << run->err();
    EXPECT_FALSE(isMountPoint(mountFolder()));
    EXPECT_FALSE(fileExists(world.dataFolder() + "/control.sock"));
    ChildProcess after(runner(), {"status"}, "", output.path());
    EXPECT_EQ(after.wait(60), 4);
}

// Uploads the server refuses are held with the reason and the time of their next attempt.
// Meanwhile another device renames their folder away and the runner is restarted: the files are
// still on the drive where they were written, readable. `retry` then sends them at once, into
// the folder made again on the server, without waiting out the hold.
TEST_F(Headless, HeldUploadsSurviveARestartInAFolderGoneFromTheServerAndRetrySendsThem) {
    configureAlice();
    server->makeFolder("Docs/X");
    auto first = startRunner();
    CorvanDev::Fault refuse;
    refuse.path = "/upload";
    refuse.kind = CorvanDev::Fault::Kind::Refuse;
    refuse.occurrence = 0;
    refuse.message = "Busy";
    server->armFault(refuse);
    refuse.path = "/app/explorer/createfolder";
    server->armFault(refuse);
    writeFile(mountFolder() + "/Docs/X/a.txt", "written a\n");
    writeFile(mountFolder() + "/Docs/X/b.txt", "written b\n");

    auto held = statusWhen([](const Poco::JSON::Object::Ptr& s) {
        auto uploads = s->getArray("uploads");
        if (uploads->size() != 2)
            return false;
        for (std::size_t i = 0; i < 2; ++i)
            if (uploads->getObject(i)->getValue<std::string>("state") != "refused")
                return false;
        return true;
    });
    ASSERT_EQ(held->getArray("uploads")->size(), 2u) << first->err();
    for (std::size_t i = 0; i < 2; ++i) {
        auto entry = held->getArray("uploads")->getObject(i);
        EXPECT_EQ(entry->getValue<std::string>("state"), "refused");
        EXPECT_EQ(entry->getValue<std::string>("lastError"), "Busy");
        // The first hold lasts a minute.
        EXPECT_GT(entry->getValue<std::int64_t>("nextAttemptInS"), 0);
        EXPECT_LE(entry->getValue<std::int64_t>("nextAttemptInS"), 60);
    }
    {
        ChildProcess text(runner(), {"status"}, "", output.path());
        EXPECT_EQ(text.wait(60), 0);
        EXPECT_NE(text.out().find("Docs/X/a.txt  refused"), std::string::npos) << text.out();
        EXPECT_NE(text.out().find("last error: Busy, next attempt in "), std::string::npos) << text.out();
    }

    ChildProcess stop(runner(), {"stop"}, "", output.path());
    EXPECT_EQ(stop.wait(180), 0) << stop.err();
    EXPECT_EQ(first->wait(60), 0) << first->err();
    std::filesystem::rename(server->localPath("Docs/X"), server->localPath("Docs/Y"));

    auto second = startRunner();
    ASSERT_TRUE(isMountPoint(mountFolder()));
    EXPECT_EQ(readWholeFile(mountFolder() + "/Docs/X/a.txt"), "written a\n");
    EXPECT_EQ(readWholeFile(mountFolder() + "/Docs/X/b.txt"), "written b\n");
    std::set<std::string> shown;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(mountFolder() + "/Docs/X", ec), end; !ec && it != end;
         it.increment(ec))
        shown.insert(it->path().filename().string());
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(shown, (std::set<std::string>{"a.txt", "b.txt"}));

    server->clearFaults();
    ChildProcess retry(runner(), {"retry"}, "", output.path());
    EXPECT_EQ(retry.wait(60), 0) << retry.err();
    EXPECT_NE(retry.out().find("again now"), std::string::npos) << retry.out();
    // Well within the minute the hold would last.
    auto sent =
        statusWhen([](const Poco::JSON::Object::Ptr& s) { return s->getArray("uploads")->size() == 0; });
    EXPECT_EQ(sent->getArray("uploads")->size(), 0u) << second->err();
    ASSERT_TRUE(server->exists("Docs/X/a.txt"));
    EXPECT_EQ(server->readFile("Docs/X/a.txt"), "written a\n");
    EXPECT_EQ(server->readFile("Docs/X/b.txt"), "written b\n");
    EXPECT_TRUE(server->exists("Docs/Y")) << "the renamed folder stays";

    ChildProcess stop2(runner(), {"stop"}, "", output.path());
    EXPECT_EQ(stop2.wait(180), 0) << stop2.err();
    EXPECT_EQ(second->wait(60), 0);
}

// As a systemd service: READY only once the drive is mounted; STATUS follows the queue; STOPPING
// comes at the stop request, before the held upload has reached the server, which the runner
// still delivers before it ends.
TEST_F(Headless, ServiceHearsReadyAfterTheMountAndStoppingBeforeTheQueueIsSent) {
    configureAlice();
    server->makeFolder("Docs");
    NotifyListener service(output.path() + "/notify.sock");
    setenv("NOTIFY_SOCKET", (output.path() + "/notify.sock").c_str(), 1);
    ChildProcess run(runner(), {}, "", output.path());
    unsetenv("NOTIFY_SOCKET");

    std::vector<std::string> seen;
    ASSERT_TRUE(service.waitFor("READY=1", seen)) << run.err();
    EXPECT_TRUE(isMountPoint(mountFolder())) << "READY before the mount";
    EXPECT_NE(seen.back().find("STATUS=online, nothing queued"), std::string::npos) << seen.back();

    CorvanDev::Fault hold;
    hold.path = "/upload";
    hold.kind = CorvanDev::Fault::Kind::Hold;
    server->armFault(hold);
    const std::string content = contentOf(1024 * 1024);
    writeFile(mountFolder() + "/Docs/late.bin", content);
    ASSERT_TRUE(service.waitFor("STATUS=online, 1 file queued", seen)) << run.err();

    run.signal(SIGTERM);
    ASSERT_TRUE(service.waitFor("STOPPING=1", seen)) << run.err();
    EXPECT_NE(seen.back().find("sending 1 queued file"), std::string::npos) << seen.back();
    EXPECT_FALSE(server->exists("Docs/late.bin")) << "STOPPING after the queue was sent";
    std::size_t readies = 0, stoppings = 0;
    for (const std::string& m : seen) {
        readies += m.find("READY=1") != std::string::npos;
        stoppings += m.find("STOPPING=1") != std::string::npos;
    }
    EXPECT_EQ(readies, 1u);
    EXPECT_EQ(stoppings, 1u);

    server->releaseHolds();
    EXPECT_EQ(run.wait(180), 0) << run.err();
    EXPECT_FALSE(isMountPoint(mountFolder()));
    ASSERT_TRUE(server->exists("Docs/late.bin"));
    EXPECT_TRUE(server->readFile("Docs/late.bin") == content);
}

// SIGTERM or SIGINT while the runner still waits for a server that does not answer is a normal
// stop (status 0, as for a mounted drive), not a failure a service manager would report.
TEST_F(Headless, SignalWhileWaitingForTheServerIsACleanStop) {
    configureAlice();
    server->stop(); // nothing answers at the stored address any more
    for (int sig : {SIGTERM, SIGINT}) {
        ChildProcess run(runner(), {}, "", output.path());
        bool waiting = false;
        for (int i = 0; i < 1200 && run.running() && !waiting; ++i) {
            waiting = run.err().find("The server does not answer") != std::string::npos;
            if (!waiting)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_TRUE(waiting) << run.err();
        run.signal(sig);
        EXPECT_EQ(run.wait(60), 0) << strsignal(sig) << ": " << run.err();
        EXPECT_FALSE(isMountPoint(mountFolder()));
        EXPECT_FALSE(fileExists(world.dataFolder() + "/control.sock"));
    }
    // --no-wait still reports the failure.
    ChildProcess noWait(runner(), {"--no-wait"}, "", output.path());
    EXPECT_EQ(noWait.wait(120), 3) << noWait.err();
}

// `stop` while a file cannot reach the server: the runner leaves after its wait, the file stays
// queued, and `stop` says so with its own status; the next start sends it.
TEST_F(Headless, StopReportsAFileStillQueuedAndTheNextStartSendsIt) {
    configureAlice();
    server->makeFolder("Docs");
    setenv("CORVANDRIVE_EXIT_WAIT_S", "1", 1);
    auto run = startRunner();
    unsetenv("CORVANDRIVE_EXIT_WAIT_S");
    ASSERT_TRUE(isMountPoint(mountFolder()));

    CorvanDev::Fault drop;
    drop.path = "/upload";
    drop.kind = CorvanDev::Fault::Kind::CloseConnection;
    drop.occurrence = 0;
    server->armFault(drop);
    const std::string content = contentOf(200 * 1024 + 3);
    writeFile(mountFolder() + "/Docs/unsent.bin", content);
    auto queued = statusWhen([](const Poco::JSON::Object::Ptr& s) {
        auto uploads = s->getArray("uploads");
        return uploads->size() == 1 && uploads->getObject(0)->getValue<int>("attempts") >= 1;
    });
    ASSERT_EQ(queued->getArray("uploads")->size(), 1u) << run->err();

    ChildProcess stop(runner(), {"stop"}, "", output.path());
    EXPECT_EQ(stop.wait(180), 5) << stop.err();
    EXPECT_NE(stop.err().find("CorvanDrive stopped: 1 file still queued: sent at the next start"),
              std::string::npos)
        << stop.err();
    EXPECT_EQ(run->wait(60), 0) << run->err();
    EXPECT_NE(run->err().find("1 file still queued: sent at the next start"), std::string::npos)
        << run->err();
    const std::string log = readWholeFile(world.logFile());
    EXPECT_EQ(log.find("may be incomplete"), std::string::npos);
    EXPECT_FALSE(server->exists("Docs/unsent.bin") && server->readFile("Docs/unsent.bin") == content);

    // Kept: the next start sends it, and a stop with nothing left is a plain 0.
    server->clearFaults();
    run = startRunner();
    for (int i = 0;
         i < 1200 && !(server->exists("Docs/unsent.bin") && server->readFile("Docs/unsent.bin") == content);
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(server->exists("Docs/unsent.bin")) << run->err();
    EXPECT_TRUE(server->readFile("Docs/unsent.bin") == content);
    statusWhen([](const Poco::JSON::Object::Ptr& s) { return s->getArray("uploads")->size() == 0; });
    ChildProcess stopAgain(runner(), {"stop"}, "", output.path());
    EXPECT_EQ(stopAgain.wait(180), 0) << stopAgain.err();
    EXPECT_EQ(stopAgain.err().find("still queued"), std::string::npos) << stopAgain.err();
    EXPECT_EQ(run->wait(60), 0) << run->err();
}

// Every entry of the tree at `path` that another user could read, write or enter.
std::vector<std::string> openToOthers(const std::string& path) {
    std::vector<std::string> open;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode))
        return open;
    if ((st.st_mode & 077) != 0)
        open.push_back(path);
    if (S_ISDIR(st.st_mode))
        for (const auto& entry : std::filesystem::directory_iterator(path)) {
            auto below = openToOthers(entry.path().string());
            open.insert(open.end(), below.begin(), below.end());
        }
    return open;
}

// As a user with umask 022 and the cache moved elsewhere: whatever the program writes (data
// folder, database, log, key, the cache tree with downloaded, uploaded and new folders) is closed
// to other users, and what an earlier version left open is closed at start. The folder the
// cache was moved to is the user's own and keeps its mode.
TEST_F(Headless, UnderUmask022EverythingWrittenIsPrivateWhereverTheCacheIs) {
    struct UmaskGuard {
        mode_t saved = umask(022);
        ~UmaskGuard() { umask(saved); }
    } guard;
    TempFolder moved("moved-cache");
    ASSERT_EQ(chmod(moved.path().c_str(), 0755), 0);
    world.writeOverrides({{"cachelocation", moved.path()}});
    // Left open by an earlier version (the cache clears copies it does not know, so the old file
    // sits beside the cache tree).
    std::filesystem::create_directories(moved.path() + "/alice/Cache");
    writeFile(moved.path() + "/alice/left.txt", "old notes");
    for (const char* folder : {"/alice", "/alice/Cache"})
        ASSERT_EQ(chmod((moved.path() + folder).c_str(), 0755), 0);
    ASSERT_EQ(chmod((moved.path() + "/alice/left.txt").c_str(), 0644), 0);
    std::filesystem::create_directories(world.dataFolder());
    writeFile(world.dataFolder() + "/corvandrive.log.0", "an old log");
    ASSERT_EQ(chmod(world.dataFolder().c_str(), 0755), 0);
    ASSERT_EQ(chmod((world.dataFolder() + "/corvandrive.log.0").c_str(), 0644), 0);

    configureAlice();
    server->makeFolder("Docs");
    server->writeFile("Docs/read.txt", "downloaded into the cache");
    auto run = startRunner();
    ASSERT_TRUE(isMountPoint(mountFolder()));
    EXPECT_EQ(readWholeFile(mountFolder() + "/Docs/read.txt"), "downloaded into the cache");
    ASSERT_EQ(mkdir((mountFolder() + "/Docs/New").c_str(), 0777), 0);
    writeFile(mountFolder() + "/Docs/New/written.txt", "uploaded from the drive");
    for (int i = 0; i < 1200 && !server->exists("Docs/New/written.txt"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(server->exists("Docs/New/written.txt"));
    ChildProcess stop(runner(), {"stop"}, "", output.path());
    EXPECT_EQ(stop.wait(180), 0) << stop.err();
    EXPECT_EQ(run->wait(60), 0) << run->err();

    const std::string cache = moved.path() + "/alice/Cache";
    for (const std::string& file :
         {world.databaseFile(), world.logFile(), world.dataFolder() + "/protect.key",
          cache + "/Docs/read.txt", cache + "/Docs/New/written.txt", moved.path() + "/alice/left.txt",
          world.dataFolder() + "/corvandrive.log.0"})
        EXPECT_TRUE(fileExists(file)) << file << " was expected: the check below would prove nothing";
    for (const std::string& tree : {world.appData.path() + "/CorvanDrive", moved.path() + "/alice"})
        for (const std::string& open : openToOthers(tree))
            ADD_FAILURE() << open << " is open to other users";
    struct stat st {};
    ASSERT_EQ(stat(moved.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u) << "the user's own folder was changed";
    EXPECT_NE(readWholeFile(world.logFile()).find("to other users"), std::string::npos);
    EXPECT_NE(readWholeFile(world.logFile()).find(" in " + moved.path() + "/alice to other users"),
              std::string::npos);
}

// What the override file gets wrong is reported at start: a CA file that cannot be used (in the
// log and on standard error, though TLS is set up before the log exists), and numbers that are
// out of range, which keep their defaults instead of wrapping around.
TEST_F(Headless, OverrideFileProblemsAreReportedAtStart) {
    configureAlice();
    writeFile(output.path() + "/not-pem.crt", "this is no certificate\n");
    const std::pair<std::string, std::string> cases[] = {
        {output.path() + "/missing.pem", "No such file or directory"},
        {output.path() + "/not-pem.crt", "cannot be used ("},
    };
    for (const auto& c : cases) {
        world.writeOverrides(
            {{"cafile", c.first}, {"cachefreespacemb", "17592186044416"}, {"maxdownloadsizeinmb", "-7"}});
        auto run = startRunner();
        ChildProcess stop(runner(), {"stop"}, "", output.path());
        EXPECT_EQ(stop.wait(180), 0) << stop.err();
        EXPECT_EQ(run->wait(60), 0) << run->err();
        const std::string expected = "the CA file " + c.first + " named by <cafile>";
        EXPECT_NE(run->err().find(expected), std::string::npos) << run->err();
        EXPECT_NE(run->err().find(c.second), std::string::npos) << run->err();
        EXPECT_NE(readWholeFile(world.logFile()).find(":E: Corvan::MyApp::OnInit : " + expected),
                  std::string::npos);
    }
    const std::string log = readWholeFile(world.logFile());
    EXPECT_NE(log.find("cachefreespacemb [17592186044416] is not a whole number from 0 to 1073741824"),
              std::string::npos);
    EXPECT_NE(log.find("maxdownloadsizeinmb [-7] is not a whole number from 1 to 1073741824"),
              std::string::npos);
    EXPECT_NE(log.find("free space kept 1024 MiB"), std::string::npos) << "the default";
    EXPECT_EQ(log.find("free space kept 0 MiB"), std::string::npos);
}

} // namespace
