// Lists folders of 10, 1 000 and 100 000 entries from the reference server (in process, loopback)
// and measures the listing, the lookup by drive path (Cache::findRecord) per folder size, and the
// peak memory of the process. A flat lookup time across the sizes shows the index at work.
//
// Run: build-*/bin/cache_bench [largest]   (default 100000; prints one line per folder size)

#include "cache/Cache.h"
#include "cache/CorvanFile.h"
#include "config/Settings.h"
#include "devserver/DevServer.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// VmHWM is the peak resident size that Linux keeps for the process, so the figure can't fall from
// one row to the next: a row includes what the smaller folders before it needed. Gives -1 when the
// file or the entry is absent.
long peakRssKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

} // namespace

int main(int argc, char** argv) {
    const int largest = argc > 1 ? std::atoi(argv[1]) : 100000;
    std::string tmpl = (fs::temp_directory_path() / "corvan-cache-bench-XXXXXX").string();
    // mkdtemp replaces the XXXXXX inside tmpl itself, so from here on tmpl holds the name of the
    // real folder.
    if (!mkdtemp(tmpl.data()))
        return 1;
    const std::string appData = tmpl + "/appdata";
    setenv("APPDATA", appData.c_str(), 1);
    int status = 0;
    {
        // Server and cache live in this inner block so that both are destroyed, the cache first,
        // before remove_all deletes the folder at the end.
        CorvanDev::Server server;
        const std::vector<int> sizes{10, 1000, largest};
        // The files are written straight into the served folder, empty and named file0 to
        // file(n-1), which is the range the random lookups draw from.
        for (int n : sizes) {
            const std::string folder = server.root() + "/F" + std::to_string(n);
            fs::create_directories(folder);
            for (int i = 0; i < n; ++i)
                std::ofstream(folder + "/file" + std::to_string(i) + ".txt");
        }
        Corvan::Cache cache(appData);
        Corvan::XmlRecord r = Corvan::makeRecord();
        (*r)["url"] = server.baseUrl();
        (*r)["profile"] = "alice";
        (*r)["password"] = "alice-password";
        Corvan::Util::setSettings(cache.database(), {r});
        std::string message;
        cache.setupServerConnection(message);
        if (!cache.session().isConnected()) {
            std::fprintf(stderr, "cannot connect: %s\n", message.c_str());
            return 1;
        }
        // Listing the root here keeps its cost out of the timed part below.
        cache.listings().enumerateFolder("\\", "*", true, 0);
        std::printf("%10s %12s %16s %16s %14s\n", "entries", "listing ms", "lookup ns/op", "scan ns/op",
                    "peak RSS KiB");
        for (int n : sizes) {
            const std::string folder = "\\F" + std::to_string(n);
            const auto t0 = Clock::now();
            cache.listings().enumerateFolder(folder, "*", true, 0);
            const auto t1 = Clock::now();
            // The fixed seed restarts the same random sequence for every folder size and every
            // run, which keeps the rows comparable.
            std::mt19937 rng(42);
            const int lookups = 200000;
            int found = 0;
            for (int i = 0; i < lookups; ++i) // warm-up pass: the same work, not timed
                found += cache.listings().findRecord(folder + "\\file" + std::to_string(rng() % n) + ".txt")
                             ? 1
                             : 0;
            // Reset so that the check below counts the hits of the timed pass and not those of the
            // warm-up.
            found = 0;
            const auto t2 = Clock::now();
            for (int i = 0; i < lookups; ++i)
                found += cache.listings().findRecord(folder + "\\file" + std::to_string(rng() % n) + ".txt")
                             ? 1
                             : 0;
            const auto t3 = Clock::now();
            // Baseline: a name lookup walks the folder's list, as a lookup without an index would.
            const int scans = 2000;
            const auto t4 = Clock::now();
            for (int i = 0; i < scans; ++i)
                cache.listings().enumerateFolder(folder, "file" + std::to_string(rng() % n) + ".txt", false,
                                                 0);
            const auto t5 = Clock::now();
            // Each name drawn exists on the server, so a single miss means the figures describe
            // something other than successful lookups. The row is still printed, but the exit
            // status becomes 1.
            if (found != lookups) {
                std::fprintf(stderr, "F%d: only %d of %d lookups found their record\n", n, found, lookups);
                status = 1;
            }
            // Each total is divided by its own number of rounds, so 200000 lookups in 20 ms show
            // as 100 ns and stand beside the 2000 scans on the same scale.
            std::printf("%10d %12.1f %16.1f %16.1f %14ld\n", n,
                        std::chrono::duration<double, std::milli>(t1 - t0).count(),
                        std::chrono::duration<double, std::nano>(t3 - t2).count() / lookups,
                        std::chrono::duration<double, std::nano>(t5 - t4).count() / scans, peakRssKb());
        }
    }
    fs::remove_all(tmpl);
    return status;
}
