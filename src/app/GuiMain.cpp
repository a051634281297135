// The GUI program: wx creates MyApp, parses the command line and runs OnInit.
//
// --version and --help are answered before the toolkit starts, so they work without a display;
// without one the program says where to go instead of failing inside GTK's start-up.
#include "app/MyApp.h"
#include "config/Version.h"

#include <cstdlib>
#include <cstring>
#include <iostream>

wxIMPLEMENT_APP_NO_MAIN(Corvan::MyApp);

namespace {

bool hasDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* v = std::getenv(name);
        if (v && *v)
            return true;
    }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::cout << "CorvanDrive " << Corvan::kClientVersion << "\n";
            return 0;
        }
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::cout << "usage: CorvanDrive [-s|--silent] [--log-level LEVEL]\n"
                         "  -s, --silent   do not open the drive's folder after mounting\n"
                         "  --log-level    trace, debug, information or error\n"
                         "  --version      print the version and exit\n"
                         "CorvanDrive lives in the notification area. Without a desktop, use\n"
                         "corvandrive-headless (see corvandrive-headless --help).\n";
            return 0;
        }
    }
    if (!hasDisplay()) {
        std::cerr << "CorvanDrive: no graphical display (DISPLAY is not set).\n"
                     "On a machine without a desktop, or over ssh, use corvandrive-headless:\n"
                     "  corvandrive-headless --configure --url URL --account NAME\n"
                     "  corvandrive-headless\n";
        return 1;
    }
    // wx reports a refused start as -1; say which refusal it was, as the man page lists them.
    const int status = wxEntry(argc, argv);
    return status < 0 ? Corvan::MyApp::refusalStatus() : status;
}
