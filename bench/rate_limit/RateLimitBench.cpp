// Moves 20 MiB (by default) through the connector against an in-process reference server on
// loopback, once as a whole download, once as ranged reads of 1 MiB and once as a chunked
// upload, each under a rate limit, and prints the rate reached beside the limit with the
// deviation in percent. The limit should hold within 20 %.
//
//   rate_limit_bench [--size-mib N] [--limit-kibps K]
//
// Exit status 0 when every transfer succeeded and kept within 20 % of its limit, 1 otherwise.

#include "connector/CorvanConnector.h"
#include "connector/RateLimiter.h"
#include "connector/Sha1.h"
#include "devserver/DevServer.h"

#include <Poco/TemporaryFile.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

struct Figure {
    const char* what;
    bool ok;
    double seconds;
};

// Works in KiB per second: 20 MiB is 20480 KiB, which in 5.5 s gives about 3724 KiB/s, or -9.1 %
// against a limit of 4096. The result is false for a failed transfer whatever its rate.
bool report(const Figure& f, long long bytes, long long limitKiBps) {
    const double rate = bytes / 1024.0 / f.seconds;
    const double deviation = (rate - limitKiBps) * 100.0 / limitKiBps;
    // The absolute value makes a transfer that is far too slow fail just like one that exceeds the
    // limit.
    const bool within = f.ok && std::fabs(deviation) <= 20.0;
    std::printf("%-16s %s  %lld KiB in %.2f s = %.0f KiB/s, limit %lld KiB/s, deviation %+.1f %% %s\n",
                f.what, f.ok ? "ok    " : "FAILED", bytes / 1024, f.seconds, rate, limitKiBps, deviation,
                within ? "(within 20 %)" : "(OUTSIDE 20 %)");
    return within;
}

// Runs the callable once and takes its bool as the outcome. An exception passes through, and no
// Figure is made then.
template <typename Transfer> Figure timed(const char* what, Transfer transfer) {
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = transfer();
    const auto t1 = std::chrono::steady_clock::now();
    return {what, ok, std::chrono::duration<double>(t1 - t0).count()};
}

} // namespace

int main(int argc, char** argv) {
    long long sizeMiB = 20;
    long long limit = 4096;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--size-mib" && i + 1 < argc)
            sizeMiB = std::atoll(argv[++i]);
        else if (a == "--limit-kibps" && i + 1 < argc)
            limit = std::atoll(argv[++i]);
        else {
            std::cerr << "usage: rate_limit_bench [--size-mib N] [--limit-kibps K]\n";
            return 2;
        }
    }
    const long long size = sizeMiB * 1024 * 1024;

    CorvanDev::Server server;
    server.makeFolder("Data");
    server.makeFolder("Up");
    {
        std::string bytes(static_cast<std::size_t>(size), '\0');
        // Fills the file with varying bytes instead of one repeated value: byte 0 is 0, and byte 1
        // is the low byte of 2654435761 >> 13 = 324027, which is 187.
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
        server.writeFile("Data/big.bin", bytes);
    }
    Poco::TemporaryFile dir;
    dir.createDirectories();
    const std::string target = dir.path() + "/big.bin";

    Corvan::XmlRecord settings = Corvan::makeRecord();
    (*settings)["url"] = server.baseUrl();
    (*settings)["profile"] = "alice";
    (*settings)["password"] = "alice-password";
    (*settings)["sha1password"] = Corvan::sha1Hex("alice-password");
    Corvan::CorvanConnector connector({settings}, false, "Corvan Drive");
    if (!connector.Authenticate(false)) {
        std::cerr << "login failed\n";
        return 1;
    }

    // Set after the login and before the first timed transfer, so all three measurements run under
    // the limit.
    Corvan::RateLimiter::downloads().setRateKiBps(static_cast<std::uint64_t>(limit));
    Corvan::RateLimiter::uploads().setRateKiBps(static_cast<std::uint64_t>(limit));
    // Combined with &= and not &&, so a transfer that misses its limit doesn't keep the later ones
    // from running and being reported.
    bool within = true;

    // Must come first: it leaves the local copy in target that the chunked upload sends back.
    within &= report(timed("whole download",
                           [&] { return connector.downloadFile("/Data/big.bin", "big.bin", target, ""); }),
                     size, limit);
    within &= report(timed("ranged reads",
                           [&] {
                               std::vector<char> out;
                               const long long piece = 1024 * 1024;
                               // The end of a range is inclusive, hence the -1. With 20 MiB the
                               // first piece is 0 to 1048575 and the last 19922944 to 20971519;
                               // min() shortens the last piece when the size is not a multiple of
                               // the piece.
                               for (long long at = 0; at < size; at += piece)
                                   if (!connector.downloadRange("/Data/big.bin", "big.bin", at,
                                                                std::min(size, at + piece) - 1, out))
                                       return false;
                               return true;
                           }),
                     size, limit);
    within &= report(timed("chunked upload",
                           [&] { return connector.chunkedUploadFile("/Up", target, "explorer", 10485760); }),
                     size, limit);
    // Compares the size of the file that reached the server, not its bytes.
    within &=
        server.exists("Up/big.bin") && server.readFile("Up/big.bin").size() == static_cast<std::size_t>(size);
    return within ? 0 : 1;
}
