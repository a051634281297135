// Logins against the reference server: what each login body holds, which address each step
// goes to, which cookies later requests carry, and what a refusal leaves behind.

#include "ConnectorFixture.h"

#include <atomic>
#include <thread>

using CorvanTest::Account;
using CorvanTest::ConnectorTest;

namespace {

// Digest of the password the fixture's default account logs in with. Profile logins send this in
// place of the password itself, so the expected bodies below are built from it; if the fixture's
// password changes, this literal has to change with it.
const std::string aliceProof = Corvan::sha1Hex("alice-password");

std::string hostOf(const CorvanDev::Request& r) {
    return r.header("Host");
}

// Covers a whole profile login on the wire: a bare probe of "/", then a question about the
// authentication set-up, then the login proper. The exact count and order matter, because an
// additional request anywhere in the sequence shifts the indices checked below.
TEST_F(ConnectorTest, ProfileLoginSendsTheDigestAndLaterRequestsCarryItsCookie) {
    startServer();
    auto& c = connect();
    ASSERT_TRUE(c.Authenticate(false));
    EXPECT_TRUE(c.isAuthenticated());
    EXPECT_EQ(c.loginMode(), Corvan::LoginProfile);

    journalFor("/core/loginprofile", 1);
    auto all = server->journal().all();
    // An ASSERT rather than an EXPECT, since the lines below index up to all[2] and would read
    // past the end of a shorter journal.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].path, "/");
    EXPECT_FALSE(all[0].hasHeader("User-Agent")) << "the LAN probe is a bare request";
    EXPECT_TRUE(all[0].cookies.empty());
    EXPECT_EQ(all[1].path, "/core/getauthenticationinfo");
    EXPECT_EQ(all[1].method, "GET");
    EXPECT_EQ(all[1].header("User-Agent"), "Corvan Drive");
    EXPECT_EQ(all[2].path, "/core/loginprofile");
    EXPECT_EQ(all[2].method, "POST");
    // The password field holds the SHA-1 digest in hex, not the plain text, and the order of the
    // fields is part of the comparison.
    EXPECT_EQ(all[2].body, "profile=alice&safemode=0&autologin=0&password=" + aliceProof);
    EXPECT_EQ(all[2].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(all[2].header("Content-Length"), std::to_string(all[2].body.size()));

    // Every cookie of the login reply, and only those, goes out with later requests.
    auto cookies = c.getCookies();
    ASSERT_EQ(cookies.size(), 1u);
    EXPECT_EQ(cookies[0].getName(), CorvanDev::SessionCookieName);
    Corvan::XmlRecordList status;
    ASSERT_TRUE(c.getServerStatus(status));
    auto later = only("/core/getsystemstatus");
    ASSERT_EQ(later.cookies.size(), 1u);
    EXPECT_EQ(later.cookies[0], std::make_pair(cookies[0].getName(), cookies[0].getValue()));
    EXPECT_EQ(later.account, "alice");

    // The digest is searched for as well as the password, because the login body presents the
    // digest as the proof, so a log line holding it would give away as much as the password. The
    // scan comes last so that it also covers the lines written by the status request.
    for (const auto& line : logs.all()) {
        EXPECT_EQ(line.find("alice-password"), std::string::npos) << line;
        EXPECT_EQ(line.find(aliceProof), std::string::npos) << line;
    }
}

// Two logins on one connector must leave one cookie, the newer one. A connector that appended to
// its list would send two and fail the size check; one that kept the old list would send the first
// value.
TEST_F(ConnectorTest, SecondLoginReplacesTheSessionCookie) {
    startServer();
    auto& c = connect();
    ASSERT_TRUE(c.Authenticate(false));
    // Taken as a string copy, so the second login cannot change it; at(0) throws on an empty list,
    // which fails the test instead of reading out of bounds.
    std::string first = c.getCookies().at(0).getValue();
    ASSERT_TRUE(c.Authenticate(false));
    std::string second = c.getCookies().at(0).getValue();
    // Were both values equal, the last check could not tell a replaced cookie from a kept one.
    ASSERT_NE(first, second);
    server->journal().clear();
    Corvan::XmlRecordList plugins;
    ASSERT_TRUE(c.getInstalledPluginList(plugins));
    auto r = only("/core/getpluginlaunchlist");
    ASSERT_EQ(r.cookies.size(), 1u);
    EXPECT_EQ(r.cookies[0].second, second);
}

// The password "p w&d+ü=1" covers the characters that would break a form body: the space becomes
// %20, & becomes %26, + becomes %2B, the two UTF-8 bytes of ü become %C3%BC and = becomes %3D. The
// login goes to the guest address because bob is not the server's main profile.
TEST_F(ConnectorTest, GuestLoginEscapesThePasswordButNotTheIdentity) {
    CorvanDev::Scenario s;
    s.accounts.push_back({"bob", "p w&d+\xC3\xBC=1", {}});
    startServer(s);
    auto& c = connect(Account{"bob", "p w&d+\xC3\xBC=1", ""});
    ASSERT_TRUE(c.Authenticate(false));
    EXPECT_EQ(c.loginMode(), Corvan::LoginGuest);
    EXPECT_EQ(server->journal().count("/core/loginprofile"), 0u);
    EXPECT_EQ(only("/core/loginguest").body,
              "userid=bob&password=p%20w%26d%2B%C3%BC%3D1&remote_client_id=" + CorvanTest::clientId +
                  "&remote_client_api_level=1&remote_client_disp_name=build-host"
                  "&remote_client_app_version=4.77.0.25919&remote_client_os_type=LINUX"
                  "&remote_client_os_version=Debian-12");
    EXPECT_EQ(c.getCookies().size(), 1u);
}

// Two ways to a guest login. Authenticate(true) forces it even for the account that would
// otherwise use the profile login, and "Alice" gets it unforced because the name is compared with
// the main profile case-sensitively.
TEST_F(ConnectorTest, ForcedGuestAndCaseOnlyDifferenceBothUseTheGuestLogin) {
    CorvanDev::Scenario s;
    // Added behind the accounts the scenario already has, so the default account used by the
    // forced login still exists.
    s.accounts.push_back({"Alice", "other", {}});
    startServer(s);
    auto& forced = connect();
    ASSERT_TRUE(forced.Authenticate(true));
    EXPECT_EQ(forced.loginMode(), Corvan::LoginGuest);
    auto& differentCase = connect(Account{"Alice", "other", ""});
    ASSERT_TRUE(differentCase.Authenticate(false));
    EXPECT_EQ(differentCase.loginMode(), Corvan::LoginGuest);
    EXPECT_EQ(journalFor("/core/loginguest", 2).size(), 2u);
    EXPECT_EQ(server->journal().count("/core/loginprofile"), 0u);
}

// The account name is sent exactly as stored in both login bodies.
TEST_F(ConnectorTest, AccountNameGoesUnescapedIntoBothLoginBodies) {
    // Sent raw, "a&b=c" reads in the form body as profile=a followed by a separate field b=c. No
    // account of that name is added to the scenario, so both logins are expected to fail; what
    // counts here is the exact text of the bodies.
    CorvanDev::Scenario s;
    s.mainProfile = "a&b=c";
    startServer(s);
    EXPECT_FALSE(connect(Account{"a&b=c", "pw", ""}).Authenticate(false));
    EXPECT_EQ(only("/core/loginprofile").body,
              "profile=a&b=c&safemode=0&autologin=0&password=" + Corvan::sha1Hex("pw"));
    // With the main profile renamed on the running server, the same account no longer matches it,
    // so the next login takes the guest path.
    server->updateScenario([](CorvanDev::Scenario& sc) { sc.mainProfile = "alice"; });
    EXPECT_FALSE(connect(Account{"a&b=c", "pw", ""}).Authenticate(false));
    // rfind(text, 0) can match only at position 0, so a result of 0 means the body starts with
    // this text. The client fields that follow are left out of the comparison.
    EXPECT_EQ(only("/core/loginguest").body.rfind("userid=a&b=c&password=pw&", 0), 0u);
}

// One refused login: the account to try, the login kind it should lead to, the server's message as
// handed to the caller, and the full error line that wraps the same message in the log.
struct RefusalCase {
    const char* label;
    Account account;
    Corvan::LoginMode mode;
    std::string message;
    std::string errorLine;
};

// Runs both login kinds against a wrong password. The main profile alice takes the profile path
// and bob the guest path, and the two paths word their error lines differently while handing on
// the server's message unchanged.
TEST_F(ConnectorTest, RefusedLoginKeepsTheServerMessageOnceAndStaysLoggedOut) {
    CorvanDev::Scenario s;
    s.accounts.push_back({"bob", "bob-pw", {}});
    startServer(s);
    const RefusalCase cases[] = {
        {"profile",
         {"alice", "wrong", ""},
         Corvan::LoginProfile,
         "Invalid profile or password",
         "Corvan::CorvanConnector::parseLoginResponse: Login failed.  result=0 message: Invalid profile or "
         "password"},
        {"guest",
         {"bob", "wrong", ""},
         Corvan::LoginGuest,
         "Invalid user name or password",
         "Guest Login failed.  result=0 message: Invalid user name or password"},
    };
    for (const auto& k : cases) {
        // The error list is compared as a whole below, so a line left from the previous case would
        // make the next one fail.
        logs.clear();
        auto& c = connect(k.account);
        EXPECT_FALSE(c.Authenticate(false)) << k.label;
        EXPECT_FALSE(c.isAuthenticated()) << k.label;
        // The mode tells which login was tried, not that it succeeded, so it is set even after a
        // refusal.
        EXPECT_EQ(c.loginMode(), k.mode) << k.label;
        EXPECT_TRUE(c.getCookies().empty()) << k.label;
        EXPECT_EQ(logs.errors(), std::vector<std::string>{k.errorLine}) << k.label;
        EXPECT_EQ(c.takeLastMessage(), k.message) << k.label;
        EXPECT_EQ(c.takeLastMessage(), "") << k.label << ": the message is handed out once";
    }
}

// A guest login sends the password itself, so a digest alone is not enough: with an empty password
// the connector gives up before the login request. Only that request is counted, so the steps
// before it may still have reached the server.
TEST_F(ConnectorTest, GuestLoginWithoutPlainPasswordSendsNothing) {
    startServer();
    auto settings = CorvanTest::settingsFor(server->baseUrl(), Account{"bob", "", ""});
    Corvan::CorvanConnector c(settings, false, "Corvan Drive");
    EXPECT_FALSE(c.Authenticate(false));
    EXPECT_EQ(server->journal().count("/core/loginguest"), 0u);
    EXPECT_EQ(logs.errors(), std::vector<std::string>{"Cannot find plain text key for Guest Login"});
}

// The server answers the login with a question, and the answer to that with the next question,
// until none is left. The question text is escaped, so "City & street?" becomes
// City%20%26%20street%3F, while the answer goes out as stored.
TEST_F(ConnectorTest, SecretQuestionsAreAnsweredInTurnWithTheStoredAnswerUnescaped) {
    CorvanDev::Scenario s;
    // Both questions take the same answer because an account holds a single stored one, which the
    // connector gives to each question.
    s.accounts[0].secretQuestions = {{"Name of your first pet?", "Rex!"}, {"City & street?", "Rex!"}};
    startServer(s);
    auto& c = connect(Account{"alice", "alice-password", "Rex!"});
    ASSERT_TRUE(c.Authenticate(false));
    auto answers = journalFor("/core/authenticateprofile", 2);
    ASSERT_EQ(answers.size(), 2u);
    // The digest is repeated with every answer, and the body does not name the profile.
    EXPECT_EQ(answers[0].body,
              "secretqn=Name%20of%20your%20first%20pet%3F&secretans=Rex!&password=" + aliceProof);
    EXPECT_EQ(answers[1].body, "secretqn=City%20%26%20street%3F&secretans=Rex!&password=" + aliceProof);
    EXPECT_TRUE(logs.contains(
        "Corvan::CorvanConnector::doRemoteLogin: Server requires remote answer for question City & street?"));
    Corvan::XmlRecordList status;
    EXPECT_TRUE(c.getServerStatus(status)) << "the cookie of the accepting answer works";
    // The question text may appear in the log, as checked above, but the answer may not.
    for (const auto& line : logs.all())
        EXPECT_EQ(line.find("Rex!"), std::string::npos) << "the answer is a credential: " << line;
}

// The scenario holds three questions more than the connector is willing to answer, all with the
// right answer "x". The server therefore still has questions left when the login ends, so it is
// the connector's own limit that stops it.
TEST_F(ConnectorTest, ServerThatKeepsAskingIsGivenUpAfterTheLimit) {
    CorvanDev::Scenario s;
    for (int i = 0; i < Corvan::CorvanConnector::maxRemoteQuestions + 3; ++i)
        s.accounts[0].secretQuestions.push_back({"Question " + std::to_string(i), "x"});
    startServer(s);
    auto& c = connect(Account{"alice", "alice-password", "x"});
    EXPECT_FALSE(c.Authenticate(false));
    EXPECT_FALSE(c.isAuthenticated());
    const auto limit = static_cast<std::size_t>(Corvan::CorvanConnector::maxRemoteQuestions);
    // Asks for one entry more than allowed, so that an answer beyond the limit would show up in
    // the count.
    EXPECT_EQ(journalFor("/core/authenticateprofile", limit + 1).size(), limit);
}

TEST_F(ConnectorTest, EmptyDigestIsSentAsAnEmptyProof) {
    startServer();
    // The digest is overwritten after the settings are built and before the connector is
    // constructed from them. The field must then stay in the body with nothing after "password=";
    // neither the plain password nor a freshly computed digest may fill it in.
    auto settings = CorvanTest::settingsFor(server->baseUrl());
    (*settings[0])["sha1password"] = "";
    Corvan::CorvanConnector c(settings, false, "Corvan Drive");
    EXPECT_FALSE(c.Authenticate(false));
    EXPECT_EQ(only("/core/loginprofile").body, "profile=alice&safemode=0&autologin=0&password=");
}

// resetSession() drops the settings along with the cookies, so this connector cannot log in again,
// unlike one whose login was merely refused. The empty journal at the end relies on loggedIn()
// leaving no entries of its own login behind.
TEST_F(ConnectorTest, AfterResetSessionNothingIsSentAndLoginIsImpossible) {
    auto& c = loggedIn();
    c.resetSession();
    EXPECT_FALSE(c.isAuthenticated());
    EXPECT_TRUE(c.getCookies().empty());
    EXPECT_FALSE(c.Authenticate(false));
    Corvan::XmlRecordList entries, meta;
    EXPECT_FALSE(c.getFileList("/Docs", entries, meta, 1));
    EXPECT_TRUE(server->journal().all().empty());
    // The errors come in the order of the two calls, login first. The parentheses around the
    // vector keep the macro from splitting its arguments at the comma inside the braces.
    EXPECT_EQ(logs.errors(),
              (std::vector<std::string>{"No configuration data loaded. Authentication cannot be performed",
                                        "Not authenticated. Cannot get File list"}));
}

// The LAN address replaces the settings' address for every request after the probe, except the
// profile login, whose session was opened before the probe.
TEST_F(ConnectorTest, LanRedirectMovesEveryLaterRequestButTheProfileLogin) {
    startServer();
    // Both names reach the same server on the same port, so the Host header is what shows which
    // address a request was sent to.
    const std::string lan = server->baseUrl(); // http://127.0.0.1:<port>
    const std::string configured = "http://localhost:" + std::to_string(server->port());
    // Set after the start because the redirect contains the port, which is read from the running
    // server.
    server->updateScenario([&](CorvanDev::Scenario& s) { s.lanRedirect = lan; });
    Corvan::CorvanConnector c(CorvanTest::settingsFor(configured), false, "Corvan Drive");
    ASSERT_TRUE(c.Authenticate(false));
    EXPECT_EQ(c.getServerUrl(), lan);
    Corvan::XmlRecordList status;
    ASSERT_TRUE(c.getServerStatus(status));

    const std::string lanHost = "127.0.0.1:" + std::to_string(server->port());
    const std::string configuredHost = "localhost:" + std::to_string(server->port());
    EXPECT_EQ(hostOf(only("/")), configuredHost);
    EXPECT_EQ(hostOf(only("/core/getauthenticationinfo")), lanHost);
    EXPECT_EQ(hostOf(only("/core/loginprofile")), configuredHost);
    EXPECT_EQ(hostOf(only("/core/getsystemstatus")), lanHost);
    EXPECT_TRUE(logs.contains("Corvan::CorvanConnector::detectLan : Redirect Location " + lan));
    EXPECT_TRUE(logs.contains(lan + "/core/loginprofile")) << "the trace line shows the LAN address";

    // A guest login already goes to the LAN address.
    server->updateScenario([](CorvanDev::Scenario& s) { s.accounts.push_back({"bob", "bob-pw", {}}); });
    // The first connector's requests are removed so that the guest's are looked up on their own.
    server->journal().clear();
    Corvan::CorvanConnector guest(CorvanTest::settingsFor(configured, Account{"bob", "bob-pw", ""}), false,
                                  "Corvan Drive");
    ASSERT_TRUE(guest.Authenticate(false));
    EXPECT_EQ(hostOf(only("/core/loginguest")), lanHost);
}

struct RedirectCase {
    const char* label;
    std::string lanRedirect; // the server redirects to this + "/ui/core/index.html"
    bool switches;
    std::string expectedUrl; // when it switches
};

// The server appends the marker "/ui/core/index.html" to the given address. In the first case the
// marker therefore appears twice, and cutting at the first leaves base, whereas cutting at the
// last would leave base plus one marker. In the second, what remains is "just-a-word", which names
// no server, so the address from the settings stays in use.
TEST_F(ConnectorTest, RedirectIsCutAtTheFirstMarkerAndIgnoredWhenItNamesNoServer) {
    startServer();
    const std::string base = server->baseUrl();
    const RedirectCase cases[] = {
        {"marker twice", base + "/ui/core/index.html", true, base},
        {"no host", "just-a-word", false, ""},
    };
    for (const auto& k : cases) {
        // Has to be in place before Authenticate(), which is where the probe follows the redirect;
        // each case gets a new connector.
        server->updateScenario([&](CorvanDev::Scenario& s) { s.lanRedirect = k.lanRedirect; });
        auto& c = connect();
        ASSERT_TRUE(c.Authenticate(false)) << k.label;
        EXPECT_EQ(c.getServerUrl(), k.switches ? k.expectedUrl : base) << k.label;
    }
}

// A login running while another thread sends requests must never hand that request a
// half-replaced cookie list or base URL (run under CORVAN_SANITIZE=thread to see races).
TEST_F(ConnectorTest, RequestsKeepWorkingWhileAnotherThreadLogsIn) {
    // The reader lists a folder on the same connector whose cookies and address the main thread
    // keeps replacing with ten logins.
    auto& c = loggedIn();
    server->writeFile("Docs/a.txt", "a");
    std::atomic<int> failures{0};
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        int runs = 0;
        // Runs until told to stop, but at least 20 times, so that the listing is exercised even if
        // the logins finish before the thread gets going.
        while (!stop || runs < 20) {
            Corvan::XmlRecordList entries, meta;
            // The folder holds just a.txt, so a good listing has exactly one entry. Failures are
            // counted in an atomic and judged after the join.
            if (!c.getFileList("/Docs", entries, meta, 1) || entries.size() != 1)
                ++failures;
            ++runs;
        }
    });
    // The check must not be an ASSERT: leaving the test early would destroy a thread that is still
    // joinable, which ends the whole process.
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(c.Authenticate(false));
    // Must come before join(), since the reader's loop ends only once it sees this flag.
    stop = true;
    reader.join();
    EXPECT_EQ(failures.load(), 0);
}

} // namespace
