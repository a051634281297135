// The control socket that `status` and `stop` use, and the status texts it carries: only the same
// user is answered, a command is a short line, a stale socket is replaced but nothing else is,
// and the words and JSON of the status survive odd file names.
#include "app/DriveStatus.h"
#include "app/StatusServer.h"

#include "TempFolder.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Corvan;

namespace {

bool answerStatus(const std::string& command, std::string& reply) {
    if (command == "status") {
        reply = "all well\n";
        return true;
    }
    reply = "unknown command";
    return false;
}

// Connects and sends raw bytes; returns what came back until the server closed.
std::string rawExchange(const std::string& socketPath, const std::string& bytes) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", socketPath.c_str());
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    std::string all;
    char buffer[256];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof(buffer), 0)) > 0)
        all.append(buffer, static_cast<std::size_t>(n));
    close(fd);
    return all;
}

TEST(ControlSocket, AnswersItsUserAndGoesAwayWithTheProgram) {
    CorvanTest::TempFolder folder("control");
    const std::string path = folder.path() + "/control.sock";
    std::string reply;
    EXPECT_EQ(sendControlCommand(path, "status", reply), ControlResult::NotRunning);
    {
        StatusServer server(path, answerStatus);
        ASSERT_TRUE(server.start());
        struct stat st {};
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        EXPECT_EQ(sendControlCommand(path, "status", reply), ControlResult::Ok);
        EXPECT_EQ(reply, "all well\n");
        EXPECT_EQ(sendControlCommand(path, "reboot", reply), ControlResult::Refused);
        EXPECT_EQ(reply, "unknown command");
        // A command longer than the cap is refused without reaching the handler.
        const std::string longCommand(StatusServer::kMaxCommand + 1, 's');
        EXPECT_EQ(rawExchange(path, longCommand + "\n"), "ERR the command is too long or incomplete\n");
        // The server goes on answering after a bad client.
        EXPECT_EQ(sendControlCommand(path, "status", reply), ControlResult::Ok);
    }
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "the socket outlived the program";
    EXPECT_EQ(sendControlCommand(path, "status", reply), ControlResult::NotRunning);
}

TEST(ControlSocket, ReplacesAStaleSocketButNoOtherFile) {
    CorvanTest::TempFolder folder("control");
    const std::string path = folder.path() + "/control.sock";
    {
        // A socket left behind by a copy that died.
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        close(fd);
        StatusServer server(path, answerStatus);
        ASSERT_TRUE(server.start());
        std::string reply;
        EXPECT_EQ(sendControlCommand(path, "status", reply), ControlResult::Ok);
    }
    {
        std::ofstream(path) << "someone's notes";
        StatusServer server(path, answerStatus);
        EXPECT_FALSE(server.start());
        std::ifstream in(path);
        std::string text;
        std::getline(in, text);
        EXPECT_EQ(text, "someone's notes");
    }
}

// The socket's place: the data folder when its path fits a socket name; otherwise the user's own
// runtime folder; never a shared folder such as /tmp, where another user could take the name first.
TEST(ControlSocket, LivesInTheDataFolderOrTheUsersRuntimeFolderNeverInASharedOne) {
    CorvanTest::TempFolder folder("control");
    const std::string shortData = folder.path() + "/data";
    const std::string longData = folder.path() + "/" + std::string(120, 'd') + "/CorvanDrive/data";
    CorvanTest::TempFolder runtime("runtime");
    ASSERT_EQ(chmod(runtime.path().c_str(), 0700), 0);
    CorvanTest::TempFolder open("open-runtime");
    ASSERT_EQ(chmod(open.path().c_str(), 0777), 0);

    EXPECT_EQ(StatusServer::socketPathFor(shortData, runtime.path()), shortData + "/control.sock");
    EXPECT_EQ(StatusServer::socketPathFor(shortData, ""), shortData + "/control.sock");

    const std::string inRuntime = StatusServer::socketPathFor(longData, runtime.path());
    EXPECT_EQ(inRuntime.rfind(runtime.path() + "/corvandrive-", 0), 0u) << inRuntime;
    // The same data folder finds the same socket; another one another socket.
    EXPECT_EQ(StatusServer::socketPathFor(longData, runtime.path()), inRuntime);
    EXPECT_NE(StatusServer::socketPathFor(longData + "2", runtime.path()), inRuntime);

    for (const std::string& shared :
         {std::string(), std::string("/tmp"), open.path(), std::string("relative")})
        EXPECT_EQ(StatusServer::socketPathFor(longData, shared), "") << shared;
    if (geteuid() == 0) {
        // A private folder of another user will not do either.
        ASSERT_EQ(chown(runtime.path().c_str(), 65534, 65534), 0);
        EXPECT_EQ(StatusServer::socketPathFor(longData, runtime.path()), "");
        ASSERT_EQ(chown(runtime.path().c_str(), 0, 0), 0);
    }

    // With no place at all the program runs without the socket and the client says why.
    StatusServer none("", answerStatus);
    EXPECT_FALSE(none.start());
    std::string reply;
    EXPECT_EQ(sendControlCommand("", "status", reply), ControlResult::Failed);
    EXPECT_NE(reply.find("XDG_RUNTIME_DIR"), std::string::npos) << reply;

    // The runtime-folder socket works like the other.
    StatusServer server(inRuntime, answerStatus);
    ASSERT_TRUE(server.start());
    EXPECT_EQ(sendControlCommand(inRuntime, "status", reply), ControlResult::Ok);
    EXPECT_EQ(reply, "all well\n");
}

// Even when the file's mode lets another user connect, the peer check drops that user before a
// byte of the command is read.
TEST(ControlSocket, RefusesAnotherUser) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    CorvanTest::TempFolder folder("control");
    chmod(folder.path().c_str(), 0755);
    const std::string path = folder.path() + "/control.sock";
    StatusServer server(path, answerStatus);
    ASSERT_TRUE(server.start());
    chmod(path.c_str(), 0666);

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only system calls from here: the parent has threads.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(3);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
            _exit(4);
        const char command[] = "status\n";
        if (send(fd, command, sizeof(command) - 1, MSG_NOSIGNAL) < 0)
            _exit(0); // dropped while sending: refused as well
        char buffer[64];
        ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        _exit(n > 0 ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "1: another user got an answer; 3/4: the test could not act as another user";
    std::string reply;
    EXPECT_EQ(sendControlCommand(path, "status", reply), ControlResult::Ok) << "the owner is still answered";
}

TEST(StatusWords, LineNamesStateQueueAndTheFileBeingSent) {
    struct Row {
        bool mounted, online;
        std::vector<std::string> states;
        std::string line;
    };
    const Row rows[] = {
        {true, true, {}, "online, nothing queued"},
        {true, false, {"waiting", "waiting"}, "offline, 2 files queued"},
        {true, true, {"sending", "waiting"}, "online, 2 files queued, sending f0"},
        {false, false, {"restored"}, "not mounted, 1 file queued"},
        {true, true, {"refused", "waiting"}, "online, 1 file queued, 1 refused"},
        {true, true, {"refused"}, "online, nothing queued, 1 refused"},
    };
    for (const Row& row : rows) {
        DriveStatus s;
        s.mounted = row.mounted;
        s.online = row.online;
        for (std::size_t i = 0; i < row.states.size(); ++i) {
            QueuedUpload u;
            u.name = "f" + std::to_string(i);
            u.state = row.states[i];
            s.uploads.push_back(u);
        }
        EXPECT_EQ(statusLine(s), row.line);
    }
}

// A file changed again while it was being sent is queued twice; the queue view shows it once, in
// its most advanced state, marked as going again.
TEST(StatusWords, QueueViewShowsOneEntryPerFile) {
    struct Entry {
        std::string name, folder, state;
    };
    struct Row {
        const char* what;
        std::vector<Entry> queue;
        std::vector<std::string> shown; // "name state" plus " again" when queued again
    };
    const Row rows[] = {
        {"distinct files", {{"a", "/", "sending"}, {"b", "/", "waiting"}}, {"a sending", "b waiting"}},
        {"sending and waiting", {{"a", "/", "sending"}, {"a", "/", "waiting"}}, {"a sending again"}},
        {"waiting listed first",
         {{"a", "/", "waiting"}, {"b", "/", "waiting"}, {"a", "/", "sending"}},
         {"a sending again", "b waiting"}},
        {"refused and waiting", {{"a", "/", "waiting"}, {"a", "/", "refused"}}, {"a refused again"}},
        {"same name, other folder",
         {{"a", "/x", "sending"}, {"a", "/y", "waiting"}},
         {"a sending", "a waiting"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<QueuedUpload> queue;
        for (const Entry& e : row.queue) {
            QueuedUpload u;
            u.name = e.name;
            u.serverFolder = e.folder;
            u.state = e.state;
            queue.push_back(u);
        }
        std::vector<std::string> shown;
        for (const QueuedUpload& u : onePerFile(queue))
            shown.push_back(u.name + " " + u.state + (u.queuedAgain ? " again" : ""));
        EXPECT_EQ(shown, row.shown);
    }
}

TEST(StatusWords, JsonKeepsOddNamesIntact) {
    DriveStatus s;
    s.mounted = true;
    s.online = true;
    s.mountFolder = "/home/ann/CorvanDrive/H";
    QueuedUpload u;
    u.name = "Docs/\"quoted\" \\ back\nline \xC3\xA9t\xC3\xA9.txt";
    u.state = "sending";
    u.size = 5000000000LL;
    u.bytesSent = 4096;
    u.attempts = 3;
    u.lastError = "the server did not accept the upload";
    s.uploads.push_back(u);
    s.hasCacheFigures = true;
    s.cacheBytes = 123;
    s.freeBytes = 456;

    auto root = Poco::JSON::Parser().parse(statusJson(s)).extract<Poco::JSON::Object::Ptr>();
    auto entry = root->getArray("uploads")->getObject(0);
    EXPECT_EQ(entry->getValue<std::string>("name"), u.name);
    EXPECT_EQ(entry->getValue<std::int64_t>("size"), 5000000000LL);
    EXPECT_EQ(entry->getValue<std::int64_t>("bytesSent"), 4096);
    EXPECT_EQ(entry->getValue<int>("attempts"), 3);
    EXPECT_EQ(entry->getValue<std::string>("lastError"), u.lastError);
    EXPECT_EQ(root->getObject("cache")->getValue<std::int64_t>("freeBytes"), 456);
    EXPECT_EQ(root->getValue<std::string>("summary"), "online, 1 file queued, sending " + u.name);

    const std::string text = statusText(s);
    EXPECT_NE(
        text.find("4.7 GiB, 4.0 KiB sent, 3 attempts, last error: the server did not accept the upload"),
        std::string::npos)
        << text;
}

} // namespace
