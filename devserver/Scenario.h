// The reference server's scenario: what kind of Corvan server it plays, who may log in, what it
// reports about itself, and which faults it injects.
//
// A Scenario is a plain value. Tests build one in code (the defaults give a Linux server with one
// administrator account "alice" / "alice-password" and the "explorer" plug-in), scripts load one
// from a JSON file (format in devserver/README.md). The server copies the scenario when it starts;
// later changes go through Server::updateScenario so that they happen under the server's lock.
//
// Loading a malformed file throws ScenarioError with a sentence naming the file and the field.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace CorvanDev {

class ScenarioError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Server kinds as the status record's `OS` field names them.
namespace Os {
constexpr const char* Box = "CORVAN_BOX";
constexpr const char* Windows = "CORVAN_WIN32";
constexpr const char* Linux = "CORVAN_LINUX";
constexpr const char* Mac = "CORVAN_DARWIN";
constexpr const char* Cloud = "CORVAN_CLOUD";
} // namespace Os

struct SecretQuestion {
    std::string question;
    std::string answer;
};

struct Account {
    std::string name;
    std::string password; // plain text; the profile login checks the SHA-1 proof of it
    // Asked one after another after a correct profile login of this account: each correct answer
    // leads to the next question, the last one to the session.
    std::vector<SecretQuestion> secretQuestions;
};

// One administrator command waiting for a client (its `rmc_command` record).
struct RmcCommand {
    std::string rid;       // instance id the client acknowledges
    std::string commandId; // `remote_command_id`: "10000" message, "10001" block and wipe, "10002" block
    std::string message;   // for "10000"
};

// A fault injected into the replies to one request path (exact path, no query).
struct Fault {
    enum class Kind {
        Delay,           // wait delayMs, then answer normally
        Status,          // answer `status` (401, 404, 500, ...) with a short plain-text body
        NotXml,          // answer 200 with an HTML page instead of the XML reply
        CutBody,         // announce the full length, send `cutAfter` body bytes, then drop the connection
        Refuse,          // refuse with `message`: a `command` record with result 0 for command replies,
                         // "<!-- MESSAGE: ... -->" for an upload, 403 with the text for anything else
        CloseConnection, // drop the connection without answering
        CloseAfter,      // answer normally, with "Connection: close", and end the connection after the reply
        Hold,            // wait until the test calls releaseHolds() (or the server stops), then answer
                         // normally: an upload held "in flight" for as long as a test needs it
        PauseBody,       // a download sends its first `cutAfter` body bytes, then waits like Hold
                         // before it sends the rest: a transfer caught half-way, for as long as a
                         // test needs it (other requests answer normally)
        Drip,            // answer normally, but send the body one byte every `delayMs` (1000 when 0)
        HugeBody,        // answer 200 with a `size`-byte body of "OK OK OK ..." (announced with its
                         // length, made as it is sent, never held whole); an XML reply's starts as
                         // a document whose one element never ends
        Laughs,          // answer 200 with a "billion laughs" XML document: entities nested until
                         // their expansion would take gigabytes
        Entries          // a listing answers `count` made-up file entries in the folder asked for,
                         // made as they are sent
    };
    std::string path; // e.g. "/core/getfilelist"
    Kind kind = Kind::Status;
    int occurrence = 1;   // 1 = the next matching request after arming, 2 = the one after, ...
                          // 0 = every matching request until cleared
    std::string matchArg; // when not empty: only requests with a query or form value equal to it
    int delayMs = 0;
    int status = 500;
    std::uint64_t cutAfter = 0;
    std::string message = "Refused by the test";
    std::string body;        // Status: the body sent with it (empty: a short plain-text line)
    std::uint64_t size = 0;  // HugeBody: body bytes
    std::uint64_t count = 0; // Entries: listing entries
};

struct Scenario {
    std::string os = Os::Linux;
    std::vector<Account> accounts{{"alice", "alice-password", {}}};
    std::string mainProfile = "alice"; // the account `/core/getauthenticationinfo` names
    bool guestLogin = true;            // whether `/core/loginguest` is offered at all
    std::string sizeLimit = "100 GB";  // `sizelimit`; empty leaves the field out
    std::string storageUsage = "1 GB"; // `storageusage`; left out together with sizeLimit
    std::string rmcLevel;              // `rmclevel`; empty = no remote management (field absent,
                                       // the rmc endpoints answer 404)
    std::string appVersion = "2.40.0.0";
    std::vector<std::string> plugins{"explorer"};
    // Server paths (as the client names them, e.g. "/Docs/Archive") at and below which nothing can
    // be written: listed with canupload 0, writes refused.
    std::vector<std::string> readOnlyPaths;
    // Windows servers: drive letters, each served from the folder root()/<letter>.
    std::vector<std::string> windowsDrives{"C"};
    // Server path -> `shortname` to report for that entry.
    std::map<std::string, std::string> shortNames;
    bool listingMeta = false; // add a `meta` record to every listing
    // Folders created under root() at start, e.g. "My Shared Files" or ".sync", which a real
    // server shows and the client must hide.
    std::vector<std::string> extraFolders;
    std::map<std::string, std::vector<RmcCommand>> rmcQueue; // by `remote_client_id`
    std::string lanRedirect; // e.g. "http://127.0.0.1:1234": "/" answers 302 to it + "/ui/core/index.html"
    std::string updateVersion = "4.77.0.25919";
    std::string updateUrl = "https://example.invalid/CorvanDriveSetup.exe";
    std::vector<Fault> faults;

    // JSON text or file -> scenario; unknown keys are refused so that a typo is not silently
    // ignored. Throws ScenarioError.
    static Scenario fromJson(const std::string& jsonText);
    static Scenario fromFile(const std::string& path);

    const Account* findAccount(const std::string& name) const;
};

std::string faultKindName(Fault::Kind kind);
Fault::Kind faultKindFromName(const std::string& name); // throws ScenarioError

} // namespace CorvanDev
