// A server (or something in the way) that answers what it should not: refusals that happen to
// hold the letters "OK", error statuses with a success-looking body, replies too large or too
// slow, listings that never end, redirects to an address nobody chose. The connector believes a
// reply only when it says so, and no reply may hold it or its memory for ever.

#include "CertFolder.h"
#include "ConnectorFixture.h"
#include "TempFolder.h"
#include "connector/ListingEntry.h"

#include <fstream>
#include <malloc.h>
#include <sstream>

using CorvanTest::ConnectorTest;
using Kind = CorvanDev::Fault::Kind;

namespace {

// Peak resident memory of this process since the last resetPeak(), and now, in KiB.
long statusKb(const char* field) {
    // Pass the field with its colon. From a line such as "VmRSS:   5120 kB" the part after the
    // field is handed to stol, which skips the blanks, reads 5120 and stops at the unit. Without
    // the colon stol would meet it first and throw. A field that is not found gives -1, which
    // callers have to rule out before they compare.
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0)
            return std::stol(line.substr(std::string(field).size()));
    return -1;
}
void resetPeak() {
    // On Linux, writing 5 here sets the peak (VmHWM) back to the current resident size. Call it
    // right before the step to be measured, or an earlier test's peak is counted too.
    std::ofstream("/proc/self/clear_refs") << "5";
}
// Bytes the allocator holds for the program right now.
std::size_t heapInUse() {
    const struct mallinfo2 m = mallinfo2();
    // uordblks covers blocks in use inside the allocator's arenas, hblkhd those mapped on their
    // own. Large blocks are usually of the second sort and would be missed without it.
    return m.uordblks + m.hblkhd;
}

// Sets only the two fields that each fault needs. Tests add those their kind uses, such as status,
// cutAfter, size or count, and the rest keep their defaults.
CorvanDev::Fault fault(const std::string& path, Kind kind) {
    CorvanDev::Fault f;
    f.path = path;
    f.kind = kind;
    return f;
}

// Starts each test logged in, with a Docs folder on the server and a five-byte local file ready
// for upload.
class HostileReplyTest : public ConnectorTest {
protected:
    CorvanTest::TempFolder dir{"hostile"};
    void SetUp() override {
        loggedIn();
        server->makeFolder("Docs");
        std::ofstream(file()) << "hello";
    }
    // The cap belongs to the class and not to one connector, so a value set by one test would
    // otherwise carry over into the next.
    void TearDown() override { Corvan::CorvanConnector::setMaxListingEntries(0); }
    std::string file() const { return dir.path() + "/t.txt"; }
    std::size_t longestLogLine() const {
        // Stays 0 when nothing was logged, so an upper limit on it also holds for an empty log.
        std::size_t longest = 0;
        for (const auto& line : logs.all())
            longest = std::max(longest, line.size());
        return longest;
    }
};

// --- uploads --------------------------------------------------------------------------------------

struct UploadCase {
    // The fault is what the server does. refusal and lost are what the connector must make of it.
    const char* label;
    CorvanDev::Fault fault;
    std::string refusal; // what the caller is told; "" = a failure to retry, not a refusal
    bool lost = false;   // the reply was a 401: the session is to be restored first
};

UploadCase statusCase(const char* label, int status, const std::string& body, const std::string& refusal,
                      bool lost = false) {
    // status and body go to the server, while refusal and lost are only expectations and travel
    // into the row unchanged.
    CorvanDev::Fault f = fault("/upload", Kind::Status);
    f.status = status;
    f.body = body;
    return {label, f, refusal, lost};
}

TEST_F(HostileReplyTest, AnUploadCountsOnlyWhenTheServerSaysSoInAWordOfItsOwn) {
    CorvanDev::Fault token = fault("/upload", Kind::Refuse);
    // TOKEN has the letters OK in its middle, so a plain search for them would take this refusal
    // for a success.
    token.message = "Upload TOKEN expired, file not stored";
    // The rows cover three outcomes. A 500 or a 401 gives no refusal text, so the upload may be
    // tried again. A 200 without OK as a separate word, as in TOKEN BOOKED, is a refusal, and so
    // is a 200 with a message even if OK stands beside it. A 302 or 403 is refused by its status,
    // whatever the body says.
    const UploadCase cases[] = {
        {"refusal holding the letters OK", token, "Upload TOKEN expired, file not stored"},
        statusCase("500 whose body says OK", 500, "<html><body>OK</body></html>", ""),
        statusCase("500 whose body is BROKEN", 500, "BROKEN", ""),
        statusCase("401 whose body says OK", 401, "OK", "", true),
        statusCase("200 saying TOKEN and BOOKED", 200, "TOKEN BOOKED",
                   "the server did not confirm the upload"),
        statusCase("200 with a message and OK", 200, "OK <!-- MESSAGE:Disk quota reached-->",
                   "Disk quota reached"),
        statusCase("403 with a page saying OK", 403, "<p>OK, but no</p>", "HTTP status 403"),
        statusCase("302 elsewhere", 302, "", "HTTP status 302"),
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.label);
        server->clearFaults();
        server->armFault(k.fault);
        // Both are declared anew for each row, so text or a flag left by the row before cannot
        // satisfy the checks.
        std::string refusal;
        bool final = false;
        EXPECT_FALSE(connector->chunkedUploadFile("/Docs", file(), "explorer", 1000, &refusal, &final));
        EXPECT_EQ(refusal, k.refusal);
        // Of these rows only the 403 is final. A refusal with a message, such as the full quota,
        // still leaves final false.
        EXPECT_EQ(final, k.fault.status == 403);
        // This holds for the rows answered with 200 too: the file was not stored, so believing
        // such a reply would lose it.
        EXPECT_FALSE(server->exists("Docs/t.txt"));
        EXPECT_EQ(connector->sessionLost(), k.lost);
        if (k.lost) {
            // The rows share one connector. Without a new login the next row would still find the
            // session lost and fail its own check.
            ASSERT_TRUE(connector->Authenticate(false));
        }
    }
    // Once the server takes it, the same file goes through: nothing was spoilt on either side.
    server->clearFaults();
    EXPECT_TRUE(connector->chunkedUploadFile("/Docs", file(), "explorer", 1000));
    EXPECT_EQ(server->readFile("Docs/t.txt"), "hello");
}

TEST_F(HostileReplyTest, AnUploadReplyTooLargeToHoldFailsWithoutBeingReadWhole) {
    CorvanDev::Fault huge = fault("/upload", Kind::HugeBody);
    // 512 MiB, eight times the growth allowed below, so a reply held whole cannot slip under the
    // limit.
    huge.size = 512ull << 20; // "OK OK OK ...": believed whole, it would count as accepted
    server->armFault(huge);
    // Take the current size first and reset the peak after it, so that the difference shows only
    // what the upload added.
    const long before = statusKb("VmRSS:");
    resetPeak();
    std::string refusal;
    EXPECT_FALSE(connector->chunkedUploadFile("/Docs", file(), "explorer", 1000, &refusal));
    const long peak = statusKb("VmHWM:");
    RecordProperty("peak_growth_kib", static_cast<int>(peak - before));
    // Rules out the -1 of a field that could not be read. With -1 on both sides the growth would
    // be 0 and the next check would pass without measuring anything.
    ASSERT_GT(before, 0);
    // 64 * 1024 KiB is 64 MiB. The test server runs in this same process, so its own buffers count
    // towards the limit as well.
    EXPECT_LT(peak - before, 64 * 1024) << "KiB held beyond what was there before";
    EXPECT_NE(refusal.find("larger than 64 KiB"), std::string::npos) << refusal;
    EXPECT_LT(longestLogLine(), 2048u);
}

TEST_F(HostileReplyTest, ALogLineCarriesOnlyTheStartOfABody) {
    CorvanDev::Fault f = fault("/upload", Kind::Status);
    f.status = 500;
    // 40000 letters, one line break and the 11 characters of the second line make the 40012 bytes
    // named in the log.
    f.body = std::string(40000, 'x') + "\nSecond line";
    server->armFault(f);
    EXPECT_FALSE(connector->chunkedUploadFile("/Docs", file(), "explorer", 1000));
    // Leaves about 1 KiB for the connector's own words around the 1024 bytes of body that are
    // shown.
    EXPECT_LT(longestLogLine(), 2048u);
    EXPECT_TRUE(logs.contains("40012 bytes, the first 1024 shown"));
    for (const auto& line : logs.all())
        EXPECT_EQ(line.find('\n'), std::string::npos) << "a body's line break starts no log line of its own";
}

// --- every other reply that carries a result ------------------------------------------------------

TEST_F(HostileReplyTest, AnErrorStatusIsNoAnswerWhateverItsBodySays) {
    // The body is what a successful creation would look like, so only the status tells the
    // connector that it failed.
    CorvanDev::Fault created = fault("/app/explorer/createfolder", Kind::Status);
    created.status = 500;
    created.body =
        "<?xml version=\"1.0\"?><response><command><result>1</result><message/></command></response>";
    server->armFault(created);
    EXPECT_FALSE(connector->createRemoteFolder("New", "/Docs"));
    EXPECT_TRUE(logs.contains("the server answered 500")) << firstError();
    EXPECT_TRUE(logs.contains("(creating [New] in [/Docs])")) << firstError();

    // One real file gives the later listing a known content. An entry called ghost could only come
    // from the faulty reply.
    server->writeFile("Docs/a.txt", "a");
    CorvanDev::Fault listed = fault("/core/getfilelist", Kind::Status);
    listed.status = 503;
    listed.body = "<?xml version=\"1.0\"?><response><entry><name>ghost</name><path>/Docs/ghost</path>"
                  "<type>file</type></entry></response>";
    server->armFault(listed);
    std::deque<Corvan::ListingEntry> entries;
    EXPECT_FALSE(connector->listFolder("/Docs", entries));
    EXPECT_TRUE(entries.empty());
    // The fault is not cleared first: it was used up by the request before, so this one gets the
    // server's real answer.
    EXPECT_TRUE(connector->listFolder("/Docs", entries));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "a.txt");
}

TEST_F(HostileReplyTest, AStatusReplyLargerThanItMayBeFails) {
    CorvanDev::Fault huge = fault("/core/getsystemstatus", Kind::HugeBody);
    // 64 MiB, 1024 times the 64 KiB that such a reply may have.
    huge.size = 64ull << 20;
    server->armFault(huge);
    Corvan::XmlRecordList records;
    EXPECT_FALSE(connector->getServerStatus(records));
    EXPECT_TRUE(logs.contains("larger than the 64 KiB")) << firstError();
    EXPECT_TRUE(connector->getServerStatus(records)) << "the next one is answered as usual";
}

// --- listings ---------------------------------------------------------------------------------------

struct ListingCase {
    const char* label;
    CorvanDev::Fault fault;
    std::string why; // in the error line
};

// Goes through both ways of listing, listFolder and getFileList, with the same three faults, then
// tries the cap from its allowed side.
TEST_F(HostileReplyTest, AListingThatCannotBeReadWhollyFailsAndKeepsNothingOfIt) {
    server->writeFile("Docs/a.txt", "a");
    Corvan::CorvanConnector::setMaxListingEntries(1000);
    CorvanDev::Fault many = fault("/core/getfilelist", Kind::Entries);
    many.count = 1001;
    CorvanDev::Fault cut = fault("/core/getfilelist", Kind::CutBody);
    cut.cutAfter = 120;
    // The second row is XML whose nested entities would expand to an enormous text, so it has to
    // be stopped while parsing. The third ends after 120 bytes, in the middle of the listing.
    const ListingCase cases[] = {
        {"one entry past the cap", many, "more than 1000 entries"},
        {"billion laughs", fault("/core/getfilelist", Kind::Laughs), "[/Docs] failed"},
        {"cut short", cut, "[/Docs] failed"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.label);
        server->clearFaults();
        server->armFault(k.fault);
        logs.clear();
        // Three blank entries stand for an earlier result. A size still at 3 shows that the failed
        // call neither emptied the list nor added to it.
        std::deque<Corvan::ListingEntry> entries(3);
        EXPECT_FALSE(connector->listFolder("/Docs", entries));
        EXPECT_EQ(entries.size(), 3u) << "the caller keeps what it had";
        ASSERT_EQ(errorCount(), 1u);
        // The line carries the name getFileList although listFolder was called, so a search of the
        // log for listFolder would miss it.
        EXPECT_EQ(firstError().rfind("Corvan::CorvanConnector::getFileList : listing of [/Docs] failed: ", 0),
                  0u)
            << firstError();
        EXPECT_NE(firstError().find(k.why), std::string::npos) << firstError();
        Corvan::XmlRecordList records, meta;
        server->clearFaults();
        // The first call has used up the fault, so it is armed again for the second. This comes
        // after the error count was checked, so the second call's line does not disturb it.
        server->armFault(k.fault);
        EXPECT_FALSE(connector->getFileList("/Docs", records, meta, 1));
    }
    // Exactly at the cap is a listing like any other.
    server->clearFaults();
    // The rows hold copies of the fault, so changing it here affects only the request below.
    many.count = 1000;
    server->armFault(many);
    std::deque<Corvan::ListingEntry> entries;
    EXPECT_TRUE(connector->listFolder("/Docs", entries));
    EXPECT_EQ(entries.size(), 1000u);
    // The entries are numbered from 0, so f999 as the last one shows that the listing was kept to
    // its end.
    EXPECT_EQ(entries.back().path, "/Docs/f999.txt");
}

TEST_F(HostileReplyTest, MemoryAfterARefusedHugeListingIsWhatItWasBefore) {
    Corvan::CorvanConnector::setMaxListingEntries(200000);
    CorvanDev::Fault many = fault("/core/getfilelist", Kind::Entries);
    // One more than the cap, so the connector has taken in 200000 entries by the time it has to
    // refuse.
    many.count = 200001;
    server->armFault(many);
    std::deque<Corvan::ListingEntry> entries;
    ASSERT_FALSE(connector->listFolder("/Docs", entries)); // warms up the allocator and the server's threads
    server->armFault(many);
    // Gives free pages back to the system. Otherwise the second listing could reuse pages that are
    // still resident from the first, and the peak would hardly grow.
    malloc_trim(0);
    const std::size_t before = heapInUse();
    resetPeak();
    const long rssBefore = statusKb("VmRSS:");
    EXPECT_FALSE(connector->listFolder("/Docs", entries));
    const long peak = statusKb("VmHWM:");
    malloc_trim(0);
    const std::size_t after = heapInUse();
    RecordProperty("peak_growth_kib", static_cast<int>(peak - rssBefore));
    // Each size is cast before the subtraction, because an unsigned difference would wrap round if
    // the heap had shrunk.
    RecordProperty("heap_growth_bytes", static_cast<int>(after) - static_cast<int>(before));
    EXPECT_TRUE(entries.empty());
    // 16 MiB over 200000 entries is about 84 bytes each. A smaller growth would mean that the
    // listing was refused early and the check below proved nothing.
    EXPECT_GT(peak - rssBefore, 16 * 1024) << "KiB: the listing was held up to its cap, so this measures it";
    // 4 MiB is about 21 bytes for each of the 200000 entries, so it allows for small leftovers but
    // not for a listing that is still held.
    EXPECT_LT(after, before + (4u << 20)) << "bytes still held after the refused listing";
}

TEST_F(HostileReplyTest, ADrippingListingFailsAtTheDeadlineNamingTheFolder) {
    server->writeFile("Docs/a.txt", "a");
    CorvanDev::Fault drip = fault("/core/getfilelist", Kind::Drip);
    // Data keeps arriving every 100 ms, so a timeout on a single read would never fire. Only a
    // limit on the whole reply, 10 s here, can end it.
    drip.delayMs = 100; // the listing's ~500 bytes would take about a minute
    server->armFault(drip);
    std::vector<std::string> takenForGone; // a server that answers, however slowly, is there
    // Notes only the reports that the server is gone. The list must stay empty, because a timeout
    // on a slow reply is no proof of that.
    connector->setReachabilityListener([&](bool reachable, const std::string& why) {
        if (!reachable)
            takenForGone.push_back(why);
    });
    std::deque<Corvan::ListingEntry> entries;
    EXPECT_FALSE(connector->listFolder("/Docs", entries));
    EXPECT_EQ(takenForGone, std::vector<std::string>{});
    ASSERT_EQ(errorCount(), 1u);
    EXPECT_EQ(firstError(), "Corvan::CorvanConnector::getFileList : listing of [/Docs] failed: Timeout: no "
                            "complete reply within 10 s");
    // Confirms that the failure came from the slow reply and not from some other fault on the way.
    EXPECT_EQ(server->journal().forPath("/core/getfilelist").back().fault, "drip");
    EXPECT_TRUE(connector->listFolder("/Docs", entries));
}

TEST_F(HostileReplyTest, ADownloadThatStallsFailsAndNamesTheFile) {
    server->writeFile("Docs/big.bin", std::string(200000, 'b'));
    CorvanDev::Fault stall = fault("/core/downloadfile", Kind::PauseBody);
    // The first 1000 of 200000 bytes arrive, so the download is already under way when it stalls.
    stall.cutAfter = 1000; // then nothing, until released
    server->armFault(stall);
    const std::string target = dir.path() + "/big.bin";
    EXPECT_FALSE(connector->downloadFile("/Docs/big.bin", "big.bin", target, ""));
    // The server holds its paused reply until this call, so it comes before the checks, where a
    // failed ASSERT would skip it.
    server->releaseHolds();
    ASSERT_EQ(errorCount(), 1u);
    EXPECT_EQ(firstError().rfind("Corvan::CorvanConnector::downloadFile : [Timeout]", 0), 0u) << firstError();
    EXPECT_NE(firstError().find("for [/Docs/big.bin]"), std::string::npos) << firstError();
}

// --- the direct LAN address ---------------------------------------------------------------------------

struct LanCase {
    // Shared by the plain and the TLS test. why is left empty in the rows that are taken, since it
    // is checked only for a refused redirect.
    const char* label;
    std::string redirect; // to this + "/ui/core/index.html"
    bool taken;
    std::string why; // in the information line when not taken
};

TEST_F(ConnectorTest, ARedirectIsTakenOnlyToALocalAddressOfTheSameScheme) {
    // A second real server, so that its journal can show whether a request went there.
    CorvanDev::Server elsewhere; // the address a redirect may name
    const std::string port = std::to_string(elsewhere.port());
    // The second row leads to this same machine and is refused only because it is written as a
    // name. The port is the same in each row that names a server, so only the address or the
    // scheme decides.
    const LanCase cases[] = {
        {"private address, same scheme", "http://127.0.0.1:" + port, true, ""},
        {"a host name", "http://localhost:" + port, false, "its host is a name"},
        {"public address", "http://93.184.216.34:" + port, false, "not a private, loopback or link-local"},
        {"another scheme", "https://127.0.0.1:" + port, false, "change the scheme from http to https"},
        {"no server named", "http:///x", false, "names no server"},
    };
    startServer();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.label);
        // The checks below count requests for one row, so both journals start empty each time.
        elsewhere.journal().clear();
        server->journal().clear();
        server->updateScenario([&](CorvanDev::Scenario& s) { s.lanRedirect = k.redirect; });
        logs.clear();
        // A new connector for each row, because the redirect is followed during the login and a
        // connector that moved would keep its new address.
        auto& c = connect();
        ASSERT_TRUE(c.Authenticate(false));
        EXPECT_EQ(c.getServerUrl(), k.taken ? k.redirect : server->baseUrl());
        EXPECT_EQ(elsewhere.journal().count("/core/getauthenticationinfo"), k.taken ? 1u : 0u);
        if (!k.taken) {
            Corvan::XmlRecordList status;
            // One more request after the login shows that the connector also stays on the original
            // server later, not only while logging in.
            EXPECT_TRUE(c.getServerStatus(status));
            EXPECT_TRUE(elsewhere.journal().all().empty()) << "not one request left for the redirect's host";
            EXPECT_EQ(journalFor("/core/getsystemstatus", 1).size(), 1u);
            const auto info = logs.at(Poco::Message::PRIO_INFORMATION);
            ASSERT_EQ(info.size(), 1u);
            EXPECT_NE(info[0].find(k.why), std::string::npos) << info[0];
            EXPECT_NE(info[0].find("staying on " + server->baseUrl()), std::string::npos) << info[0];
        }
    }
}

class LanTlsTest : public CorvanTest::TlsServerTest {
protected:
    // Runs once for the whole suite, so the certificates are made a single time.
    static void SetUpTestSuite() {
        certs = new CorvanTest::CertFolder;
        certs->makeCa("trusted-ca");
        // Valid for the name localhost only, so a connection to the bare address fails the host
        // check although the authority is trusted.
        certs->makeCert("server", "trusted-ca", "localhost");
        // The same server's certificate naming its address as well.
        certs->request("byaddress", "localhost");
        certs->run("printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > byaddress.ext && "
                   "openssl x509 -req -days 2 -in byaddress.csr -CA trusted-ca.pem -CAkey trusted-ca.key "
                   "-CAcreateserial -out byaddress.pem -extfile byaddress.ext");
        certs->run("cp trusted-ca.pem clientca.pem");
    }
};

TEST_F(LanTlsTest, OverHttpsOnlyAVerifiedAddressOfTheSameSchemeIsTaken) {
    CorvanDev::Server plain;                                                          // http, no certificate
    CorvanDev::Server unnamed(CorvanDev::Scenario(), certs->serverOptions("server")); // not for 127.0.0.1
    CorvanDev::Server named(CorvanDev::Scenario(), certs->serverOptions("byaddress"));
    // The login server itself uses the certificate for localhost, so the connector has to reach it
    // by that name.
    startTls("server");
    const LanCase cases[] = {
        {"down to plain http", plain.baseUrl(), false, "change the scheme from https to http"},
        {"certificate not for the address", unnamed.baseUrl(), false, "a secure connection to it failed"},
        {"certificate for the address", named.baseUrl(), true, ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.label);
        server->updateScenario([&](CorvanDev::Scenario& s) { s.lanRedirect = k.redirect; });
        logs.clear();
        // Built by hand with localhostUrl(), as this test needs the address that matches the
        // certificate.
        Corvan::CorvanConnector c(CorvanTest::settingsFor(localhostUrl()), false, "Corvan Drive");
        ASSERT_TRUE(c.Authenticate(false)) << firstError();
        EXPECT_EQ(c.getServerUrl(), k.taken ? k.redirect : localhostUrl());
        if (!k.taken) {
            EXPECT_TRUE(logs.contains(k.why));
        }
    }
    // No journal is cleared between the rows, so these three checks cover the whole test. The 1
    // below comes from the single row that is taken.
    EXPECT_TRUE(plain.journal().all().empty()) << "nothing, the password least of all, went out in clear";
    EXPECT_TRUE(unnamed.journal().all().empty()) << "the refused handshake let no request through";
    EXPECT_EQ(named.journal().count("/core/getauthenticationinfo"), 1u);
}

} // namespace
