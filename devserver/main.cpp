// corvan-devserver: the reference Corvan server on its own, for the demo, the drive tests and the
// benchmarks. Runs until SIGINT or SIGTERM.
#include "devserver/DevServer.h"

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

namespace {

const char* const Usage =
    "usage: corvan-devserver --root DIR --port N [--scenario FILE] [--tls-cert FILE --tls-key FILE]\n"
    "                        [--bind ADDRESS] [--quiet]\n"
    "Serves DIR as a Corvan server (port 0 picks a free port; the chosen URL is printed).\n";

} // namespace

// The exit status is 2 for a bad command line, 1 when loading the scenario or running the server
// throws, and 0 after --help or a stop by signal. Options are taken from left to right, so a
// repeated one overrides the earlier value.
int main(int argc, char** argv) {
    CorvanDev::ServerOptions options;
    options.logRequests = true;
    std::string scenarioFile;
    bool havePort = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Advances the loop's own index, so the value is not parsed as an option afterwards: with
        // "--port" at index 3 it returns argument 4 and the loop goes on at 5. An option that
        // comes last ends the program here.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "corvan-devserver: " << arg << " needs a value\n" << Usage;
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--root") {
            options.root = value();
        } else if (arg == "--port") {
            std::string p = value();
            char* end = nullptr;
            long n = std::strtol(p.c_str(), &end, 10);
            // strtol returns 0 for an empty string and leaves end on the terminator, so without
            // the first test "" would pass as port 0. "80x" stops at the x and is refused. A
            // number too large for long is clamped and fails the range test, which must come
            // before the narrowing cast below.
            if (p.empty() || *end != '\0' || n < 0 || n > 65535) {
                std::cerr << "corvan-devserver: bad port " << p << "\n";
                return 2;
            }
            options.port = static_cast<std::uint16_t>(n);
            havePort = true;
        } else if (arg == "--scenario") {
            scenarioFile = value();
        } else if (arg == "--tls-cert") {
            options.tlsCertFile = value();
        } else if (arg == "--tls-key") {
            options.tlsKeyFile = value();
        } else if (arg == "--bind") {
            options.bindAddress = value();
        } else if (arg == "--quiet") {
            options.logRequests = false;
        } else if (arg == "--help" || arg == "-h") {
            std::cout << Usage;
            return 0;
        } else {
            std::cerr << "corvan-devserver: unknown argument " << arg << "\n" << Usage;
            return 2;
        }
    }
    // Port 0 is a valid request, so a missing --port shows only in the flag, not in the number.
    if (options.root.empty() || !havePort) {
        std::cerr << Usage;
        return 2;
    }

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Blocked before any server thread exists, so that only sigwait below receives them.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // A write to a connection the client has closed then fails with an error instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);

    try {
        CorvanDev::Scenario scenario;
        if (!scenarioFile.empty())
            scenario = CorvanDev::Scenario::fromFile(scenarioFile);
        CorvanDev::Server server(scenario, options);
        std::cout << "corvan-devserver: serving " << server.root() << " as " << scenario.os << " at "
                  << server.baseUrl() << std::endl;
        int received = 0;
        // A signal that arrives while the server is still being set up stays pending because of
        // the mask, and is taken here at once.
        sigwait(&signals, &received);
        std::cout << "corvan-devserver: stopping" << std::endl;
        server.stop();
    } catch (const std::exception& e) {
        std::cerr << "corvan-devserver: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
