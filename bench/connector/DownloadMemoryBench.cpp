// Downloads a 1 GiB file (sparse on the server side) from an in-process reference server on
// loopback and prints the process's peak resident memory (VmHWM) before and after, with the
// time taken. The download streams through a fixed buffer, so the peak should grow by a few MiB
// at most, whatever the file size.
//
//   connector_download_bench [--size-mib N] [--to-file]
//
// By default the body goes to /dev/null so that the run needs no disk space; --to-file writes a
// real local copy in a temporary folder (removed afterwards). The in-process server is counted
// in the figure too, which makes it an upper bound for the connector.

#include "connector/CorvanConnector.h"
#include "connector/Sha1.h"
#include "devserver/DevServer.h"

#include <Poco/TemporaryFile.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <string>
#include <unistd.h>

namespace {

long statusKiB(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, std::strlen(key), key) == 0)
            return std::strtol(line.c_str() + std::strlen(key) + 1, nullptr, 10);
    return -1;
}

} // namespace

int main(int argc, char** argv) {
    long long sizeMiB = 1024;
    bool toFile = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--size-mib" && i + 1 < argc)
            sizeMiB = std::atoll(argv[++i]);
        else if (a == "--to-file")
            toFile = true;
        else {
            std::cerr << "usage: connector_download_bench [--size-mib N] [--to-file]\n";
            return 2;
        }
    }
    const long long size = sizeMiB * 1024 * 1024;

    CorvanDev::Server server;
    server.makeFolder("Data");
    {
        int fd = ::open(server.localPath("Data/big.bin").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        if (fd < 0 || ::ftruncate(fd, size) != 0) {
            std::cerr << "cannot make the sparse server file\n";
            return 1;
        }
        ::close(fd);
    }
    Poco::TemporaryFile dir;
    dir.createDirectories();
    const std::string target = toFile ? dir.path() + "/big.bin" : "/dev/null";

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

    const long before = statusKiB("VmHWM:");
    auto t0 = std::chrono::steady_clock::now();
    bool ok = connector.downloadFile("/Data/big.bin", "big.bin", target, "");
    auto t1 = std::chrono::steady_clock::now();
    const long after = statusKiB("VmHWM:");
    const double seconds = std::chrono::duration<double>(t1 - t0).count();

    std::printf("download of %lld MiB to %s: %s in %.2f s (%.0f MiB/s)\n", sizeMiB, target.c_str(),
                ok ? "ok" : "FAILED", seconds, sizeMiB / seconds);
    std::printf("peak RSS before: %.1f MiB, after: %.1f MiB, growth: %.1f MiB\n", before / 1024.0,
                after / 1024.0, (after - before) / 1024.0);
    return ok ? 0 : 1;
}
