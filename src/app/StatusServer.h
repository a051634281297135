#pragma once
// StatusServer: the running program's control socket, through which
// `corvandrive-headless status [--json]`, `retry` and `stop` reach it.
//
// The socket is a local (unix) stream socket in the user's data folder, "control.sock" (or, when
// that path is too long for a socket, one named after it in $XDG_RUNTIME_DIR; never in /tmp). Only the
// same user may use it: the file is made 0600 and every connection's peer uid is checked
// (SO_PEERCRED) before a byte is read; the client checks the server's uid the same way, so it
// never talks to another user's socket. A request is one short line (at most kMaxCommand bytes,
// read within a few seconds); the reply starts with "OK\n" or "ERR <reason>\n", then the body.
// Commands: "status", "status --json", "retry", "stop".
//
// Use: construct with the handler, start() after the single-instance lock is held (a socket left
// by a crashed copy is then known to be stale and is replaced), destroy it last, after the drive
// has been shut down, so that `stop` can tell when the program is gone.
// Threads: one thread of its own accepts and answers, one client at a time; the handler runs on
// it and must be thread-safe. Failure: a socket that cannot be made is logged and the program
// runs without it; a misbehaving client is dropped.

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace Corvan {

class StatusServer {
public:
    static constexpr std::size_t kMaxCommand = 64;
    /// Answers one command; returns false (with the reason in `reply`) for an unknown one.
    using Handler = std::function<bool(const std::string& command, std::string& reply)>;

    StatusServer(std::string socketPath, Handler handler);
    ~StatusServer();
    StatusServer(const StatusServer&) = delete;
    StatusServer& operator=(const StatusServer&) = delete;

    /// Binds and starts answering; false (logged) when the socket cannot be made.
    bool start();
    void stop();
    const std::string& socketPath() const { return path; }

    /// Where this user's running program listens.
    static std::string defaultSocketPath();
    /// The socket of the data folder `dataFolder`: "control.sock" in it, or, when that path is
    /// too long for a socket, a name derived from it in `runtimeDir` ($XDG_RUNTIME_DIR) if that is
    /// a folder of this user's alone; "" when neither will do (never a shared folder like /tmp).
    static std::string socketPathFor(const std::string& dataFolder, const std::string& runtimeDir);

private:
    void serve();
    void answer(int client);

    std::string path;
    Handler handler;
    int listenFd = -1;
    int wakePipe[2] = {-1, -1};
    std::thread thread;
};

/// The client side. Sends `command` to the running program of this user.
enum class ControlResult {
    Ok,         // `reply` holds the body
    NotRunning, // no program of this user listens
    Refused,    // the program answered ERR; `reply` holds the reason
    Failed      // the socket belongs to someone else, or the exchange broke; `reply` says why
};
ControlResult sendControlCommand(const std::string& socketPath, const std::string& command,
                                 std::string& reply);

} // namespace Corvan
