#pragma once
// The running program on a private desktop: one process, one session bus made before the
// program starts (GIO keeps its first session connection), then the reference server, the
// stored settings and a silent start, as a login autostart does.

#include "GuiTestSupport.h"
#include "PrivateDesktopBus.h"

#include "devserver/DevServer.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

namespace CorvanTest {

struct DesktopWorld {
    TestWorld world;
    TempFolder busFolder{"desktop-bus"};
    PrivateDesktopBus bus{busFolder.path()};
    std::unique_ptr<CorvanDev::Server> server;
    std::unique_ptr<AppHarness> harness;

    explicit DesktopWorld(bool panel) {
        setenv("NO_AT_BRIDGE", "1", 1); // GTK's accessibility bus is not part of this desktop
        if (panel && !bus.startStandins(true, true))
            ADD_FAILURE() << "the stand-in panel did not start";
        server = std::make_unique<CorvanDev::Server>(CorvanDev::Scenario{});
        storeSettings(server->baseUrl(), "alice", "alice-password");
        harness = std::make_unique<AppHarness>(std::vector<std::string>{"-s"});
    }
    ~DesktopWorld() {
        harness.reset();
        forceUnmount(world.mountRoot.path() + "/H");
        server.reset();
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
