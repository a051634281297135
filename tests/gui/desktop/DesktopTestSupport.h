#pragma once
// The running program on a private desktop: one process, one session bus made before the
// program starts (GIO keeps its first session connection), then the reference server, the
// stored settings and a silent start, as a login autostart does.

#include "GuiTestSupport.h"
#include "PrivateDesktopBus.h"

#include "devserver/DevServer.h"

#include <cstdio>
#include <gio/gio.h>
#include <gtest/gtest.h>

namespace CorvanTest {

/// True once trayer's panel window is on the display (it then owns the XEmbed tray selection).
inline bool xembedTrayUp() {
    std::string out;
    if (FILE* p = ::popen("xwininfo -root -tree 2>/dev/null", "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        ::pclose(p);
    }
    return out.find("(\"panel\" \"trayer\")") != std::string::npos;
}

struct DesktopWorld {
    enum class Tray { None, Panel, XEmbed };

    TestWorld world;
    TempFolder busFolder{"desktop-bus"};
    PrivateDesktopBus bus{busFolder.path()};
    std::unique_ptr<ChildProcess> trayer;
    std::unique_ptr<CorvanDev::Server> server;
    std::unique_ptr<AppHarness> harness;

    explicit DesktopWorld(Tray tray) {
        setenv("NO_AT_BRIDGE", "1", 1); // GTK's accessibility bus is not part of this desktop
        if (tray == Tray::Panel && !bus.startStandins(true, true))
            ADD_FAILURE() << "the stand-in panel did not start";
        if (tray == Tray::XEmbed) {
            trayer = std::make_unique<ChildProcess>(
                "/usr/bin/trayer", std::vector<std::string>{"--expand", "false"}, "", busFolder.path());
            if (!PrivateDesktopBus::waitFor(xembedTrayUp))
                ADD_FAILURE() << "trayer did not come up";
        }
        server = std::make_unique<CorvanDev::Server>(CorvanDev::Scenario{});
        storeSettings(server->baseUrl(), "alice", "alice-password");
        harness = std::make_unique<AppHarness>(std::vector<std::string>{"-s"});
    }
    ~DesktopWorld() {
        harness.reset();
        forceUnmount(world.mountRoot.path() + "/H");
        server.reset();
        trayer.reset();
    }
    /// Runs the program's events: wx's own and the GLib loop that serves its D-Bus objects.
    void pump() {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        harness->pump();
    }
    bool eventually(const std::function<bool()>& condition) {
        return PrivateDesktopBus::waitFor(condition, [this] { pump(); });
    }
};

} // namespace CorvanTest
