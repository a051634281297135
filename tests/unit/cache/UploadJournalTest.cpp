// The upload queue's journal commits the removal of a delivered file's row together with the
// next change. What a restart reads back must still be exactly the files left to send: a row
// written again after its removal was deferred stays, and every deferred removal reaches the disk.

#include "TempFolder.h"

#include "uploads/UploadJournal.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

namespace {

using Corvan::UploadJournal;

class UploadJournalTest : public ::testing::Test {
protected:
    CorvanTest::TempFolder folder{"journal"};
    std::string file = folder.path() + "/corvandrive.db";

    // The rows a restart would find, read through a connection of its own.
    std::map<std::string, UploadJournal::Row> onDisk() {
        UploadJournal reader;
        return reader.open(file);
    }
};

TEST_F(UploadJournalTest, DeferredRemovalsReachTheDiskWithTheNextChangeOrAFlush) {
    auto journal = std::make_unique<UploadJournal>();
    journal->open(file);
    journal->put("/c/a", "/Up", UploadJournal::Writing);
    journal->put("/c/b", "/Up", UploadJournal::Writing);
    journal->removeLater("/c/a");
    EXPECT_EQ(onDisk().count("/c/a"), 1u) << "a deferred removal is not committed on its own";

    journal->put("/c/c", "/Up", UploadJournal::Writing);
    auto rows = onDisk();
    EXPECT_EQ(rows.count("/c/a"), 0u) << "the next change carries the waiting removal";
    EXPECT_EQ(rows.count("/c/b"), 1u);
    EXPECT_EQ(rows.count("/c/c"), 1u);

    journal->removeLater("/c/b");
    journal->flush();
    EXPECT_EQ(onDisk().count("/c/b"), 0u);

    journal->removeLater("/c/c");
    journal.reset(); // a stop commits what waits
    EXPECT_TRUE(onDisk().empty());
}

TEST_F(UploadJournalTest, AFileWrittenAgainAfterItsDeliveryStaysJournalled) {
    UploadJournal journal;
    journal.open(file);
    journal.put("/c/a", "/Up", UploadJournal::Writing);
    journal.removeLater("/c/a");                        // delivered...
    journal.put("/c/a", "/Up", UploadJournal::Writing); // ...and written again before the commit
    journal.flush();
    const auto rows = onDisk();
    ASSERT_EQ(rows.count("/c/a"), 1u) << "the later removal took the row of the newer version";
    EXPECT_EQ(rows.at("/c/a").state, UploadJournal::Writing);
}

TEST_F(UploadJournalTest, ManyDeliveriesCommitWithoutWaitingForAnIdleQueue) {
    UploadJournal journal;
    journal.open(file);
    for (int i = 0; i < 100; ++i)
        journal.put("/c/f" + std::to_string(i), "/Up", UploadJournal::Writing);
    for (int i = 0; i < 100; ++i)
        journal.removeLater("/c/f" + std::to_string(i));
    // Bounded: at most a batch waits in memory, whatever the length of the burst.
    EXPECT_LE(onDisk().size(), 64u);
    journal.flush();
    EXPECT_TRUE(onDisk().empty());
}

} // namespace
