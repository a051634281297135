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
    // rsync's ".name.XXXXXX": six random letters and digits after a dot.
    for (const char* local : {"Thumbs.db", "~$Report.docx", "a.tmp", ".tmp", "x.y.tmp", ".a.txt.Xy3kQ9",
                              ".notes.tar.gz.aB1cD2", ".x.Q7M2ZP", ".x.k2p9zq", ".x.QWERTY"})
        EXPECT_FALSE(Corvan::Cache::isSyncableName(local)) << local;
    // Six small letters or six digits may be a user's own name: sent, after a moment for the
    // rename rsync would make. Anything of another shape is sent at once.
    struct Synced {
        const char* name;
        bool settles;
    };
    for (const Synced& s :
         {Synced{".env.sample", true}, Synced{".log.202401", true}, Synced{"a.doc", false},
          Synced{"README", false}, Synced{"thumbs.db", false}, Synced{"a.TMP", false},
          Synced{"a.tmpx", false}, Synced{"x~", false}, Synced{".x.A1b2", false}, Synced{"a$~", false},
          Synced{"a.txt.Xy3kQ9", false}, Synced{".x.Xy3kQ", false}, Synced{"..Xy3kQ9", false},
          Synced{".x.Xy3k-9", false}, Synced{"env.sample", false}}) {
        EXPECT_TRUE(Corvan::Cache::isSyncableName(s.name)) << s.name;
        EXPECT_EQ(Corvan::Cache::uploadSettleDelay(s.name).count() > 0, s.settles) << s.name;
    }
}

} // namespace
