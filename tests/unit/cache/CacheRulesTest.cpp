// Pure rules of the cache: the server's size texts in sectors and the names that never travel.

#include "cache/Cache.h"

#include <gtest/gtest.h>

namespace {

TEST(SectorCounts, UseTheServersOwnFactors) {
    const std::pair<std::string, std::uint64_t> cases[] = {
        {"2 gb", 2 * 2100840ULL},
        {"3 MB", 3 * 2100ULL},
        {"5 KB", 10},
        {"1000 Bytes", 2},
        {"475 bytes", 0},
        {"10 TB", 0},
        {"10GB", 0},
        {"2  GB", 0},
        {"", 0},
        {"x GB", 0},
        {" 7 GB ", 0},
        {"7\tGB", 0},
        {"7 \tGB", 7 * 2100840ULL},
        {"+1 GB", 2100840ULL},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Corvan::Util::extractSectors(c.first), c.second) << "[" << c.first << "]";
}

TEST(SyncableNames, TemporaryAndShellFilesStayLocal) {
    for (const char* local : {"Thumbs.db", "~$Report.docx", "a.tmp", ".tmp", "x.y.tmp"})
        EXPECT_FALSE(Corvan::Cache::isSyncableName(local)) << local;
    for (const char* synced : {"a.doc", "README", "thumbs.db", "a.TMP", "a.tmpx", "x~", ".x.A1b2", "a$~"})
        EXPECT_TRUE(Corvan::Cache::isSyncableName(synced)) << synced;
}

} // namespace
