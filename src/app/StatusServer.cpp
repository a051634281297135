/*
 * Answers one-line commands over a Unix stream socket, and holds the client function that sends
 * them. start() claims the socket's name and then runs serve() on a thread of its own, which takes
 * one connection at a time, has answer() deal with it and closes it. The handler therefore runs on
 * that thread, not on the one that called start(). A reply is "OK", a line end and the body, or
 * "ERR " and a reason; closing the connection marks its end. stop() wakes the thread through a
 * pipe and joins it before the descriptors are closed.
 */
#include "app/StatusServer.h"

#include "config/Logging.h"
#include "platform/Platform.h"

#include <Poco/Logger.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace Corvan {

namespace {

// Bounds how long a silent client can hold the one serving thread, which meanwhile answers nobody
// else.
constexpr int kReadTimeoutMs = 5000;

// Strictly less, because the terminating zero needs a byte too: with Linux's 108-byte sun_path,
// 107 characters fit and 108 do not.
bool fitsSocketName(const std::string& path) {
    return path.size() < sizeof(sockaddr_un{}.sun_path);
}

// Call only after fitsSocketName(path) was true: the copy, which includes the terminating zero,
// checks no length itself.
sockaddr_un addressOf(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

// Works at both ends of a connection, since the kernel itself supplies the peer's user id. A
// failed query counts as another user.
bool peerIsMe(int fd) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
}

bool writeAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE would end the
        // process. send may take only part of the data, hence the loop.
        ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads until the line end or `limit` bytes, waiting at most timeoutMs for each piece.
// Returns false for a line that is too long, a time-out or a broken connection.
bool readLine(int fd, std::size_t limit, int timeoutMs, std::string& line) {
    line.clear();
    char c;
    while (true) {
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, timeoutMs);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        ssize_t n = recv(fd, &c, 1, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return !line.empty(); // a client may close instead of ending the line
        if (c == '\n')
            return true;
        // Tested after the line end, so a line of exactly `limit` bytes still passes: with a limit
        // of 4, "stat" and a line end is accepted, while "statu" fails at its fifth character.
        if (line.size() >= limit)
            return false;
        line.push_back(c);
    }
}

} // namespace

StatusServer::StatusServer(std::string socketPath, Handler h)
    : path(std::move(socketPath)), handler(std::move(h)) {}

StatusServer::~StatusServer() {
    stop();
}

std::string StatusServer::defaultSocketPath() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return socketPathFor(Platform::dataFolder(), runtime ? runtime : "");
}

// An empty result means there is no usable place; start() and sendControlCommand() both test for
// it before anything else.
std::string StatusServer::socketPathFor(const std::string& dataFolder, const std::string& runtimeDir) {
    std::string inData = dataFolder + "/control.sock";
    if (fitsSocketName(inData))
        return inData;
    // A data folder too deep for a socket name: a name derived from it in the user's runtime
    // folder, so that every copy of the program with the same data folder finds the same socket.
    // Only a folder that is this user's alone will do: in a shared one (/tmp) another user could
    // take the name first.
    struct stat st {};
    // The mask 077 catches any right for group or others: mode 0700 passes, 0750 leaves 050 and is
    // refused.
    if (runtimeDir.empty() || runtimeDir.front() != '/' || ::stat(runtimeDir.c_str(), &st) != 0 ||
        !S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0)
        return std::string();
    // The remainder is at most 1000000006, so the tag adds no more than ten digits to a name that
    // must stay short.
    const std::string tag = std::to_string(std::hash<std::string>{}(inData) % 1000000007ULL);
    std::string path = runtimeDir + "/corvandrive-" + tag + ".sock";
    return fitsSocketName(path) ? path : std::string();
}

bool StatusServer::start() {
    static const std::string op = "Corvan::StatusServer::start";
    if (path.empty()) {
        cbfsLog().error(op + " : the data folder's path is too long for a control socket and "
                             "XDG_RUNTIME_DIR names no private folder; status and stop are unavailable");
        return false;
    }
    if (!fitsSocketName(path)) {
        cbfsLog().error(op + " : socket path too long: " + path);
        return false;
    }
    // Only a socket is replaced (one left by a copy that crashed: the caller holds the
    // single-instance lock); any other file under that name is left alone.
    struct stat st {};
    // lstat rather than stat, so that a symbolic link is judged as itself and refused, whatever it
    // points to.
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode) || st.st_uid != getuid()) {
            cbfsLog().error(op + " : " + path +
                            " exists and is not this user's socket; status and stop are unavailable");
            return false;
        }
        // bind fails on a name that exists, even when nobody listens on it any more.
        unlink(path.c_str());
    }
    listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd < 0) {
        cbfsLog().error(op + " : socket : " + std::strerror(errno));
        return false;
    }
    sockaddr_un addr = addressOf(path);
    // The order matters: nobody can connect before listen, and by then the mode is already 0600.
    // The chain stops at the first failure, so errno belongs to that call.
    if (bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        chmod(path.c_str(), 0600) != 0 || listen(listenFd, 4) != 0 || pipe2(wakePipe, O_CLOEXEC) != 0) {
        cbfsLog().error(op + " : " + path + " : " + std::strerror(errno));
        stop();
        return false;
    }
    // Started last, because serve() reads listenFd and both pipe ends without a lock.
    thread = std::thread([this] { serve(); });
    cbfsLog().information(op + " : listening on " + path);
    return true;
}

void StatusServer::stop() {
    // Must not be called from the handler, which runs on the very thread joined here. A command in
    // progress is finished first, so the join can take as long as the handler does.
    if (thread.joinable()) {
        char wake = 'x';
        if (write(wakePipe[1], &wake, 1) < 0)
            cbfsLog().error(std::string("Corvan::StatusServer::stop : ") + std::strerror(errno));
        thread.join();
    }
    // Only after the join, when serve() no longer polls these descriptors. Setting them to -1 lets
    // the destructor call stop() again after an explicit stop() without closing a number since
    // reused.
    if (listenFd >= 0) {
        close(listenFd);
        listenFd = -1;
        unlink(path.c_str());
    }
    for (int& fd : wakePipe)
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
}

void StatusServer::serve() {
    while (true) {
        pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
        int r = poll(fds, 2, -1);
        if (r < 0 && errno == EINTR)
            continue;
        // The wake pipe is looked at before the listening socket, so a stop wins over a client
        // that is waiting.
        if (r < 0 || (fds[1].revents & POLLIN))
            return;
        if (!(fds[0].revents & POLLIN))
            continue;
        int client = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        // An exception that left the thread's function would terminate the whole program.
        try {
            answer(client);
        } catch (const std::exception& e) {
            cbfsLog().error(std::string("Corvan::StatusServer::serve : ") + e.what());
        }
        close(client);
    }
}

void StatusServer::answer(int client) {
    static const std::string op = "Corvan::StatusServer::answer";
    if (!peerIsMe(client)) {
        cbfsLog().error(op + " : refused a connection from another user");
        return;
    }
    std::string command;
    if (!readLine(client, kMaxCommand, kReadTimeoutMs, command)) {
        writeAll(client, "ERR the command is too long or incomplete\n");
        return;
    }
    std::string body;
    bool ok = false;
    try {
        // An empty handler gives false with an empty body, which the client sees as "unknown
        // command". A handler that throws is answered with the exception's text.
        ok = handler && handler(command, body);
    } catch (const std::exception& e) {
        body = e.what();
    }
    if (ok)
        writeAll(client, "OK\n" + body);
    else
        writeAll(client, "ERR " + (body.empty() ? std::string("unknown command") : body) + "\n");
}

// `reply` holds the body for Ok and the reason for Refused or Failed; for NotRunning it stays
// empty.
ControlResult sendControlCommand(const std::string& socketPath, const std::string& command,
                                 std::string& reply) {
    reply.clear();
    if (socketPath.empty()) {
        reply = "no control socket: the data folder's path is too long for one and XDG_RUNTIME_DIR names "
                "no private folder";
        return ControlResult::Failed;
    }
    if (!fitsSocketName(socketPath)) {
        reply = "socket path too long: " + socketPath;
        return ControlResult::Failed;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        reply = std::strerror(errno);
        return ControlResult::Failed;
    }
    // Closes the descriptor on every return below.
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    sockaddr_un addr = addressOf(socketPath);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        // ENOENT means no socket file, ECONNREFUSED a file with no listener behind it; both mean
        // that no program is serving there, which is not reported as an error.
        if (errno == ENOENT || errno == ECONNREFUSED)
            return ControlResult::NotRunning;
        reply = socketPath + ": " + std::strerror(errno);
        return ControlResult::Failed;
    }
    // Checked before the command is sent, so another user's process never gets to read it.
    if (!peerIsMe(fd)) {
        reply = socketPath + " belongs to another user";
        return ControlResult::Failed;
    }
    // A program that stops answering must not hang the caller for ever.
    timeval limit{60, 0};
    // The limit holds for each recv, not for the whole reply.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    if (!writeAll(fd, command + "\n")) {
        reply = "the program closed the connection";
        return ControlResult::Failed;
    }
    std::string all;
    char buffer[4096];
    while (true) {
        ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        all.append(buffer, static_cast<std::size_t>(n));
    }
    // compare looks at no more than what is there, so an empty or shorter answer simply does not
    // match and falls through to the last case.
    if (all.compare(0, 3, "OK\n") == 0) {
        reply = all.substr(3);
        return ControlResult::Ok;
    }
    if (all.compare(0, 4, "ERR ") == 0) {
        reply = all.substr(4);
        // Drops the line end that answer() puts after a reason; the body of an OK reply is passed
        // on unchanged.
        while (!reply.empty() && reply.back() == '\n')
            reply.pop_back();
        return ControlResult::Refused;
    }
    reply = "no answer from the program";
    return ControlResult::Failed;
}

} // namespace Corvan
