// Helper for the crash test: a separate program that logs in with the settings stored under the
// APPDATA folder given as its argument, closes one written file, leaves another written but
// open, and kills itself with SIGKILL before any upload can succeed.

#include "cache/Cache.h"
#include "cache/CorvanFile.h"

#include <csignal>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2)
        return 2;
    setenv("APPDATA", argv[1], 1);
    Corvan::Cache cache(argv[1]);
    std::string message;
    cache.setupServerConnection(message);
    if (!cache.session().isConnected())
        return 3;
    cache.listings().enumerateFolder("\\", "*", true, 0);
    cache.listings().enumerateFolder("\\Docs", "*", true, 0);
    auto closed = cache.listings().findRecord("\\Docs\\a.txt");
    auto open = cache.listings().findRecord("\\Docs\\x");
    if (!closed || !open)
        return 4;
    std::uint32_t done = 0;
    closed->set_EndOfFile(0);
    closed->Write("closed edit", 0, 11, done);
    closed->Close();
    open->set_EndOfFile(0);
    open->Write("open edit", 0, 9, done); // never closed
    raise(SIGKILL);
    return 5;
}
