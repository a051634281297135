// Inner workings of CorvanDev::Server (not part of the public API): the HTTP server, the request
// dispatcher with its fault injection and journal, the endpoints and the control interface.
//
// A request runs through handle(): it is recorded into an Exchange, routed by the route table
// (method, body kind, session requirement, reply kind), its form body is read and decoded, an
// armed fault is applied, the session is checked, and the endpoint answers through the send
// helpers, which honour a CutBody fault. The journal entry is added just before the reply's
// header goes out (record()), or at the end when no reply was sent.
//
// Lock: mutex_ guards scenario_, sessions_, pendingQuestions_, faults_ and uploadsBusy_. It is never
// held while a request body or reply is transferred or a file is read or written, and no other
// lock is taken under it except the journal's (which is a leaf).
#pragma once

#include "devserver/DevServer.h"
#include "devserver/FormCodec.h"
#include "devserver/PathModel.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/ThreadPool.h>

#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

namespace CorvanDev {

struct Session {
    std::string account;
    Access access = Access::Admin;
    std::string clientId; // guest logins name it
};

enum class ReplyKind { Command, Data, Upload, Page };

struct Route;

struct Exchange {
    Exchange(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
        : req(request), resp(response) {}
    Poco::Net::HTTPServerRequest& req;
    Poco::Net::HTTPServerResponse& resp;
    Request entry;
    const Route* route = nullptr;
    Session session;
    std::uint64_t cutAfter = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t pauseAfter = std::numeric_limits<std::uint64_t>::max(); // a download's PauseBody
    int dripMs = 0; // a Drip fault: the body goes one byte every dripMs
    bool dropped = false;
    bool journaled = false; // the entry is in the journal (added just before the reply goes out)
    // A POST or PUT with neither a length nor chunked coding: its body counts as empty instead of
    // being read until the client closes (it would wait for the connection's timeout).
    bool noBody = false;
    std::istringstream none;

    // The request's body, as every reader of it must take it.
    std::istream& body() { return noBody ? none : req.stream(); }

    std::string field(const std::string& name) const { return entry.field(name); }
    std::string param(const std::string& name) const { return entry.param(name); }
};

using Handler = void (*)(class ServerImpl&, Exchange&);

struct Route {
    const char* path;
    const char* method;
    bool form;            // body is application/x-www-form-urlencoded
    bool session;         // needs the session cookie
    ReplyKind reply;      // how a Refuse fault is answered
    const char* required; // form or query fields that must be present, space separated
    Handler handler;
};

class ServerImpl {
public:
    ServerImpl(Scenario scenario, ServerOptions options);
    ~ServerImpl();
    void stop();

    void handle(Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& resp);

    // Send helpers; all honour the exchange's CutBody limit.
    void sendText(Exchange& ex, int status, const std::string& contentType, const std::string& body);
    void sendXml(Exchange& ex, const std::string& inner); // wrapped in a <response> document
    void sendCommand(Exchange& ex, int result, const std::string& message);
    void sendError(Exchange& ex, int status, const std::string& text); // plain text, never XML
    void sendUploadRefusal(Exchange& ex, int status, const std::string& message);
    // 200 with `size` bytes of "OK OK ...", made as they are sent (a HugeBody fault).
    void sendHuge(Exchange& ex, std::uint64_t size);
    // A listing of `count` made-up file entries in the folder the request asks for (an Entries fault).
    void sendEntries(Exchange& ex, std::uint64_t count);
    // Sends `size` bytes of `data` one at a time, ex.dripMs apart (a Drip fault); stops early
    // when the server stops. Throws when the client goes away.
    void drip(Exchange& ex, std::ostream& out, const char* data, std::size_t size);
    void dropConnection(Exchange& ex);
    // Adds the exchange's entry to the journal once, with the status about to be sent (0 when the
    // connection is dropped without a reply). Done before the reply leaves, so that a client that
    // has read a reply always finds its request journalled.
    void record(Exchange& ex, int status);
    static void drain(std::istream& in);

    // Under mutex_.
    Scenario scenarioCopy() const;
    PathModel pathModel(const Scenario& s) const;
    bool isReadOnly(const Scenario& s, const PathModel& model, const std::string& local) const;
    std::string newSession(const Session& session);
    // Creates the folders a scenario needs in the root: Windows drive folders, extra folders.
    void prepareRoot(const Scenario& s);

    ServerOptions options_;
    std::string root_;
    bool ownsRoot_ = false;
    bool tls_ = false;
    bool sslInitialised_ = false;
    std::uint16_t port_ = 0;

    mutable std::mutex mutex_;
    Scenario scenario_;
    std::map<std::string, Session> sessions_;
    struct PendingQuestion {
        std::string account;
        std::size_t index = 0;
    };
    std::map<std::string, PendingQuestion> pendingQuestions_; // by question text
    struct ArmedFault {
        Fault fault;
        int seen = 0;
        bool spent = false;
    };
    std::vector<ArmedFault> faults_;
    std::condition_variable holdReleased_; // with mutex_: releaseHolds() or stop()
    std::uint64_t holdGeneration_ = 0;
    std::size_t holding_ = 0;           // requests waiting in a Hold now
    bool holdsEnded_ = false;           // the server stops: no request is held any more
    std::set<std::string> uploadsBusy_; // staging files being written

    Journal journal_;

private:
    bool applyFault(Exchange& ex); // false when the fault answered the request
    void handleControl(Exchange& ex);

    std::unique_ptr<Poco::ThreadPool> pool_;
    std::unique_ptr<Poco::Net::HTTPServer> http_;
    bool stopped_ = false;
};

// Endpoints (Endpoints.cpp).
const std::vector<Route>& routes();
std::string sha1Hex(const std::string& text);

} // namespace CorvanDev
