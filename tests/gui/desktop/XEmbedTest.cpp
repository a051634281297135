// A desktop with only an old-style (XEmbed) tray - trayer on the virtual display - and no
// StatusNotifierWatcher: the icon sits in that tray as before. A panel that starts later takes
// the icon over (never both: the desktop would show it twice) and hands it back when it quits.
#include "DesktopTestSupport.h"

#include "app/MyApp.h"
#include "app/MyDialog.h"
#include "app/MyTaskBarIcon.h"
#include "app/TrayStatusWindow.h"

using namespace Corvan;
using namespace CorvanTest;

namespace {

DesktopWorld* desktop = nullptr;

class XEmbedEnvironment : public ::testing::Environment {
public:
    void SetUp() override { desktop = new DesktopWorld(DesktopWorld::Tray::XEmbed); }
    void TearDown() override { delete desktop; }
};
const auto* registered = ::testing::AddGlobalTestEnvironment(new XEmbedEnvironment);

MyTaskBarIcon& tray() {
    return *settingsDialog->trayIcon();
}

class XEmbed : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(desktop->harness->onInitResult());
        ASSERT_NE(settingsDialog, nullptr);
    }
};

TEST_F(XEmbed, WithOnlyAnOldStyleTrayTheIconSitsThere) {
    EXPECT_EQ(tray().presentation(), MyTaskBarIcon::Presentation::XEmbed);
    EXPECT_TRUE(tray().IsIconInstalled());
    EXPECT_FALSE(tray().notifierItem()->registered());
    EXPECT_EQ(tray().statusWindow(), nullptr) << "no status window while a tray shows the icon";
}

TEST_F(XEmbed, APanelStartedLaterTakesTheIconOverAndHandsItBack) {
    ASSERT_TRUE(desktop->bus.startStandins(true, false));
    ASSERT_TRUE(
        desktop->eventually([] { return tray().presentation() == MyTaskBarIcon::Presentation::Notifier; }));
    EXPECT_FALSE(tray().IsIconInstalled()) << "the icon would show twice";
    EXPECT_TRUE(desktop->eventually([] { return !desktop->bus.events("item").empty(); }));

    desktop->bus.stopStandins();
    ASSERT_TRUE(
        desktop->eventually([] { return tray().presentation() == MyTaskBarIcon::Presentation::XEmbed; }));
    EXPECT_TRUE(tray().IsIconInstalled());
    EXPECT_EQ(tray().statusWindow(), nullptr);
}

} // namespace
