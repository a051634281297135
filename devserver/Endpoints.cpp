// The Corvan API as the reference server answers it: one function per endpoint, and the route
// table that says how each is reached.
#include "devserver/ServerImpl.h"

#include <Poco/DigestEngine.h>
#include <Poco/Exception.h>
#include <Poco/Net/HTTPCookie.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/MediaType.h>
#include <Poco/Net/MessageHeader.h>
#include <Poco/Net/MultipartReader.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/SHA1Engine.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace CorvanDev {

// Returns 40 lower-case hex digits whatever the length of the text. The profile logins compare
// this form with the password field, and upload() builds staging names from it, so a change of
// digits or case breaks both.
std::string sha1Hex(const std::string& text) {
    Poco::SHA1Engine engine;
    engine.update(text);
    return Poco::DigestEngine::digestToHex(engine.digest());
}

namespace {

// The value of parameter `name` in a header such as Content-Disposition, read as HTTP defines a
// quoted string: every byte kept (spaces at either end too) and backslash escapes undone. The
// generic parameter splitter trims the value, which would turn "a.txt " into another file's name.
std::string quotedParameter(const std::string& header, const std::string& name) {
    std::size_t pos = 0;
    while ((pos = header.find(name + "=", pos)) != std::string::npos) {
        // A match counts only where a parameter can begin. Searching for "name" in `filename="a";
        // name="b"` first hits the tail of "filename", whose preceding character is 'e', and must
        // go on to the real one.
        const bool atStart = pos == 0 || header[pos - 1] == ';' || header[pos - 1] == ' ';
        // Moves past the match before the test below, so a rejected match is not found again and
        // the loop comes to an end.
        pos += name.size() + 1;
        if (!atStart)
            continue;
        // An unquoted value runs to the next semicolon or the end of the header and is returned as
        // it stands, without undoing escapes.
        if (pos >= header.size() || header[pos] != '"') {
            const std::size_t end = header.find(';', pos);
            return header.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        }
        std::string value;
        // Stops at the first unescaped quote: the header text `"a\"b"` gives a"b. If the closing
        // quote is missing, the value is everything up to the end of the header, and a lone
        // backslash in the last position is kept.
        for (++pos; pos < header.size() && header[pos] != '"'; ++pos) {
            if (header[pos] == '\\' && pos + 1 < header.size())
                ++pos;
            value += header[pos];
        }
        return value;
    }
    return {};
}

// Size of one read in the TLS download path and of one read of an uploaded part.
constexpr std::size_t TransferBuffer = 64 * 1024;
const char* const IndexPage = "/ui/core/index.html";

// Owns a POSIX file descriptor.
class Fd {
public:
    // Takes over the descriptor. A negative value is allowed and stands for a failed open: callers
    // test get(), and the destructor then closes nothing.
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// Only the value is escaped. The name goes in as given, so it must be a valid element name, and
// nested elements have to be joined outside this function or their markup would be escaped too.
std::string tag(const char* name, const std::string& value) {
    return std::string("<") + name + ">" + xmlEscape(value) + "</" + name + ">";
}

// Registers the session and hands its key to the client as a cookie. The path "/" matters because
// the endpoints that need the session lie under /core, /app and /upload; a narrower path would
// keep the cookie from some of them.
void setSessionCookie(ServerImpl& server, Exchange& ex, const Session& session) {
    Poco::Net::HTTPCookie cookie(SessionCookieName, server.newSession(session));
    cookie.setPath("/");
    cookie.setHttpOnly(true);
    ex.resp.addCookie(cookie);
}

// Accepts plain decimal digits only; std::stoull alone would also take signs and leading spaces.
// The limit of 19 digits keeps it from throwing: 9999999999999999999 still fits in 64 bits, while
// some 20-digit numbers do not. `out` is untouched when the result is false.
bool parseUnsigned(const std::string& text, std::uint64_t& out) {
    if (text.empty() || text.size() > 19 || !std::all_of(text.begin(), text.end(), ::isdigit))
        return false;
    out = std::stoull(text);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Pages and documents without a session

void rootPage(ServerImpl& server, Exchange& ex) {
    std::string lan = server.scenarioCopy().lanRedirect;
    // The redirect target is the setting with IndexPage appended. IndexPage begins with a slash,
    // so the setting should end without one.
    if (!lan.empty()) {
        ex.resp.set("Location", lan + IndexPage);
        server.sendText(ex, 302, "text/html", "<html><body>Moved</body></html>\n");
        return;
    }
    server.sendText(ex, 200, "text/html", "<html><body>Corvan reference server</body></html>\n");
}

void indexPage(ServerImpl& server, Exchange& ex) {
    server.sendText(ex, 200, "text/html", "<html><body>Corvan web interface</body></html>\n");
}

void updateDocument(ServerImpl& server, Exchange& ex) {
    Scenario s = server.scenarioCopy();
    // Writes the whole document here, XML declaration and root element included, and sends it as
    // plain text content of type text/xml rather than through sendXml().
    server.sendText(ex, 200, "text/xml",
                    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<corvandrive><info>" +
                        tag("version", s.updateVersion) + tag("win32url", s.updateUrl) +
                        "</info></corvandrive>\n");
}

// ---------------------------------------------------------------------------------------------
// Logins

void authenticationInfo(ServerImpl& server, Exchange& ex) {
    // The name given out here is the one loginProfile() insists on, so a client can ask for it
    // before it logs in.
    server.sendXml(ex, "<info>" + tag("profile", server.scenarioCopy().mainProfile) + "</info>");
}

const char* const BadLogin = "Invalid profile or password";

// Hands out the next secret question of `account` from `index`, or the session when none is left.
void continueProfileLogin(ServerImpl& server, Exchange& ex, const Account& account, std::size_t index) {
    // loginProfile() enters with index 0 and authenticateProfile() with the answered index plus 1.
    // With two questions the client gets code 2 twice, for index 0 and index 1; the call with
    // index 2 finds none left, creates the session and answers code 1. An account without
    // questions gets its session at once.
    if (index < account.secretQuestions.size()) {
        const std::string& question = account.secretQuestions[index].question;
        {
            std::lock_guard<std::mutex> lock(server.mutex_);
            // The question text is the key, because the client names the question by its text in
            // secretqn. A second login that reaches the same text replaces the earlier pending
            // entry.
            server.pendingQuestions_[question] = {account.name, index};
        }
        server.sendCommand(ex, 2, question);
        return;
    }
    // No cookie is set before this point, so a login broken off between questions leaves no
    // session behind. The client id stays empty, as this kind of login sends none.
    setSessionCookie(server, ex, Session{account.name, Access::Admin, ""});
    ex.entry.account = account.name;
    server.sendCommand(ex, 1, "Login successful");
}

void loginProfile(ServerImpl& server, Exchange& ex) {
    // The handler works on its own copy of the scenario, so a concurrent updateScenario() cannot
    // change the account between the checks.
    Scenario s = server.scenarioCopy();
    const Account* account = s.findAccount(ex.field("profile"));
    // Only the server's main profile logs in this way; everybody else is a guest.
    if (!account || account->name != s.mainProfile || ex.field("password") != sha1Hex(account->password)) {
        server.sendCommand(ex, 0, BadLogin);
        return;
    }
    continueProfileLogin(server, ex, *account, 0);
}

// Second and later steps of a profile login. The pending entry says which account and which
// question are meant; the password hash is sent and checked again at each step, then the answer,
// and continueProfileLogin() asks the next question or finishes.
void authenticateProfile(ServerImpl& server, Exchange& ex) {
    ServerImpl::PendingQuestion pending;
    {
        std::lock_guard<std::mutex> lock(server.mutex_);
        auto it = server.pendingQuestions_.find(ex.field("secretqn"));
        if (it == server.pendingQuestions_.end()) {
            server.sendCommand(ex, 0, "No secret question is pending for this answer");
            return;
        }
        // Copied out before the erase, which invalidates the iterator. Since the entry goes before
        // the password and the answer are checked, a mistake in either sends the client back to
        // loginProfile() and the first question.
        pending = it->second;
        server.pendingQuestions_.erase(it); // one try per question
    }
    Scenario s = server.scenarioCopy();
    const Account* account = s.findAccount(pending.account);
    // The scenario may have changed since the question was asked. The account can be gone or its
    // list of questions shorter, so the index is tested before it is used below.
    if (!account || pending.index >= account->secretQuestions.size() ||
        ex.field("password") != sha1Hex(account->password)) {
        server.sendCommand(ex, 0, BadLogin);
        return;
    }
    if (ex.field("secretans") != account->secretQuestions[pending.index].answer) {
        server.sendCommand(ex, 0, "Wrong answer to the secret question");
        return;
    }
    continueProfileLogin(server, ex, *account, pending.index + 1);
}

// Login in one step, without secret questions. Unlike the profile login, the password field here
// is compared with the password itself, not with its SHA-1.
void loginGuest(ServerImpl& server, Exchange& ex) {
    Scenario s = server.scenarioCopy();
    if (!s.guestLogin) {
        server.sendCommand(ex, 0, "Guest login is not enabled on this server");
        return;
    }
    const Account* account = s.findAccount(ex.field("userid"));
    if (!account || ex.field("password") != account->password) {
        server.sendCommand(ex, 0, "Invalid user name or password");
        return;
    }
    // Checked after the password, so a client with both a wrong password and a wrong API level is
    // told about the password.
    if (ex.field("remote_client_api_level") != "1") {
        server.sendCommand(ex, 0, "Unsupported remote client API level");
        return;
    }
    // The access stored in the session is what later requests pass to PathModel::resolve(). On a
    // Cloud server an account that logs in here gets the administrator's view of paths; elsewhere
    // it gets the guest's.
    Access access = s.os == Os::Cloud ? Access::Admin : Access::Guest;
    setSessionCookie(server, ex, Session{account->name, access, ex.field("remote_client_id")});
    ex.entry.account = account->name;
    server.sendCommand(ex, 1, "Login successful");
}

// ---------------------------------------------------------------------------------------------
// Status and plug-ins

void systemStatus(ServerImpl& server, Exchange& ex) {
    Scenario s = server.scenarioCopy();
    std::string inner = "<status>" + tag("OS", s.os);
    // An unset option leaves its element out altogether instead of sending it empty. The storage
    // usage depends on the size limit and is not sent without one.
    if (!s.sizeLimit.empty())
        inner += tag("sizelimit", s.sizeLimit) + tag("storageusage", s.storageUsage);
    // The same setting decides in rmcEnabled() whether the remote management endpoints answer, so
    // the status announces them exactly when they work.
    if (!s.rmcLevel.empty())
        inner += tag("rmclevel", s.rmcLevel);
    inner += tag("appversion", s.appVersion) + "</status>";
    server.sendXml(ex, inner);
}

void pluginList(ServerImpl& server, Exchange& ex) {
    std::string inner;
    // This list has effects beyond the reply: upload() accepts an appname only if it is in it, and
    // the delete, rename and create operations need "explorer" there.
    for (const auto& p : server.scenarioCopy().plugins)
        inner += "<plugin>" + tag("name", p) + "</plugin>";
    server.sendXml(ex, inner);
}

// ---------------------------------------------------------------------------------------------
// Listing

std::string entryXml(const std::string& name, const std::string& shortName, const std::string& path,
                     const std::string& dirPath, bool dir, bool isRoot, std::uint64_t size,
                     std::int64_t mtime, bool canUpload) {
    // The reported size of a folder is 0 whatever the file system says, and the short name is left
    // out when there is none. All text passes through tag(), so names with markup characters
    // arrive intact.
    std::string x = "<entry>" + tag("name", name);
    if (!shortName.empty())
        x += tag("shortname", shortName);
    x += tag("path", path) + tag("dirpath", dirPath) + tag("type", dir ? "dir" : "file") +
         tag("isroot", isRoot ? "1" : "0") + tag("fullsize", std::to_string(dir ? 0 : size)) +
         tag("modifiedepoch", std::to_string(mtime)) + tag("canupload", canUpload ? "1" : "0") + "</entry>";
    return x;
}

// Lists one folder from one of two sources: the fixed entries the path model supplies for a top
// level, or a real directory. A top level without fixed entries is the served root itself, and its
// folders are the shares.
void fileList(ServerImpl& server, Exchange& ex) {
    Scenario s = server.scenarioCopy();
    PathModel model = server.pathModel(s);
    std::string showHidden = ex.field("showhidden");
    if (showHidden != "0" && showHidden != "1")
        return server.sendError(ex, 400, "showhidden must be 0 or 1");
    ResolvedPath folder;
    try {
        folder = model.resolve(ex.field("path"), ex.session.access);
    } catch (const PathError& e) {
        return server.sendError(ex, 400, std::string("Bad path: ") + e.what());
    }
    // Entries directly below the top carry an empty dirpath. Others carry the canonical path of
    // the folder, not the spelling the client sent.
    std::string dirPath = folder.top ? "" : folder.canonical;
    std::vector<std::string> entries;
    auto shortNameOf = [&](const std::string& path) {
        auto it = s.shortNames.find(path);
        return it == s.shortNames.end() ? std::string() : it->second;
    };

    std::vector<TopEntry> fixed = folder.top ? model.topEntries(ex.session.access) : std::vector<TopEntry>();
    if (!fixed.empty()) {
        for (const auto& t : fixed) {
            // Zeroed first, so a fixed entry whose local folder cannot be read is still listed,
            // with modification time 0.
            struct stat st {};
            ::stat(t.local.c_str(), &st);
            entries.push_back(entryXml(t.name, shortNameOf(t.path), t.path, "", true, true, 0, st.st_mtime,
                                       !server.isReadOnly(s, model, t.local)));
        }
    } else {
        std::string local = folder.top ? server.root_ : folder.local;
        std::error_code ec;
        if (!fs::is_directory(local, ec))
            return server.sendError(ex, 404, "Folder not found: " + ex.field("path"));
        std::vector<std::string> names;
        for (const auto& d : fs::directory_iterator(local, ec))
            names.push_back(d.path().filename().string());
        // If the directory cannot be opened, the iterator starts at its end, the loop above runs
        // zero times and the error is still in `ec`. Without this test such a folder would look
        // empty.
        if (ec)
            return server.sendError(ex, 500, "Cannot read folder: " + ec.message());
        // The file system returns names in no fixed order. Sorting by bytes makes the reply
        // repeatable; "Z" comes before "a".
        std::sort(names.begin(), names.end());
        for (const auto& name : names) {
            // Staging files of unfinished uploads stay out of the listing even with showhidden set
            // to 1.
            if (name.compare(0, std::strlen(PathModel::StagingPrefix), PathModel::StagingPrefix) == 0)
                continue;
            if (showHidden == "0" && name[0] == '.')
                continue;
            if (!isXmlSafe(name))
                continue; // no XML reply can carry it; the rest of the folder still lists
            std::string childLocal = local + "/" + name;
            struct stat st {};
            // lstat() looks at a link itself and not at its target, which is what lets the test
            // below drop links. An entry that disappeared since the directory was read is skipped.
            if (::lstat(childLocal.c_str(), &st) != 0)
                continue;
            bool dir = S_ISDIR(st.st_mode);
            if (!dir && !S_ISREG(st.st_mode))
                continue; // links, devices, sockets are not served
            if (folder.top && !dir)
                continue; // a share is a folder
            std::string path = model.childPath(folder, name);
            // The isroot flag is taken from the folder being listed, not worked out from the
            // child, so it is the same for all entries of one reply.
            entries.push_back(entryXml(name, shortNameOf(path), path, dirPath, dir, folder.isShareLevel,
                                       static_cast<std::uint64_t>(st.st_size), st.st_mtime,
                                       !server.isReadOnly(s, model, childLocal)));
        }
    }
    std::string inner;
    // totalcount is taken after the filters above, so it equals the number of entries in this
    // reply and not the number of names on disk.
    if (s.listingMeta)
        inner +=
            "<meta>" + tag("path", dirPath) + tag("totalcount", std::to_string(entries.size())) + "</meta>";
    for (const auto& e : entries)
        inner += e;
    server.sendXml(ex, inner);
}

// ---------------------------------------------------------------------------------------------
// Download

// "bytes=a-b", "bytes=a-", "bytes=-n" against a file of `size` bytes. Returns 0 when ranged,
// 416 when unsatisfiable, 400 when malformed.
int parseRange(const std::string& header, std::uint64_t size, std::uint64_t& first, std::uint64_t& last) {
    // For a file of 100 bytes, "bytes=0-9" gives 0 to 9, "bytes=90-" and "bytes=-10" both give 90
    // to 99, and "bytes=50-500" is clipped to 50 to 99. Both ends are inclusive. `first` and
    // `last` are written only when the result is 0, so the caller's defaults survive a refusal.
    const std::string prefix = "bytes=";
    if (header.compare(0, prefix.size(), prefix) != 0)
        return 400;
    std::string spec = header.substr(prefix.size());
    if (spec.find(',') != std::string::npos)
        return 416; // several ranges are not served
    std::size_t dash = spec.find('-');
    if (dash == std::string::npos)
        return 400;
    std::string a = spec.substr(0, dash), b = spec.substr(dash + 1);
    std::uint64_t x = 0, y = 0;
    if (a.empty()) {
        if (!parseUnsigned(b, y))
            return 400;
        // A suffix of no bytes, or any suffix of an empty file, selects nothing. Leaving here also
        // keeps size - 1 below from wrapping round to a huge number.
        if (y == 0 || size == 0)
            return 416;
        // A suffix longer than the file means the whole file: "bytes=-500" of 100 bytes gives 0 to
        // 99.
        first = y >= size ? 0 : size - y;
        last = size - 1;
        return 0;
    }
    if (!parseUnsigned(a, x) || (!b.empty() && !parseUnsigned(b, y)))
        return 400;
    // Reversed ends are malformed whatever the file size, so this comes before the size test:
    // "bytes=500-200" on a file of 100 bytes gives 400 and not 416.
    if (!b.empty() && y < x)
        return 400;
    // Covers the empty file as well, where any start is past the end, so size is at least 1 in the
    // lines below.
    if (x >= size)
        return 416;
    first = x;
    last = b.empty() || y >= size ? size - 1 : y;
    return 0;
}

// Checks path and range, sends the header through POCO and then writes the body to the socket
// itself. The body can be slowed, paused or cut short by the fault settings in `ex`, while
// Content-Length still announces the full length.
void downloadFile(ServerImpl& server, Exchange& ex) {
    Scenario s = server.scenarioCopy();
    PathModel model = server.pathModel(s);
    ResolvedPath file;
    try {
        file = model.resolve(ex.param("filepath"), ex.session.access);
    } catch (const PathError& e) {
        return server.sendError(ex, 400, std::string("Bad path: ") + e.what());
    }
    struct stat st {};
    // The size and type are read from the open descriptor, so they belong to the file that is sent
    // even if its name is given to another file meanwhile. O_NOFOLLOW refuses a link as the last
    // path component, in line with the listing, which leaves links out. The top level has no file
    // to open and ends in the 404 below.
    Fd fd(file.top ? -1 : ::open(file.local.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return server.sendError(ex, 404, "File not found: " + ex.param("filepath"));
    std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    std::uint64_t first = 0, last = size ? size - 1 : 0;
    bool ranged = ex.req.has("Range");
    if (ranged) {
        int verdict = parseRange(ex.req.get("Range"), size, first, last);
        if (verdict == 416) {
            ex.resp.set("Content-Range", "bytes */" + std::to_string(size));
            return server.sendError(ex, 416, "Range not satisfiable");
        }
        if (verdict != 0)
            return server.sendError(ex, 400, "Malformed Range header: " + ex.req.get("Range"));
    }
    // An empty file needs its own case: first and last are both 0 there, and the formula would
    // give 1 byte.
    std::uint64_t length = size == 0 ? 0 : last - first + 1;
    ex.resp.setStatusAndReason(ranged ? Poco::Net::HTTPResponse::HTTP_PARTIAL_CONTENT
                                      : Poco::Net::HTTPResponse::HTTP_OK);
    if (ranged)
        ex.resp.set("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                         std::to_string(size));
    ex.resp.set("Accept-Ranges", "bytes");
    ex.resp.setContentType("application/octet-stream");
    ex.resp.setContentLength64(static_cast<Poco::Int64>(length));
    // POCO writes the header into the body stream: flush it out before the body bypasses that stream.
    server.record(ex, ranged ? 206 : 200);
    ex.resp.send().flush();

    // The response stream writes in 4 KiB pieces, so the body goes straight to the socket:
    // sendfile() on plain HTTP, 64 KiB writes through the TLS socket otherwise.
    Poco::Net::StreamSocket& socket = dynamic_cast<Poco::Net::HTTPServerRequestImpl&>(ex.req).socket();
    // The cut lowers what is sent but not what was announced. With a length of 100 and a cut after
    // 40, the client gets 40 bytes, and the check at the end of this function then drops the
    // connection.
    std::uint64_t limit = std::min(length, ex.cutAfter);
    // Shared by the calls of sendUntil() below. After a pause the second call goes on from this
    // count, so no byte is repeated or skipped.
    std::uint64_t sent = 0;
    // Sends body bytes until `stop` (or the peer goes away); false when it went away.
    auto sendUntil = [&](std::uint64_t stop) {
        if (ex.dripMs > 0) {
            // A Drip fault: one byte at a time, until the end or the client goes away.
            char byte = 0;
            while (sent < stop) {
                if (::pread(fd.get(), &byte, 1, static_cast<off_t>(first + sent)) != 1)
                    return false;
                // Sent one at a time and counted only when the socket took the byte, so `sent`
                // stays correct if the client leaves in the middle.
                if (socket.sendBytes(&byte, 1) != 1)
                    return false;
                ++sent;
                std::unique_lock<std::mutex> lock(server.mutex_);
                // Serves as the delay between two bytes. The mutex is free during the wait, and
                // only holdsEnded_ ends it early; the transfer then stops at once instead of
                // dripping on to its end. An ordinary release of holds has no effect here, as the
                // condition does not look at it.
                if (server.holdReleased_.wait_for(lock, std::chrono::milliseconds(ex.dripMs),
                                                  [&] { return server.holdsEnded_; }))
                    return false;
            }
            return true;
        }
        if (!server.tls_) {
            // sendfile() cannot be told MSG_NOSIGNAL; the dispatcher blocked SIGPIPE in this thread, and a
            // pending one is taken back below so that it never reaches the host process later.
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            int out = socket.impl()->sockfd();
            // sendfile() reads from this position and advances it itself, so it stays in step with
            // `sent` after a partial transfer. The start of the range is added once, here.
            off_t position = static_cast<off_t>(first + sent);
            while (sent < stop) {
                // Asks for at most 1 GiB per call. sendfile() may send less than asked, and the
                // loop goes on from wherever it stopped.
                std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(1u << 30, stop - sent));
                ssize_t n = ::sendfile(out, fd.get(), &position, want);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0) {
                    if (n < 0 && errno == EPIPE) {
                        // With a zero timeout sigtimedwait() only polls: it takes a pending
                        // SIGPIPE off this thread or returns immediately if there is none.
                        struct timespec none {};
                        sigtimedwait(&pipe, nullptr, &none);
                    }
                    return false; // the peer went away, or the file shrank behind our back
                }
                sent += static_cast<std::uint64_t>(n);
            }
        } else {
            std::vector<char> buffer(TransferBuffer);
            while (sent < stop) {
                std::size_t want =
                    static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), stop - sent));
                ssize_t got = ::pread(fd.get(), buffer.data(), want, static_cast<off_t>(first + sent));
                if (got < 0 && errno == EINTR)
                    continue;
                if (got <= 0)
                    return false;
                // sendBytes() may take only part of the buffer, so the rest is offered again.
                // `sent` grows only after the whole buffer has gone, because the next pread()
                // position is worked out from it.
                for (ssize_t done = 0; done < got;) {
                    int n = socket.sendBytes(buffer.data() + done, static_cast<int>(got - done));
                    if (n <= 0)
                        throw Poco::Net::NetException("connection closed during the download");
                    done += n;
                }
                sent += static_cast<std::uint64_t>(got);
            }
        }
        return sent == stop;
    };
    // A paused body: the first bytes go out, the rest once the test lets held requests go on. The
    // release counted is any after the request arrived, so a test that saw the first bytes and
    // releases at once is never missed.
    bool going = true;
    // A pause at or beyond the limit has no effect: there would be nothing left to send after it.
    if (ex.pauseAfter < limit) {
        std::uint64_t generation = 0;
        {
            std::lock_guard<std::mutex> lock(server.mutex_);
            // Must be read before the first body byte goes out. If it is 3 here and a release
            // during the sending makes it 4, the wait below finds its condition already true. Read
            // after the sending, it would be 4 as well, and the request would wait for another
            // release.
            generation = server.holdGeneration_;
        }
        going = sendUntil(ex.pauseAfter);
        if (going) {
            std::unique_lock<std::mutex> lock(server.mutex_);
            // holdsEnded_ is the second way out, without which a body paused with no further
            // release would never finish. The condition is tested before sleeping, so an earlier
            // change counts.
            server.holdReleased_.wait(
                lock, [&] { return server.holdGeneration_ != generation || server.holdsEnded_; });
        }
    }
    // Skipped if the client went away before the pause, since nobody is left to read the rest.
    if (going)
        sendUntil(limit);
    if (sent < length)
        server.dropConnection(ex); // a short body must not look complete
}

// ---------------------------------------------------------------------------------------------
// Upload

// A careless client would take any reply containing "OK" as success, so refusals never echo names or paths
// that the client sent: a file called "BOOK" must not turn a refusal into a success.
const char* const UploadOk = "<html><body>OK</body></html>\n";

// Claims a staging file for the running chunk; released on every way out.
class StagingClaim {
public:
    StagingClaim(ServerImpl& server, std::string path) : server_(server), path_(std::move(path)) {
        std::lock_guard<std::mutex> lock(server_.mutex_);
        // The insert fails when the path is already in the set, which makes test and claim a
        // single step under the lock. The key is the staging path, so uploads of other names or
        // into other folders do not get in each other's way.
        claimed_ = server_.uploadsBusy_.insert(path_).second;
    }
    ~StagingClaim() {
        // A claim that failed must leave the entry alone. It belongs to the request that is still
        // writing, and erasing it would let a third one in.
        if (!claimed_)
            return;
        std::lock_guard<std::mutex> lock(server_.mutex_);
        server_.uploadsBusy_.erase(path_);
    }
    StagingClaim(const StagingClaim&) = delete;
    StagingClaim& operator=(const StagingClaim&) = delete;
    bool claimed() const { return claimed_; }

private:
    ServerImpl& server_;
    std::string path_;
    bool claimed_ = false;
};

// Each request carries one chunk, gathered in a staging file next to the target. For 1500 bytes
// sent as 1000 and 500, the first request has offset 0 and complete 0. The second has offset 1000,
// which must equal the staging size, and complete 1, after which the staging file is renamed to
// the target.
void upload(ServerImpl& server, Exchange& ex) {
    std::istream& body = ex.body();
    auto refuse = [&](int status, const std::string& message) {
        // Reads off what is left of the body before replying. Unread bytes would otherwise stand
        // in front of the next request on a kept connection.
        ServerImpl::drain(body);
        server.sendUploadRefusal(ex, status, message);
    };
    if (ex.noBody)
        return refuse(400, "The upload announces no body (neither a length nor chunks)");
    Scenario s = server.scenarioCopy();
    PathModel model = server.pathModel(s);
    std::string app = ex.param("appname");
    // Any installed plug-in name is accepted here; the upload is handled the same way for all of
    // them.
    if (std::find(s.plugins.begin(), s.plugins.end(), app) == s.plugins.end())
        return refuse(404, "The application named by appname is not installed");
    std::uint64_t offset = 0;
    std::string complete = ex.param("complete");
    if (!parseUnsigned(ex.param("offset"), offset))
        return refuse(400, "offset must be a decimal number");
    if (complete != "0" && complete != "1")
        return refuse(400, "complete must be 0 or 1");
    ResolvedPath folder;
    try {
        folder = model.resolve(ex.param("path"), ex.session.access);
    } catch (const PathError& e) {
        return refuse(400, std::string("Bad path: ") + e.what());
    }
    std::error_code ec;
    // The top level is refused before its local path is used, so a file can only be uploaded into
    // a real folder below it.
    if (folder.top || !fs::is_directory(folder.local, ec))
        return refuse(404, "The target folder does not exist");
    if (server.isReadOnly(s, model, folder.local))
        return refuse(403, "The target folder is read-only");

    std::string boundary;
    try {
        Poco::Net::MediaType type(ex.req.getContentType());
        if (!type.matches("multipart", "form-data") || !type.hasParameter("boundary"))
            return refuse(400, "Expected a multipart/form-data body");
        boundary = type.getParameter("boundary");
    } catch (const Poco::Exception&) {
        return refuse(400, "Expected a multipart/form-data body");
    }

    Poco::Net::MultipartReader reader(body, boundary);
    if (!reader.hasNextPart())
        return refuse(400, "The upload has no part");
    Poco::Net::MessageHeader partHeader;
    reader.nextPart(partHeader);
    std::string disposition;
    Poco::Net::NameValueCollection dispParams;
    Poco::Net::MessageHeader::splitParameters(partHeader.get("Content-Disposition", ""), disposition,
                                              dispParams);
    // What the journal will show for this part. The size starts at 0 and grows as pieces are
    // stored, so the entry of a failed upload tells how far it got.
    MultipartSummary summary{dispParams.get("name", ""),
                             quotedParameter(partHeader.get("Content-Disposition", ""), "filename"),
                             partHeader.get("Content-Type", ""), 0};
    std::istream& part = reader.stream();
    auto refusePart = [&](int status, const std::string& message) {
        // The part is a stream that the reader takes out of the body, so it is emptied first and
        // refuse() then drains what follows it.
        ServerImpl::drain(part);
        ex.entry.parts.push_back(summary);
        refuse(status, message);
    };
    if (summary.name != "attachment")
        return refusePart(400, "The part must be named attachment");
    // Must stay ahead of the lines below, which join the name to a local path.
    if (!model.validName(summary.filename))
        return refusePart(400, "The part's file name is not a valid name");

    std::string target = folder.local + "/" + summary.filename;
    // The staging file lies in the target folder, so the final rename stays on one file system.
    // Hashing the name gives a fixed length and the same result for each chunk of a file, which is
    // how a later request finds the earlier bytes. The prefix is the one fileList() filters out.
    std::string staging = folder.local + "/" + PathModel::StagingPrefix + sha1Hex(summary.filename) + ".part";
    if (fs::is_directory(target, ec))
        return refusePart(409, "A folder of that name exists");
    // Claimed before the open below, because opening with O_TRUNC would wipe the bytes of an
    // upload still running. It is also declared before the descriptor, so on return the file is
    // closed first and the claim released after it.
    StagingClaim claim(server, staging);
    if (!claim.claimed())
        return refusePart(409, "Another upload of this file is running");

    // Chunks append in order; a chunk at offset 0 starts over.
    int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | (offset == 0 ? (O_CREAT | O_TRUNC) : 0);
    // Only a chunk at offset 0 may create the file. For a later chunk without a staging file the
    // open fails and the client gets 409, instead of a new file that lacks its beginning.
    Fd fd(::open(staging.c_str(), flags, 0644));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
        if (offset != 0)
            return refusePart(409, "Unexpected offset " + std::to_string(offset) +
                                       ": no upload of this file is in progress");
        return refusePart(500, std::string("Cannot create the staging file: ") + std::strerror(errno));
    }
    // The chunk must start exactly where the stored bytes end. With 1000 bytes held, offset 500 (a
    // repeat) and offset 2000 (a gap) are both refused before anything is written, and the message
    // gives the size to go on from.
    if (static_cast<std::uint64_t>(st.st_size) != offset)
        return refusePart(409, "Unexpected offset " + std::to_string(offset) + ": the server holds " +
                                   std::to_string(st.st_size) + " bytes of this upload");
    // A newly opened file is positioned at 0. Without this step a later chunk would overwrite the
    // first one.
    if (::lseek(fd.get(), 0, SEEK_END) < 0)
        return refusePart(500, "Cannot position the staging file");

    // If a chunk at offset 1000 breaks after 300 bytes, the file is cut from 1300 back to 1000 and
    // the same chunk can be sent again. If it cannot be cut back, it is removed, and the upload
    // has to start over at offset 0.
    auto rollBack = [&] {
        // A broken chunk never counts: the next one must start where this one did.
        if (offset == 0)
            ::unlink(staging.c_str());
        else if (::ftruncate(fd.get(), static_cast<off_t>(offset)) != 0)
            ::unlink(staging.c_str());
    };
    std::vector<char> buffer(TransferBuffer);
    try {
        while (true) {
            // The last read of a part usually fills the buffer only partly and sets the stream's
            // fail state, so the loop goes by the byte count and not by the state.
            part.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            std::streamsize got = part.gcount();
            if (got <= 0)
                break;
            const char* p = buffer.data();
            std::size_t left = static_cast<std::size_t>(got);
            // write() may store less than asked, for example when the disk is nearly full, so the
            // rest is written from where it stopped.
            while (left > 0) {
                ssize_t written = ::write(fd.get(), p, left);
                if (written < 0 && errno == EINTR)
                    continue;
                if (written <= 0) {
                    // Taken before the roll-back, whose own system calls may change errno.
                    std::string why = std::strerror(errno);
                    rollBack();
                    ex.entry.parts.push_back(summary);
                    return refuse(507, "Cannot store the chunk: " + why);
                }
                p += written;
                left -= static_cast<std::size_t>(written);
            }
            summary.size += static_cast<std::uint64_t>(got);
        }
        // A further part shows only after the first has been read to its end, when its bytes are
        // already stored, so they have to be rolled back.
        if (reader.hasNextPart()) {
            rollBack();
            ex.entry.parts.push_back(summary);
            return refuse(400, "An upload carries exactly one part");
        }
        // Reads what follows the last boundary. It stays inside the try block so that a connection
        // that breaks here still rolls the chunk back.
        ServerImpl::drain(body);
    } catch (const Poco::Exception&) {
        rollBack();
        ex.entry.parts.push_back(summary);
        throw; // the connection broke or the body was malformed; the dispatcher answers
    }
    ex.entry.parts.push_back(summary);

    if (complete == "1") {
        // The data is flushed to disk before the name appears, so the target name is not given to
        // bytes that are still unwritten. The rename replaces an existing file of that name in one
        // step: a reader sees either the old file or the complete new one.
        if (::fsync(fd.get()) != 0 || ::rename(staging.c_str(), target.c_str()) != 0) {
            std::string why = std::strerror(errno);
            rollBack();
            // Uses the plain refusal, since the body has been drained and the part journalled
            // already. After the roll-back the staging file ends where this last chunk began, so
            // the chunk can be sent again.
            return server.sendUploadRefusal(ex, 500, "Cannot store the file: " + why);
        }
    }
    // Also the answer to a chunk with complete 0, which leaves the staging file waiting for the
    // next request.
    server.sendText(ex, 200, "text/html; charset=utf-8", UploadOk);
}

// ---------------------------------------------------------------------------------------------
// Explorer operations

bool explorerInstalled(ServerImpl& server, Exchange& ex, const Scenario& s) {
    // On failure the reply has already been sent, so callers must return without sending another.
    if (std::find(s.plugins.begin(), s.plugins.end(), "explorer") != s.plugins.end())
        return true;
    server.sendError(ex, 404, "The explorer application is not installed");
    return false;
}

// Resolves `path` + `name` to an item below a real folder. Sends the refusal and returns false when
// that is not possible.
bool resolveChild(ServerImpl& server, Exchange& ex, const PathModel& model, std::string& local) {
    std::string name = ex.field("name");
    if (!model.validName(name)) {
        server.sendCommand(ex, 0, "Invalid name: " + name);
        return false;
    }
    try {
        ResolvedPath folder = model.resolve(ex.field("path"), ex.session.access);
        // On Windows, and for the administrator of a box, names at the top level are not plain
        // folders below the root, so nothing can be created or deleted there. On other servers the
        // top is the root folder itself and the child is a share.
        if (folder.top && (model.isWindows() || model.isBoxAdmin(ex.session.access))) {
            server.sendCommand(ex, 0, "The top level of this server cannot be changed");
            return false;
        }
        // Only the path is built here. Whether the item exists is left to the caller, because
        // deleting needs it to exist and creating needs it not to.
        local = (folder.top ? server.root_ : folder.local) + "/" + name;
        return true;
    } catch (const PathError& e) {
        server.sendCommand(ex, 0, std::string("Invalid path: ") + e.what());
        return false;
    }
}

void deleteFile(ServerImpl& server, Exchange& ex) {
    Scenario s = server.scenarioCopy();
    if (!explorerInstalled(server, ex, s))
        return;
    PathModel model = server.pathModel(s);
    std::string local;
    if (!resolveChild(server, ex, model, local))
        return;
    std::error_code ec;
    // symlink_status() does not follow links, so a link whose target is missing still counts as
    // present and can be deleted.
    if (!fs::exists(fs::symlink_status(local, ec)))
        return server.sendCommand(ex, 0, "File or folder not found: " + ex.field("name"));
    if (server.isReadOnly(s, model, local))
        return server.sendCommand(ex, 0, "Permission denied: read-only location");
    // Removes a folder with everything in it; a link is removed itself and its target left alone.
    // After an error midway, whatever was already deleted stays deleted.
    fs::remove_all(local, ec);
    if (ec)
        return server.sendCommand(ex, 0, "Delete failed: " + ec.message());
    server.sendCommand(ex, 1, "Deleted");
}

void createFolder(ServerImpl& server, Exchange& ex) {
    Scenario s = server.scenarioCopy();
    if (!explorerInstalled(server, ex, s))
        return;
    PathModel model = server.pathModel(s);
    std::string local;
    if (!resolveChild(server, ex, model, local))
        return;
    std::error_code ec;
    // Just one level is created, so the parent must already be a folder. A missing parent is
    // reported by the path the client sent, not by the local one.
    std::string parent = fs::path(local).parent_path().string();
    if (!fs::is_directory(parent, ec))
        return server.sendCommand(ex, 0, "Folder not found: " + ex.field("path"));
    if (server.isReadOnly(s, model, local))
        return server.sendCommand(ex, 0, "Permission denied: read-only location");
    if (fs::exists(fs::symlink_status(local, ec)))
        return server.sendCommand(ex, 0, "A file or folder of that name exists: " + ex.field("name"));
    // create_directory() returns false without an error if the folder has appeared since the check
    // above, so both the result and `ec` are tested.
    if (!fs::create_directory(local, ec) || ec)
        return server.sendCommand(ex, 0, "Create failed: " + ec.message());
    server.sendCommand(ex, 1, "Folder created");
}

// Both fields are full server paths, so renaming within a folder and moving to another are the
// same operation. All checks come before the one call that changes anything.
void renameOrMove(ServerImpl& server, Exchange& ex) {
    Scenario s = server.scenarioCopy();
    if (!explorerInstalled(server, ex, s))
        return;
    PathModel model = server.pathModel(s);
    ResolvedPath from, to;
    try {
        from = model.resolve(ex.field("fromname"), ex.session.access);
        to = model.resolve(ex.field("toname"), ex.session.access);
    } catch (const PathError& e) {
        return server.sendCommand(ex, 0, std::string("Invalid path: ") + e.what());
    }
    // Applies to both ends: a share can neither be moved away nor be created or replaced by a
    // move.
    if (from.top || to.top || from.isShareLevel || to.isShareLevel)
        return server.sendCommand(ex, 0, "The top level of this server cannot be changed");
    // Takes the new name from the resolved path and checks it separately, as a path that resolves
    // does not by itself show that its last component is a permitted name.
    std::string toName = fs::path(to.local).filename().string();
    if (!model.validName(toName))
        return server.sendCommand(ex, 0, "Invalid name: " + toName);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(from.local, ec)))
        return server.sendCommand(ex, 0, "File or folder not found: " + ex.field("fromname"));
    if (!fs::is_directory(fs::path(to.local).parent_path(), ec))
        return server.sendCommand(ex, 0, "Destination folder not found: " + ex.field("toname"));
    // On POSIX systems a rename silently replaces an existing file, so an occupied destination has
    // to be refused here.
    if (fs::exists(fs::symlink_status(to.local, ec)))
        return server.sendCommand(ex, 0, "Destination exists: " + ex.field("toname"));
    // The added slash makes this a comparison of whole components: moving "/r/Docs" to "/r/Docs/a"
    // is refused, while "/r/Docs2/a" is allowed.
    if (to.local.compare(0, from.local.size() + 1, from.local + "/") == 0)
        return server.sendCommand(ex, 0, "A folder cannot be moved into itself");
    // A move changes the source folder as well as the destination, so both places must be
    // writable.
    if (server.isReadOnly(s, model, from.local) || server.isReadOnly(s, model, to.local))
        return server.sendCommand(ex, 0, "Permission denied: read-only location");
    fs::rename(from.local, to.local, ec);
    if (ec)
        return server.sendCommand(ex, 0, "Rename or move failed: " + ec.message());
    server.sendCommand(ex, 1, "Renamed");
}

// ---------------------------------------------------------------------------------------------
// Remote management

bool rmcEnabled(ServerImpl& server, Exchange& ex) {
    // On failure the 404 has already been sent, and the caller only has to return.
    if (!server.scenarioCopy().rmcLevel.empty())
        return true;
    server.sendError(ex, 404, "Remote management is not enabled on this server");
    return false;
}

void rmcCommands(ServerImpl& server, Exchange& ex) {
    if (!rmcEnabled(server, ex))
        return;
    std::vector<RmcCommand> commands;
    {
        std::lock_guard<std::mutex> lock(server.mutex_);
        // find() is used so that a poll from an unknown client id adds no queue; it simply gets an
        // empty list. The commands are copied under the lock and stay queued, so each poll returns
        // them again until ackRmcCommands() removes them.
        auto it = server.scenario_.rmcQueue.find(ex.field("remote_client_id"));
        if (it != server.scenario_.rmcQueue.end())
            commands = it->second;
    }
    std::string inner;
    for (const auto& c : commands)
        inner += "<rmc_command>" + tag("rid", c.rid) + tag("remote_command_id", c.commandId) +
                 tag("message", c.message) + "</rmc_command>";
    server.sendXml(ex, inner);
}

// Takes a list of ids joined by '#' and removes them from the client's queue, either all of them
// or none.
void ackRmcCommands(ServerImpl& server, Exchange& ex) {
    if (!rmcEnabled(server, ex))
        return;
    std::vector<std::string> rids;
    std::string list = ex.field("command_rids");
    // An empty list is valid: it removes nothing and is still acknowledged.
    if (!list.empty()) {
        std::size_t start = 0;
        while (true) {
            std::size_t hash = list.find('#', start);
            std::string rid =
                list.substr(start, hash == std::string::npos ? std::string::npos : hash - start);
            // "4#7" gives the ids 4 and 7. "#4", "4#" and "4##7" each contain an empty piece and
            // are refused as a whole, before the queue is looked at.
            if (rid.empty())
                return server.sendCommand(ex, 0, "Malformed command id list: " + list);
            rids.push_back(rid);
            if (hash == std::string::npos)
                break;
            start = hash + 1;
        }
    }
    // Held over both the check and the removal, so the queue cannot change between them. One
    // unknown id refuses the request while the queue is still whole.
    std::lock_guard<std::mutex> lock(server.mutex_);
    // For a client without a queue this makes an empty one, in which any id sent counts as
    // unknown.
    auto& queue = server.scenario_.rmcQueue[ex.field("remote_client_id")];
    for (const auto& rid : rids)
        if (std::none_of(queue.begin(), queue.end(), [&](const RmcCommand& c) { return c.rid == rid; }))
            return server.sendCommand(ex, 0, "Unknown command id " + rid);
    // remove_if() keeps the remaining commands in their order, so later polls return them in the
    // order they were queued.
    queue.erase(std::remove_if(queue.begin(), queue.end(),
                               [&](const RmcCommand& c) {
                                   return std::find(rids.begin(), rids.end(), c.rid) != rids.end();
                               }),
                queue.end());
    server.sendCommand(ex, 1, "Acknowledged");
}

} // namespace

const std::vector<Route>& routes() {
    // Built once, on the first call, and kept for the life of the program, so the returned
    // reference stays valid. The first flag is true exactly where the handler reads form fields
    // with ex.field(). The second is false for the pages, the update document and the login steps,
    // and true for the rest. The string names the request's parameters: a name a handler reads
    // must stand in its row.
    static const std::vector<Route> table = {
        {"/", "GET", false, false, ReplyKind::Page, "", rootPage},
        {IndexPage, "GET", false, false, ReplyKind::Page, "", indexPage},
        {"/corvandrive/live/corvandriveversion.xml", "GET", false, false, ReplyKind::Data, "",
         updateDocument},
        {"/core/getauthenticationinfo", "GET", false, false, ReplyKind::Data, "", authenticationInfo},
        {"/core/loginprofile", "POST", true, false, ReplyKind::Command, "profile safemode autologin password",
         loginProfile},
        {"/core/authenticateprofile", "POST", true, false, ReplyKind::Command, "secretqn secretans password",
         authenticateProfile},
        {"/core/loginguest", "POST", true, false, ReplyKind::Command,
         "userid password remote_client_id remote_client_api_level remote_client_disp_name "
         "remote_client_app_version remote_client_os_type remote_client_os_version",
         loginGuest},
        {"/core/getsystemstatus", "GET", false, true, ReplyKind::Data, "", systemStatus},
        {"/core/getpluginlaunchlist", "GET", false, true, ReplyKind::Data, "", pluginList},
        {"/core/getfilelist", "POST", true, true, ReplyKind::Data, "path showhidden", fileList},
        {"/core/downloadfile", "GET", false, true, ReplyKind::Data, "filepath filename", downloadFile},
        {"/upload", "POST", false, true, ReplyKind::Upload, "appname path expandzip offset complete", upload},
        {"/app/explorer/deletefile", "POST", true, true, ReplyKind::Command, "path name", deleteFile},
        {"/app/explorer/renameormove", "POST", true, true, ReplyKind::Command, "fromname toname",
         renameOrMove},
        {"/app/explorer/createfolder", "POST", true, true, ReplyKind::Command, "path name", createFolder},
        {"/core/getrmccommands", "POST", true, true, ReplyKind::Data, "remote_client_id", rmcCommands},
        {"/core/ackrmccommands", "POST", true, true, ReplyKind::Command, "command_rids remote_client_id",
         ackRmcCommands},
    };
    return table;
}

} // namespace CorvanDev
