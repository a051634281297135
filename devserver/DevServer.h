// The reference Corvan server: a real HTTP(S) peer for the connector, cache, drive and end-to-end
// tests, the demo and the benchmarks. It serves a folder on disk through every request the client
// makes (logins, status, plug-ins, listings, ranged downloads, chunked uploads, delete, rename or
// move, create folder, administrator commands, the "/" page or LAN redirect, the update document).
//
// Use:
//     CorvanDev::Server server;                   // default Scenario, temp root, free port
//     server.writeFile("Docs/a.txt", "hello");    // a file in the share "/Docs"
//     settings url = server.baseUrl(), profile "alice", password "alice-password"
//     ... run the client ...
//     EXPECT_EQ(server.journal().count("/core/getfilelist"), 1u);
//
// It is strict, so that client faults show instead of being hidden: a wrong method (405), a
// missing form field (400), a missing or unknown session cookie (401, plain text), a path that
// escapes the served folder or the server kind's path model (refused), an out-of-order upload
// offset (refused) are all answered as errors and journalled.
//
// Life cycle: the constructor starts listening (port 0 picks a free loopback port) and throws
// ServerError when it cannot; stop() (or the destructor) stops accepting, waits for the running
// requests and, if the server made its own temporary root, removes it. The object is not copyable.
//
// Thread safety: every public member may be called from any thread while requests run. One mutex
// guards the scenario, sessions, pending secret questions, rmc queues and faults; the journal
// has its own (leaf) lock. File contents are not locked: a test that changes files behind the
// client's back does so with ordinary file calls on root().
#pragma once

#include "devserver/Journal.h"
#include "devserver/Scenario.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace CorvanDev {

class ServerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ServerOptions {
    std::string root;       // folder to serve; empty = a fresh temporary folder, removed at stop()
    std::uint16_t port = 0; // 0 = a free port chosen by the OS
    std::string bindAddress = "127.0.0.1";
    std::string tlsCertFile; // both set = HTTPS
    std::string tlsKeyFile;
    int threads = 16;         // request threads; further connections wait in a queue
    bool logRequests = false; // one line per request on stderr (the executable turns it on)
    int keepAliveMs = 10000;  // a kept connection idle this long is closed by the server
};

// Name of the cookie a successful login sets; every later request must carry it.
constexpr const char* SessionCookieName = "corvan_session";

// Whose view of the tree a server path is written for (matters for CORVAN_BOX servers).
enum class Access { Admin, Guest };

class ServerImpl;

class Server {
public:
    explicit Server(Scenario scenario = Scenario(), ServerOptions options = ServerOptions());
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::uint16_t port() const;
    std::string baseUrl() const; // "http://127.0.0.1:<port>" or "https://..."
    const std::string& root() const;
    bool isTls() const;
    void stop(); // idempotent

    // Scenario, read and changed under the server's lock while it runs. The folders a changed
    // scenario needs (Windows drive folders, extra folders) are created in the root.
    Scenario scenario() const;
    void updateScenario(const std::function<void(Scenario&)>& change);

    // Journal of received requests.
    const Journal& journal() const;
    Journal& journal();

    // Faults (see Fault); armed faults count matching requests from the moment they are armed. One
    // request gets at most one fault, the earliest armed whose turn it is; another fault whose turn
    // it also was takes the next matching request instead (so two faults for "the next request"
    // hit two requests in a row).
    void armFault(const Fault& fault);
    void clearFaults();
    // Lets every request held by a Hold fault go on (later ones are held again while armed).
    void releaseHolds();
    // Requests waiting in a Hold right now: a test knows its request got there before it acts.
    std::size_t heldRequests() const;

    // Administrator commands for a client id; acknowledged ones are removed.
    void queueRmcCommand(const std::string& clientId, const RmcCommand& command);
    std::vector<RmcCommand> pendingRmcCommands(const std::string& clientId) const;

    void setUpdateDocument(const std::string& version, const std::string& downloadUrl);

    // Path helpers for tests. `relative` is a "/"-separated path below root() ("Docs/a.txt"; on a
    // Windows server the first component is the drive letter folder, "C/Docs/a.txt").
    // serverPathFor gives the server path the client sees for it ("/Docs/a.txt",
    // "/media/Docs/a.txt" for a CORVAN_BOX administrator, "C:\Docs\a.txt" on Windows).
    std::string serverPathFor(const std::string& relative, Access access = Access::Admin) const;
    std::string localPath(const std::string& relative) const;                      // root() + "/" + relative
    void writeFile(const std::string& relative, const std::string& content) const; // makes parents
    std::string readFile(const std::string& relative) const; // throws ServerError when missing
    bool exists(const std::string& relative) const;
    void makeFolder(const std::string& relative) const; // with parents

    // Number of valid sessions (logins) handed out so far.
    std::size_t sessionCount() const;

private:
    std::unique_ptr<ServerImpl> impl_;
};

} // namespace CorvanDev
