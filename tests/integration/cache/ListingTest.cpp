// Folder listings: records from entries, hidden names, lookups, refetching, and listings whose
// names or paths try to leave the cache tree.

#include "CacheTestSupport.h"

namespace CacheTest {
namespace {

TEST_F(CacheFixture, SpecialFoldersGetNoRecordWhileDotNamesAreShown) {
    startServer();
    for (const char* name : {"Docs/keep.txt", "Docs/.hidden", "Docs/My Media Files/x", "Docs/USB Drives/x",
                             "Docs/My Shared Files/x", "Docs/My Synced Files/x"})
        server->writeFile(name, "x");
    makeCache();
    ASSERT_TRUE(connect());
    list("\\");
    list("\\Docs");
    EXPECT_TRUE(cache->listings().findRecord("\\Docs\\keep.txt"));
    EXPECT_TRUE(cache->listings().findRecord("\\Docs\\.hidden"));
    EXPECT_TRUE(cache->listings().enumerateFolder("\\Docs", "*", false, 1));
    EXPECT_FALSE(cache->listings().enumerateFolder("\\Docs", "*", false, 2));
    EXPECT_FALSE(cache->listings().findRecord("\\Docs\\USB Drives"));
}

TEST_F(CacheFixture, RecordFieldsComeFromTheEntry) {
    CorvanDev::Scenario s;
    s.shortNames["/Docs/Report (2).doc"] = "Report.doc";
    s.readOnlyPaths = {"/Docs/locked.txt"};
    startServer(s);
    server->writeFile("Docs/Report (2).doc", "12345");
    server->writeFile("Docs/locked.txt", "ro");
    makeCache();
    ASSERT_TRUE(connect());
    list("\\");
    list("\\Docs");
    // The kit looks a name up by the shown name.
    auto r = cache->listings().enumerateFolder("\\Docs", "Report.doc", true, 0);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->getNameWithPathUtf8(), "/Docs/Report (2).doc");
    EXPECT_EQ(r->getNameUtf8(), "Report.doc");
    EXPECT_EQ(r->getDisplayNameUtf8(), "Report.doc");
    EXPECT_EQ(r->getRemoteFolderPathUtf8(), "/Docs");
    EXPECT_EQ(r->getSize(), 5);
    EXPECT_FALSE(r->isReadOnly());
    const auto mtime = fs::last_write_time(server->localPath("Docs/Report (2).doc"));
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>((mtime - fs::file_time_type::clock::now()) +
                                                         std::chrono::system_clock::now().time_since_epoch())
            .count();
    EXPECT_EQ(r->getLastWriteTime(), Corvan::Util::unixToFileTime(secs));
    EXPECT_EQ(r->getCreationTime(), 0u);
    auto locked = cache->listings().findRecord("\\Docs\\locked.txt");
    ASSERT_TRUE(locked);
    EXPECT_TRUE(locked->isReadOnly());
    EXPECT_TRUE(cache->listings().findRecord("\\Docs")->isDirectory());
}

TEST_F(CacheFixture, EachNewEnumerationFetchesAndWalkingItDoesNot) {
    startServer();
    server->writeFile("Docs/a.txt", "a");
    server->writeFile("Docs/b.txt", "b");
    server->writeFile("Docs/A.TXT", "c");
    makeCache();
    ASSERT_TRUE(connect());
    list("\\");
    const auto before = requests("/core/getfilelist");
    for (std::uint32_t i = 0; i < 4; ++i)
        cache->listings().enumerateFolder("\\Docs", "*", i == 0, i);
    EXPECT_EQ(requests("/core/getfilelist"), before + 1);
    EXPECT_FALSE(cache->listings().enumerateFolder("\\Docs", "*", false, 3)); // index == length ends it
    list("\\Docs");
    EXPECT_EQ(requests("/core/getfilelist"), before + 2);

    auto exact = cache->listings().enumerateFolder("\\Docs", "a.txt", true, 0);
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->getDisplayNameUtf8(), "a.txt");
    EXPECT_FALSE(cache->listings().enumerateFolder("\\Docs", "*.txt", true, 0));
    EXPECT_EQ(requests("/core/getfilelist"), before + 2); // name lookups reuse the listing
}

TEST_F(CacheFixture, FolderNeverListedIsReportedEmpty) {
    connectLinux();
    EXPECT_TRUE(cache->listings().isFolderListingEmpty("\\Docs"));
    server->writeFile("Docs/a.txt", "a");
    list("\\");
    list("\\Docs");
    EXPECT_FALSE(cache->listings().isFolderListingEmpty("\\Docs"));
}

// Names the server gives that could not be one path component get no record, and nothing is
// written outside the account's tree, however the entry is dressed.
TEST_F(CacheFixture, HostileNamesFromTheServerAreRefused) {
    CorvanDev::Scenario s;
    s.shortNames["/Docs/a.txt"] = "..";
    s.shortNames["/Docs/b.txt"] = "x/../../escape";
    s.shortNames["/Docs/c.txt"] = "back\\slash";
    s.shortNames["/Docs/d.txt"] = ".";
    startServer(s);
    for (const char* n : {"a.txt", "b.txt", "c.txt", "d.txt", "fine.txt"})
        server->writeFile(std::string("Docs/") + n, n);
    makeCache();
    ASSERT_TRUE(connect());
    list("\\");
    list("\\Docs");
    std::vector<std::string> names;
    for (std::uint32_t i = 0; auto r = cache->listings().enumerateFolder("\\Docs", "*", false, i); ++i)
        names.push_back(r->getDisplayNameUtf8());
    EXPECT_EQ(names, std::vector<std::string>{"fine.txt"});
}

// Entries handed to the listing directly, as a misbehaving server could send them.
TEST_F(CacheFixture, HostilePathsInAListingNeverReachOutsideTheTree) {
    startServer();
    server->makeFolder("Docs");
    makeCache();
    ASSERT_TRUE(connect());
    list("\\");
    list("\\Docs");
    auto entry = [](std::string name, std::string path, std::string type = "file") {
        XmlRecord r = Corvan::makeRecord();
        (*r)["name"] = name;
        (*r)["path"] = path;
        (*r)["dirpath"] = "/Docs";
        (*r)["type"] = type;
        (*r)["isroot"] = "0";
        (*r)["fullsize"] = "3";
        return r;
    };
    const std::string outside = tmp.path() + "/appdata/CorvanDrive/data/escape.txt";
    XmlRecordList hostile = {
        entry("", "/Docs/"),
        entry("..", "/Docs/.."),
        entry("escape.txt", "/Docs/../../../escape.txt"),
        entry("escape.txt", "/Docs/x/../../escape.txt"),
        entry("a\\b", "/Docs/a\\b"),
        entry("other.txt", "/Elsewhere/other.txt"),
        entry("ok.txt", "/Docs/ok.txt"),
        entry("evil", "/Docs/..", "dir"),
    };
    cache->listings().cacheList(hostile, "\\Docs");
    std::vector<std::string> paths;
    for (std::uint32_t i = 0; auto r = cache->listings().enumerateFolder("\\Docs", "*", false, i); ++i)
        paths.push_back(r->getDisplayNameWithPathUtf8());
    EXPECT_EQ(paths, std::vector<std::string>{"\\Docs\\ok.txt"});
    EXPECT_FALSE(cache->listings().findRecord("\\Docs\\.."));
    EXPECT_FALSE(cache->listings().findRecord("\\escape.txt"));
    EXPECT_FALSE(fs::exists(outside));
    EXPECT_THROW(cache->translation().corvanToDrive("/Docs/../../../escape.txt"), std::runtime_error);
    // Every local path the cache holds stays inside its tree.
    for (const auto& p : fs::recursive_directory_iterator(appData()))
        EXPECT_EQ(p.path().string().rfind(appData(), 0), 0u);
}

// The indexed lookup answers exactly as a walk over all listings in key order would, including
// when two folders' listings hold a record for the same drive path.
TEST_F(CacheFixture, LookupReturnsTheRecordTheOrderedScanWouldFind) {
    startServer();
    server->writeFile("Docs/a.txt", "1");
    server->writeFile("Docs/sub/b.txt", "22");
    makeCache();
    ASSERT_TRUE(connect());
    list("\\");
    list("\\Docs");
    list("\\Docs\\sub");
    auto fromDocs = cache->listings().findRecord("\\Docs\\sub");
    ASSERT_TRUE(fromDocs);
    EXPECT_TRUE(fromDocs->isDirectory());
    EXPECT_EQ(cache->listings().findRecord("\\Docs\\sub\\b.txt")->getSize(), 2);
    // Replacing a listing replaces its records in the index too.
    server->writeFile("Docs/sub/b.txt", "333");
    list("\\Docs\\sub");
    EXPECT_EQ(cache->listings().findRecord("\\Docs\\sub\\b.txt")->getSize(), 3);
    // A listing naming one path twice: the first entry wins, as in a walk over the listing.
    auto entry = [](const std::string& size) {
        XmlRecord r = Corvan::makeRecord();
        (*r)["name"] = "twice.txt";
        (*r)["path"] = "/Docs/sub/twice.txt";
        (*r)["dirpath"] = "/Docs/sub";
        (*r)["type"] = "file";
        (*r)["fullsize"] = size;
        return r;
    };
    cache->listings().cacheList({entry("1"), entry("22")}, "\\Docs\\sub");
    EXPECT_EQ(cache->listings().findRecord("\\Docs\\sub\\twice.txt")->getSize(), 1);
    EXPECT_EQ(cache->listings().enumerateFolder("\\Docs\\sub", "*", false, 0),
              cache->listings().findRecord("\\Docs\\sub\\twice.txt"));
    cache->listings().dropFolderListing("\\Docs\\sub");
    EXPECT_FALSE(cache->listings().findRecord("\\Docs\\sub\\b.txt"));
    EXPECT_TRUE(cache->listings().findRecord("\\Docs\\sub"));
}

} // namespace
} // namespace CacheTest
