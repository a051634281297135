// The reference server checked on its own, over real HTTP on loopback: the path model of each
// server kind, strictness, the upload staging rule, ranges, and one fault of each kind.
#include "HttpProbe.h"
#include "TempFolder.h"

#include "devserver/DevServer.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/StreamCopier.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <utime.h>

namespace fs = std::filesystem;
using namespace CorvanDevTest;
using CorvanDev::Access;
using CorvanDev::Fault;
using CorvanDev::Scenario;
using CorvanDev::Server;

namespace {

// Keeps the order of the reply, so comparing the result also checks the order in which the server
// lists its entries.
std::vector<std::string> pathsOf(const std::vector<Record>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries)
        out.push_back(e.at("path"));
    return out;
}

// Gives the query without the path or the question mark. The folder alone is escaped, since the
// other values hold no special characters. The offset is passed in freely, so tests can send wrong
// ones.
std::string uploadQuery(const std::string& folder, std::uint64_t offset, bool complete) {
    return "appname=explorer&path=" + encode(folder) + "&expandzip=0&offset=" + std::to_string(offset) +
           "&complete=" + (complete ? "1" : "0");
}

// The filename parameter is fixed but has to be present: the strictness test shows that a download
// without it is answered 400.
std::string downloadQuery(const std::string& path) {
    return "/core/downloadfile?filepath=" + encode(path) + "&filename=x";
}

// Leaves the remaining fields at their defaults, with which a fault hits the next request for the
// path and is then used up.
Fault makeFault(const std::string& path, Fault::Kind kind) {
    Fault f;
    f.path = path;
    f.kind = kind;
    return f;
}

// Adds the guest to the default accounts instead of replacing them, so the same scenario serves
// both the administrator and the guest cases.
Scenario withOs(const std::string& os) {
    Scenario s;
    s.os = os;
    s.accounts.push_back({"guest", "guest pass", {}});
    return s;
}

// A logged-in administrator of the default scenario.
struct Fixture : ::testing::Test {
    // Must stay declared before the probe: members are initialised in order of declaration, and
    // the probe's initialiser asks the server for its base URL.
    Server server;
    HttpProbe http{server.baseUrl()};
    void SetUp() override {
        server.writeFile("Docs/a.txt", "hello world");
        // Result "1" means logged in, "2" that a secret question follows and "0" refused. A failed
        // ASSERT in SetUp keeps googletest from running the test body.
        ASSERT_EQ(records(http.loginProfile("alice", "alice-password").body, "command").at(0).at("result"),
                  "1");
    }
    // Asks for hidden names too, so a name left out of the reply was left out by the server for
    // some other reason.
    Reply list(const std::string& path) {
        return http.postForm("/core/getfilelist", "path=" + encode(path) + "&showhidden=1");
    }
};

} // namespace

// ------------------------------------------------------------------------------------------------
// Path model per server kind

struct KindCase {
    // The order of the listings matters: the test takes the last entry of the last folder as the
    // server's path of Docs/a.txt and downloads it. A new case has to end with the folder that
    // holds this file.
    const char* os;
    bool guest;
    std::vector<std::pair<std::string, std::vector<std::string>>> listings; // folder -> entry paths
    std::vector<std::string> refused;                                       // folders answered 400
};

// googletest finds this function through the namespace of KindCase, so the two must stay in the
// same one. Without it a failing case would be printed as raw bytes.
void PrintTo(const KindCase& c, std::ostream* os) {
    *os << c.os << (c.guest ? " guest" : " admin");
}

class ServerKindTest : public ::testing::TestWithParam<KindCase> {};

TEST_P(ServerKindTest, ListsTheTreeInItsOwnPathModel) {
    const KindCase& c = GetParam();
    Server server(withOs(c.os));
    // One side is made a std::string so that the text is compared and not two pointers. On the
    // Windows kind the first folder below the root stands for a drive: C/Docs/a.txt on disk is
    // served as C:\Docs\a.txt.
    std::string top = c.os == std::string(CorvanDev::Os::Windows) ? "C/" : "";
    server.writeFile(top + "Docs/a.txt", "a");
    HttpProbe http(server.baseUrl());
    Reply login =
        c.guest ? http.loginGuest("guest", "guest pass") : http.loginProfile("alice", "alice-password");
    ASSERT_EQ(records(login.body, "command").at(0).at("result"), "1");

    // Walks down the tree as a client would, from the empty path for the top level to the folder
    // that holds the file.
    for (const auto& [folder, expected] : c.listings) {
        Reply r = http.postForm("/core/getfilelist", "path=" + encode(folder) + "&showhidden=1");
        ASSERT_EQ(r.status, 200) << folder << ": " << r.body;
        auto entries = records(r.body, "entry");
        EXPECT_EQ(pathsOf(entries), expected) << "listing of \"" << folder << "\"";
        // The containing folder is named the server's way, without a trailing separator.
        std::string dirPath =
            folder.size() > 1 && folder.back() == '/' ? folder.substr(0, folder.size() - 1) : folder;
        // Asking for "/Docs/" must give the dirpath "/Docs". A drive such as "C:\" ends in a
        // backslash, which is part of its name here, and is compared unchanged.
        for (const auto& e : entries)
            EXPECT_EQ(e.at("dirpath"), dirPath) << e.at("path");
    }
    // A path foreign to the kind is answered 400 and not with an empty listing, which a client
    // would take for an empty folder.
    for (const auto& folder : c.refused)
        EXPECT_EQ(http.postForm("/core/getfilelist", "path=" + encode(folder) + "&showhidden=1").status, 400)
            << folder;
    // The helper writes the same paths the listing shows, so tests of other layers can rely on it.
    std::string filePath = c.listings.back().second.back();
    // The same file on disk has different server paths: on the Box kind Docs/a.txt is
    // /media/Docs/a.txt for the administrator and /Docs/a.txt for a guest. The download below
    // proves that the path can be used and is not just shown.
    EXPECT_EQ(server.serverPathFor(top + "Docs/a.txt", c.guest ? Access::Guest : Access::Admin), filePath);
    EXPECT_EQ(http.get(downloadQuery(filePath)).body, "a");
}

// The refused lists hold the neighbouring models' spellings. Linux turns down "/" and a name
// without its leading slash, while Cloud accepts a trailing slash. A Box guest may not use the
// administrator's /media prefix, and the Box administrator may not leave it out. Windows refuses a
// drive that is not there, a slash path and a climb above the drive.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ServerKindTest,
    ::testing::Values(
        KindCase{CorvanDev::Os::Linux, false, {{"", {"/Docs"}}, {"/Docs", {"/Docs/a.txt"}}}, {"/", "Docs"}},
        KindCase{CorvanDev::Os::Mac, true, {{"", {"/Docs"}}, {"/Docs", {"/Docs/a.txt"}}}, {"Docs"}},
        KindCase{CorvanDev::Os::Cloud, false, {{"", {"/Docs"}}, {"/Docs/", {"/Docs/a.txt"}}}, {}},
        KindCase{CorvanDev::Os::Box,
                 false,
                 {{"", {"/media"}}, {"/media", {"/media/Docs"}}, {"/media/Docs", {"/media/Docs/a.txt"}}},
                 {"/Docs"}},
        KindCase{CorvanDev::Os::Box,
                 true,
                 {{"", {"/Docs"}}, {"/Docs", {"/Docs/a.txt"}}},
                 {"/media/Docs", "/media"}},
        KindCase{CorvanDev::Os::Windows,
                 false,
                 {{"", {"C:\\"}}, {"C:\\", {"C:\\Docs"}}, {"C:\\Docs", {"C:\\Docs\\a.txt"}}},
                 {"D:\\", "/Docs", "C:\\..\\x"}}),
    [](const auto& info) {
        // googletest wants unique test names made of letters, digits and underscores. Dropping the
        // seven characters of "CORVAN_" turns CORVAN_LINUX into LINUXAdmin or LINUXGuest; the
        // suffix keeps the two Box cases apart.
        return std::string(info.param.os).substr(7) + (info.param.guest ? "Guest" : "Admin");
    });

TEST(ServerListing, ShowsWhatTheClientMustHideAndMarksReadOnlyAreas) {
    Scenario s;
    s.extraFolders = {"My Shared Files", ".sync"};
    // Scenario paths are written as the server shows them, with a leading slash; writeFile,
    // makeFolder and localPath take paths relative to the root on disk.
    s.readOnlyPaths = {"/Docs/Archive"};
    s.shortNames["/Docs/Report (2).doc"] = "Report.doc";
    s.listingMeta = true;
    Server server(s);
    server.writeFile("Docs/Report (2).doc", "r");
    server.writeFile("Docs/.hidden", "h");
    server.makeFolder("Docs/Archive");
    struct utimbuf times {
        1700000000, 1700000000
    };
    // Sets a fixed modification time, so modifiedepoch can be compared exactly. It has to come
    // after the file is written, because writing sets the time anew.
    ASSERT_EQ(::utime(server.localPath("Docs/Report (2).doc").c_str(), &times), 0);
    HttpProbe http(server.baseUrl());
    http.loginProfile("alice", "alice-password");

    auto top = records(http.postForm("/core/getfilelist", "path=&showhidden=1").body, "entry");
    // The names come in byte order: the dot sorts before the capital letters.
    EXPECT_EQ(pathsOf(top), (std::vector<std::string>{"/.sync", "/Docs", "/My Shared Files"}));
    // Entries of the top level are marked isroot=1, while the file inside Docs below has 0.
    EXPECT_EQ(top[1].at("isroot"), "1");

    std::string docs = http.postForm("/core/getfilelist", "path=%2FDocs&showhidden=1").body;
    auto entries = records(docs, "entry");
    ASSERT_EQ(pathsOf(entries),
              (std::vector<std::string>{"/Docs/.hidden", "/Docs/Archive", "/Docs/Report (2).doc"}));
    // Archive sits in readOnlyPaths, so it is listed like its neighbours but with canupload=0. The
    // entry after it shows that the mark does not spread to the rest of Docs.
    EXPECT_EQ(entries[1].at("canupload"), "0");
    EXPECT_EQ(entries[1].at("type"), "dir");
    EXPECT_EQ(entries[2].at("canupload"), "1");
    EXPECT_EQ(entries[2].at("shortname"), "Report.doc");
    EXPECT_EQ(entries[2].at("name"), "Report (2).doc");
    EXPECT_EQ(entries[2].at("fullsize"), "1");
    EXPECT_EQ(entries[2].at("isroot"), "0");
    EXPECT_EQ(entries[2].at("modifiedepoch"), "1700000000");
    // The meta record counts the three entries of this reply, the hidden one included.
    EXPECT_EQ(records(docs, "meta").at(0).at("totalcount"), "3");

    // The same folder with showhidden=0 loses just the name that starts with a dot.
    auto shown = records(http.postForm("/core/getfilelist", "path=%2FDocs&showhidden=0").body, "entry");
    EXPECT_EQ(pathsOf(shown), (std::vector<std::string>{"/Docs/Archive", "/Docs/Report (2).doc"}));

    // Writes into the read-only area are refused, whatever the request.
    EXPECT_NE(http.upload(uploadQuery("/Docs/Archive", 0, true), "n.txt", "x").body.find("<!-- MESSAGE:"),
              std::string::npos);
    // A refused explorer command is still a readable XML reply, with result 0; the refused upload
    // above answers with a MESSAGE comment in its page instead.
    EXPECT_EQ(
        records(http.postForm("/app/explorer/createfolder", "path=%2FDocs%2FArchive&name=n").body, "command")
            .at(0)
            .at("result"),
        "0");
    // Looks at the disk as well, since a reply could report a refusal after the write had already
    // happened.
    EXPECT_FALSE(server.exists("Docs/Archive/n.txt"));
    EXPECT_FALSE(server.exists("Docs/Archive/n"));
}

TEST(ServerListing, LeavesOutNamesNoXmlReplyCanCarryAndLinks) {
    Server server;
    server.writeFile("Docs/good.txt", "g");
    // Character 1 is not allowed in XML 1.0 even when escaped, and the byte 0xFF in the next name
    // cannot occur in UTF-8. One such entry would make the whole listing unreadable for an XML
    // client.
    server.writeFile(std::string("Docs/bad\x01name"), "b");
    server.writeFile("Docs/bad\xff.txt", "b");
    // The link leads out of the served root, so following it would expose files of the host.
    fs::create_symlink("/etc", server.localPath("Docs/etc-link"));
    HttpProbe http(server.baseUrl());
    http.loginProfile("alice", "alice-password");
    Reply r = http.postForm("/core/getfilelist", "path=%2FDocs&showhidden=1");
    EXPECT_EQ(pathsOf(records(r.body, "entry")), (std::vector<std::string>{"/Docs/good.txt"}));
    // Through the link nothing is served either.
    EXPECT_EQ(http.postForm("/core/getfilelist", "path=%2FDocs%2Fetc-link&showhidden=1").status, 400);
    // Refused with 400 before the target matters; a plain missing file would get 404.
    EXPECT_EQ(http.get(downloadQuery("/Docs/etc-link/passwd")).status, 400);
}

// ------------------------------------------------------------------------------------------------
// Logins

TEST(ServerLogin, ProfileLoginChecksTheProofAndOnlyTheMainProfileMayUseIt) {
    // Bob has a valid account, but the default main profile is alice. His case below therefore
    // fails on the profile and not on the password.
    Scenario s;
    s.accounts.push_back({"bob", "bob-password", {}});
    Server server(s);
    HttpProbe http(server.baseUrl());
    EXPECT_EQ(records(http.get("/core/getauthenticationinfo").body, "info").at(0).at("profile"), "alice");

    // The proof is the SHA-1 of the password in hex. The four bodies change one thing at a time: a
    // wrong proof, the password itself, the right proof for the wrong profile, and finally the
    // accepted login.
    struct Case {
        std::string body;
        std::string result;
    } cases[] = {
        {"profile=alice&safemode=0&autologin=0&password=" + sha1Hex("wrong"), "0"},
        {"profile=alice&safemode=0&autologin=0&password=alice-password", "0"}, // plain text is not a proof
        {"profile=bob&safemode=0&autologin=0&password=" + sha1Hex("bob-password"), "0"},
        {"profile=alice&safemode=0&autologin=0&password=" + sha1Hex("alice-password"), "1"},
    };
    for (const auto& c : cases) {
        Reply r = http.postForm("/core/loginprofile", c.body);
        EXPECT_EQ(records(r.body, "command").at(0).at("result"), c.result) << c.body;
        // A cookie must come with result "1" and must be absent with every other result.
        EXPECT_EQ(r.setCookies.empty(), c.result != "1") << c.body;
    }
    // Four attempts leave one session: the refused ones create none.
    EXPECT_EQ(server.sessionCount(), 1u);
}

TEST(ServerLogin, SecretQuestionsAreAskedOneAfterAnother) {
    Scenario s;
    // Account 0 is the default administrator. Each right answer brings the next question, and only
    // after the last one does the server log in.
    s.accounts[0].secretQuestions = {{"First pet?", "Rex"}, {"Home town?", "Ulm"}};
    Server server(s);
    HttpProbe http(server.baseUrl());
    // The proof is sent again with each answer, not just in the first step.
    std::string proof = sha1Hex("alice-password");

    // No question pending: an answer alone does not log in.
    EXPECT_EQ(records(http.postForm("/core/authenticateprofile",
                                    "secretqn=First%20pet%3F&secretans=Rex&password=" + proof)
                          .body,
                      "command")
                  .at(0)
                  .at("result"),
              "0");

    // Result "2" is neither success nor refusal: the message then holds the question to be
    // answered next.
    auto first = records(http.loginProfile("alice", "alice-password").body, "command").at(0);
    EXPECT_EQ(first.at("result"), "2");
    EXPECT_EQ(first.at("message"), "First pet?");
    auto second = records(
        http.postForm("/core/authenticateprofile", "secretqn=First%20pet%3F&secretans=Rex&password=" + proof)
            .body,
        "command");
    EXPECT_EQ(second.at(0).at("result"), "2");
    EXPECT_EQ(second.at(0).at("message"), "Home town?");
    // The second answer is wrong, which must end the attempt without a session although the first
    // answer was right.
    Reply wrong = http.postForm("/core/authenticateprofile",
                                "secretqn=Home%20town%3F&secretans=Bonn&password=" + proof);
    EXPECT_EQ(records(wrong.body, "command").at(0).at("result"), "0");
    EXPECT_TRUE(wrong.setCookies.empty());

    // Start again and finish the chain.
    http.loginProfile("alice", "alice-password");
    // The first question has to be answered again: the chain starts from its beginning after the
    // new login.
    http.postForm("/core/authenticateprofile", "secretqn=First%20pet%3F&secretans=Rex&password=" + proof);
    Reply done =
        http.postForm("/core/authenticateprofile", "secretqn=Home%20town%3F&secretans=Ulm&password=" + proof);
    EXPECT_EQ(records(done.body, "command").at(0).at("result"), "1");
    ASSERT_EQ(done.setCookies.size(), 1u);
    // The cookie comes with the final answer and is handed to the probe here. The status request
    // then shows that the session works, since that page answers 401 without a valid one.
    http.setCookie(done.setCookies[0].second);
    EXPECT_EQ(http.get("/core/getsystemstatus").status, 200);
}

TEST(ServerLogin, GuestLoginTakesThePlainPasswordAndTheRemoteClientFields) {
    Scenario s;
    // The ampersand and the space would break the form if the password were sent unescaped, so
    // this login also checks the escaping on the way.
    s.accounts.push_back({"guest", "p&ss word", {}});
    Server server(s);
    HttpProbe http(server.baseUrl());
    EXPECT_EQ(records(http.loginGuest("guest", "wrong").body, "command").at(0).at("result"), "0");
    EXPECT_EQ(records(http.loginGuest("guest", "p&ss word", "client-7").body, "command").at(0).at("result"),
              "1");
    EXPECT_EQ(server.journal().forPath("/core/loginguest").back().field("remote_client_id"), "client-7");
    // Giving remote_client_id without the fields that belong to it makes the request malformed:
    // the answer is 400, not a refused login with result 0.
    EXPECT_EQ(http.postForm("/core/loginguest", "userid=guest&password=x&remote_client_id=c").status, 400);

    // Changes the running server, so the password accepted a moment ago is now refused without a
    // restart.
    server.updateScenario([](Scenario& sc) { sc.guestLogin = false; });
    EXPECT_EQ(records(http.loginGuest("guest", "p&ss word").body, "command").at(0).at("result"), "0");
}

// ------------------------------------------------------------------------------------------------
// Strictness

TEST_F(Fixture, RefusesWrongMethodsMissingFieldsMissingSessionsAndEscapes) {
    HttpProbe anonymous(server.baseUrl());
    // Carries a cookie the server never issued. It must be treated like no cookie at all, which
    // the 401 in the last case checks.
    HttpProbe forged(server.baseUrl());
    forged.setCookie("0123456789abcdef");
    // The expected codes separate the reasons: 405 for the wrong method, 400 for missing or
    // malformed fields and paths that climb out of the root, 404 for something that is not there,
    // 401 for no valid session. Downloading a folder counts as 404, since there is no such file.
    struct Case {
        HttpProbe* probe;
        std::string method, path, body;
        int status;
    } cases[] = {
        {&http, "GET", "/core/getfilelist", "", 405},
        {&http, "POST", "/core/getsystemstatus", "", 405},
        {&http, "POST", "/core/getfilelist", "path=%2FDocs", 400},                // no showhidden
        {&http, "POST", "/core/getfilelist", "path=%2FDocs&showhidden=yes", 400}, // not 0 or 1
        {&http, "POST", "/core/getfilelist", "path=%ZZ&showhidden=1", 400},       // bad escape
        {&http, "POST", "/core/getfilelist", "path=%2F..%2Fetc&showhidden=1", 400},
        {&http, "POST", "/core/getfilelist", "path=%2FDocs%2F..%2F..&showhidden=1", 400},
        {&http, "POST", "/core/getfilelist", "path=%2FDocs%2F%2Fx&showhidden=1", 400},
        {&http, "GET", downloadQuery("/Docs/../../etc/passwd"), "", 400},
        {&http, "GET", "/core/downloadfile?filepath=%2FDocs%2Fa.txt", "", 400}, // no filename
        {&http, "GET", downloadQuery("/Docs/missing.txt"), "", 404},
        {&http, "GET", downloadQuery("/Docs"), "", 404},
        {&http, "GET", "/core/nosuchthing", "", 404},
        {&anonymous, "POST", "/core/getfilelist", "path=%2FDocs&showhidden=1", 401},
        {&anonymous, "GET", downloadQuery("/Docs/a.txt"), "", 401},
        {&forged, "GET", "/core/getsystemstatus", "", 401},
    };
    for (const auto& c : cases) {
        // The body is used for POST alone; the GET cases leave it empty.
        Reply r = c.method == "GET" ? c.probe->get(c.path) : c.probe->postForm(c.path, c.body);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body << ": " << r.body;
        // Every refusal is plain text, so an XML client cannot mistake it for an empty reply.
        EXPECT_THROW(records(r.body, "entry"), Poco::Exception) << c.path;
    }
    // Relies on the order of the cases: the anonymous listing is the last request to this path.
    // Refused requests are journalled too, with their status and an empty account.
    auto journal = server.journal().forPath("/core/getfilelist");
    EXPECT_EQ(journal.back().status, 401);
    EXPECT_TRUE(journal.back().account.empty());
}

TEST_F(Fixture, AFormMustBeSentAsAForm) {
    // Built by hand, so that the content type can be chosen freely.
    Poco::Net::HTTPClientSession session("127.0.0.1", server.port());
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, "/core/getfilelist");
    // The body and the session cookie are both valid, which leaves the text/plain content type as
    // the one reason for the 400.
    const std::string body = "path=%2FDocs&showhidden=1";
    request.setContentType("text/plain");
    // The length has to be set before sendRequest, which writes the headers and returns the stream
    // the body goes into.
    request.setContentLength(static_cast<std::streamsize>(body.size()));
    Poco::Net::NameValueCollection cookies;
    cookies.add(CorvanDev::SessionCookieName, http.cookie());
    request.setCookies(cookies);
    session.sendRequest(request) << body;
    Poco::Net::HTTPResponse response;
    session.receiveResponse(response);
    EXPECT_EQ(response.getStatus(), 400);
}

TEST_F(Fixture, JournalsWhatWasSent) {
    // The folder does not exist and the reply is ignored; just what the journal keeps of the
    // request is of interest here.
    list("/Docs/my file");
    http.upload(uploadQuery("/Docs", 0, true), "up.bin", std::string(1000, 'x'));
    auto listing = server.journal().forPath("/core/getfilelist").back();
    EXPECT_EQ(listing.method, "POST");
    // body holds the form exactly as sent, still escaped, whereas field gives the decoded value.
    EXPECT_EQ(listing.body, "path=%2FDocs%2Fmy%20file&showhidden=1");
    EXPECT_EQ(listing.field("path"), "/Docs/my file");
    EXPECT_EQ(listing.cookie(CorvanDev::SessionCookieName), http.cookie());
    // The name is looked up in lower case on purpose, since header names do not depend on case.
    EXPECT_EQ(listing.header("content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(listing.account, "alice");
    auto upload = server.journal().forPath("/upload").back();
    EXPECT_EQ(upload.param("offset"), "0");
    ASSERT_EQ(upload.parts.size(), 1u);
    EXPECT_EQ(upload.parts[0].name, "attachment");
    EXPECT_EQ(upload.parts[0].filename, "up.bin");
    EXPECT_EQ(upload.parts[0].size, 1000u);
    // An upload's contents are not kept as body text; the journal describes them by part name,
    // file name and size.
    EXPECT_TRUE(upload.body.empty());

    // A request is in the journal by the time its reply has been read: no waiting needed.
    for (std::size_t i = 1; i <= 30; ++i) {
        http.get("/core/getsystemstatus");
        // Repeated many times, because an entry written late would slip through a single check now
        // and then. Downloads are tried beside the XML replies.
        ASSERT_EQ(server.journal().count("/core/getsystemstatus"), i);
        http.get(downloadQuery("/Docs/a.txt"));
        ASSERT_EQ(server.journal().count("/core/downloadfile"), i);
    }
}

// ------------------------------------------------------------------------------------------------
// Uploads: chunks go to a staging file that replaces the target only when complete

TEST_F(Fixture, ChunksReplaceTheTargetOnlyWhenComplete) {
    // The target exists beforehand, so a server writing straight into it would be caught after the
    // first chunk, when the old contents must still be there.
    server.writeFile("Docs/t.txt", "old contents");
    EXPECT_NE(http.upload(uploadQuery("/Docs", 0, false), "t.txt", "new ").body.find("OK"),
              std::string::npos);
    EXPECT_EQ(server.readFile("Docs/t.txt"), "old contents");
    // The staging file does not show in listings.
    EXPECT_EQ(pathsOf(records(list("/Docs").body, "entry")),
              (std::vector<std::string>{"/Docs/a.txt", "/Docs/t.txt"}));

    // Out of order: a repeated, a skipped and a missing offset are refused and change nothing.
    for (std::uint64_t offset : {2u, 5u, 100u}) {
        // Four bytes have been received, so 4 is the one offset that can follow. 2 points back
        // into them, 5 leaves a gap of one byte and 100 a large one. The requests claim to be
        // complete, so accepting one would replace the target.
        std::string body = http.upload(uploadQuery("/Docs", offset, true), "t.txt", "xx").body;
        EXPECT_NE(body.find("<!-- MESSAGE:Unexpected offset " + std::to_string(offset)), std::string::npos)
            << body;
        EXPECT_EQ(body.find("OK"), std::string::npos) << body;
    }
    EXPECT_EQ(server.readFile("Docs/t.txt"), "old contents");

    // The refused requests must not have disturbed the staged bytes: "new " plus "contents" at
    // offset 4 still gives the full text.
    EXPECT_NE(http.upload(uploadQuery("/Docs", 4, true), "t.txt", "contents").body.find("OK"),
              std::string::npos);
    EXPECT_EQ(server.readFile("Docs/t.txt"), "new contents");
    // Nothing is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(server.localPath("Docs")), fs::directory_iterator()), 2);
    // The finished upload cannot be continued.
    EXPECT_NE(http.upload(uploadQuery("/Docs", 12, true), "t.txt", "!").body.find("<!-- MESSAGE:"),
              std::string::npos);
}

TEST_F(Fixture, ABrokenChunkLeavesTheTargetAndTheEarlierChunksIntact) {
    server.writeFile("Docs/t.txt", "old");
    // Five bytes are staged as a whole chunk, so the next valid offset is 5.
    http.upload(uploadQuery("/Docs", 0, false), "t.txt", "12345");

    // A chunk whose connection drops halfway through its body.
    {
        Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", server.port()));
        // The headers promise 10000 bytes of body, but only the part header and 3000 bytes of data
        // follow. The request has the right offset and complete=1, so a server that took the short
        // body for the whole one would replace the target with it.
        std::string head =
            "POST /upload?" + uploadQuery("/Docs", 5, true) +
            " HTTP/1.1\r\nHost: x\r\nCookie: " + CorvanDev::SessionCookieName + "=" + http.cookie() +
            "\r\nContent-Type: multipart/form-data; boundary=BBB\r\nContent-Length: 10000\r\n\r\n"
            "--BBB\r\nContent-Disposition: form-data; name=\"attachment\"; filename=\"t.txt\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n" +
            std::string(3000, 'z');
        socket.sendBytes(head.data(), static_cast<int>(head.size()));
        socket.close();
    }
    // The server has seen the broken chunk once the journal holds it.
    for (int i = 0; i < 500 && server.journal().count("/upload") < 2; ++i)
        ::usleep(10000);
    // The first whole chunk and the broken one. The loop above polls every 10 ms for about 5
    // seconds at most, so a broken chunk that is not journalled fails here and does not hang the
    // test.
    ASSERT_EQ(server.journal().count("/upload"), 2u);
    EXPECT_EQ(server.readFile("Docs/t.txt"), "old");
    // The upload goes on from where the last whole chunk ended.
    EXPECT_NE(http.upload(uploadQuery("/Docs", 5, true), "t.txt", "678").body.find("OK"), std::string::npos);
    // "12345" plus "678": none of the 3000 bytes from the broken request may remain in the staged
    // data.
    EXPECT_EQ(server.readFile("Docs/t.txt"), "12345678");
}

TEST_F(Fixture, RefusesUploadsThatAreNotOneAttachmentWithAPlainName) {
    // Each case has one fault in an otherwise valid upload: the part name, the file name, a folder
    // that is missing or climbs out of the root, the application name, the offset or the complete
    // flag.
    struct Case {
        std::string query, fileName, partName;
    } cases[] = {
        {uploadQuery("/Docs", 0, true), "x.txt", "file"},
        {uploadQuery("/Docs", 0, true), "..", "attachment"},
        {uploadQuery("/Docs", 0, true), ".corvan-upload-x", "attachment"},
        {uploadQuery("/Docs/none", 0, true), "x.txt", "attachment"},
        {uploadQuery("/Docs/../..", 0, true), "x.txt", "attachment"},
        {"appname=other&path=%2FDocs&expandzip=0&offset=0&complete=1", "x.txt", "attachment"},
        {"appname=explorer&path=%2FDocs&expandzip=0&offset=-1&complete=1", "x.txt", "attachment"},
        {"appname=explorer&path=%2FDocs&expandzip=0&offset=0&complete=yes", "x.txt", "attachment"},
    };
    for (const auto& c : cases) {
        Reply r = http.upload(c.query, c.fileName, "data", c.partName);
        // These refusals come as a page with a MESSAGE comment, the form in which an upload client
        // reads errors. The word OK must be missing, as it is what marks a success.
        EXPECT_NE(r.body.find("<!-- MESSAGE:"), std::string::npos)
            << c.query << " " << c.fileName << ": " << r.body;
        EXPECT_EQ(r.body.find("OK"), std::string::npos) << r.body;
    }
    // Here expandzip is left out altogether; a missing parameter is a malformed request and gets a
    // plain 400, unlike a wrong value.
    EXPECT_EQ(http.upload("appname=explorer&path=%2FDocs&offset=0&complete=1", "x.txt", "d").status, 400);
    EXPECT_FALSE(server.exists("Docs/x.txt"));
    // The name with dots or a climbing folder could have led out of Docs, so the top folder is
    // checked as well.
    EXPECT_FALSE(server.exists("x.txt"));
}

// ------------------------------------------------------------------------------------------------
// Downloads and ranges

TEST_F(Fixture, ServesWholeFilesAndRanges) {
    std::string data;
    for (int i = 0; i < 1000; ++i)
        data += static_cast<char>('a' + i % 26);
    server.writeFile("Docs/big.bin", data);
    // Ranges are inclusive, so 100-199 is 100 bytes. -10 means the last ten, 990 to 999. An end
    // beyond the file is cut back, as 990-5000 shows. A start equal to the size has nothing to
    // serve and gives 416 with the size, while a reversed range or another unit is a 400.
    struct Case {
        std::string range;
        int status;
        std::string body;
        std::string contentRange;
    } cases[] = {
        {"", 200, data, ""},
        {"bytes=100-199", 206, data.substr(100, 100), "bytes 100-199/1000"},
        {"bytes=100-", 206, data.substr(100), "bytes 100-999/1000"},
        {"bytes=-10", 206, data.substr(990), "bytes 990-999/1000"},
        {"bytes=990-5000", 206, data.substr(990), "bytes 990-999/1000"},
        {"bytes=1000-", 416, "", "bytes */1000"},
        {"bytes=5-2", 400, "", ""},
        {"pages=1-2", 400, "", ""},
    };
    for (const auto& c : cases) {
        std::map<std::string, std::string> headers;
        // An empty range stands for a request without the header, not for an empty header.
        if (!c.range.empty())
            headers["Range"] = c.range;
        Reply r = http.get(downloadQuery("/Docs/big.bin"), headers);
        EXPECT_EQ(r.status, c.status) << c.range;
        // Refusals are left out of the comparison, because they carry an explanatory text that the
        // table does not list.
        if (c.status < 300) {
            EXPECT_EQ(r.body, c.body) << c.range;
        }
        // The empty default makes a missing Content-Range compare equal to the empty strings in
        // the table.
        EXPECT_EQ(r.headers.get("Content-Range", ""), c.contentRange) << c.range;
    }
}

TEST(ServerDownload, AClientHangingUpMidDownloadLeavesTheServerServing) {
    // The server's threads inherit this thread's signal mask. Left deliverable here, so that a
    // SIGPIPE from writing to the departed client (when the kernel reports EPIPE) ends this program.
    sigset_t pipe, before;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // Has to run before the server is constructed, because a thread takes over the mask at the
    // moment it is created. The old mask is kept in before and put back at the end.
    pthread_sigmask(SIG_UNBLOCK, &pipe, &before);
    {
        Server server;
        HttpProbe http(server.baseUrl());
        http.loginProfile("alice", "alice-password");
        server.writeFile("Docs/a.txt", "hello world");
        // Written empty and then enlarged to 256 MiB, which avoids building that much data in
        // memory first.
        server.writeFile("Docs/huge.bin", "");
        // Larger than the loopback socket buffers, so the server is still sending when the client goes.
        fs::resize_file(server.localPath("Docs/huge.bin"), 256u << 20);
        {
            Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", server.port()));
            std::string head = "GET " + downloadQuery("/Docs/huge.bin") +
                               " HTTP/1.1\r\nHost: x\r\nCookie: " + CorvanDev::SessionCookieName + "=" +
                               http.cookie() + "\r\n\r\n";
            socket.sendBytes(head.data(), static_cast<int>(head.size()));
            char some[4096];
            // Waits for the first bytes of the reply, so the download is known to be running when
            // the end of this block closes the socket.
            ASSERT_GT(socket.receiveBytes(some, sizeof some), 0);
        }
        for (int i = 0; i < 500 && server.journal().count("/core/downloadfile") < 1; ++i)
            ::usleep(10000);
        // The download enters the journal once the server is done with it, so this shows that it
        // noticed the closed connection within about 5 seconds. The small download afterwards
        // shows that it still serves.
        EXPECT_EQ(server.journal().count("/core/downloadfile"), 1u);
        EXPECT_EQ(http.get(downloadQuery("/Docs/a.txt")).body, "hello world");
    }
    // The server has gone with the inner block, so its threads ran under the changed mask until
    // the end.
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// ------------------------------------------------------------------------------------------------
// Explorer operations

TEST_F(Fixture, DeletesRenamesMovesAndCreatesFolders) {
    server.writeFile("Docs/sub/b.txt", "b");
    // Posts one command and gives back its result field: "1" for done, "0" for refused.
    auto result = [&](const std::string& path, const std::string& body) {
        return records(http.postForm(path, body).body, "command").at(0).at("result");
    };
    // The name decodes to "New & =", so the characters that separate form fields must survive as
    // part of a folder name.
    EXPECT_EQ(result("/app/explorer/createfolder", "path=%2FDocs&name=New%20%26%20%3D"), "1");
    EXPECT_TRUE(fs::is_directory(server.localPath("Docs/New & =")));
    // The same request again: an existing folder is a refusal, not a silent success.
    EXPECT_EQ(result("/app/explorer/createfolder", "path=%2FDocs&name=New%20%26%20%3D"), "0");
    // Both names are full paths, so one command serves for renaming and for moving to another
    // folder.
    EXPECT_EQ(result("/app/explorer/renameormove", "fromname=%2FDocs%2Fa.txt&toname=%2FDocs%2Fsub%2Fc.txt"),
              "1");
    EXPECT_EQ(server.readFile("Docs/sub/c.txt"), "hello world");
    EXPECT_EQ(
        result("/app/explorer/renameormove", "fromname=%2FDocs%2Fsub%2Fc.txt&toname=%2FDocs%2Fsub%2Fb.txt"),
        "0"); // onto an existing file
    // A folder cannot be moved into itself; carrying this out would cut the branch off from the
    // tree.
    EXPECT_EQ(result("/app/explorer/renameormove", "fromname=%2FDocs%2Fsub&toname=%2FDocs%2Fsub%2Finner"),
              "0");
    EXPECT_EQ(result("/app/explorer/renameormove", "fromname=%2FDocs%2Fnone&toname=%2FDocs%2Fx"), "0");
    // deletefile removes folders as well, with what they hold: sub still contains b.txt and c.txt
    // here.
    EXPECT_EQ(result("/app/explorer/deletefile", "path=%2FDocs&name=sub"), "1");
    EXPECT_FALSE(server.exists("Docs/sub"));
    EXPECT_EQ(result("/app/explorer/deletefile", "path=%2FDocs&name=sub"), "0");
    // Taken literally, ".." would name the folder above Docs and remove the whole tree.
    EXPECT_EQ(result("/app/explorer/deletefile", "path=%2FDocs&name=.."), "0");
    EXPECT_TRUE(server.exists("Docs"));

    server.updateScenario([](Scenario& s) { s.plugins.clear(); });
    // The explorer paths belong to the plugin. Without it they are unknown and give 404, not a
    // refusal with result 0.
    EXPECT_EQ(http.postForm("/app/explorer/createfolder", "path=%2FDocs&name=y").status, 404);
    EXPECT_TRUE(records(http.get("/core/getpluginlaunchlist").body, "plugin").empty());
}

// ------------------------------------------------------------------------------------------------
// Status, administrator commands, root page, update document

TEST(ServerStatus, ReportsTheScenarioAndQueuesCommandsUntilAcknowledged) {
    Scenario s;
    s.rmcLevel = "1";
    // Each command is its id for acknowledging, the command number and the message. The queue is
    // kept per client id, so the client "other" below receives nothing.
    s.rmcQueue["cid"] = {{"7", "10000", "Hello"}, {"8", "10002", ""}};
    Server server(s);
    HttpProbe http(server.baseUrl());
    http.loginProfile("alice", "alice-password");
    auto status = records(http.get("/core/getsystemstatus").body, "status").at(0);
    EXPECT_EQ(status.at("OS"), "CORVAN_LINUX");
    EXPECT_EQ(status.at("sizelimit"), "100 GB");
    EXPECT_EQ(status.count("rmclevel"), 1u);

    // A command added while the server runs is appended to those from the scenario, which is why
    // it is found at index 2.
    server.queueRmcCommand("cid", {"9", "10001", ""});
    auto commands =
        records(http.postForm("/core/getrmccommands", "remote_client_id=cid").body, "rmc_command");
    // Fetching the commands does not remove them; all three are still pending in the checks below
    // until they are acknowledged.
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_EQ(commands[0].at("message"), "Hello");
    EXPECT_EQ(commands[2].at("remote_command_id"), "10001");
    EXPECT_TRUE(
        records(http.postForm("/core/getrmccommands", "remote_client_id=other").body, "rmc_command").empty());

    auto ack = [&](const std::string& body) {
        return records(http.postForm("/core/ackrmccommands", body).body, "command").at(0).at("result");
    };
    // The ids are joined with #. Id 7 is pending, but 42 is not, and then the whole
    // acknowledgement fails: 7 stays in the queue too.
    EXPECT_EQ(ack("command_rids=7#42&remote_client_id=cid"), "0"); // unknown id: nothing removed
    EXPECT_EQ(server.pendingRmcCommands("cid").size(), 3u);
    // Ids need not be neighbours: the first and the last go, and 8 stays.
    EXPECT_EQ(ack("command_rids=7#9&remote_client_id=cid"), "1");
    ASSERT_EQ(server.pendingRmcCommands("cid").size(), 1u);
    EXPECT_EQ(server.pendingRmcCommands("cid")[0].rid, "8");
    // An empty list of ids acknowledges nothing and still counts as success.
    EXPECT_EQ(ack("command_rids=&remote_client_id=cid"), "1");

    server.updateScenario([](Scenario& sc) {
        sc.rmcLevel.clear();
        sc.sizeLimit.clear();
    });
    status = records(http.get("/core/getsystemstatus").body, "status").at(0);
    // Cleared settings are left out of the status instead of being sent empty, and storageusage
    // goes together with sizelimit.
    EXPECT_EQ(status.count("rmclevel") + status.count("sizelimit") + status.count("storageusage"), 0u);
    // With no level set the command interface is missing altogether, although a command is still
    // queued for this client.
    EXPECT_EQ(http.postForm("/core/getrmccommands", "remote_client_id=cid").status, 404);
}

TEST(ServerPages, RootPageRedirectsToTheLanAddressAndTheUpdateDocumentFollowsTheScenario) {
    Server server;
    HttpProbe http(server.baseUrl());
    EXPECT_EQ(http.get("/").status, 200);
    server.updateScenario([](Scenario& s) { s.lanRedirect = "http://192.168.1.5:10001"; });
    // The probe does not follow the redirect, so status and Location can be checked themselves.
    Reply r = http.get("/");
    EXPECT_EQ(r.status, 302);
    // The scenario holds just scheme, host and port; the server appends the path of the start
    // page.
    EXPECT_EQ(r.headers.get("Location"), "http://192.168.1.5:10001/ui/core/index.html");
    server.setUpdateDocument("4.78.0.1", "https://example.invalid/new.exe");
    // Fetched without a login, as is the root page above: this probe has no session.
    auto info = records(http.get("/corvandrive/live/corvandriveversion.xml").body, "info").at(0);
    EXPECT_EQ(info.at("version"), "4.78.0.1");
    EXPECT_EQ(info.at("win32url"), "https://example.invalid/new.exe");
}

// ------------------------------------------------------------------------------------------------
// Faults: one of each kind

TEST_F(Fixture, StatusFaultHitsOnlyTheChosenOccurrence) {
    Fault f;
    f.path = "/core/getfilelist";
    f.kind = Fault::Kind::Status;
    f.status = 500;
    // Counts the requests that match the fault, so the first listing passes, the second fails and
    // the third passes again.
    f.occurrence = 2;
    server.armFault(f);
    std::vector<int> statuses;
    for (int i = 0; i < 3; ++i)
        statuses.push_back(list("/Docs").status);
    EXPECT_EQ(statuses, (std::vector<int>{200, 500, 200}));
    // The journal names the fault that hit a request, which tells an injected 500 from a real one.
    EXPECT_EQ(server.journal().forPath("/core/getfilelist")[1].fault, "status");

    // Two faults for the next request hit two requests in a row, in the order they were armed.
    f.occurrence = 1;
    f.status = 404;
    server.armFault(f);
    // Changing f after it was armed must not alter the fault already waiting: the replies are 404
    // first and 401 second.
    f.status = 401;
    server.armFault(f);
    statuses.clear();
    for (int i = 0; i < 3; ++i)
        statuses.push_back(list("/Docs").status);
    EXPECT_EQ(statuses, (std::vector<int>{404, 401, 200}));
}

TEST_F(Fixture, AlwaysFaultsMatchOnlyTheirArgumentUntilCleared) {
    Fault f;
    f.path = "/core/downloadfile";
    f.kind = Fault::Kind::Status;
    f.status = 404;
    // 0 stands for each matching request, so the fault is not used up and lasts until clearFaults.
    f.occurrence = 0;
    // Compared with the decoded path argument, not with the escaped text of the query; b.txt on
    // the same URL path is left alone.
    f.matchArg = "/Docs/a.txt";
    server.writeFile("Docs/b.txt", "b");
    server.armFault(f);
    EXPECT_EQ(http.get(downloadQuery("/Docs/a.txt")).status, 404);
    EXPECT_EQ(http.get(downloadQuery("/Docs/a.txt")).status, 404);
    EXPECT_EQ(http.get(downloadQuery("/Docs/b.txt")).status, 200);
    server.clearFaults();
    EXPECT_EQ(http.get(downloadQuery("/Docs/a.txt")).status, 200);
}

TEST_F(Fixture, NotXmlFaultAnswersAPageNoXmlParserAccepts) {
    server.armFault(makeFault("/core/getsystemstatus", Fault::Kind::NotXml));
    Reply r = http.get("/core/getsystemstatus");
    // The status still says success, so a client can recognise the trouble only by parsing the
    // body.
    EXPECT_EQ(r.status, 200);
    EXPECT_THROW(records(r.body, "status"), Poco::Exception);
    // The fault was good for one request, and the next reply is normal again.
    EXPECT_NO_THROW(records(http.get("/core/getsystemstatus").body, "status"));
}

TEST_F(Fixture, RefuseFaultSpeaksEachReplyKind) {
    Fault f;
    f.kind = Fault::Kind::Refuse;
    f.message = "Quota exceeded";
    f.path = "/app/explorer/createfolder";
    server.armFault(f);
    // The same object is armed a second time with another path; the message applies to both.
    f.path = "/upload";
    server.armFault(f);
    auto command =
        records(http.postForm("/app/explorer/createfolder", "path=%2FDocs&name=n").body, "command").at(0);
    // Explorer commands report the refusal in their XML reply, the upload below in the MESSAGE
    // comment of its page. One message has to fit both forms.
    EXPECT_EQ(command.at("result"), "0");
    EXPECT_EQ(command.at("message"), "Quota exceeded");
    EXPECT_FALSE(server.exists("Docs/n"));
    // The body is large, so the refusal has to reach a client that has much data to send.
    EXPECT_NE(http.upload(uploadQuery("/Docs", 0, true), "u.txt", std::string(100000, 'u'))
                  .body.find("<!-- MESSAGE:Quota exceeded-->"),
              std::string::npos);
    EXPECT_FALSE(server.exists("Docs/u.txt"));
}

TEST_F(Fixture, CutBodyFaultDropsTheConnectionAfterTheGivenBytes) {
    server.writeFile("Docs/big.bin", std::string(200000, 'b'));
    Fault f;
    f.path = "/core/downloadfile";
    f.kind = Fault::Kind::CutBody;
    f.cutAfter = 1000;
    server.armFault(f);
    f.path = "/core/getfilelist";
    // 30 bytes end inside the XML of the listing, so the parser must fail and not show a short
    // list.
    f.cutAfter = 30;
    server.armFault(f);

    // Goes to the server without the probe, so that the announced length and the bytes received
    // can be looked at separately.
    Poco::Net::HTTPClientSession session("127.0.0.1", server.port());
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, downloadQuery("/Docs/big.bin"));
    Poco::Net::NameValueCollection cookies;
    cookies.add(CorvanDev::SessionCookieName, http.cookie());
    request.setCookies(cookies);
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    std::istream& in = session.receiveResponse(response);
    // The reply still announces the full 200000 bytes. The gap between this and the 1000 that
    // arrive is what lets a client notice the cut.
    EXPECT_EQ(response.getContentLength64(), 200000);
    std::string body;
    Poco::StreamCopier::copyToString(in, body);
    EXPECT_EQ(body.size(), 1000u);

    Reply listing = list("/Docs");
    // The listing comes back shortened too, and the request after it is whole again.
    EXPECT_EQ(listing.body.size(), 30u);
    EXPECT_THROW(records(listing.body, "entry"), Poco::Exception);
    EXPECT_EQ(list("/Docs").status, 200);
}

TEST_F(Fixture, CloseFaultAnswersNothingAndDelayFaultAnswersNormally) {
    server.armFault(makeFault("/core/getpluginlaunchlist", Fault::Kind::CloseConnection));
    EXPECT_THROW(http.get("/core/getpluginlaunchlist"), Poco::Exception);
    // The request is journalled although it had no reply; status 0 marks that.
    EXPECT_EQ(server.journal().forPath("/core/getpluginlaunchlist").back().status, 0);

    Fault delay = makeFault("/core/getpluginlaunchlist", Fault::Kind::Delay);
    // The time itself is not measured here, just that the reply is normal and that the journal
    // names the fault.
    delay.delayMs = 50;
    server.armFault(delay);
    auto plugins = records(http.get("/core/getpluginlaunchlist").body, "plugin");
    ASSERT_EQ(plugins.size(), 1u);
    EXPECT_EQ(plugins[0].at("name"), "explorer");
    EXPECT_EQ(server.journal().forPath("/core/getpluginlaunchlist").back().fault, "delay");
}

// ------------------------------------------------------------------------------------------------
// Control interface and scenario files

TEST(ServerControl, ScriptsArmFaultsQueueCommandsAndReadTheJournal) {
    Scenario s;
    s.rmcLevel = "2";
    Server server(s);
    // Has no login when it uses the control paths, so scripts need no session for them.
    HttpProbe control(server.baseUrl());
    // The form names a fault as the Fault type does, with the kind as a lower-case word; an
    // unknown word is refused with 400 below.
    EXPECT_EQ(
        control.postForm("/__control/fault", "path=%2Fcore%2Fgetauthenticationinfo&kind=status&status=500")
            .status,
        200);
    EXPECT_EQ(control.postForm("/__control/fault", "path=%2Fx&kind=explode").status, 400);
    EXPECT_EQ(control.postForm("/__control/rmc", "client_id=c1&rid=5&command_id=10000&message=Hi").status,
              200);
    // The effect of the fault armed through the form above; without it this page answers normally
    // and needs no login.
    EXPECT_EQ(control.get("/core/getauthenticationinfo").status, 500);
    ASSERT_EQ(server.pendingRmcCommands("c1").size(), 1u);
    EXPECT_EQ(server.pendingRmcCommands("c1")[0].message, "Hi");

    Reply journal = control.get("/__control/journal");
    EXPECT_EQ(journal.status, 200);
    EXPECT_NE(journal.body.find("\"/core/getauthenticationinfo\""), std::string::npos);
    // Control requests stay out of the journal, so a script's own calls do not upset the counts.
    // The size of 1 below is the one ordinary request.
    EXPECT_EQ(journal.body.find("__control"), std::string::npos);
    EXPECT_EQ(server.journal().all().size(), 1u);

    // Scripts see that a login was sent, not its password proof.
    control.loginProfile("alice", "alice-password");
    // The optional path parameter limits the reply to the requests for that path.
    journal = control.get("/__control/journal?path=%2Fcore%2Floginprofile");
    EXPECT_NE(journal.body.find("\"profile\""), std::string::npos);
    EXPECT_EQ(journal.body.find(sha1Hex("alice-password")), std::string::npos);
    // Tests inside the program do see the proof: it is left out of the journal sent to scripts,
    // not out of the stored record.
    EXPECT_EQ(server.journal().forPath("/core/loginprofile").at(0).field("password"),
              sha1Hex("alice-password"));
}

TEST(ServerScenario, LoadsFromJsonAndRefusesTypos) {
    // The text sets no main profile, and the first account takes that place: root, not the default
    // alice.
    Scenario s = Scenario::fromJson(R"({"os": "CORVAN_BOX", "accounts": [{"name": "root", "password": "pw",
        "secretQuestions": [{"question": "Q?", "answer": "A"}]}], "rmcLevel": "1",
        "rmcQueue": {"c": [{"rid": "1", "commandId": "10002"}]},
        "faults": [{"path": "/upload", "kind": "cutbody", "cutAfter": 5, "occurrence": 0}]})");
    EXPECT_EQ(s.os, "CORVAN_BOX");
    EXPECT_EQ(s.mainProfile, "root");
    ASSERT_EQ(s.accounts.size(), 1u);
    EXPECT_EQ(s.accounts[0].secretQuestions.at(0).answer, "A");
    EXPECT_EQ(s.rmcQueue.at("c").at(0).commandId, "10002");
    ASSERT_EQ(s.faults.size(), 1u);
    EXPECT_EQ(s.faults[0].kind, Fault::Kind::CutBody);
    // Read from the file as written: 0, the value for a fault that hits each matching request.
    EXPECT_EQ(s.faults[0].occurrence, 0);
    EXPECT_EQ(s.plugins, std::vector<std::string>{"explorer"}); // untouched defaults stay

    // One text for each kind of mistake: an unknown key, an unknown key inside an account, a value
    // of the wrong type, an unknown fault kind, an array in place of the object, and JSON that
    // breaks off. An ignored typo would otherwise leave a default in force unnoticed.
    for (const char* bad :
         {R"({"OS": "CORVAN_BOX"})", R"({"accounts": [{"nam": "x"}]})", R"({"guestLogin": "yes"})",
          R"({"faults": [{"path": "/x", "kind": "boom"}]})", "[1, 2]", "{"})
        EXPECT_THROW(Scenario::fromJson(bad), CorvanDev::ScenarioError) << bad;
}

TEST(ServerScenario, AKindChangedWhileRunningServesItsOwnPathModel) {
    Server server;
    HttpProbe http(server.baseUrl());
    http.loginProfile("alice", "alice-password");
    // The session from the login above stays valid over the change, as the listings below are made
    // with it.
    server.updateScenario([](Scenario& s) {
        s.os = CorvanDev::Os::Windows;
        s.windowsDrives = {"D"};
    });
    EXPECT_EQ(pathsOf(records(http.postForm("/core/getfilelist", "path=&showhidden=1").body, "entry")),
              std::vector<std::string>{"D:\\"});
    // The path decodes to "D:\". Nothing was written for that drive, but being named in the
    // scenario is enough for it to be listed, as an empty folder.
    Reply drive = http.postForm("/core/getfilelist", "path=D%3A%5C&showhidden=1");
    EXPECT_EQ(drive.status, 200) << drive.body;
    EXPECT_TRUE(records(drive.body, "entry").empty());
}

TEST(ServerTls, ServesHttpsWithTheGivenCertificate) {
    const CorvanTest::TempFolder folder("devserver-tls");
    const std::string& dir = folder.path();
    std::string cert = std::string(dir) + "/cert.pem", key = std::string(dir) + "/key.pem";
    // Makes a key without a passphrase and a self-signed certificate for one day; the output is
    // dropped because the exit status is all that is used.
    std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " +
                          key + " -out " + cert + " >/dev/null 2>&1";
    // Without the tool the test is skipped, not failed, as this says nothing about the server.
    if (std::system(command.c_str()) != 0) {
        GTEST_SKIP() << "openssl is not available to make a test certificate";
    }
    {
        CorvanDev::ServerOptions options;
        options.tlsCertFile = cert;
        options.tlsKeyFile = key;
        Server server(Scenario(), options);
        EXPECT_TRUE(server.isTls());
        EXPECT_EQ(server.baseUrl().rfind("https://127.0.0.1:", 0), 0u);
        // curl is the independent HTTPS client here; the client program's TLS set-up is not ours to use.
        std::string out = std::string(dir) + "/out.xml";
        // The k option makes curl accept the self-signed certificate, which no authority vouches
        // for.
        std::string get = "curl -sk -o " + out + " " + server.baseUrl() + "/core/getauthenticationinfo";
        ASSERT_EQ(std::system(get.c_str()), 0);
        std::ifstream in(out);
        std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(records(body, "info").at(0).at("profile"), "alice");
        // Downloads take another road to the socket under TLS; a range must still come out right.
        server.writeFile("Docs/r.bin", std::string(100000, 'a') + "tail");
        std::string jar = std::string(dir) + "/jar";
        // The c option stores the session cookie in the jar file, and the later call sends it back
        // with b. The form is quoted because its ampersands mean something to the shell.
        std::string login =
            "curl -sk -o /dev/null -c " + jar +
            " -d 'profile=alice&safemode=0&autologin=0&password=" + sha1Hex("alice-password") + "' " +
            server.baseUrl() + "/core/loginprofile";
        ASSERT_EQ(std::system(login.c_str()), 0);
        // The URL is quoted for the same reason: the query of the download contains an ampersand.
        std::string ranged = "curl -sk -o " + out + " -b " + jar + " -H 'Range: bytes=99998-' '" +
                             server.baseUrl() + downloadQuery("/Docs/r.bin") + "'";
        ASSERT_EQ(std::system(ranged.c_str()), 0);
        std::ifstream tail(out);
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(tail)), std::istreambuf_iterator<char>()),
                  "aatail");
        // Plain HTTP on the TLS port gets no answer.
        HttpProbe plain("http://127.0.0.1:" + std::to_string(server.port()));
        EXPECT_THROW(plain.get("/core/getauthenticationinfo"), Poco::Exception);
    }
}

TEST(ServerLifecycle, RemovesItsOwnTemporaryRootButNeverAGivenOne) {
    std::string tempRoot;
    {
        Server server;
        // Taken as a copy, since the path is needed after the server is gone.
        tempRoot = server.root();
        server.writeFile("Docs/a.txt", "a");
    }
    EXPECT_FALSE(fs::exists(tempRoot));

    const CorvanTest::TempFolder folder("devserver-root");
    const std::string& dir = folder.path();
    {
        CorvanDev::ServerOptions options;
        options.root = dir;
        Server server(Scenario(), options);
        server.writeFile("Docs/a.txt", "a");
        // Called twice and followed by the destructor: stopping a stopped server must do no harm.
        server.stop();
        server.stop();
    }
    // The folder was chosen by the caller, so its contents must outlive the server; the temporary
    // root above is removed by the server that made it.
    EXPECT_TRUE(fs::exists(dir + "/Docs/a.txt"));
}
