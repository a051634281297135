// Connecting the cache: server kinds and access levels, the administrator's commands at login,
// the client identity and where the cache tree lives.

#include "CacheTestSupport.h"

namespace CacheTest {
namespace {

using CorvanDev::Access;
namespace Os = CorvanDev::Os;

// One row sets up a server and holds the drive paths expected from it, so a new server kind needs
// only a new row as long as Docs lies at the top level or one folder below it.
struct KindCase {
    const char* label;
    const char* os;
    bool guest;               // the server's main account is someone else: guest login
    const char* rootServer;   // what the drive root "\" translates to
    const char* topFolder;    // drive name of the folder holding Docs ("" = Docs is top-level)
    const char* fileRelative; // where the served file lives below the server root
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// KindCase. Without it a failing row would be printed as raw bytes instead of its label.
void PrintTo(const KindCase& k, std::ostream* os) {
    *os << k.label;
}

class ServerKinds : public CacheFixture, public ::testing::WithParamInterface<KindCase> {};

// Each kind and access level maps the drive root to its own server path, lists its top level
// under the drive's names, and a file below it lands at the mirrored place in the cache tree.
TEST_P(ServerKinds, RootTranslationListingAndDownloadLandInTheAccountTree) {
    const KindCase& k = GetParam();
    CorvanDev::Scenario s;
    s.os = k.os;
    s.windowsDrives = {"C", "D"};
    if (k.guest) {
        // The owner is added to the accounts already in the scenario, and the client still logs in
        // as alice. Making someone else the main profile is what turns that login into a guest
        // one.
        s.accounts.push_back({"owner", "owner-password", {}});
        s.mainProfile = "owner";
    }
    startServer(s);
    server->writeFile(k.fileRelative, "kind file");
    if (std::string(k.os) == Os::Windows)
        server->makeFolder("D/Other");
    makeCache();
    ASSERT_TRUE(connect()) << k.label;

    EXPECT_EQ(cache->translation().driveToCorvan("\\"), k.rootServer);
    list("\\");
    // For the Windows rows top is "\Drive_C" and docs becomes "\Drive_C\Docs"; for the others top
    // stays empty and docs is "\Docs".
    const std::string top = std::string(k.topFolder).empty() ? "" : std::string("\\") + k.topFolder;
    // A record exists only once its parent folder has been listed, so the drive folder must be
    // listed between the root and the lookup of Docs.
    if (!top.empty())
        list(top);
    const std::string docs = top + "\\Docs";
    ASSERT_TRUE(cache->listings().findRecord(docs)) << k.label;
    EXPECT_TRUE(cache->listings().findRecord(docs)->isDirectory());
    list(docs);
    auto file = cache->listings().findRecord(docs + "\\a.txt");
    ASSERT_TRUE(file) << k.label;
    // "kind file" is 9 bytes long. The size comes from the listing, as nothing has been downloaded
    // yet.
    EXPECT_EQ(file->getSize(), 9);

    // A cloud server is the exception: its guest login is expected to see the same server paths as
    // an administrator, so only the other kinds use guest paths.
    const Access access = k.guest && std::string(k.os) != Os::Cloud ? Access::Guest : Access::Admin;
    EXPECT_EQ(file->getNameWithPathUtf8(), server->serverPathFor(k.fileRelative, access));
    EXPECT_EQ(readThrough(docs + "\\a.txt"), "kind file");

    // The tree is named after the account that logs in, alice, even in the guest rows where the
    // main profile is owner.
    const std::string tree = appData() + "/CorvanDrive/data/alice/Cache";
    EXPECT_EQ(cache->cacheDirectory(), tree);
    // The copy mirrors the drive path, not the server path: "\Drive_C\Docs" gives
    // "/Drive_C/Docs/a.txt" below the tree, although the server root holds the file under
    // "C/Docs".
    EXPECT_EQ(readLocal(tree + Corvan::Util::toSlashPath(docs) + "/a.txt"), "kind file");
}

// The labels become part of the test names, so each must be unique and hold only letters, digits
// or underscores. BoxAdmin is the one row whose drive root translates to a non-empty server path.
INSTANTIATE_TEST_SUITE_P(
    EveryKind, ServerKinds,
    ::testing::Values(KindCase{"LinuxAdmin", Os::Linux, false, "", "", "Docs/a.txt"},
                      KindCase{"LinuxGuest", Os::Linux, true, "", "", "Docs/a.txt"},
                      KindCase{"MacAdmin", Os::Mac, false, "", "", "Docs/a.txt"},
                      KindCase{"MacGuest", Os::Mac, true, "", "", "Docs/a.txt"},
                      KindCase{"BoxAdmin", Os::Box, false, "/media", "", "Docs/a.txt"},
                      KindCase{"BoxGuest", Os::Box, true, "", "", "Docs/a.txt"},
                      KindCase{"WindowsAdmin", Os::Windows, false, "", "Drive_C", "C/Docs/a.txt"},
                      KindCase{"WindowsGuest", Os::Windows, true, "", "Drive_C", "C/Docs/a.txt"},
                      KindCase{"CloudAsGuestIsAdmin", Os::Cloud, true, "", "", "Docs/a.txt"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(CacheFixture, WindowsDriveLettersBecomeDriveFoldersAndTheLastOneSubstitutesTheRoot) {
    CorvanDev::Scenario s;
    s.os = Os::Windows;
    s.windowsDrives = {"C", "D"};
    startServer(s);
    server->writeFile("C/Users/x.txt", "c");
    server->writeFile("D/y.txt", "d");
    makeCache();
    ASSERT_TRUE(connect());
    list("\\");
    ASSERT_TRUE(cache->listings().findRecord("\\Drive_C"));
    ASSERT_TRUE(cache->listings().findRecord("\\Drive_D"));
    // Only the first component changes form between "Drive_C" and "C:"; the rest of the path is
    // carried over, in both directions.
    EXPECT_EQ(cache->translation().driveToCorvan("\\Drive_C\\Users"), "C:\\Users");
    EXPECT_EQ(cache->translation().corvanToDrive("C:\\x"), "\\Drive_C\\x");
    list("\\Drive_D");
    EXPECT_EQ(readThrough("\\Drive_D\\y.txt"), "d");
}

TEST_F(CacheFixture, FirstStartWritesTheClientIdOnceAndASecondStartKeepsIt) {
    startServer();
    makeCache();
    const std::string id = cache->database()->getConfigValue("config", "RMC_CLIENT_ID", "");
    // The id is 32 hex digits and 4 hyphens, 36 characters in all. Groups of 8 and 4 digits with a
    // hyphen after each put the version digit at index 14. It is there before any connect, since
    // building the cache is enough to write it.
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4'); // version 4
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
    EXPECT_EQ(cache->database()->getConfigValue("config", "RMC_CLIENT_DISP_NAME", ""), "Corvan Drive");
    // Changing the name before the restart tells a kept row from one written again with the
    // default; an untouched name would pass either way.
    cache->database()->setConfigValue("config", "RMC_CLIENT_DISP_NAME", "Renamed");
    restartCache();
    EXPECT_EQ(cache->database()->getConfigValue("config", "RMC_CLIENT_ID", ""), id);
    EXPECT_EQ(cache->database()->getConfigValue("config", "RMC_CLIENT_DISP_NAME", ""), "Renamed");
}

TEST_F(CacheFixture, CacheLocationOverrideMovesTheTreeAndDefaultKeepsItInTheDataFolder) {
    startServer();
    makeCache();
    const std::string elsewhere = tmp.path() + "/elsewhere";
    // The setting is written after the cache is built, so it must be read during connect. The
    // account name and "Cache" are still appended to the folder it gives.
    writeLocal(appData() + "/CorvanDrive/config.xml",
               "<config><cachelocation>" + elsewhere + "</cachelocation></config>");
    ASSERT_TRUE(connect());
    EXPECT_EQ(cache->cacheDirectory(), elsewhere + "/alice/Cache");
    EXPECT_TRUE(fs::is_directory(elsewhere + "/alice/Cache"));

    // The same cache object connects again and must pick up the edited file. The word "default"
    // selects the data folder and is not taken as a path.
    writeLocal(appData() + "/CorvanDrive/config.xml",
               "<config><cachelocation>default</cachelocation></config>");
    ASSERT_TRUE(connect());
    EXPECT_EQ(cache->cacheDirectory(), appData() + "/CorvanDrive/data/alice/Cache");
}

TEST_F(CacheFixture, LoginRefusedGivesTheServersMessageAndStaysDisconnected) {
    startServer();
    makeCache("alice", "wrong-password");
    std::string message;
    EXPECT_FALSE(connect(&message));
    EXPECT_FALSE(message.empty());
    // With no login there is no server kind to translate for, so the call throws instead of
    // returning a guessed path.
    EXPECT_THROW(cache->translation().driveToCorvan("\\Docs"), std::runtime_error);
}

TEST_F(CacheFixture, MissingSettingsRowStopsBeforeAnyRequest) {
    startServer();
    setenv("APPDATA", appData().c_str(), 1);
    // The cache is built by hand because makeCache would store the login settings too. Here only
    // the url is set, and the empty journal shows that connect gave up before contacting the
    // server.
    cache = std::make_unique<Cache>(appData());
    cache->database()->setConfigValue("config", "url", server->baseUrl());
    EXPECT_FALSE(connect());
    EXPECT_TRUE(server->journal().all().empty());
}

TEST_F(CacheFixture, ServerWithoutRmcConnectsWithoutAskingForCommands) {
    connectLinux();
    EXPECT_FALSE(cache->session().serverSupportsRmc());
    EXPECT_EQ(requests("/core/getrmccommands"), 0u);
    XmlRecordList commands;
    cache->session().getRmcCommands(commands);
    EXPECT_TRUE(commands.empty());
    // Counted again after the explicit call, which must return an empty list without sending a
    // request.
    EXPECT_EQ(requests("/core/getrmccommands"), 0u);
}

// SetUp stops before connecting so that each test can choose whether commands are waiting at its
// first login. The client id can be read this early because building the cache creates it, and
// commands are queued under that id.
class AdminCommands : public CacheFixture {
protected:
    void SetUp() override {
        CacheFixture::SetUp();
        CorvanDev::Scenario s;
        s.rmcLevel = "1";
        startServer(s);
        server->writeFile("Docs/a.txt", "server copy");
        makeCache();
        clientId = cache->database()->getConfigValue("config", "RMC_CLIENT_ID", "");
    }
    std::string clientId;
};

TEST_F(AdminCommands, MessageIsKeptPendingAndHandedOutOnce) {
    server->queueRmcCommand(clientId, {"r1", "10000", "Hello from the admin"});
    ASSERT_TRUE(connect());
    EXPECT_TRUE(server->pendingRmcCommands(clientId).empty()); // acknowledged at login
    XmlRecordList commands;
    cache->session().getRmcCommands(commands);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ((*commands[0])["remote_command_id"], "10000");
    // The same list is passed again still holding the first message, so the call must empty it
    // rather than append to it.
    cache->session().getRmcCommands(commands);
    EXPECT_TRUE(commands.empty());
}

TEST_F(AdminCommands, WipeAfterAMessageRemovesTheTreeAndRefusesTheLogin) {
    ASSERT_TRUE(connect());
    list("\\");
    list("\\Docs");
    EXPECT_EQ(readThrough("\\Docs\\a.txt"), "server copy");
    // Taken while the login is valid, so the checks after the refused one do not depend on session
    // state.
    const std::string tree = cache->cacheDirectory();
    ASSERT_TRUE(fs::exists(tree + "/Docs/a.txt"));

    server->queueRmcCommand(clientId, {"r1", "10000", "Bye"});
    // The wipe is queued behind a message, so login has to carry on past the first command to
    // reach it.
    server->queueRmcCommand(clientId, {"r2", "10001", ""});
    std::string message;
    EXPECT_FALSE(connect(&message));
    EXPECT_EQ(message, "Admin has blocked and issued remote cache wipe of this client. Login disallowed");
    EXPECT_FALSE(fs::exists(tree + "/Docs/a.txt"));
    // The database lies beside the account folders, outside the wiped tree, and must survive along
    // with the server's own file.
    EXPECT_TRUE(fs::exists(appData() + "/CorvanDrive/data/corvandrive.db"));
    EXPECT_TRUE(server->exists("Docs/a.txt"));
    EXPECT_FALSE(cache->session().serverSupportsRmc()); // status emptied
}

TEST_F(AdminCommands, BlockRefusesTheLoginAndLeavesTheCopies) {
    ASSERT_TRUE(connect());
    list("\\");
    list("\\Docs");
    // Reading the file creates the local copy; without it the final check would have nothing to
    // find.
    readThrough("\\Docs\\a.txt");
    const std::string copy = cache->localCopyPath("\\Docs\\a.txt");
    server->queueRmcCommand(clientId, {"r1", "10002", ""});
    std::string message;
    EXPECT_FALSE(connect(&message));
    EXPECT_EQ(message, "Admin has blocked this client from logging in. Login disallowed");
    EXPECT_TRUE(fs::exists(copy));
}

TEST_F(CacheFixture, VolumeSectorsComeFromTheStatusAndAreZeroWithoutALimit) {
    CorvanDev::Scenario s;
    s.sizeLimit = "2 GB";
    s.storageUsage = "3 MB";
    startServer(s);
    makeCache();
    ASSERT_TRUE(connect());
    // Each GB of the limit counts as 2100840 sectors and each MB of usage as 2100, giving 4201680
    // and 6300 here.
    EXPECT_EQ(cache->session().volumeTotalSectors(), 2 * 2100840ULL);
    EXPECT_EQ(cache->session().volumeUsedSectors(), 3 * 2100ULL);
    server->updateScenario([](CorvanDev::Scenario& sc) { sc.sizeLimit.clear(); });
    cache->session().refreshServerStatus();
    EXPECT_EQ(cache->session().volumeTotalSectors(), 0u);
    // The server still reports 3 MB in use, yet without a limit the used figure is zero as well.
    EXPECT_EQ(cache->session().volumeUsedSectors(), 0u);
    EXPECT_TRUE(cache->session().hasExplorerApp());
    EXPECT_EQ(cache->session().serverAddress(), server->baseUrl().substr(7));
}

} // namespace
} // namespace CacheTest
