// Several threads writing, closing, renaming and listing in one folder for a bounded number of
// rounds: no crash, no deadlock, and the server's folder ends equal to what the user meant.

#include "CacheTestSupport.h"

#include <atomic>
#include <map>
#include <mutex>
#include <random>

namespace CacheTest {
namespace {

// Every content written here is one letter repeated, so "length x letter" says all of it and keeps a
// failure readable.
std::map<std::string, std::string> summary(const std::map<std::string, std::string>& files) {
    std::map<std::string, std::string> out;
    for (const auto& [name, content] : files) {
        // A file of one repeated letter becomes its length, an x and the letter, so "aaa" gives
        // "3xa", while "rename me" gives "9 mixed". An empty file gives "0 mixed". Two mixed
        // contents of equal length compare as equal, so the check is exact only for repeated
        // letters.
        const bool uniform =
            content.find_first_not_of(content.empty() ? '\0' : content[0]) == std::string::npos;
        out[name] = std::to_string(content.size()) +
                    (uniform && !content.empty() ? std::string("x") + content[0] : " mixed");
    }
    return out;
}

TEST_F(CacheFixture, ConcurrentWritersRenamersAndListersEndWithTheServerEqualToTheLocalIntent) {
    startServer();
    server->makeFolder("Docs");
    server->writeFile("Docs/ren_A", "rename me");
    makeCache();
    ASSERT_TRUE(connect());
    list("\\");
    list("\\Docs");

    constexpr int kWriters = 3, kRounds = 8, kRenames = 6;
    std::mutex intentMutex;
    std::map<std::string, std::string> intent{{"ren_A", "rename me"}};
    std::atomic<bool> listing{true};
    std::atomic<int> failures{0};

    // Polls for up to 50 tries of 5 ms, about a quarter of a second, so a record that is absent
    // only for a moment while other threads work is no failure. Returns null after that, and
    // callers count it in failures.
    auto recordFor = [&](const std::string& path) {
        for (int i = 0; i < 50; ++i) {
            if (auto r = cache->listings().findRecord(path))
                return r;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return std::shared_ptr<CorvanFile>();
    };

    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w)
        threads.emplace_back([&, w] {
            // Seeding with the writer's number repeats the same lengths and letters on every run;
            // only the interleaving of the threads varies.
            std::mt19937 rng(w);
            for (int round = 0; round < kRounds; ++round) {
                // Each writer has three names of its own, so no two threads write the same file.
                // Rounds 0, 3 and 6 share one name, and the later ones overwrite the earlier.
                const std::string name = "w" + std::to_string(w) + "_" + std::to_string(round % 3) + ".txt";
                const std::string path = "\\Docs\\" + name;
                if (!cache->listings().findRecord(path))
                    cache->changes().createFile(path);
                auto r = recordFor(path);
                if (!r) {
                    ++failures;
                    continue;
                }
                const std::string content(1 + rng() % 3000, static_cast<char>('a' + (rng() % 26)));
                std::uint32_t done = 0;
                // Contents vary in length, so the file is emptied first; otherwise 500 bytes
                // written over 2000 would leave 1500 old ones behind.
                r->set_EndOfFile(0);
                r->Write(content.data(), 0, static_cast<std::uint32_t>(content.size()), done);
                r->Close();
                if (done != content.size())
                    ++failures;
                // The lock protects the map itself. Which content wins is already settled, because
                // one thread alone writes this name, in round order.
                std::lock_guard<std::mutex> lock(intentMutex);
                intent[name] = content;
            }
        });
    threads.emplace_back([&] {
        std::string current = "ren_A";
        for (int i = 0; i < kRenames; ++i) {
            const std::string next = current == "ren_A" ? "ren_B" : "ren_A";
            auto r = recordFor("\\Docs\\" + current);
            if (!r || !cache->changes().renameFile("\\Docs\\" + current, "\\Docs\\" + next, r)) {
                ++failures;
                // After a failed rename the current name is uncertain, so further rounds would
                // only add misleading failures.
                break;
            }
            std::lock_guard<std::mutex> lock(intentMutex);
            intent[next] = intent[current];
            intent.erase(current);
            current = next;
        }
    });
    std::thread lister([&] {
        while (listing) {
            try {
                list("\\Docs");
                cache->listings().isFolderListingEmpty("\\Docs");
            } catch (const std::exception&) {
                // An exception leaving a thread function would end the whole process, so it is
                // counted instead.
                ++failures;
            }
        }
    });
    for (auto& t : threads)
        t.join();
    // Cleared only after the writers and the renamer are done, so listing overlaps their work; the
    // lister's loop ends on nothing else.
    listing = false;
    lister.join();

    EXPECT_EQ(failures.load(), 0);
    ASSERT_TRUE(queueIdle(60));
    std::map<std::string, std::string> onServer;
    for (const auto& e : fs::directory_iterator(server->localPath("Docs"))) {
        const std::string n = e.path().filename().string();
        // Searching backwards from position 0 matches only at the start of the name, so entries
        // with this prefix are left out of the comparison.
        if (n.rfind(".corvan-upload-", 0) != 0)
            onServer[n] = readLocal(e.path().string());
    }
    EXPECT_EQ(summary(onServer), summary(intent));
}

} // namespace
} // namespace CacheTest
