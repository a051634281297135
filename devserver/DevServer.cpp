/*
 * Runs an HTTP or HTTPS server in process over a folder tree, with faults that can be armed and a
 * journal of requests. POCO's factory makes one handler per request, which passes it to
 * ServerImpl::handle; this parses it, finds the route, reads a form, applies a fault, checks
 * session and required fields, and calls the route's handler. Scenario, sessions, armed faults and
 * holds are shared between the pool's threads under mutex_. Stopping ends the waits first, then
 * connections and threads, and last the temporary folder. Server is the facade through which a
 * host program reads and changes this state while requests run.
 */
#include "devserver/DevServer.h"
#include "devserver/ServerImpl.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/URI.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace CorvanDev {

namespace {

// 1048576 bytes, applied to form bodies and to the bodies of control requests. Routes that don't
// take a form leave their body to their handler, so this limit doesn't touch them.
constexpr std::size_t MaxFormBody = 1 << 20;

// Holds a plain reference, so the ServerImpl has to outlive every request; stop() sees to that by
// ending the HTTP server and joining the pool before the object goes away.
class Dispatcher : public Poco::Net::HTTPRequestHandler {
public:
    explicit Dispatcher(ServerImpl& server) : server_(server) {}
    void handleRequest(Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& resp) override {
        server_.handle(req, resp);
    }

private:
    ServerImpl& server_;
};

class Factory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    explicit Factory(ServerImpl& server) : server_(server) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
        // POCO takes ownership of the handler and deletes it after the request.
        return new Dispatcher(server_);
    }

private:
    ServerImpl& server_;
};

std::string makeTempRoot() {
    std::string pattern = (fs::temp_directory_path() / "corvan-devserver-XXXXXX").string();
    // mkdtemp writes the final name into its argument, hence the writable copy with its own
    // terminating zero.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr)
        throw ServerError("cannot create a temporary folder for the served tree");
    return buffer.data();
}

bool isLoopback(const Poco::Net::SocketAddress& address) {
    return address.host().isLoopback() ||
           (address.host().family() == Poco::Net::IPAddress::IPv6 && address.host().isIPv4Mapped() &&
            address.host().toString().find("127.") != std::string::npos);
}

// Collects at most limit bytes. A body of exactly limit bytes passes; one byte more sets tooLarge,
// and the string then holds just the blocks read before the overflow, so callers must look at the
// flag before they use the result.
std::string readBody(std::istream& in, std::size_t limit, bool& tooLarge) {
    std::string body;
    char buffer[8192];
    tooLarge = false;
    while (in) {
        in.read(buffer, sizeof buffer);
        // The last read is usually short and puts the stream in a failed state, yet its bytes are
        // valid. That is why the count decides here, and the stream state only at the top of the
        // loop.
        std::streamsize got = in.gcount();
        if (got <= 0)
            break;
        if (body.size() + static_cast<std::size_t>(got) > limit) {
            tooLarge = true;
            // The rest is read and thrown away, so the client can finish sending before it gets
            // the error reply.
            ServerImpl::drain(in);
            break;
        }
        body.append(buffer, static_cast<std::size_t>(got));
    }
    return body;
}

// Looks at values alone, whatever the parameter is called, and needs an exact match. Form fields
// are filled in before faults are applied only for routes that take a form; elsewhere just the
// query can match.
bool hasValue(const Request& r, const std::string& value) {
    for (const auto& p : r.queryParams)
        if (p.second == value)
            return true;
    for (const auto& p : r.formFields)
        if (p.second == value)
            return true;
    return false;
}

// An array of two-element arrays, not an object, because headers, cookies and form fields may
// repeat a name and their order should survive.
Poco::JSON::Array::Ptr pairsJson(const std::vector<std::pair<std::string, std::string>>& pairs) {
    Poco::JSON::Array::Ptr a = new Poco::JSON::Array;
    for (const auto& p : pairs) {
        Poco::JSON::Array::Ptr pair = new Poco::JSON::Array;
        pair->add(p.first);
        pair->add(p.second);
        a->add(pair);
    }
    return a;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Life cycle

ServerImpl::ServerImpl(Scenario scenario, ServerOptions options)
    : options_(std::move(options)), scenario_(std::move(scenario)) {
    // Without a given root the server makes a temporary one and owns it, so stop() deletes it. A
    // root given by the caller is created when missing but never deleted.
    if (options_.root.empty()) {
        root_ = makeTempRoot();
        ownsRoot_ = true;
    } else {
        root_ = fs::absolute(options_.root).lexically_normal().string();
        // Paths are built as root_ + "/" + name, so a trailing slash is cut: "/srv/tree/" becomes
        // "/srv/tree". A root of "/" stays as it is.
        if (root_.size() > 1 && root_.back() == '/')
            root_.pop_back();
        std::error_code ec;
        fs::create_directories(root_, ec);
        // The error code from the creation is not looked at; this test decides, whether the folder
        // existed before or was just made.
        if (!fs::is_directory(root_))
            throw ServerError("cannot serve " + root_ + ": not a folder");
    }
    try {
        prepareRoot(scenario_);
        // Every fault starts with no request seen and not spent. No lock is needed, as no request
        // thread runs until http_->start() below.
        for (const auto& f : scenario_.faults)
            faults_.push_back({f, 0, false});

        Poco::Net::SocketAddress address(options_.bindAddress, options_.port);
        std::unique_ptr<Poco::Net::ServerSocket> socket;
        // Either file alone already selects HTTPS, so a certificate without its key ends in an
        // error instead of a server that quietly speaks plain HTTP.
        tls_ = !options_.tlsCertFile.empty() || !options_.tlsKeyFile.empty();
        if (tls_) {
            if (options_.tlsCertFile.empty() || options_.tlsKeyFile.empty())
                throw ServerError("HTTPS needs both a certificate and a key file");
            Poco::Net::initializeSSL();
            // Remembers that uninitializeSSL() is owed; both the catch block below and stop() rely
            // on this flag to keep the two calls paired.
            sslInitialised_ = true;
            Poco::Net::Context::Ptr context = new Poco::Net::Context(
                Poco::Net::Context::SERVER_USE, options_.tlsKeyFile, options_.tlsCertFile, "",
                Poco::Net::Context::VERIFY_NONE, 9, false, "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH");
            socket = std::make_unique<Poco::Net::SecureServerSocket>(address, 64, context);
        } else {
            socket = std::make_unique<Poco::Net::ServerSocket>(address, 64);
        }
        // Read back from the bound socket, not taken from the options: with port 0 the system
        // picks a free port, and this is where its number becomes known.
        port_ = socket->address().port();

        auto* params = new Poco::Net::HTTPServerParams;
        params->setMaxThreads(options_.threads);
        params->setMaxQueued(128);
        params->setKeepAlive(true);
        // Poco::Timespan counts microseconds, so 5000 ms becomes 5000000.
        params->setKeepAliveTimeout(
            Poco::Timespan(static_cast<Poco::Timespan::TimeDiff>(options_.keepAliveMs) * 1000));
        params->setTimeout(Poco::Timespan(120, 0));
        // The upper bound may not be below the lower one, so a setting of 1 thread still gives a
        // pool of two. The pool has to outlive http_, which runs its connections on it.
        pool_ = std::make_unique<Poco::ThreadPool>(2, std::max(2, options_.threads));
        // The HTTP server keeps its own handle to the listening socket and takes over the factory
        // and the parameters, so the local socket pointer may go at the end of the block.
        http_ = std::make_unique<Poco::Net::HTTPServer>(new Factory(*this), *pool_, *socket, params);
        http_->start();
    } catch (const Poco::Exception& e) {
        // The destructor doesn't run for an object whose constructor throws, so the SSL set-up is
        // undone here.
        if (sslInitialised_)
            Poco::Net::uninitializeSSL();
        throw ServerError("cannot start the reference server: " + e.displayText());
    } catch (const fs::filesystem_error& e) {
        throw ServerError(std::string("cannot prepare the served folder: ") + e.what());
    }
}

ServerImpl::~ServerImpl() {
    stop();
}

// Adds folders and never removes one: a drive or folder that a new scenario no longer names stays
// on disk. Errors are ignored. Some callers hold mutex_, so this must not lock it.
void ServerImpl::prepareRoot(const Scenario& s) {
    std::error_code ec;
    if (s.os == Os::Windows)
        for (const auto& d : s.windowsDrives)
            fs::create_directories(root_ + "/" + d, ec);
    for (const auto& f : s.extraFolders)
        fs::create_directories(root_ + "/" + f, ec);
}

// The order of the steps matters: waiting requests are let go first, then the connections end,
// then the threads, and only then what they were using. A second call returns at once, so the
// destructor may follow an explicit stop.
void ServerImpl::stop() {
    if (stopped_)
        return;
    stopped_ = true;
    {
        // Wakes requests in a Hold fault and replies being dripped. If this came later, joinAll()
        // below would wait for a held request that nobody releases any more.
        std::lock_guard<std::mutex> lock(mutex_);
        holdsEnded_ = true;
        holdReleased_.notify_all();
    }
    if (http_) {
        // POCO's acceptor notices the stop only between polls of 250 ms; a few connection attempts
        // wake it at once, which saves a quarter second for every server a test starts.
        std::atomic<bool> stopping{true};
        std::string host = options_.bindAddress == "0.0.0.0" ? "127.0.0.1" : options_.bindAddress;
        std::thread waker([&] {
            while (stopping) {
                try {
                    Poco::Net::StreamSocket knock;
                    // Gives up after 100000 microseconds (100 ms), so the join below can't hang on
                    // a connection attempt for long.
                    knock.connect(Poco::Net::SocketAddress(host, port_), Poco::Timespan(0, 100000));
                } catch (const Poco::Exception&) {
                    // Refused once the listener is gone: nothing left to wake.
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        // Aborts the connections that are open; a request inside a Delay fault finishes its wait.
        http_->stopAll(true);
        // The thread uses stopping and host by reference, so it has to be joined before this block
        // ends.
        stopping = false;
        waker.join();
        http_.reset();
    }
    if (pool_) {
        // Handlers still running use this object and the served folder, so nothing further is
        // taken down until the last of them has returned.
        pool_->joinAll();
        pool_.reset();
    }
    // Comes after http_ is gone, since its connections may use SSL until then.
    if (sslInitialised_) {
        Poco::Net::uninitializeSSL();
        sslInitialised_ = false;
    }
    // Last, as no request can touch the files any more. A root that the caller supplied is left
    // alone.
    if (ownsRoot_) {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
}

// ---------------------------------------------------------------------------------------------
// Shared state

Scenario ServerImpl::scenarioCopy() const {
    // The caller gets a snapshot that it can read without the lock; a later change of the scenario
    // doesn't show in it.
    std::lock_guard<std::mutex> lock(mutex_);
    return scenario_;
}

// Built from the scenario passed in and not from scenario_, so a caller with a snapshot needs no
// lock and sees one consistent state.
PathModel ServerImpl::pathModel(const Scenario& s) const {
    return PathModel(root_, s.os, s.windowsDrives);
}

// Each read-only path is resolved as admin and as guest, because the same path may lead to
// different local places for the two. A path that can't be resolved for one of them is skipped for
// that one only.
bool ServerImpl::isReadOnly(const Scenario& s, const PathModel& model, const std::string& local) const {
    for (const auto& ro : s.readOnlyPaths) {
        for (Access a : {Access::Admin, Access::Guest}) {
            std::string roLocal;
            try {
                ResolvedPath r = model.resolve(ro, a);
                roLocal = r.top ? root_ : r.local;
            } catch (const PathError&) {
                continue;
            }
            // The slash keeps siblings out: "/srv/Docs" covers itself and "/srv/Docs/a.txt", but
            // not "/srv/Docs2".
            if (local == roLocal || local.compare(0, roLocal.size() + 1, roLocal + "/") == 0)
                return true;
        }
    }
    return false;
}

std::string ServerImpl::newSession(const Session& session) {
    std::ostringstream token;
    std::random_device rd;
    for (int i = 0; i < 4; ++i)
        token << std::hex << rd();
    std::string id =
        token.str() + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    // The id is complete before the lock is taken, so mutex_ covers just the insertion into the
    // map.
    std::lock_guard<std::mutex> lock(mutex_);
    sessions_[id] = session;
    return id;
}

// ---------------------------------------------------------------------------------------------
// Replies

void ServerImpl::drain(std::istream& in) {
    char buffer[65536];
    // A short last block makes read() fail although bytes arrived, so gcount() keeps the loop
    // alive: 70000 bytes come as 65536, then 4464, then 0, which ends it. Reading a refused body
    // to its end keeps the connection in step, as the next request starts where this body stops.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    }
}

void ServerImpl::dropConnection(Exchange& ex) {
    // Tells the rest of the code that the exchange is over. The journal gets the status already
    // sent, or 0 when the client never got a reply.
    ex.dropped = true;
    // Journalled before the peer can see the connection end, so a client that reads the journal
    // right after its request failed finds the request there.
    record(ex, ex.resp.sent() ? static_cast<int>(ex.resp.getStatus()) : 0);
    ex.resp.setKeepAlive(false);
    try {
        // The socket can be reached only through POCO's concrete request class. Should the cast
        // fail, it throws std::bad_cast, which the handler below absorbs as well.
        auto& impl = dynamic_cast<Poco::Net::HTTPServerRequestImpl&>(ex.req);
        impl.socket().shutdown();
    } catch (const std::exception&) {
        // Already gone: nothing more to drop.
    }
}

void ServerImpl::sendText(Exchange& ex, int status, const std::string& contentType, const std::string& body) {
    ex.resp.setStatusAndReason(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status));
    ex.resp.setContentType(contentType);
    // The full length is announced even when the body will be cut, which is how the client can
    // tell that the reply is incomplete.
    ex.resp.setContentLength64(static_cast<Poco::Int64>(body.size()));
    // Journalled before the first byte leaves, so a client that has its answer also finds the
    // request in the journal.
    record(ex, status);
    std::ostream& out = ex.resp.send();
    if (ex.dripMs > 0) {
        // Dripping and cutting combine: with a body of 500 bytes and cutAfter 100, a hundred bytes
        // trickle out and the connection is then dropped. A cutAfter at or above the body size
        // lets everything through.
        const std::size_t limit = static_cast<std::size_t>(std::min<std::uint64_t>(body.size(), ex.cutAfter));
        drip(ex, out, body.data(), limit);
        if (limit < body.size())
            dropConnection(ex);
        return;
    }
    // A cut at exactly the body size is no cut: the whole body goes out and the connection stays.
    if (ex.cutAfter < body.size()) {
        out.write(body.data(), static_cast<std::streamsize>(ex.cutAfter));
        // Pushes the partial body out before the socket is shut down, or the client might see
        // fewer bytes than cutAfter.
        out.flush();
        dropConnection(ex);
        return;
    }
    out.write(body.data(), static_cast<std::streamsize>(body.size()));
}

// Sends one byte, then waits dripMs, so 100 bytes at 1000 ms take about 100 seconds. The
// exceptions end up in handle(), which drops the connection because the reply has already started.
void ServerImpl::drip(Exchange& ex, std::ostream& out, const char* data, std::size_t size) {
    out.flush();
    for (std::size_t i = 0; i < size; ++i) {
        out.write(data + i, 1);
        out.flush();
        if (!out.good())
            throw Poco::Net::NetException("the client went away during a dripped reply");
        std::unique_lock<std::mutex> lock(mutex_);
        // Waits on the condition variable instead of sleeping, so stop() can end a drip at once. A
        // timeout gives false and leads to the next byte; a wake-up from releaseHolds() leaves the
        // condition false, and the wait goes on.
        if (holdReleased_.wait_for(lock, std::chrono::milliseconds(ex.dripMs), [&] { return holdsEnded_; }))
            throw Poco::Net::NetException("the server stops");
    }
}

// Produces a body of any size from one small buffer, so the server's own memory stays flat. The
// cut and drip settings are not looked at here.
void ServerImpl::sendHuge(Exchange& ex, std::uint64_t size) {
    ex.resp.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_OK);
    ex.resp.setContentType("text/html; charset=utf-8");
    ex.resp.setContentLength64(static_cast<Poco::Int64>(size));
    record(ex, 200);
    std::ostream& out = ex.resp.send();
    std::uint64_t sent = 0;
    if (ex.route && ex.route->reply != ReplyKind::Upload) {
        // An XML reply whose one element never ends: a parser reads on until its reader stops.
        const std::string head = "<?xml version=\"1.0\"?>\n<response><filler>";
        // A size smaller than the opening text sends just its first bytes, which keeps the body in
        // line with the announced length.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(head.size(), size));
        out.write(head.data(), static_cast<std::streamsize>(n));
        sent = n;
    }
    std::string piece;
    // "OK " is three bytes long, so the piece ends up at 65538 bytes.
    while (piece.size() < 65536)
        piece += "OK ";
    while (sent < size) {
        // The last piece is trimmed to what is left, so the total matches Content-Length exactly.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - sent));
        out.write(piece.data(), static_cast<std::streamsize>(n));
        if (!out.good())
            throw Poco::Net::NetException("the client went away during a huge reply");
        sent += n;
    }
}

void ServerImpl::sendEntries(Exchange& ex, std::uint64_t count) {
    const std::string folder = ex.field("path");
    ex.resp.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_OK);
    ex.resp.setContentType("text/xml; charset=utf-8");
    // The total length isn't known before the entries are made, so the reply goes out chunked
    // instead of with a Content-Length.
    ex.resp.setChunkedTransferEncoding(true);
    record(ex, 200);
    std::ostream& out = ex.resp.send();
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<response>";
    // Escaped once, ahead of the loop, since it appears twice in each entry. The made-up names
    // f0.txt, f1.txt and so on need no escaping.
    const std::string dir = xmlEscape(folder);
    std::string batch;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::string name = "f" + std::to_string(i) + ".txt";
        batch += "<entry><name>" + name + "</name><path>" + dir + "/" + name + "</path><dirpath>" + dir +
                 "</dirpath><type>file</type><isroot>0</isroot><fullsize>1</fullsize>"
                 "<modifiedepoch>1700000000</modifiedepoch><canupload>1</canupload></entry>";
        // Entries are gathered to a little over 64 KiB per write, and the last one flushes the
        // remainder. With a count of 0 the loop is skipped and the client gets an empty response
        // element.
        if (batch.size() > 65536 || i + 1 == count) {
            out << batch;
            batch.clear();
            if (!out.good())
                throw Poco::Net::NetException("the client went away during a long listing");
        }
    }
    out << "</response>\n";
}

// The inner text is inserted as it is, so callers must pass well-formed XML with its values
// already escaped.
void ServerImpl::sendXml(Exchange& ex, const std::string& inner) {
    sendText(ex, 200, "text/xml; charset=utf-8",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<response>" + inner + "</response>\n");
}

// The outcome travels in the result element while the HTTP status stays 200; a Refuse fault sends
// 0 here.
void ServerImpl::sendCommand(Exchange& ex, int result, const std::string& message) {
    sendXml(ex, "<command><result>" + std::to_string(result) + "</result><message>" + xmlEscape(message) +
                    "</message></command>");
}

void ServerImpl::sendError(Exchange& ex, int status, const std::string& text) {
    sendText(ex, status, "text/plain; charset=utf-8", text + "\n");
}

// The message goes into an HTML comment after the MESSAGE: mark, without escaping.
void ServerImpl::sendUploadRefusal(Exchange& ex, int status, const std::string& message) {
    sendText(ex, status, "text/html; charset=utf-8",
             "<html><body><!-- MESSAGE:" + message + "--></body></html>\n");
}

// ---------------------------------------------------------------------------------------------
// Dispatch

void ServerImpl::handle(Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& resp) {
    // Writes that bypass POCO's MSG_NOSIGNAL (sendfile, OpenSSL's own writes) must not raise
    // SIGPIPE in the host process when a client hangs up; blocked here, they report EPIPE.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // The mask belongs to the thread, and any thread of the pool may get the request, so it is set
    // on each one. Repeating it on the same thread changes nothing.
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    Exchange ex(req, resp);
    Request& e = ex.entry;
    e.method = req.getMethod();
    // The client's address and port name the connection: requests on one kept connection share it.
    e.connection = req.clientAddress().toString();
    // Without a length or chunking there is no way to tell where the body ends.
    if ((e.method == "POST" || e.method == "PUT") && !req.hasContentLength() &&
        !req.getChunkedTransferEncoding()) {
        ex.noBody = true;
        // Whatever the client may still send is not read: this connection ends with the reply.
        resp.setKeepAlive(false);
    }
    bool control = false;
    try {
        Poco::URI uri(req.getURI());
        e.path = uri.getPath();
        e.query = uri.getRawQuery();
        for (const auto& h : req)
            e.headers.emplace_back(h.first, h.second);
        Poco::Net::NameValueCollection cookies;
        req.getCookies(cookies);
        for (const auto& c : cookies)
            e.cookies.emplace_back(c.first, c.second);
        // Eleven is the length of the prefix. The flag is set before the query is decoded, and a
        // malformed query is answered below for control paths too.
        control = e.path.compare(0, 11, "/__control/") == 0;
        e.queryParams = decodeForm(e.query);
    } catch (const FormError& err) {
        // This answers the request. Both the control branch and the routing further down test
        // resp.sent() and are then skipped.
        drain(ex.body());
        sendError(ex, 400, std::string("Malformed query: ") + err.what());
    } catch (const Poco::Exception& err) {
        drain(ex.body());
        sendError(ex, 400, "Malformed request: " + err.displayText());
    }

    // Control requests leave here, so routes, faults and sessions don't apply to them.
    if (!resp.sent() && control) {
        handleControl(ex);
        return;
    }

    std::string failure;
    try {
        // Wrapped in a lambda so that each early return leaves just the routing and still reaches
        // the failure handling and the journal entry below.
        if (!resp.sent())
            [&] {
                const Route* route = nullptr;
                bool pathKnown = false;
                // The whole table is searched, as one path may be listed under several methods.
                // That tells an unknown path (404) from a known one asked with the wrong method
                // (405).
                for (const auto& r : routes()) {
                    if (e.path != r.path)
                        continue;
                    pathKnown = true;
                    if (e.method == r.method)
                        route = &r;
                }
                if (!route) {
                    drain(ex.body());
                    if (pathKnown)
                        sendError(ex, 405, "Method " + e.method + " not allowed for " + e.path);
                    else
                        sendError(ex, 404, "No such page: " + e.path);
                    return;
                }
                ex.route = route;
                if (route->form) {
                    // Compares the first 33 characters, the length of the type itself, so a suffix
                    // such as "; charset=utf-8" is accepted.
                    if (req.getContentType().compare(0, 33, "application/x-www-form-urlencoded") != 0) {
                        drain(ex.body());
                        sendError(ex, 400, "Expected a form body (application/x-www-form-urlencoded)");
                        return;
                    }
                    bool tooLarge = false;
                    e.body = readBody(ex.body(), MaxFormBody, tooLarge);
                    if (tooLarge) {
                        sendError(ex, 413, "Form body too large");
                        return;
                    }
                    try {
                        e.formFields = decodeForm(e.body);
                    } catch (const FormError& err) {
                        sendError(ex, 400, std::string("Malformed form body: ") + err.what());
                        return;
                    }
                }
                // Placed after the form is decoded, so a fault can match on form values, and
                // before the session check, so it also hits requests that aren't logged in. False
                // means that the fault has already answered or dropped the request.
                if (!applyFault(ex))
                    return;
                if (route->session) {
                    std::string token = e.cookie(SessionCookieName);
                    std::unique_lock<std::mutex> lock(mutex_);
                    auto it = sessions_.find(token);
                    if (token.empty() || it == sessions_.end()) {
                        // Released before the body is drained, or a slow client would block every
                        // other request that needs mutex_.
                        lock.unlock();
                        drain(ex.body());
                        sendError(ex, 401,
                                  token.empty() ? "Not logged in: no session cookie"
                                                : "Not logged in: unknown session");
                        return;
                    }
                    // Taken over by value under the lock, so the handler doesn't depend on the map
                    // entry afterwards.
                    ex.session = it->second;
                    e.account = ex.session.account;
                }
                // The required names are one string separated by blanks, read word by word. For
                // form routes they are looked up in the form body, for others in the query; the
                // first one absent gives a 400.
                std::istringstream required(route->required);
                std::string name;
                while (required >> name) {
                    bool present = route->form ? e.hasField(name) : e.hasParam(name);
                    if (!present) {
                        drain(ex.body());
                        sendError(ex, 400, "Missing field: " + name);
                        return;
                    }
                }
                route->handler(*this, ex);
            }();
    } catch (const Poco::Exception& err) {
        // Mostly the peer going away in the middle of a transfer.
        failure = err.displayText();
    } catch (const std::exception& err) {
        failure = err.what();
    }
    // Once the status line is out, a 500 can no longer be sent. Dropping the connection then shows
    // the client that the reply is broken.
    if (!failure.empty()) {
        try {
            if (resp.sent())
                dropConnection(ex);
            else
                sendError(ex, 500, "Server error: " + failure);
        } catch (const std::exception&) {
            ex.dropped = true; // nobody is listening any more; the journal still records the request
        }
    }

    // Catches exchanges that ended without any of the reply functions noting them; status 0 stands
    // for no reply at all.
    if (!ex.journaled)
        record(ex, resp.sent() ? static_cast<int>(resp.getStatus()) : 0);
}

// Only the first call for an exchange counts, so the reply functions, dropConnection() and
// handle() may all call it without doubling the entry. Control requests are left out.
void ServerImpl::record(Exchange& ex, int status) {
    if (ex.journaled || ex.entry.path.compare(0, 11, "/__control/") == 0)
        return;
    ex.journaled = true;
    ex.entry.status = status;
    if (options_.logRequests)
        std::cerr << "corvan-devserver: " << ex.entry.method << " " << ex.entry.path << " -> " << status
                  << (ex.entry.fault.empty() ? "" : " (fault " + ex.entry.fault + ")") << std::endl;
    journal_.add(ex.entry);
}

namespace {
// Ten entities, each ten of the one before: a parser that expanded them all would need gigabytes.
std::string billionLaughs() {
    std::string doc = "<?xml version=\"1.0\"?>\n<!DOCTYPE response [\n <!ENTITY lol0 \"lol\">\n";
    // Nine levels of tenfold references turn &lol9; into 10^9 copies of "lol", about 3 GB, from a
    // document of less than a kilobyte.
    for (int i = 1; i <= 9; ++i) {
        doc += " <!ENTITY lol" + std::to_string(i) + " \"";
        for (int k = 0; k < 10; ++k)
            doc += "&lol" + std::to_string(i - 1) + ";";
        doc += "\">\n";
    }
    doc += "]>\n<response><entry><name>&lol9;</name><path>/x</path><type>file</type></entry></response>\n";
    return doc;
}
} // namespace

// Applies at most one armed fault to the request. True lets the normal handling go on, possibly
// with settings left in ex that shape the reply; false means that the request is finished.
bool ServerImpl::applyFault(Exchange& ex) {
    Fault fault;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ArmedFault* hit = nullptr;
        for (auto& f : faults_) {
            if (f.spent || f.fault.path != ex.entry.path)
                continue;
            if (!f.fault.matchArg.empty() && !hasValue(ex.entry, f.fault.matchArg))
                continue;
            // Occurrence 0 hits every matching request, any other number just that one: with 3,
            // the first two matches raise seen to 2, and the third finds 2 + 1 == 3.
            bool due = f.fault.occurrence == 0 || f.seen + 1 == f.fault.occurrence;
            // Its count stays as it was, so two faults armed for occurrence 1 on the same path hit
            // the first and the second request. An earlier fault with occurrence 0 takes every
            // turn, and later ones for the same requests never get theirs.
            if (due && hit)
                continue; // its turn is taken by an earlier fault: it waits for the next request
            ++f.seen;
            if (due) {
                f.spent = f.fault.occurrence != 0;
                hit = &f;
            }
        }
        if (!hit)
            return true;
        // Works on a copy from here on, so the mutex isn't held while the fault sleeps or sends,
        // and the list may be cleared meanwhile.
        fault = hit->fault;
    }
    // Set before anything is sent, since the reply functions write the journal entry.
    ex.entry.fault = faultKindName(fault.kind);
    switch (fault.kind) {
    case Fault::Kind::Delay:
        std::this_thread::sleep_for(std::chrono::milliseconds(fault.delayMs));
        return true;
    case Fault::Kind::CutBody:
        ex.cutAfter = fault.cutAfter;
        return true;
    case Fault::Kind::PauseBody:
        // The position of the pause comes from the same cutAfter field that CutBody uses.
        ex.pauseAfter = fault.cutAfter;
        return true;
    case Fault::Kind::Status:
        drain(ex.body());
        if (fault.body.empty())
            sendError(ex, fault.status, "Fault: status " + std::to_string(fault.status));
        else
            sendText(ex, fault.status, "text/html; charset=utf-8", fault.body);
        return false;
    case Fault::Kind::Drip:
        // A drip without a delay falls back to one byte per second.
        ex.dripMs = fault.delayMs > 0 ? fault.delayMs : 1000;
        return true;
    case Fault::Kind::HugeBody:
        drain(ex.body());
        sendHuge(ex, fault.size);
        return false;
    case Fault::Kind::Laughs:
        drain(ex.body());
        sendText(ex, 200, "text/xml; charset=utf-8", billionLaughs());
        return false;
    case Fault::Kind::Entries:
        drain(ex.body());
        sendEntries(ex, fault.count);
        return false;
    case Fault::Kind::NotXml:
        drain(ex.body());
        // Not well-formed on purpose (the <p> is never closed), so no XML parser accepts it.
        sendText(ex, 200, "text/html; charset=utf-8",
                 "<html><head><title>Maintenance</title></head><body><p>Service unavailable</body></html>\n");
        return false;
    case Fault::Kind::Refuse:
        drain(ex.body());
        // The refusal takes the form the client expects from this route: command XML with result
        // 0, or an upload page, both under HTTP status 200. Other routes get a plain 403.
        if (ex.route->reply == ReplyKind::Command)
            sendCommand(ex, 0, fault.message);
        else if (ex.route->reply == ReplyKind::Upload)
            sendUploadRefusal(ex, 200, fault.message);
        else
            sendError(ex, 403, fault.message);
        return false;
    case Fault::Kind::CloseConnection:
        // Neither reads the body nor replies, so the journal shows status 0.
        dropConnection(ex);
        return false;
    case Fault::Kind::CloseAfter:
        // The request is handled normally; only the connection ends after its reply.
        ex.resp.setKeepAlive(false);
        return true;
    case Fault::Kind::Hold: {
        std::unique_lock<std::mutex> lock(mutex_);
        // Remembers the generation at arrival and waits for it to change. A request held at 4 goes
        // on when releaseHolds() makes it 5, while one that arrives afterwards reads 5 and waits
        // for the next release.
        const std::uint64_t generation = holdGeneration_;
        // Counted under the same lock that the wait gives up, so once heldRequests() reports a
        // request, releaseHolds() is sure to reach it.
        ++holding_;
        holdReleased_.wait(lock, [&] { return holdGeneration_ != generation || holdsEnded_; });
        --holding_;
        return true;
    }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Control interface for scripts: loopback only, never journalled.

void ServerImpl::handleControl(Exchange& ex) {
    Request& e = ex.entry;
    if (!isLoopback(ex.req.clientAddress())) {
        drain(ex.body());
        sendError(ex, 403, "The control interface answers loopback clients only");
        return;
    }
    bool tooLarge = false;
    std::string body = readBody(ex.body(), MaxFormBody, tooLarge);
    try {
        if (tooLarge)
            return sendError(ex, 413, "Body too large");
        // Drops the prefix, so "/__control/fault" gives "fault".
        std::string action = e.path.substr(11);
        bool post = e.method == "POST";
        // A scenario arrives as JSON and is parsed from the raw body further down; the other
        // actions take form fields.
        if (post && action != "scenario")
            e.formFields = decodeForm(body);
        // A missing field becomes a FormError and so a 400. The actions call this before they take
        // the lock or change anything.
        auto need = [&](const char* name) {
            if (!e.hasField(name))
                throw FormError(std::string("missing field ") + name);
            return e.field(name);
        };
        if (action == "journal" && e.method == "GET") {
            std::vector<Request> entries =
                e.hasParam("path") ? journal_.forPath(e.param("path")) : journal_.all();
            Poco::JSON::Array out;
            for (const auto& r : entries) {
                Poco::JSON::Object::Ptr o = new Poco::JSON::Object;
                o->set("seq", static_cast<Poco::UInt64>(r.seq));
                o->set("method", r.method);
                o->set("path", r.path);
                o->set("query", r.query);
                o->set("status", r.status);
                o->set("connection", r.connection);
                o->set("fault", r.fault);
                o->set("account", r.account);
                o->set("headers", pairsJson(r.headers));
                o->set("cookies", pairsJson(r.cookies));
                // Tests in-process see the whole body; over the wire, passwords and answers stay hidden.
                auto form = r.formFields;
                // The raw body repeats the form fields, so one masked field hides the body as a
                // whole. Masking works on a copy; the journal keeps the real values.
                bool secret = false;
                for (auto& f : form)
                    if (f.first == "password" || f.first == "secretans") {
                        f.second = "(hidden)";
                        secret = true;
                    }
                o->set("form", pairsJson(form));
                o->set("body", secret ? std::string("(hidden: carries a password)") : r.body);
                Poco::JSON::Array::Ptr parts = new Poco::JSON::Array;
                for (const auto& p : r.parts) {
                    Poco::JSON::Object::Ptr po = new Poco::JSON::Object;
                    po->set("name", p.name);
                    po->set("filename", p.filename);
                    po->set("contentType", p.contentType);
                    // For uploaded parts the size is reported, not the content.
                    po->set("size", static_cast<Poco::UInt64>(p.size));
                    parts->add(po);
                }
                o->set("parts", parts);
                out.add(o);
            }
            std::ostringstream text;
            out.stringify(text, 1);
            return sendText(ex, 200, "application/json", text.str() + "\n");
        }
        // Reading the journal is the one GET action; a POST to it falls through to the 404 at the
        // end of the chain.
        if (!post)
            return sendError(ex, 405, "Control actions other than journal are POST");
        if (action == "clearjournal") {
            journal_.clear();
        } else if (action == "fault") {
            Fault f;
            f.path = need("path");
            f.kind = faultKindFromName(need("kind"));
            // Optional fields that are absent leave the defaults of Fault in place. Text that
            // isn't a number makes stoi or stoull throw, which is answered with a 400 below.
            if (e.hasField("occurrence"))
                f.occurrence = std::stoi(e.field("occurrence"));
            f.matchArg = e.field("matcharg");
            if (e.hasField("delay_ms"))
                f.delayMs = std::stoi(e.field("delay_ms"));
            if (e.hasField("status"))
                f.status = std::stoi(e.field("status"));
            if (e.hasField("cut_after"))
                f.cutAfter = std::stoull(e.field("cut_after"));
            if (e.hasField("message"))
                f.message = e.field("message");
            f.body = e.field("body");
            if (e.hasField("size"))
                f.size = std::stoull(e.field("size"));
            if (e.hasField("count"))
                f.count = std::stoull(e.field("count"));
            // Armed only after all fields have been read, so a bad request leaves the list
            // unchanged.
            std::lock_guard<std::mutex> lock(mutex_);
            faults_.push_back({f, 0, false});
        } else if (action == "clearfaults") {
            std::lock_guard<std::mutex> lock(mutex_);
            faults_.clear();
        } else if (action == "rmc") {
            RmcCommand c{need("rid"), need("command_id"), e.field("message")};
            std::string client = need("client_id");
            std::lock_guard<std::mutex> lock(mutex_);
            scenario_.rmcQueue[client].push_back(c);
        } else if (action == "update") {
            std::string version = need("version"), url = need("url");
            // Version and address change under one lock, so no request can see the new one of the
            // two beside the old other.
            std::lock_guard<std::mutex> lock(mutex_);
            scenario_.updateVersion = version;
            scenario_.updateUrl = url;
        } else if (action == "scenario") {
            // Parsed before the lock is taken: a faulty document throws here and leaves the
            // running scenario and its faults untouched.
            Scenario s = Scenario::fromJson(body);
            std::lock_guard<std::mutex> lock(mutex_);
            // Faults armed so far are dropped and those of the new scenario start counting from
            // zero. Sessions and the journal carry over.
            faults_.clear();
            for (const auto& f : s.faults)
                faults_.push_back({f, 0, false});
            // Moved only after the loop above has read the faults out of s.
            scenario_ = std::move(s);
            prepareRoot(scenario_);
        } else {
            return sendError(ex, 404, "No such control action: " + action);
        }
        sendText(ex, 200, "text/plain", "done\n");
    } catch (const FormError& err) {
        sendError(ex, 400, err.what());
    } catch (const ScenarioError& err) {
        sendError(ex, 400, err.what());
    } catch (const std::logic_error& err) { // stoi and friends
        sendError(ex, 400, std::string("bad number: ") + err.what());
    }
}

// ---------------------------------------------------------------------------------------------
// Public facade

Server::Server(Scenario scenario, ServerOptions options)
    : impl_(std::make_unique<ServerImpl>(std::move(scenario), std::move(options))) {}

// Defined here, where ServerImpl is a complete type, as unique_ptr needs that to delete it.
Server::~Server() = default;

std::uint16_t Server::port() const {
    return impl_->port_;
}

// A wildcard or empty bind address isn't something a client can connect to, so the address names
// loopback instead. The port is the one really bound.
std::string Server::baseUrl() const {
    std::string host = impl_->options_.bindAddress;
    if (host == "0.0.0.0" || host.empty())
        host = "127.0.0.1";
    return std::string(impl_->tls_ ? "https://" : "http://") + host + ":" + std::to_string(impl_->port_);
}

const std::string& Server::root() const {
    return impl_->root_;
}
bool Server::isTls() const {
    return impl_->tls_;
}
void Server::stop() {
    impl_->stop();
}

Scenario Server::scenario() const {
    return impl_->scenarioCopy();
}

// The callback runs with mutex_ held, so it must not call methods of this Server that lock it,
// such as scenario() or armFault(); that would deadlock. Changing the faults inside the scenario
// arms nothing here, as the armed ones are kept in a separate list.
void Server::updateScenario(const std::function<void(Scenario&)>& change) {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    change(impl_->scenario_);
    impl_->prepareRoot(impl_->scenario_);
}

const Journal& Server::journal() const {
    return impl_->journal_;
}
Journal& Server::journal() {
    return impl_->journal_;
}

// Appended at the end: when several faults are due for one request, the one armed first wins.
void Server::armFault(const Fault& fault) {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    impl_->faults_.push_back({fault, 0, false});
}

void Server::clearFaults() {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    impl_->faults_.clear();
}

// Lets go of the requests held at this moment; those that arrive later wait for another call.
void Server::releaseHolds() {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    ++impl_->holdGeneration_;
    impl_->holdReleased_.notify_all();
}

std::size_t Server::heldRequests() const {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    return impl_->holding_;
}

void Server::queueRmcCommand(const std::string& clientId, const RmcCommand& command) {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    impl_->scenario_.rmcQueue[clientId].push_back(command);
}

// Returns a copy and leaves the queue as it is. A client without a queue gets an empty list, and
// looking it up creates no entry.
std::vector<RmcCommand> Server::pendingRmcCommands(const std::string& clientId) const {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    auto it = impl_->scenario_.rmcQueue.find(clientId);
    return it == impl_->scenario_.rmcQueue.end() ? std::vector<RmcCommand>() : it->second;
}

void Server::setUpdateDocument(const std::string& version, const std::string& downloadUrl) {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    impl_->scenario_.updateVersion = version;
    impl_->scenario_.updateUrl = downloadUrl;
}

std::string Server::serverPathFor(const std::string& relative, Access access) const {
    Scenario s = impl_->scenarioCopy();
    return impl_->pathModel(s).serverPathFor(relative, access);
}

// The path is relative to the root and without a leading slash, as in "Data/big.bin"; an empty one
// gives the root itself.
std::string Server::localPath(const std::string& relative) const {
    return relative.empty() ? impl_->root_ : impl_->root_ + "/" + relative;
}

void Server::writeFile(const std::string& relative, const std::string& content) const {
    fs::path p = localPath(relative);
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Writes are buffered, so a full disk may show only at the flush. A file that couldn't be
    // opened is caught here as well.
    if (!out.flush())
        throw ServerError("cannot write " + p.string());
}

std::string Server::readFile(const std::string& relative) const {
    std::ifstream in(localPath(relative), std::ios::binary);
    if (!in)
        throw ServerError("cannot read " + localPath(relative));
    std::ostringstream text;
    // For an empty file this marks text as failed, but str() still gives the empty string, so it
    // isn't taken for an error.
    text << in.rdbuf();
    return text.str();
}

bool Server::exists(const std::string& relative) const {
    // The overload with an error code doesn't throw; a path that can't be examined counts as not
    // there.
    std::error_code ec;
    return fs::exists(localPath(relative), ec);
}

void Server::makeFolder(const std::string& relative) const {
    fs::create_directories(localPath(relative));
}

std::size_t Server::sessionCount() const {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    return impl_->sessions_.size();
}

} // namespace CorvanDev
