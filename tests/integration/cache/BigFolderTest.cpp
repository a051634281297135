// Big folders: a listing of 100 000 entries arrives whole and right, a listing fetched again
// updates the records the drive holds instead of replacing them, and the freshness of a listing
// ends with any change the drive makes in the folder.

#include "CacheTestSupport.h"

#include <set>

namespace CacheTest {
namespace {

constexpr int kEntries = 100000;

std::string bigName(int i) {
    return "f" + std::to_string(i) + ".dat";
}

// Sizes 0..6 bytes, so a sample tells entries apart by size as well as by name.
std::string bigContent(int i) {
    return std::string(static_cast<std::size_t>(i % 7), 'x');
}

class BigFolder : public CacheFixture {
protected:
    void SetUp() override {
        CacheFixture::SetUp();
        startServer();
        const std::string folder = server->localPath("Docs/Big");
        fs::create_directories(folder);
        for (int i = 0; i < kEntries; ++i)
            std::ofstream(folder + "/" + bigName(i), std::ios::binary) << bigContent(i);
        makeCache();
        ASSERT_TRUE(connect());
        list("\\");
        list("\\Docs");
    }

    // Every name of the folder's listing, walked the way the drive walks it.
    std::vector<std::string> listedNames() {
        std::vector<std::string> names;
        for (std::uint32_t i = 0; auto r = cache->listings().enumerateFolder("\\Docs\\Big", "*", false, i);
             ++i)
            names.push_back(r->getDisplayNameUtf8());
        return names;
    }
};

TEST_F(BigFolder, AHundredThousandEntriesListWithTheServersNamesAndSizes) {
    list("\\Docs\\Big");
    const std::vector<std::string> names = listedNames();
    ASSERT_EQ(names.size(), static_cast<std::size_t>(kEntries));
    const std::set<std::string> unique(names.begin(), names.end());
    EXPECT_EQ(unique.size(), names.size()) << "a name listed twice";
    // A sample across the whole folder, checked against the server's own files.
    for (int i = 0; i < kEntries; i += 997) {
        const std::string name = bigName(i);
        ASSERT_TRUE(unique.count(name)) << name;
        auto r = cache->listings().findRecord("\\Docs\\Big\\" + name);
        ASSERT_TRUE(r) << name;
        EXPECT_EQ(r->getSize(),
                  static_cast<std::int64_t>(fs::file_size(server->localPath("Docs/Big/" + name))))
            << name;
        EXPECT_EQ(r->getNameWithPathUtf8(), "/Docs/Big/" + name);
        EXPECT_FALSE(r->isDirectory());
    }
}

// Fetched again after changes on the server: the records of unchanged names are the same
// objects (updated in place), a removed name is gone, a new one is there, a changed size shows.
TEST_F(BigFolder, ListingAgainUpdatesTheRecordsInPlace) {
    list("\\Docs\\Big");
    auto kept = cache->listings().findRecord("\\Docs\\Big\\" + bigName(12345));
    auto changed = cache->listings().findRecord("\\Docs\\Big\\" + bigName(7)); // 0 bytes
    ASSERT_TRUE(kept);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->getSize(), 0);

    fs::remove(server->localPath("Docs/Big/" + bigName(500)));
    server->writeFile("Docs/Big/new.dat", "new");
    server->writeFile("Docs/Big/" + bigName(7), "now longer");
    list("\\Docs\\Big");

    EXPECT_EQ(listedNames().size(), static_cast<std::size_t>(kEntries));
    EXPECT_EQ(cache->listings().findRecord("\\Docs\\Big\\" + bigName(12345)), kept);
    EXPECT_EQ(cache->listings().findRecord("\\Docs\\Big\\" + bigName(7)), changed);
    EXPECT_EQ(changed->getSize(), 10);
    EXPECT_FALSE(cache->listings().findRecord("\\Docs\\Big\\" + bigName(500)));
    auto added = cache->listings().findRecord("\\Docs\\Big\\new.dat");
    ASSERT_TRUE(added);
    EXPECT_EQ(added->getSize(), 3);
}

} // namespace

// What the drive shows at a new enumeration: the records held while the listing is fresh (no
// request), else a fresh listing. Whatever the drive itself changed in the folder shows either way.
TEST_F(CacheFixture, AFreshListingIsServedFromItsRecordsAndShowsTheDrivesOwnChanges) {
    startServer();
    server->writeFile("Docs/a.txt", "a");
    server->writeFile("Docs/b.txt", "b");
    makeCache();
    ASSERT_TRUE(connect());
    cache->listings().setListingFreshness(std::chrono::hours(1));
    list("\\");
    EXPECT_FALSE(cache->listings().isListingFresh("\\Docs")) << "never listed";
    auto shown = [&] {
        if (!cache->listings().isListingFresh("\\Docs"))
            list("\\Docs");
        std::set<std::string> names;
        for (std::uint32_t i = 0; auto r = cache->listings().enumerateFolder("\\Docs", "*", false, i); ++i)
            names.insert(r->getDisplayNameUtf8());
        return names;
    };
    EXPECT_EQ(shown(), (std::set<std::string>{"a.txt", "b.txt"}));
    EXPECT_TRUE(cache->listings().isListingFresh("\\Docs"));
    EXPECT_TRUE(cache->listings().isListingFresh("\\Docs\\")) << "the same folder written with its separator";
    const auto before = requests("/core/getfilelist");
    EXPECT_EQ(shown(), (std::set<std::string>{"a.txt", "b.txt"}));
    EXPECT_EQ(requests("/core/getfilelist"), before) << "a fresh listing asked the server again";

    ASSERT_TRUE(cache->changes().createFile("\\Docs\\made-here.txt"));
    EXPECT_EQ(shown(), (std::set<std::string>{"a.txt", "b.txt", "made-here.txt"}));
    ASSERT_TRUE(cache->changes().deleteFile(cache->listings().findRecord("\\Docs\\a.txt")));
    EXPECT_EQ(shown(), (std::set<std::string>{"b.txt", "made-here.txt"}));
    ASSERT_TRUE(cache->changes().renameFile("\\Docs\\b.txt", "\\Docs\\renamed.txt",
                                            cache->listings().findRecord("\\Docs\\b.txt")));
    EXPECT_EQ(shown(), (std::set<std::string>{"renamed.txt", "made-here.txt"}));

    // A change on the server shows once the window has passed; with none, at once.
    server->writeFile("Docs/from-elsewhere.txt", "x");
    list("\\Docs");
    cache->listings().setListingFreshness(std::chrono::milliseconds(0));
    EXPECT_FALSE(cache->listings().isListingFresh("\\Docs"));
    EXPECT_EQ(shown(), (std::set<std::string>{"renamed.txt", "made-here.txt", "from-elsewhere.txt"}));
}

// Listings of folders not used for a while leave memory, unless they hold what lives only here;
// a dropped folder is listed again as soon as one of its items is looked up.
TEST_F(CacheFixture, IdleListingsAreDroppedUnlessTheyHoldSomethingInUse) {
    startServer();
    for (const char* name : {"Docs/a.txt", "Docs/sub/deep.txt", "Media/m.txt", "Work/w.txt"})
        server->writeFile(name, "x");
    makeCache();
    ASSERT_TRUE(connect());
    for (const char* folder : {"\\", "\\Docs", "\\Docs\\sub", "\\Media", "\\Work"})
        list(folder);
    auto open = cache->listings().findRecord("\\Media\\m.txt");
    ASSERT_TRUE(open);
    open->opened(false); // a reading handle of the system is open on it
    writeLocal(local("\\Work\\w.txt"), "changed here");
    cache->noteLocalWrite("/Work", local("\\Work\\w.txt")); // a change not sent yet

    EXPECT_EQ(cache->listings().dropIdleListings(std::chrono::hours(1)), 0u) << "all were used a moment ago";
    EXPECT_EQ(cache->listings().dropIdleListings(std::chrono::milliseconds(0)), 2u);
    EXPECT_FALSE(cache->listings().findRecord("\\Docs\\a.txt"));
    EXPECT_FALSE(cache->listings().findRecord("\\Docs\\sub\\deep.txt"));
    EXPECT_EQ(cache->listings().findRecord("\\Media\\m.txt"), open) << "a record in use stays";
    EXPECT_TRUE(cache->listings().findRecord("\\Work\\w.txt")) << "a folder with unsent changes stays";
    EXPECT_TRUE(cache->listings().findRecord("\\Docs")) << "the top level stays";

    auto again = cache->listings().lookupRecord("\\Docs\\sub\\deep.txt");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->getSize(), 1);
    open->released(false);
}

} // namespace CacheTest
