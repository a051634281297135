// Local changes reaching the server: the upload queue against the reference server with faults
// armed, editor-style saves, restarts and crashes with uploads still waiting.

#include "CacheTestSupport.h"

#include <atomic>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace CacheTest {
namespace {

using CorvanDev::Fault;

class Changes : public CacheFixture {
protected:
    void SetUp() override {
        CacheFixture::SetUp();
        startServer();
        server->writeFile("Docs/x", "old x");
        server->writeFile("Docs/a.txt", std::string(100, 'a'));
        makeCache();
        ASSERT_TRUE(connect());
        list("\\");
        list("\\Docs");
    }

    void armUpload(Fault::Kind kind, int occurrence, int delayMs = 0) {
        Fault f;
        f.path = "/upload";
        f.kind = kind;
        f.occurrence = occurrence;
        f.delayMs = delayMs;
        server->armFault(f);
    }

    // Keeps the queue busy for a while with a slow upload, so that the requests made meanwhile
    // wait together. One upload at a time here: these cases are about the order and the merging
    // of waiting requests, which several uploads at once keep alike.
    void holdQueue() {
        cache->uploadQueue().stopActivity();
        cache->uploadQueue().setParallelUploads(1);
        cache->uploadQueue().start();
        armUpload(Fault::Kind::Delay, 1, 1500);
        createAndWrite("\\Docs\\busy.bin", "busy");
        ASSERT_TRUE(eventually([&] { return cache->uploadQueue().pendingCount() == 0; }));
    }

    void createAndWrite(const std::string& drivePath, const std::string& content) {
        ASSERT_TRUE(cache->changes().createFile(drivePath));
        writeThrough(drivePath, content);
    }

    // Upload requests that carried a file of this name, in the order the server saw them.
    std::vector<std::uint64_t> uploadsOf(const std::string& name) const {
        std::vector<std::uint64_t> seqs;
        for (const auto& r : server->journal().forPath("/upload"))
            for (const auto& p : r.parts)
                if (p.filename == name && r.status == 200 && r.fault.empty())
                    seqs.push_back(r.seq);
        return seqs;
    }

    bool serverHas(const std::string& relative, const std::string& content) const {
        return server->exists(relative) && server->readFile(relative) == content;
    }

    void deleteItem(const std::string& drivePath) {
        auto r = cache->listings().findRecord(drivePath);
        ASSERT_TRUE(r) << drivePath;
        cache->changes().deleteFile(r);
    }

    void rename(const std::string& from, const std::string& to) {
        auto r = cache->listings().findRecord(from);
        ASSERT_TRUE(r) << from;
        EXPECT_TRUE(cache->changes().renameFile(from, to, r));
    }

    // The server's folder holds exactly these names (staging names of the server excepted).
    std::set<std::string> serverNames(const std::string& relative) const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(server->localPath(relative))) {
            const std::string n = e.path().filename().string();
            if (n.rfind(".corvan-upload-", 0) != 0)
                names.insert(n);
        }
        return names;
    }
};

TEST_F(Changes, UploadRefusedTwiceThenAcceptedEndsWithExactlyTheLocalBytes) {
    armUpload(Fault::Kind::Refuse, 1);
    armUpload(Fault::Kind::Refuse, 2);
    writeThrough("\\Docs\\a.txt", "edited on the drive");
    // Waiting, refused and retried, or being sent: the notice says so all along.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(cache->uploadStatusText(), "Upload to server in progress");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (uploadsOf("a.txt").size() == 1)
            break;
    }
    ASSERT_TRUE(queueIdle());
    EXPECT_EQ(server->readFile("Docs/a.txt"), "edited on the drive");
    EXPECT_EQ(requests("/upload"), 3u);
    EXPECT_EQ(uploadsOf("a.txt").size(), 1u);
    EXPECT_EQ(readLocal(local("\\Docs\\a.txt")), "edited on the drive");
    EXPECT_EQ(cache->uploadStatusText(), "Upload to server complete");
    EXPECT_EQ(cache->uploadStatusText(), "");
}

TEST_F(Changes, TwoClosesBeforeTheQueueRunsGiveOneUpload) {
    holdQueue();
    writeThrough("\\Docs\\a.txt", "first");
    writeThrough("\\Docs\\a.txt", "second");
    EXPECT_EQ(cache->uploadQueue().pendingCount(), 1u);
    ASSERT_TRUE(queueIdle());
    EXPECT_EQ(uploadsOf("a.txt").size(), 1u);
    EXPECT_EQ(server->readFile("Docs/a.txt"), "second");
}

TEST_F(Changes, WaitingUploadsGoInPathOrderNotArrivalOrder) {
    holdQueue();
    createAndWrite("\\Docs\\b.txt", "b");
    createAndWrite("\\Docs\\a2.txt", "a");
    ASSERT_TRUE(queueIdle());
    ASSERT_EQ(uploadsOf("a2.txt").size(), 1u);
    ASSERT_EQ(uploadsOf("b.txt").size(), 1u);
    EXPECT_LT(uploadsOf("a2.txt")[0], uploadsOf("b.txt")[0]);
    EXPECT_TRUE(serverHas("Docs/b.txt", "b"));
    // Once the server lists them with the local sizes they are no longer pending.
    list("\\Docs");
    EXPECT_FALSE(cache->listings().isPendingLocal("\\Docs\\b.txt"));
    EXPECT_FALSE(fs::exists(local("\\Docs") + "/.corvantmp/b.txt"));
}

TEST_F(Changes, AHeldUploadDoesNotHoldBackTheOthers) {
    armUpload(Fault::Kind::Hold, 1);
    createAndWrite("\\Docs\\slow.bin", "slow");
    ASSERT_TRUE(eventually([&] { return server->heldRequests() == 1; }));
    createAndWrite("\\Docs\\b.txt", "b");
    createAndWrite("\\Docs\\c.txt", "c");
    EXPECT_TRUE(eventually([&] { return serverHas("Docs/b.txt", "b") && serverHas("Docs/c.txt", "c"); }));
    EXPECT_FALSE(server->exists("Docs/slow.bin")); // still held
    server->releaseHolds();
    ASSERT_TRUE(queueIdle());
    EXPECT_TRUE(serverHas("Docs/slow.bin", "slow"));
}

// A file written again while its first chunk is held by the server: the upload stops before the
// next chunk (nothing completes on the server with old and new bytes mixed) and the new version
// goes up whole, from the start.
TEST_F(Changes, FileChangedDuringItsUploadIsSentAgainWholeNeverMixed) {
    const std::size_t chunk = 10485760;
    const std::string before(chunk + 10, 'o');
    std::string after(chunk + 10, 'n');
    after.back() = 'E';
    armUpload(Fault::Kind::Hold, 1);
    createAndWrite("\\Docs\\big.bin", before);
    ASSERT_TRUE(eventually([&] { return server->heldRequests() == 1; }));
    writeThrough("\\Docs\\big.bin", after);
    server->releaseHolds();
    ASSERT_TRUE(queueIdle(60));
    EXPECT_TRUE(serverHas("Docs/big.bin", after));
    // The first pass sent its first chunk only; the file was completed once, by the second pass.
    std::vector<std::pair<std::string, std::string>> sent; // offset, complete
    for (const auto& r : server->journal().forPath("/upload"))
        for (const auto& p : r.parts)
            if (p.filename == "big.bin")
                sent.emplace_back(r.param("offset"), r.param("complete"));
    const std::vector<std::pair<std::string, std::string>> expected{
        {"0", "0"}, {"0", "0"}, {std::to_string(chunk), "1"}};
    EXPECT_EQ(sent, expected);
}

// Editor saves, each ending with the new contents under "x" and no temporary name on the server.
TEST_F(Changes, SaveByTmpFileRenamedOverTheOriginal) {
    createAndWrite("\\Docs\\x.tmp", "new x");
    deleteItem("\\Docs\\x"); // the kit deletes the target of a rename over an existing file
    rename("\\Docs\\x.tmp", "\\Docs\\x");
    ASSERT_TRUE(queueIdle());
    EXPECT_TRUE(serverHas("Docs/x", "new x"));
    EXPECT_EQ(serverNames("Docs"), (std::set<std::string>{"a.txt", "x"}));
}

TEST_F(Changes, SaveByHiddenTempRenamedOverTheOriginalBeforeTheQueueRuns) {
    holdQueue();
    createAndWrite("\\Docs\\.x.A1b2", "new x");
    deleteItem("\\Docs\\x");
    rename("\\Docs\\.x.A1b2", "\\Docs\\x");
    ASSERT_TRUE(queueIdle());
    EXPECT_TRUE(serverHas("Docs/x", "new x"));
    EXPECT_EQ(serverNames("Docs"), (std::set<std::string>{"a.txt", "busy.bin", "x"}));
    EXPECT_EQ(readLocal(local("\\Docs\\x")), "new x");
}

TEST_F(Changes, SaveByBackupRenameNewFileAndBackupDeleted) {
    rename("\\Docs\\x", "\\Docs\\x~");
    createAndWrite("\\Docs\\x", "new x");
    deleteItem("\\Docs\\x~");
    ASSERT_TRUE(queueIdle());
    EXPECT_TRUE(serverHas("Docs/x", "new x"));
    EXPECT_EQ(serverNames("Docs"), (std::set<std::string>{"a.txt", "x"}));
}

// A rename while the old name's upload is being sent: the old name is cleaned up afterwards.
TEST_F(Changes, RenameDuringTheUploadLeavesOnlyTheNewName) {
    armUpload(Fault::Kind::Delay, 1, 1200);
    createAndWrite("\\Docs\\draft.txt", "draft");
    ASSERT_TRUE(eventually([&] { return cache->uploadQueue().pendingCount() == 0; }));
    rename("\\Docs\\draft.txt", "\\Docs\\final.txt");
    ASSERT_TRUE(queueIdle());
    EXPECT_TRUE(serverHas("Docs/final.txt", "draft"));
    EXPECT_FALSE(server->exists("Docs/draft.txt"));
}

TEST_F(Changes, ServerSizeChangeIsSeenWhileAnUnsentEditIsKept) {
    armUpload(Fault::Kind::Refuse, 0); // every upload refused for now
    writeThrough("\\Docs\\a.txt", "my edit");
    server->writeFile("Docs/a.txt", "changed on the server meanwhile");
    list("\\Docs");
    EXPECT_EQ(readLocal(local("\\Docs\\a.txt")), "my edit");
    EXPECT_EQ(readThrough("\\Docs\\a.txt"), "my edit");
    server->writeFile("Docs/other.txt", "12345");
    list("\\Docs");
    EXPECT_EQ(cache->listings().findRecord("\\Docs\\other.txt")->getSize(), 5);

    server->clearFaults();
    ASSERT_TRUE(queueIdle());
    EXPECT_EQ(server->readFile("Docs/a.txt"), "my edit");
}

TEST_F(Changes, ServerChangeWaitsWhileTheCopyIsOpenAndAWriteThroughItIsNotLost) {
    auto held = cache->listings().findRecord("\\Docs\\a.txt");
    ASSERT_TRUE(held);
    held->openLocalStream(); // open for reading, nothing written yet

    server->writeFile("Docs/a.txt", "a newer version from another client");
    list("\\Docs"); // the listing makes new records; the held one still owns the open copy
    EXPECT_EQ(readLocal(local("\\Docs\\a.txt")), std::string(100, 'a')) << "replaced while open";

    std::uint32_t done = 0;
    held->Write("EDIT", 0, 4, done);
    held->Close();
    ASSERT_TRUE(queueIdle());
    // Edits on both sides: the other client's version keeps the name, ours goes up beside it.
    EXPECT_EQ(server->readFile("Docs/a.txt"), "a newer version from another client");
    std::vector<std::string> copies;
    for (const auto& e : fs::directory_iterator(server->localPath("Docs")))
        if (e.path().filename().string().rfind("a (conflict ", 0) == 0)
            copies.push_back(e.path().filename().string());
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(server->readFile("Docs/" + copies[0]), "EDIT" + std::string(96, 'a'));
    EXPECT_EQ(cache->session().takeNotices().size(), 1u);

    // Closed and sent: the next change on the server is fetched again.
    server->writeFile("Docs/a.txt", "later");
    list("\\Docs");
    // The refresh of the version before runs in the background and may still be on its way (a
    // read that joins it fails, as the server no longer has that version): what is read once it
    // is over is the new one, never the old copy.
    EXPECT_TRUE(eventually([&] {
        try {
            const std::string got = readThrough("\\Docs\\a.txt");
            EXPECT_NE(got, std::string(100, 'a'));
            return got == "later";
        } catch (const std::exception&) {
            return false;
        }
    }));
}

TEST_F(Changes, QueuedUploadsSurviveARestartAndGoAfterTheNextLogin) {
    armUpload(Fault::Kind::Refuse, 0);
    writeThrough("\\Docs\\a.txt", "survives");
    createAndWrite("\\Docs\\new.txt", "new file");
    restartCache();
    server->clearFaults();
    EXPECT_EQ(cache->uploadQueue().pendingCount(), 2u);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_NE(server->readFile("Docs/a.txt"), "survives"); // nothing goes before the login
    ASSERT_TRUE(connect());
    ASSERT_TRUE(queueIdle());
    EXPECT_TRUE(serverHas("Docs/a.txt", "survives"));
    EXPECT_TRUE(serverHas("Docs/new.txt", "new file"));
    // The next listing does not purge what the server has now.
    list("\\");
    list("\\Docs");
    EXPECT_EQ(readLocal(local("\\Docs\\new.txt")), "new file");
}

TEST_F(Changes, LeftoverUploadsWaitForTheirOwnAccount) {
    armUpload(Fault::Kind::Refuse, 0);
    writeThrough("\\Docs\\a.txt", "alice's edit");
    restartCache();
    server->clearFaults();
    server->updateScenario([](CorvanDev::Scenario& s) {
        s.accounts.push_back({"bob", "bob-password", {}});
        s.mainProfile = "bob";
    });
    auto settingsFor = [&](const std::string& profile) {
        XmlRecord r = Corvan::makeRecord();
        (*r)["url"] = server->baseUrl();
        (*r)["profile"] = profile;
        (*r)["password"] = profile + "-password";
        Corvan::Util::setSettings(cache->database(), {r});
    };
    settingsFor("bob");
    const auto refusedBefore = requests("/upload"); // the refused attempts of the first run
    ASSERT_TRUE(connect());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(requests("/upload"), refusedBefore);
    EXPECT_EQ(server->readFile("Docs/a.txt"), std::string(100, 'a'));
    EXPECT_EQ(cache->uploadQueue().pendingCount(), 1u);

    server->updateScenario([](CorvanDev::Scenario& s) { s.mainProfile = "alice"; });
    settingsFor("alice");
    ASSERT_TRUE(connect());
    ASSERT_TRUE(queueIdle());
    EXPECT_EQ(server->readFile("Docs/a.txt"), "alice's edit");
}

// The process is killed (SIGKILL) with one upload waiting and one file written but not closed:
// the next run sends both.
TEST_F(Changes, KilledWithUploadsPendingDeliversThemAfterTheRestart) {
    armUpload(Fault::Kind::Refuse, 0);
    cache.reset();
    const std::string helper =
        (fs::read_symlink("/proc/self/exe").parent_path() / "cache_crash_helper").string();
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        execl(helper.c_str(), helper.c_str(), appData().c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "helper exit status " << WEXITSTATUS(status);
    ASSERT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_EQ(server->readFile("Docs/a.txt"), std::string(100, 'a')); // nothing got through
    server->clearFaults();
    cache = std::make_unique<Cache>(appData());
    ASSERT_TRUE(connect());
    ASSERT_TRUE(queueIdle());
    EXPECT_TRUE(serverHas("Docs/a.txt", "closed edit"));
    EXPECT_TRUE(serverHas("Docs/x", "open edit"));
}

TEST_F(Changes, ClearingTheCacheKeepsFilesWithUnsentChanges) {
    armUpload(Fault::Kind::Refuse, 0);
    server->writeFile("Docs/clean.txt", "clean");
    list("\\Docs");
    readThrough("\\Docs\\clean.txt");
    writeThrough("\\Docs\\a.txt", "unsent");
    cache->clearCacheContents();
    EXPECT_FALSE(fs::exists(local("\\Docs\\clean.txt")));
    EXPECT_EQ(readLocal(local("\\Docs\\a.txt")), "unsent");
    server->clearFaults();
    ASSERT_TRUE(queueIdle());
    EXPECT_EQ(server->readFile("Docs/a.txt"), "unsent");
    cache->clearCacheContents();
    EXPECT_FALSE(fs::exists(cache->localCopyPath("\\Docs\\a.txt")));
}

TEST_F(Changes, FailedFolderCreationKeepsTheUsersFiles) {
    Fault f;
    f.path = "/app/explorer/createfolder";
    f.kind = Fault::Kind::Refuse;
    server->armFault(f);
    EXPECT_FALSE(cache->changes().createFolder("\\Docs\\New"));
    ASSERT_TRUE(cache->changes().createFile("\\Docs\\New\\f.txt"));
    list("\\Docs");
    EXPECT_TRUE(cache->listings().findRecord("\\Docs\\New"));
    EXPECT_TRUE(fs::exists(local("\\Docs\\New\\f.txt")));
    EXPECT_FALSE(server->exists("Docs/New"));
}

// Made by the server as asked: its folder's listing gains it in place, and its own listing is
// known empty, with nothing listed again.
TEST_F(Changes, FolderCreatedOnTheServerJoinsItsFoldersListingInPlace) {
    const std::size_t listed = requests("/core/getfilelist");
    EXPECT_TRUE(cache->changes().createFolder("\\Docs\\Made"));
    EXPECT_EQ(requests("/core/getfilelist"), listed);
    EXPECT_TRUE(cache->listings().isFolderListingEmpty("\\Docs\\Made"));
    EXPECT_TRUE(cache->listings().isListingFresh("\\Docs\\Made"));
    EXPECT_TRUE(fs::is_directory(server->localPath("Docs/Made")));
    auto req = server->journal().forPath("/app/explorer/createfolder");
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].field("path"), "/Docs/");
    EXPECT_TRUE(cache->listings().findRecord("\\Docs\\Made"));
}

// The server sits on a delete: lookups, other names' changes and a rename elsewhere go on;
// only an operation on the same name waits, and comes after it.
TEST_F(Changes, AHeldDeleteHoldsBackOnlyItsOwnName) {
    Fault hold;
    hold.path = "/app/explorer/deletefile";
    hold.kind = Fault::Kind::Hold;
    server->armFault(hold);
    auto x = cache->listings().findRecord("\\Docs\\x");
    ASSERT_TRUE(x);
    std::atomic<bool> deleted{false}, deleteDone{false}, created{false};
    std::thread deleter([&] {
        deleted = cache->changes().deleteFile(x);
        deleteDone = true;
    });
    ASSERT_TRUE(eventually([&] { return server->heldRequests() > 0; }));
    std::thread creator([&] { created = cache->changes().createFile("\\Docs\\x"); });

    EXPECT_TRUE(cache->listings().findRecord("\\Docs\\a.txt"));
    EXPECT_TRUE(cache->listings().findRecord("\\Docs\\x")) << "gone before the server took the delete";
    EXPECT_TRUE(cache->changes().createFile("\\Docs\\other.txt"));
    EXPECT_TRUE(cache->changes().createFolder("\\Docs\\Made"));
    EXPECT_TRUE(server->exists("Docs/Made"));
    EXPECT_FALSE(deleteDone.load());
    EXPECT_FALSE(created.load()) << "a create of the name being deleted did not wait for the delete";

    server->releaseHolds();
    deleter.join();
    creator.join();
    server->clearFaults();
    EXPECT_TRUE(deleted.load());
    EXPECT_TRUE(created.load());
    EXPECT_FALSE(server->exists("Docs/x"));
    auto made = cache->listings().findRecord("\\Docs\\x");
    ASSERT_TRUE(made);
    EXPECT_NE(made, x);
    EXPECT_TRUE(cache->listings().isPendingLocal("\\Docs\\x"));
}

// Refused by the server: a delete leaves the item listed, a rename leaves both names as they
// were, and a folder creation leaves nothing behind.
TEST_F(Changes, RefusedFolderOperationsLeaveTheDriveAsTheServerIs) {
    for (const char* path : {"/app/explorer/deletefile", "/app/explorer/renameormove"}) {
        Fault refuse;
        refuse.path = path;
        refuse.kind = Fault::Kind::Refuse;
        server->armFault(refuse);
    }
    auto a = cache->listings().findRecord("\\Docs\\a.txt");
    ASSERT_TRUE(a);
    EXPECT_FALSE(cache->changes().renameFile("\\Docs\\a.txt", "\\Docs\\b.txt", a));
    EXPECT_TRUE(cache->listings().findRecord("\\Docs\\a.txt"));
    EXPECT_FALSE(cache->listings().findRecord("\\Docs\\b.txt"));
    EXPECT_FALSE(cache->changes().deleteFile(cache->listings().findRecord("\\Docs\\x")));
    list("\\Docs");
    EXPECT_TRUE(cache->listings().findRecord("\\Docs\\x"));
    EXPECT_TRUE(cache->listings().findRecord("\\Docs\\a.txt"));
    EXPECT_FALSE(cache->listings().findRecord("\\Docs\\b.txt"));
    EXPECT_TRUE(serverHas("Docs/a.txt", std::string(100, 'a')));
    EXPECT_TRUE(serverHas("Docs/x", "old x"));
    EXPECT_FALSE(server->exists("Docs/b.txt"));
}

TEST_F(Changes, NonSyncableNamesNeverTouchTheServer) {
    createAndWrite("\\Docs\\~$Report.docx", "lock");
    createAndWrite("\\Docs\\Thumbs.db", "thumbs");
    ASSERT_TRUE(queueIdle());
    EXPECT_EQ(requests("/upload"), 0u);
    deleteItem("\\Docs\\~$Report.docx");
    deleteItem("\\Docs\\Thumbs.db");
    EXPECT_EQ(requests("/app/explorer/deletefile"), 0u);
    EXPECT_FALSE(fs::exists(local("\\Docs\\Thumbs.db")));
}

TEST_F(Changes, CreatedFileStaysVisibleAndPendingUntilTheServerHasIt) {
    ASSERT_TRUE(cache->changes().createFile("\\Docs\\empty.txt"));
    list("\\Docs");
    list("\\Docs");
    EXPECT_TRUE(cache->listings().findRecord("\\Docs\\empty.txt"));
    EXPECT_TRUE(cache->listings().isPendingLocal("\\Docs\\empty.txt"));
    EXPECT_EQ(requests("/upload"), 0u);
}

TEST_F(Changes, DeleteRemovesBothSidesAndAMoveCarriesTheFile) {
    deleteItem("\\Docs\\x");
    EXPECT_FALSE(server->exists("Docs/x"));
    EXPECT_FALSE(cache->listings().findRecord("\\Docs\\x"));

    server->makeFolder("Docs/Sub");
    list("\\Docs");
    readThrough("\\Docs\\a.txt");
    rename("\\Docs\\a.txt", "\\Docs\\Sub\\a.txt");
    EXPECT_EQ(server->readFile("Docs/Sub/a.txt"), std::string(100, 'a'));
    EXPECT_FALSE(server->exists("Docs/a.txt"));
    EXPECT_EQ(readLocal(local("\\Docs\\Sub\\a.txt")), std::string(100, 'a'));
    EXPECT_TRUE(cache->listings().findRecord("\\Docs\\Sub\\a.txt"));
}

TEST_F(Changes, TemporaryNameRenamedToARegularOneInAnotherFolderIsUploaded) {
    server->makeFolder("Docs/Sub");
    list("\\Docs");
    createAndWrite("\\Docs\\b.tmp", "from tmp");
    list("\\Docs\\Sub");
    rename("\\Docs\\b.tmp", "\\Docs\\Sub\\b.doc");
    ASSERT_TRUE(queueIdle());
    EXPECT_TRUE(serverHas("Docs/Sub/b.doc", "from tmp"));
}

TEST_F(Changes, RenamingAFolderWithAWaitingUploadCarriesItInside) {
    server->writeFile("Docs/Old/in.txt", "v1");
    list("\\Docs");
    list("\\Docs\\Old");
    readThrough("\\Docs\\Old\\in.txt");
    holdQueue();
    writeThrough("\\Docs\\Old\\in.txt", "v2");
    rename("\\Docs\\Old", "\\Docs\\New");
    EXPECT_EQ(server->journal().count("/app/explorer/renameormove"), 1u);
    ASSERT_TRUE(queueIdle());
    EXPECT_TRUE(serverHas("Docs/New/in.txt", "v2"));
    EXPECT_FALSE(server->exists("Docs/Old"));
}

TEST_F(Changes, ARenameDropsOnlyTheListingsItChanges) {
    server->writeFile("Docs/Sub/in.txt", "in");
    server->writeFile("Other/keep.txt", "keep");
    list("\\");
    list("\\Docs");
    list("\\Docs\\Sub");
    list("\\Other");
    rename("\\Docs\\Sub", "\\Docs\\Sub2");
    // Another folder's records stay as they were, usable without asking the server again.
    EXPECT_TRUE(cache->listings().findRecord("\\Other\\keep.txt"));
    // Nothing answers to the old names; the new ones are found from the server.
    EXPECT_FALSE(cache->listings().findRecord("\\Docs\\Sub"));
    EXPECT_FALSE(cache->listings().findRecord("\\Docs\\Sub\\in.txt"));
    EXPECT_TRUE(cache->listings().findRecord("\\Docs\\Sub2"));
    auto moved = cache->listings().lookupRecord("\\Docs\\Sub2\\in.txt");
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->getNameWithPathUtf8(), "/Docs/Sub2/in.txt");
    EXPECT_TRUE(server->exists("Docs/Sub2/in.txt"));
}

// --- Deletes and renames of files whose contents the server has not received yet -------------

// Server requests of one kind that named `name` (field "name" or "fromname" ending in it).
std::size_t operationsOn(const CorvanDev::Server& server, const std::string& path, const std::string& name) {
    std::size_t n = 0;
    for (const auto& r : server.journal().forPath(path)) {
        const std::string f = r.hasField("fromname") ? r.field("fromname") : r.field("name");
        if (f == name || (f.size() > name.size() &&
                          f.compare(f.size() - name.size() - 1, std::string::npos, "/" + name) == 0))
            ++n;
    }
    return n;
}

// Where the new file's upload stands when the user deletes or renames it.
enum class UploadState { NeverWritten, Waiting, Retrying, InFlight };

const char* nameOf(UploadState state) {
    switch (state) {
    case UploadState::NeverWritten:
        return "NeverWritten";
    case UploadState::Waiting:
        return "Waiting";
    case UploadState::Retrying:
        return "Retrying";
    case UploadState::InFlight:
        return "InFlight";
    }
    return "Unknown";
}

void PrintTo(UploadState state, std::ostream* os) {
    *os << nameOf(state);
}

std::string stateName(const ::testing::TestParamInfo<UploadState>& info) {
    return nameOf(info.param);
}

class UnsentFile : public Changes, public ::testing::WithParamInterface<UploadState> {
protected:
    // Creates \Docs\new.txt with `content` and leaves its upload in the state under test.
    void makeUnsent(const std::string& content) {
        switch (GetParam()) {
        case UploadState::NeverWritten:
            ASSERT_TRUE(cache->changes().createFile("\\Docs\\new.txt"));
            break;
        case UploadState::Waiting:
            holdQueue();
            createAndWrite("\\Docs\\new.txt", content);
            break;
        case UploadState::Retrying:
            armUpload(Fault::Kind::Refuse, 0);
            createAndWrite("\\Docs\\new.txt", content);
            ASSERT_TRUE(eventually([&] { return requests("/upload") >= 2; })); // refused, retried
            break;
        case UploadState::InFlight:
            // Held by the server until drain(): in flight for as long as the test needs.
            armUpload(Fault::Kind::Hold, 1);
            createAndWrite("\\Docs\\new.txt", content);
            ASSERT_TRUE(eventually([&] { return server->heldRequests() == 1; }));
            break;
        }
    }

    // Lets a refused upload through again and waits for the queue to drain.
    void drain() {
        server->clearFaults();
        server->releaseHolds();
        ASSERT_TRUE(queueIdle());
    }
};

TEST_P(UnsentFile, DeleteSucceedsAndLeavesNothingOnEitherSide) {
    makeUnsent("unsent bytes");
    auto r = cache->listings().findRecord("\\Docs\\new.txt");
    ASSERT_TRUE(r);
    EXPECT_TRUE(cache->changes().deleteFile(r));
    EXPECT_FALSE(cache->listings().findRecord("\\Docs\\new.txt"));
    EXPECT_FALSE(fs::exists(local("\\Docs\\new.txt")));
    drain();
    list("\\Docs");
    EXPECT_FALSE(cache->listings().findRecord("\\Docs\\new.txt"));
    auto names = serverNames("Docs");
    names.erase("busy.bin"); // the upload that held the queue
    EXPECT_EQ(names, (std::set<std::string>{"a.txt", "x"}));
    // The server is asked to delete only a name it may hold: the one that was being sent.
    EXPECT_EQ(operationsOn(*server, "/app/explorer/deletefile", "new.txt"),
              GetParam() == UploadState::InFlight ? 1u : 0u);
    if (GetParam() != UploadState::InFlight) {
        EXPECT_TRUE(uploadsOf("new.txt").empty());
    }
}

TEST_P(UnsentFile, RenameCarriesTheUploadToTheNewName) {
    makeUnsent("renamed bytes");
    rename("\\Docs\\new.txt", "\\Docs\\final.txt");
    EXPECT_EQ(readLocal(local("\\Docs\\final.txt")),
              GetParam() == UploadState::NeverWritten ? "" : "renamed bytes");
    EXPECT_TRUE(cache->listings().findRecord("\\Docs\\final.txt"));
    drain();
    EXPECT_FALSE(server->exists("Docs/new.txt"));
    if (GetParam() == UploadState::NeverWritten) {
        // Never written: stays local and pending under its new name, as a new empty file does.
        EXPECT_FALSE(server->exists("Docs/final.txt"));
        EXPECT_TRUE(cache->listings().isPendingLocal("\\Docs\\final.txt"));
    } else {
        EXPECT_TRUE(serverHas("Docs/final.txt", "renamed bytes"));
    }
    // A server rename of a name the server never had is not attempted.
    if (GetParam() != UploadState::InFlight) {
        EXPECT_EQ(server->journal().count("/app/explorer/renameormove"), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(States, UnsentFile,
                         ::testing::Values(UploadState::NeverWritten, UploadState::Waiting,
                                           UploadState::Retrying, UploadState::InFlight),
                         stateName);

// git's way of writing a file: "X.lock" is written and closed, then renamed over "X" (the kit
// deletes "X" first) or deleted. With every upload slowed, the queue is sending or still holds
// the files each time; the delay changes which of them is in flight at each step.
class GitStyleWrites : public Changes, public ::testing::WithParamInterface<int> {};

TEST_P(GitStyleWrites, LockFilesRenamedOverTheirTargetsOrDeletedEndWithTheServerEqualToTheDrive) {
    armUpload(Fault::Kind::Delay, 0, GetParam());
    ASSERT_TRUE(cache->changes().createFolder("\\Docs\\repo"));
    list("\\Docs\\repo");
    auto lockAndRename = [&](const std::string& name, const std::string& content) {
        const std::string target = "\\Docs\\repo\\" + name;
        createAndWrite(target + ".lock", content);
        if (cache->listings().findRecord(target)) {
            auto old = cache->listings().findRecord(target);
            EXPECT_TRUE(cache->changes().deleteFile(old)) << target;
        }
        rename(target + ".lock", target);
    };
    auto lockAndDrop = [&](const std::string& name) {
        const std::string lock = "\\Docs\\repo\\" + name + ".lock";
        createAndWrite(lock, "abandoned");
        auto r = cache->listings().findRecord(lock);
        ASSERT_TRUE(r);
        EXPECT_TRUE(cache->changes().deleteFile(r)) << lock;
    };

    lockAndRename("config", "config v1");
    lockAndRename("HEAD", "ref: refs/heads/main\n");
    lockAndRename("config", "config v2"); // over a config whose own upload is waiting or in flight
    lockAndDrop("index");
    lockAndRename("config", "config v3");
    lockAndDrop("HEAD");
    createAndWrite("\\Docs\\repo\\description", "plain file");

    server->clearFaults();
    ASSERT_TRUE(queueIdle(30));
    std::map<std::string, std::string> onServer, onDrive;
    for (const auto& e : fs::directory_iterator(server->localPath("Docs/repo")))
        onServer[e.path().filename().string()] = readLocal(e.path().string());
    for (const auto& e : fs::directory_iterator(local("\\Docs\\repo")))
        if (e.path().filename() != ".corvantmp")
            onDrive[e.path().filename().string()] = readLocal(e.path().string());
    const std::map<std::string, std::string> intent{
        {"config", "config v3"}, {"HEAD", "ref: refs/heads/main\n"}, {"description", "plain file"}};
    EXPECT_EQ(onServer, intent);
    EXPECT_EQ(onDrive, intent);
    list("\\Docs\\repo");
    for (const char* gone : {"config.lock", "HEAD.lock", "index.lock"})
        EXPECT_FALSE(cache->listings().findRecord(std::string("\\Docs\\repo\\") + gone)) << gone;
    EXPECT_EQ(readThrough("\\Docs\\repo\\config"), "config v3");
}

INSTANTIATE_TEST_SUITE_P(UploadDelays, GitStyleWrites, ::testing::Values(0, 40, 400),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "Delay" + std::to_string(info.param) + "ms";
                         });

// After a restart the cache no longer knows which names it made itself; a waiting upload comes
// back from the journal. Deleting or renaming that file must not hinge on the server having it.
TEST_F(Changes, RestoredUploadOfANewFileCanBeDeletedOrRenamedAfterARestart) {
    armUpload(Fault::Kind::Refuse, 0);
    createAndWrite("\\Docs\\gone.txt", "never sent");
    createAndWrite("\\Docs\\moved.txt", "sent under the new name");
    restartCache();
    ASSERT_TRUE(connect());
    list("\\");
    list("\\Docs");
    auto gone = cache->listings().findRecord("\\Docs\\gone.txt");
    ASSERT_TRUE(gone);
    EXPECT_TRUE(cache->changes().deleteFile(gone)); // the server answers "not found": not an error here
    rename("\\Docs\\moved.txt", "\\Docs\\renamed.txt");
    server->clearFaults();
    ASSERT_TRUE(queueIdle());
    EXPECT_FALSE(server->exists("Docs/gone.txt"));
    EXPECT_FALSE(server->exists("Docs/moved.txt"));
    EXPECT_TRUE(serverHas("Docs/renamed.txt", "sent under the new name"));
    EXPECT_TRUE(uploadsOf("gone.txt").empty());
}

// What the server does hold keeps today's rule: a refused delete is reported as refused.
TEST_F(Changes, RefusedDeleteOfAFileTheServerHoldsIsStillAFailure) {
    Fault f;
    f.path = "/app/explorer/deletefile";
    f.kind = Fault::Kind::Refuse;
    server->armFault(f);
    auto r = cache->listings().findRecord("\\Docs\\x");
    ASSERT_TRUE(r);
    EXPECT_FALSE(cache->changes().deleteFile(r));
    EXPECT_TRUE(serverHas("Docs/x", "old x"));
}

// The application renames the file while it is still open and closes it afterwards: the close
// arrives under the new name, where no record saw the writes.
TEST_F(Changes, FileRenamedWhileStillOpenReachesTheServerUnderTheNewName) {
    ASSERT_TRUE(cache->changes().createFile("\\Docs\\open.txt"));
    auto r = cache->listings().findRecord("\\Docs\\open.txt");
    ASSERT_TRUE(r);
    const std::string content = "written before the rename";
    std::uint32_t done = 0;
    r->Write(content.data(), 0, static_cast<std::uint32_t>(content.size()), done);
    ASSERT_EQ(done, content.size());
    rename("\\Docs\\open.txt", "\\Docs\\closed.txt");
    r.reset(); // the old name's record goes with the old listing
    auto now = cache->listings().findRecord("\\Docs\\closed.txt");
    ASSERT_TRUE(now);
    now->Close();
    ASSERT_TRUE(queueIdle());
    EXPECT_TRUE(eventually([&] { return serverHas("Docs/closed.txt", content); }));
    EXPECT_FALSE(server->exists("Docs/open.txt"));
}

TEST_F(Changes, RefusedFolderCreationLeavesNoFolderBehind) {
    Fault f;
    f.path = "/app/explorer/createfolder";
    f.kind = Fault::Kind::Refuse;
    server->armFault(f);
    EXPECT_FALSE(cache->changes().createFolder("\\Docs\\Never"));
    EXPECT_FALSE(fs::exists(local("\\Docs\\Never")));
    list("\\Docs");
    EXPECT_FALSE(cache->listings().findRecord("\\Docs\\Never"));
    EXPECT_FALSE(server->exists("Docs/Never"));
}

} // namespace
} // namespace CacheTest
