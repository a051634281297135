// Status, plug-ins, listings, file operations and administrator commands: the exact requests
// and how their replies are judged.

#include "ConnectorFixture.h"
#include "TempFolder.h"

#include <fstream>
#include <functional>

using CorvanTest::ConnectorTest;

namespace {

// Returns an empty string for a missing key, so it cannot tell a missing field from an empty one;
// where presence matters, the tests use count() instead. It uses find() so that a lookup never
// adds a key to the shared record.
std::string field(const Corvan::XmlRecord& r, const std::string& key) {
    auto it = r->find(key);
    return it == r->end() ? std::string() : it->second;
}

// Pairs a call with the one error line it must log when there is no login.
struct GuardedOperation {
    std::string notAuthenticatedLine;
    std::function<bool(Corvan::CorvanConnector&)> call;
};

// Every data operation refuses to run without a login: false, its own line, and no traffic.
TEST_F(ConnectorTest, DataOperationsBeforeLoginOrAfterResetSendNothing) {
    const CorvanTest::TempFolder dir("operations");
    // A real file, so that the upload has something to read and its refusal can only come from the
    // missing login.
    const std::string local = dir.path() + "/f.bin";
    std::ofstream(local) << "data";
    // Passed by reference to the calls below just to satisfy their signatures; the contents are
    // not looked at.
    Corvan::XmlRecordList a, b;
    const std::vector<GuardedOperation> operations = {
        {"Corvan::CorvanConnector::getServerStatus : Not authenticated. Cannot get server status",
         [&](Corvan::CorvanConnector& c) { return c.getServerStatus(a); }},
        {"Not authenticated. Cannot get plugin list",
         [&](Corvan::CorvanConnector& c) { return c.getInstalledPluginList(a); }},
        {"Not authenticated. Cannot get File list",
         [&](Corvan::CorvanConnector& c) { return c.getFileList("/Docs", a, b, 1); }},
        {"Corvan::CorvanConnector::downloadFile : Not authenticated. Cannot get download file",
         [&](Corvan::CorvanConnector& c) { return c.downloadFile("/Docs/f.bin", "f.bin", local, ""); }},
        {"Corvan::CorvanConnector::chunkedUploadFile : Not authenticated. Cannot upload file",
         [&](Corvan::CorvanConnector& c) {
             return c.chunkedUploadFile("/Docs/f.bin", local, "explorer", 10);
         }},
        {"Not authenticated. Cannot get delete remote file",
         [&](Corvan::CorvanConnector& c) { return c.deleteRemoteFile("/Docs", "f.bin"); }},
        {"Not authenticated. Cannot rename or move file",
         [&](Corvan::CorvanConnector& c) { return c.renameOrMoveRemoteFile("/Docs/f.bin", "/Docs/g.bin"); }},
        {"Not authenticated. Cannot create remote folder",
         [&](Corvan::CorvanConnector& c) { return c.createRemoteFolder("New", "/Docs"); }},
        {"Corvan::CorvanConnector::getRmcCommands : Not authenticated. Cannot get rmc status",
         [&](Corvan::CorvanConnector& c) { return c.getRmcCommands(a); }},
        {"Corvan::CorvanConnector::ackRmcCommands : Not authenticated. Cannot get rmc status",
         [&](Corvan::CorvanConnector& c) { return c.ackRmcCommands(a); }},
    };
    // loggedIn() comes first because it also brings up the server whose address the second
    // connector needs.
    auto& reset = loggedIn();
    reset.resetSession();
    Corvan::CorvanConnector fresh(CorvanTest::settingsFor(server->baseUrl()), false, "Corvan Drive");
    for (Corvan::CorvanConnector* c : {&fresh, &reset}) {
        for (const auto& op : operations) {
            // Cleared before each call, as the whole error list must equal that call's single
            // line.
            logs.clear();
            EXPECT_FALSE(op.call(*c)) << op.notAuthenticatedLine;
            EXPECT_EQ(logs.errors(), std::vector<std::string>{op.notAuthenticatedLine});
        }
    }
    EXPECT_TRUE(server->journal().all().empty());
    // The flag belongs to the class, not to one connector, so a refused upload that left it set
    // would look like a running upload to everyone.
    EXPECT_FALSE(Corvan::CorvanConnector::uploadActive);
}

// Status comes as one record with many fields, the plug-in list as one record per plug-in in the
// order the server has them.
TEST_F(ConnectorTest, StatusAndPluginListComeAsRecords) {
    CorvanDev::Scenario s;
    s.rmcLevel = "1";
    s.plugins = {"explorer", "photos"};
    auto& c = loggedIn(s);
    Corvan::XmlRecordList status, plugins;
    ASSERT_TRUE(c.getServerStatus(status));
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(field(status[0], "OS"), "CORVAN_LINUX");
    EXPECT_EQ(field(status[0], "sizelimit"), "100 GB");
    EXPECT_EQ(field(status[0], "storageusage"), "1 GB");
    // Only the presence of the key is checked; field() would return the same empty string for a
    // missing key and an empty value.
    EXPECT_EQ(status[0]->count("rmclevel"), 1u);
    EXPECT_EQ(only("/core/getsystemstatus").method, "GET");
    ASSERT_TRUE(c.getInstalledPluginList(plugins));
    ASSERT_EQ(plugins.size(), 2u);
    EXPECT_EQ(field(plugins[0], "name"), "explorer");
    EXPECT_EQ(field(plugins[1], "name"), "photos");
}

// The folder name carries the characters that need escaping: / becomes %2F, a space %20, & %26, =
// %3D, + %2B and the two bytes of ü %C3%BC. The paths in the reply must come back unescaped.
TEST_F(ConnectorTest, ListingSendsTheEscapedPathAndKeepsMetaApart) {
    CorvanDev::Scenario s;
    s.listingMeta = true;
    auto& c = loggedIn(s);
    const std::string folder = "A & B=C+D \xC3\xBC";
    server->writeFile(folder + "/x.txt", "12345");
    server->makeFolder(folder + "/sub");
    Corvan::XmlRecordList entries, meta;
    ASSERT_TRUE(c.getFileList("/" + folder, entries, meta, 1));
    EXPECT_EQ(only("/core/getfilelist").body, "path=%2FA%20%26%20B%3DC%2BD%20%C3%BC&showhidden=1");
    // Two entries are expected for one file and one folder, with the meta record counted
    // separately; the size is asserted because entries[1] is read below.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(meta.size(), 1u);
    for (const auto& e : entries)
        EXPECT_NE(field(e, "name"), "") << "a meta record must not appear among the entries";
    // The subfolder is listed ahead of the file, which puts x.txt at index 1.
    EXPECT_EQ(field(entries[1], "name"), "x.txt");
    // The size in bytes as text: "12345" has five.
    EXPECT_EQ(field(entries[1], "fullsize"), "5");
    EXPECT_EQ(field(entries[1], "path"), "/" + folder + "/x.txt");
    EXPECT_TRUE(logs.contains("path=%2FA%20%26%20B%3DC%2BD%20%C3%BC&showhidden=1"));

    // The lists are replaced, not appended to.
    ASSERT_TRUE(c.getFileList("/" + folder + "/sub", entries, meta, 1));
    // The lists still held the parent folder's two entries when the call was made, so an empty
    // result shows they were cleared first.
    EXPECT_TRUE(entries.empty());
}

// Names with spaces, &, = and + must arrive as one form value each. The bodies show the escaping,
// and the state of the server's files shows that it decoded them to the same names.
TEST_F(ConnectorTest, FileOperationsReachTheServerWithAwkwardNames) {
    auto& c = loggedIn();
    const std::string odd = "N\xC3\xA9w & Folder=1+1";
    server->makeFolder("Docs");
    server->makeFolder("Archive");

    ASSERT_TRUE(c.createRemoteFolder(odd, "/Docs"));
    EXPECT_EQ(only("/app/explorer/createfolder").body, "path=%2FDocs&name=N%C3%A9w%20%26%20Folder%3D1%2B1");
    EXPECT_TRUE(server->exists("Docs/" + odd));

    server->writeFile("Docs/a&b.txt", "x");
    ASSERT_TRUE(c.renameOrMoveRemoteFile("/Docs/a&b.txt", "/Docs/c=d.txt")); // rename
    // Checked before the move below, which sends a second request to this same address.
    EXPECT_EQ(only("/app/explorer/renameormove").body,
              "fromname=%2FDocs%2Fa%26b.txt&toname=%2FDocs%2Fc%3Dd.txt");
    ASSERT_TRUE(c.renameOrMoveRemoteFile("/Docs/c=d.txt", "/Archive/c=d.txt")); // move: same request
    EXPECT_TRUE(server->exists("Archive/c=d.txt"));
    EXPECT_FALSE(server->exists("Docs/c=d.txt"));

    // Deleting takes the folder and the name as separate fields, while renaming takes two full
    // paths.
    ASSERT_TRUE(c.deleteRemoteFile("/Archive", "c=d.txt"));
    EXPECT_EQ(only("/app/explorer/deletefile").body, "path=%2FArchive&name=c%3Dd.txt");
    EXPECT_FALSE(server->exists("Archive/c=d.txt"));
    EXPECT_TRUE(logs.contains("Delete of file c=d.txt in folder /Archive Successful!"));
    EXPECT_EQ(errorCount(), 0u);
}

// A refusal with a known text comes first, then a success, then a refusal the server makes up
// itself. The later steps rely on the armed fault being used up by the first delete.
TEST_F(ConnectorTest, RefusalLeavesTheServerMessageUntilTheNextOperation) {
    auto& c = loggedIn();
    server->writeFile("Docs/a.txt", "x");
    CorvanDev::Fault refuse;
    refuse.path = "/app/explorer/deletefile";
    refuse.kind = CorvanDev::Fault::Kind::Refuse;
    refuse.message = "File is locked";
    server->armFault(refuse);
    EXPECT_FALSE(c.deleteRemoteFile("/Docs", "a.txt"));
    EXPECT_TRUE(server->exists("Docs/a.txt"));
    EXPECT_EQ(logs.errors(),
              std::vector<std::string>{
                  "Corvan::CorvanConnector::deleteRemoteFile: Delete failed.  result=0 message: "
                  "File is locked"});
    // The next operation starts by forgetting the old refusal.
    ASSERT_TRUE(c.createRemoteFolder("New", "/Docs"));
    // The "File is locked" message was deliberately not taken above. Had it been, an empty result
    // here would prove nothing about the new operation clearing it.
    EXPECT_EQ(c.takeLastMessage(), "");

    EXPECT_FALSE(c.deleteRemoteFile("/Docs", "missing.txt"));
    EXPECT_NE(c.takeLastMessage(), "") << "the server's own refusal reaches the caller";
}

// Fetching and acknowledging are two requests made by one call. The ids of the fetched records are
// joined with # in the order received, so 7, 8 and 9 become "7#8#9", and the acknowledgement is
// what removes the commands from the server's queue.
TEST_F(ConnectorTest, AdminCommandsAreFetchedAndAcknowledgedByTheirIds) {
    CorvanDev::Scenario s;
    s.rmcLevel = "1";
    auto& c = loggedIn(s);
    // The three values of a queued command come back as rid, remote_command_id and message, as the
    // checks below show.
    for (const char* rid : {"7", "8", "9"})
        server->queueRmcCommand(CorvanTest::clientId, {rid, "10000", std::string("Hello ") + rid});
    Corvan::XmlRecordList commands;
    ASSERT_TRUE(c.getAndAckRmcCommands(commands));
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_EQ(field(commands[0], "rid"), "7");
    EXPECT_EQ(field(commands[0], "remote_command_id"), "10000");
    EXPECT_EQ(field(commands[2], "message"), "Hello 9");
    EXPECT_EQ(only("/core/getrmccommands").body, "remote_client_id=" + CorvanTest::clientId);
    EXPECT_EQ(only("/core/ackrmccommands").body,
              "command_rids=7#8#9&remote_client_id=" + CorvanTest::clientId);
    EXPECT_TRUE(server->pendingRmcCommands(CorvanTest::clientId).empty());

    // Nothing pending: still acknowledged, with an empty id list.
    server->journal().clear();
    ASSERT_TRUE(c.getAndAckRmcCommands(commands));
    EXPECT_TRUE(commands.empty());
    EXPECT_EQ(only("/core/ackrmccommands").body, "command_rids=&remote_client_id=" + CorvanTest::clientId);
}

// An unreadable reply gives no ids to acknowledge. The call must stop after the fetch, so that the
// command stays queued on the server and can be fetched again.
TEST_F(ConnectorTest, FetchThatIsNotXmlIsNeverAcknowledged) {
    CorvanDev::Scenario s;
    s.rmcLevel = "1";
    auto& c = loggedIn(s);
    server->queueRmcCommand(CorvanTest::clientId, {"7", "10002", ""});
    CorvanDev::Fault f;
    f.path = "/core/getrmccommands";
    f.kind = CorvanDev::Fault::Kind::NotXml;
    server->armFault(f);
    Corvan::XmlRecordList commands;
    EXPECT_FALSE(c.getAndAckRmcCommands(commands));
    EXPECT_EQ(server->journal().count("/core/ackrmccommands"), 0u);
    EXPECT_EQ(server->pendingRmcCommands(CorvanTest::clientId).size(), 1u);
    // Asserted first because firstError() needs an error to return. Only the start of the line is
    // compared, as the text of the exception follows it.
    ASSERT_EQ(errorCount(), 1u);
    EXPECT_EQ(firstError().rfind("Corvan::CorvanConnector::getRmcCommands : Caught Exception ", 0), 0u);
}

// The fetch succeeds and the second step is refused. The call returns false, yet the list is
// filled, so a caller must not take false to mean that no commands arrived.
TEST_F(ConnectorTest, RefusedAcknowledgementKeepsTheFetchedCommands) {
    CorvanDev::Scenario s;
    s.rmcLevel = "1";
    auto& c = loggedIn(s);
    server->queueRmcCommand(CorvanTest::clientId, {"7", "10000", "hi"});
    CorvanDev::Fault f;
    f.path = "/core/ackrmccommands";
    f.kind = CorvanDev::Fault::Kind::Refuse;
    f.message = "Unknown client";
    server->armFault(f);
    Corvan::XmlRecordList commands;
    EXPECT_FALSE(c.getAndAckRmcCommands(commands));
    EXPECT_EQ(commands.size(), 1u);
    EXPECT_EQ(c.takeLastMessage(), "Unknown client");
    EXPECT_EQ(logs.errors(),
              std::vector<std::string>{"Corvan::CorvanConnector::ackRmcCommands: Rmc Command ack "
                                       "failed.  result=0 message: Unknown client"});
}

} // namespace
