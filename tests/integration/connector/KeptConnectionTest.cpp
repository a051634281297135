// Kept connections: which connection each request reached the server on (the journal names it by
// the client's address and port), what happens when the server ends a kept connection, and the
// setting that turns keeping off.

#include "ConnectorFixture.h"
#include "connector/ListingEntry.h"

#include <Poco/String.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <functional>
#include <set>

namespace {

using CorvanDev::Fault;

class KeptConnectionTest : public CorvanTest::ConnectorTest {
protected:
    void TearDown() override { Corvan::CorvanConnector::setKeepConnections(true); }

    std::set<std::string> connectionsOf(const std::vector<CorvanDev::Request>& entries) const {
        std::set<std::string> ids;
        for (const auto& e : entries)
            ids.insert(e.connection);
        return ids;
    }
    std::string lastConnection(const std::string& path) const {
        auto entries = server->journal().forPath(path);
        return entries.empty() ? std::string() : entries.back().connection;
    }
    bool status() {
        Corvan::XmlRecordList records;
        return connector->getServerStatus(records);
    }
    bool listDocs() {
        std::deque<Corvan::ListingEntry> entries;
        return connector->listFolder("/Docs", entries);
    }
    void arm(const std::string& path, Fault::Kind kind, int cutAfter = 0) {
        Fault f;
        f.path = path;
        f.kind = kind;
        f.cutAfter = cutAfter;
        server->armFault(f);
    }
};

TEST_F(KeptConnectionTest, RequestsOfOneKindGoOutOnOneConnection) {
    loggedIn();
    server->writeFile("Docs/a.bin", std::string(300000, 'a'));
    std::vector<char> bytes;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(status());
        ASSERT_TRUE(listDocs());
        ASSERT_TRUE(connector->downloadRange("/Docs/a.bin", "a.bin", i * 1000, i * 1000 + 99999, bytes));
        ASSERT_EQ(bytes.size(), 100000u);
    }
    std::ofstream(server->root() + "/up.txt") << "payload";
    const std::string local = server->root() + "/up.txt";
    ASSERT_TRUE(connector->chunkedUploadFile("/Docs", local, "explorer", 10485760));
    ASSERT_TRUE(connector->chunkedUploadFile("/Docs", local, "explorer", 10485760));
    ASSERT_TRUE(connector->deleteRemoteFile("/Docs", "up.txt"));

    auto metadata = journalFor("/core/getsystemstatus", 3);
    auto listings = journalFor("/core/getfilelist", 3);
    metadata.insert(metadata.end(), listings.begin(), listings.end());
    auto deletes = journalFor("/app/explorer/deletefile", 1);
    metadata.insert(metadata.end(), deletes.begin(), deletes.end());
    auto transfers = journalFor("/core/downloadfile", 3);
    auto uploads = journalFor("/upload", 2);
    transfers.insert(transfers.end(), uploads.begin(), uploads.end());
    ASSERT_EQ(metadata.size(), 7u);
    ASSERT_EQ(transfers.size(), 5u);
    const auto metadataConnections = connectionsOf(metadata);
    const auto transferConnections = connectionsOf(transfers);
    EXPECT_EQ(metadataConnections.size(), 1u) << "status, listings and the delete share one connection";
    EXPECT_EQ(transferConnections.size(), 1u) << "downloads and uploads share one connection";
    EXPECT_NE(*metadataConnections.begin(), *transferConnections.begin())
        << "a small request does not queue behind a transfer";
    for (const auto& e : metadata)
        EXPECT_NE(e.header("Connection"), "close");

    const auto stats = connector->connectionStats();
    // The login's main-account check opened the metadata connection; the first download the
    // transfer one.
    EXPECT_EQ(stats.opened, 2u);
    EXPECT_EQ(stats.reused, 11u);
}

TEST_F(KeptConnectionTest, ServerThatEndsAKeptConnectionCostsNoRequest) {
    // The server says "Connection: close" on a reply; the next request still works, on a new
    // connection.
    loggedIn();
    ASSERT_TRUE(status());
    arm("/core/getsystemstatus", Fault::Kind::CloseAfter);
    ASSERT_TRUE(status());
    const std::string closed = lastConnection("/core/getsystemstatus");
    ASSERT_TRUE(status());
    auto entries = journalFor("/core/getsystemstatus", 3);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].connection, entries[1].connection);
    EXPECT_NE(entries[2].connection, closed);
    EXPECT_EQ(errorCount(), 0u) << firstError();
}

TEST_F(KeptConnectionTest, ConnectionTheServerClosedWhileIdleIsReplaced) {
    CorvanDev::ServerOptions options;
    options.keepAliveMs = 200;
    server = std::make_unique<CorvanDev::Server>(CorvanDev::Scenario(), options);
    connect();
    ASSERT_TRUE(connector->Authenticate(false));
    ASSERT_TRUE(status());
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    // A delete is never sent twice, so it must not meet the closed connection at all.
    server->writeFile("Docs/x.txt", "x");
    ASSERT_TRUE(connector->deleteRemoteFile("/Docs", "x.txt"));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    ASSERT_TRUE(status());
    auto entries = journalFor("/core/getsystemstatus", 2);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_NE(entries[0].connection, entries[1].connection);
    EXPECT_EQ(journalFor("/app/explorer/deletefile", 1).size(), 1u);
    EXPECT_FALSE(server->exists("Docs/x.txt"));
    EXPECT_EQ(errorCount(), 0u) << firstError();
}

TEST_F(KeptConnectionTest, KeptConnectionDroppedBeforeTheReplyRetriesOnlyWhatMaySafelyGoTwice) {
    // The server drops the connection as the request arrives, as one that closed it a moment
    // before would: a listing or a download is asked once more on a new connection, a delete
    // or an upload is not (it may have been done).
    struct Case {
        const char* label;
        const char* path;
        bool retried;
        std::function<bool(Corvan::CorvanConnector&)> call;
    };
    const Case cases[] = {
        {"listing", "/core/getfilelist", true,
         [](Corvan::CorvanConnector& c) {
             std::deque<Corvan::ListingEntry> e;
             return c.listFolder("/Docs", e);
         }},
        {"download", "/core/downloadfile", true,
         [](Corvan::CorvanConnector& c) {
             std::vector<char> out;
             return c.downloadRange("/Docs/d.txt", "d.txt", 0, 3, out);
         }},
        {"delete", "/app/explorer/deletefile", false,
         [](Corvan::CorvanConnector& c) { return c.deleteRemoteFile("/Docs", "d.txt"); }},
    };
    loggedIn();
    server->writeFile("Docs/d.txt", "data");
    for (const Case& k : cases) {
        // Warm both kinds of connection, so the faulty request goes out on a kept one.
        ASSERT_TRUE(status()) << k.label;
        std::vector<char> warm;
        ASSERT_TRUE(connector->downloadRange("/Docs/d.txt", "d.txt", 0, 0, warm)) << k.label;
        server->journal().clear();
        arm(k.path, Fault::Kind::CloseConnection);
        EXPECT_EQ(k.call(*connector), k.retried) << k.label;
        auto entries = journalFor(k.path, k.retried ? 2 : 1);
        ASSERT_EQ(entries.size(), k.retried ? 2u : 1u) << k.label;
        if (k.retried) {
            EXPECT_NE(entries[0].connection, entries[1].connection) << k.label;
        }
        server->clearFaults();
    }
    EXPECT_TRUE(server->exists("Docs/d.txt")) << "the dropped delete was not sent again";
}

TEST_F(KeptConnectionTest, ReplyCutMidBodyLeavesItsConnectionUnused) {
    loggedIn();
    server->writeFile("Docs/m.bin", std::string(200000, 'm'));
    std::vector<char> out;
    ASSERT_TRUE(connector->downloadRange("/Docs/m.bin", "m.bin", 0, 9, out));
    arm("/core/downloadfile", Fault::Kind::CutBody, 5000);
    EXPECT_FALSE(connector->downloadRange("/Docs/m.bin", "m.bin", 0, 99999, out));
    // A reply abandoned half-way by the client (the server sent the whole file, not the range).
    EXPECT_TRUE(connector->downloadRange("/Docs/m.bin", "m.bin", 0, 99999, out));
    auto entries = journalFor("/core/downloadfile", 3);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].connection, entries[1].connection);
    EXPECT_NE(entries[2].connection, entries[1].connection);
    EXPECT_EQ(out, std::vector<char>(100000, 'm'));
}

TEST_F(KeptConnectionTest, UnreadRestOfAReplyIsNeverReadAsTheNextOne) {
    // A 200 with the whole file answers a range request: the client stops reading it, and the
    // rest must not be taken for the reply to the next request.
    loggedIn();
    server->writeFile("Docs/w.bin", std::string(300000, 'w'));
    std::vector<char> out;
    Fault whole;
    whole.path = "/core/downloadfile";
    whole.kind = Fault::Kind::Status;
    whole.status = 200;
    whole.body = std::string(200000, 'z');
    server->armFault(whole);
    EXPECT_FALSE(connector->downloadRange("/Docs/w.bin", "w.bin", 0, 99, out));
    ASSERT_TRUE(connector->downloadRange("/Docs/w.bin", "w.bin", 100, 199, out));
    EXPECT_EQ(std::string(out.begin(), out.end()), std::string(100, 'w'));
    auto entries = journalFor("/core/downloadfile", 2);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_NE(entries[0].connection, entries[1].connection);
}

TEST_F(KeptConnectionTest, KeepingOffOpensAConnectionForEveryRequest) {
    Corvan::CorvanConnector::setKeepConnections(false);
    loggedIn();
    server->writeFile("Docs/k.txt", "k");
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(status());
        ASSERT_TRUE(listDocs());
    }
    auto entries = journalFor("/core/getsystemstatus", 3);
    auto listings = journalFor("/core/getfilelist", 3);
    entries.insert(entries.end(), listings.begin(), listings.end());
    ASSERT_EQ(entries.size(), 6u);
    EXPECT_EQ(connectionsOf(entries).size(), 6u);
    for (const auto& e : entries)
        EXPECT_EQ(Poco::toLower(e.header("Connection")), "close") << e.path;
    EXPECT_EQ(connector->connectionStats().reused, 0u);
}

TEST_F(KeptConnectionTest, NewLoginStartsOnNewConnections) {
    loggedIn();
    ASSERT_TRUE(status());
    ASSERT_TRUE(connector->Authenticate(false));
    ASSERT_TRUE(status());
    auto entries = journalFor("/core/getsystemstatus", 2);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_NE(entries[0].connection, entries[1].connection);
    EXPECT_EQ(entries[1].cookie("corvan_session"), connector->getCookies().front().getValue());
}

TEST_F(KeptConnectionTest, ExchangeOnAReusedConnectionKeepsItsOwnWaits) {
    // An upload's reply may take only the metadata wait (8 s); a download after it, on the same
    // connection, may wait for its first byte as long as any transfer (30 s).
    loggedIn();
    server->writeFile("Docs/slow.txt", "slow");
    std::ofstream(server->root() + "/w.txt") << "w";
    ASSERT_TRUE(connector->chunkedUploadFile("/Docs", server->root() + "/w.txt", "explorer", 10485760));
    Fault late;
    late.path = "/core/downloadfile";
    late.kind = Fault::Kind::Delay;
    late.delayMs = Corvan::CorvanConnector::metadataTimeoutSeconds * 1000 + 1500;
    server->armFault(late);
    std::vector<char> out;
    ASSERT_TRUE(connector->downloadRange("/Docs/slow.txt", "slow.txt", 0, 3, out)) << firstError();
    EXPECT_EQ(std::string(out.begin(), out.end()), "slow");
    const auto upload = journalFor("/upload", 1);
    const auto download = journalFor("/core/downloadfile", 1);
    ASSERT_EQ(upload.size(), 1u);
    ASSERT_EQ(download.size(), 1u);
    EXPECT_EQ(upload[0].connection, download[0].connection);
}

TEST_F(KeptConnectionTest, ParallelRequestsEachGetAConnectionAndAllComeBackUsable) {
    loggedIn();
    server->writeFile("Docs/p.txt", "p");
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                std::deque<Corvan::ListingEntry> entries;
                if (connector->listFolder("/Docs", entries) && entries.size() == 1)
                    ++ok;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(ok.load(), 80);
    const auto stats = connector->connectionStats();
    EXPECT_LE(stats.opened, 9u) << "at most one per thread, and the login's";
    EXPECT_EQ(stats.opened + stats.reused, 81u);
    EXPECT_EQ(errorCount(), 0u) << firstError();
}

} // namespace
