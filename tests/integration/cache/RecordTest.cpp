// The open-file record on real local copies: writes, size changes, read-only records and the
// uploads they queue.

#include "CacheTestSupport.h"

#include "platform/TextConvert.h"

namespace CacheTest {
namespace {

class Record : public CacheFixture {
protected:
    void SetUp() override {
        CacheFixture::SetUp();
        CorvanDev::Scenario s;
        s.readOnlyPaths = {"/Docs/ro.txt"};
        startServer(s);
        server->writeFile("Docs/long.txt", "0123456789ABCDEFGHIJ");
        server->writeFile("Docs/ro.txt", "read only");
        makeCache();
        ASSERT_TRUE(connect());
        list("\\");
        list("\\Docs");
    }
};

// An application truncates a file and writes fewer bytes than it had: the server must end with
// exactly the new bytes, not the new bytes followed by the old tail.
TEST_F(Record, TruncateThenShorterWriteSendsExactlyTheNewBytes) {
    auto r = cache->listings().findRecord("\\Docs\\long.txt");
    ASSERT_TRUE(r);
    r->set_EndOfFile(0);
    std::uint32_t done = 0;
    r->Write("abc", 0, 3, done);
    EXPECT_EQ(done, 3u);
    r->Close();
    ASSERT_TRUE(queueIdle());
    EXPECT_EQ(server->readFile("Docs/long.txt"), "abc");
    EXPECT_EQ(readLocal(local("\\Docs\\long.txt")), "abc");
}

TEST_F(Record, ShrinkingAClosedFileIsSentAndGrowingByWritesSendsOnce) {
    auto r = cache->listings().findRecord("\\Docs\\long.txt");
    r->set_EndOfFile(5);
    r->Close();
    ASSERT_TRUE(queueIdle());
    EXPECT_EQ(server->readFile("Docs/long.txt"), "01234");

    const auto before = requests("/upload");
    std::uint32_t done = 0;
    for (int i = 0; i < 4; ++i)
        r->Write("xy", 5 + 2 * i, 2, done);
    EXPECT_EQ(r->getSize(), 13);
    r->Close();
    ASSERT_TRUE(queueIdle());
    EXPECT_EQ(server->readFile("Docs/long.txt"), "01234xyxyxyxy");
    EXPECT_EQ(requests("/upload"), before + 1);
}

TEST_F(Record, ReadOnlyRecordIgnoresWritesAndQueuesNothing) {
    auto r = cache->listings().findRecord("\\Docs\\ro.txt");
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->isReadOnly());
    std::uint32_t done = 77;
    r->Write("evil", 0, 4, done);
    EXPECT_EQ(done, 77u);
    EXPECT_FALSE(r->isModified());
    r->Close();
    EXPECT_EQ(cache->uploadQueue().pendingCount(), 0u);
    EXPECT_EQ(server->readFile("Docs/ro.txt"), "read only");
}

TEST_F(Record, WriteToANeverOpenedFileFetchesItFirst) {
    auto r = cache->listings().findRecord("\\Docs\\long.txt");
    std::uint32_t done = 0;
    r->Write("zz", 2, 2, done);
    EXPECT_TRUE(r->isModified());
    r->Close();
    EXPECT_FALSE(r->isModified());
    ASSERT_TRUE(queueIdle());
    EXPECT_EQ(server->readFile("Docs/long.txt"), "01zz456789ABCDEFGHIJ");
}

TEST_F(Record, NamesAreKeptInBothForms) {
    auto r = CorvanFile::fromUtf8("ä.txt", "/Docs/ä.txt", "ä.txt", "\\Docs\\ä.txt");
    EXPECT_EQ(r->getName(), u"ä.txt");
    EXPECT_EQ(r->getDisplayNameWithPath(), u"\\Docs\\ä.txt");
    EXPECT_EQ(r->getNameUtf8(), "ä.txt");
    EXPECT_THROW(r->getRemoteFolderPath(), std::logic_error);
    EXPECT_THROW(CorvanFile(nullptr, u"a", u"b", u"c"), std::logic_error);
    std::uint32_t done = 0;
    EXPECT_THROW(r->Read(nullptr, 0, 1, done), std::logic_error);
}

// A rename gives the record a new name; what it shows stays as it was, whether it showed the
// same text as its name or one of its own.
TEST_F(Record, ShownNameStaysItsOwnWhenTheNameChanges) {
    struct Case {
        const char* name;
        const char* shown;
    };
    for (const Case& c : {Case{"a.txt", "a.txt"}, Case{"b.txt", "b (shown).txt"}}) {
        SCOPED_TRACE(c.shown);
        auto r = CorvanFile::fromUtf8(c.name, std::string("/Docs/") + c.name, c.shown,
                                      std::string("\\Docs\\") + c.shown);
        EXPECT_EQ(r->getDisplayNameUtf8(), c.shown);
        r->setNameUtf8("renamed.txt");
        EXPECT_EQ(r->getNameUtf8(), "renamed.txt");
        EXPECT_EQ(r->getDisplayNameUtf8(), c.shown);
        r->setName(u"again.txt");
        EXPECT_EQ(r->getName(), u"again.txt");
        EXPECT_EQ(Corvan::Text::toUtf8(r->getDisplayName()), c.shown);
    }
}

// A listed record carries no copy until it is opened; open, it is busy; closed, it keeps its
// copy's path and is free again.
TEST_F(Record, AListedRecordHasACopyOnlyOnceOpened) {
    auto r = cache->listings().findRecord("\\Docs\\long.txt");
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->isOpen());
    EXPECT_FALSE(r->isBusy());
    EXPECT_EQ(r->getLocalPath(), "");
    r->openLocalStream();
    EXPECT_TRUE(r->isOpen());
    EXPECT_TRUE(r->isBusy());
    const std::string copy = r->getLocalPath();
    EXPECT_EQ(copy, local("\\Docs\\long.txt"));
    EXPECT_EQ(readLocal(copy), "0123456789ABCDEFGHIJ");
    r->Close();
    EXPECT_FALSE(r->isOpen());
    EXPECT_FALSE(r->isBusy());
    EXPECT_EQ(r->getLocalPath(), copy);
}

} // namespace
} // namespace CacheTest
