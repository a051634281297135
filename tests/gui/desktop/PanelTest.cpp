// A desktop whose panel hosts StatusNotifierItems (a stand-in watcher on a private session bus)
// and runs a notification server: the tray icon registers there with the tray menu's entries and
// tooltip, a chosen entry runs its command, notices become desktop notifications, and a panel
// that quits and comes back moves the icon to the status window and back.
#include "DesktopTestSupport.h"

#include "app/Autostart.h"
#include "app/MyApp.h"
#include "app/MyDialog.h"
#include "app/MyTaskBarIcon.h"
#include "app/TrayStatusWindow.h"
#include "app/WxPrompts.h"
#include "drive/CorvanCbfs.h"

using namespace Corvan;
using namespace CorvanTest;

namespace {

DesktopWorld* desktop = nullptr;

class PanelEnvironment : public ::testing::Environment {
public:
    void SetUp() override { desktop = new DesktopWorld(DesktopWorld::Tray::Panel); }
    void TearDown() override { delete desktop; }
};
const auto* registered = ::testing::AddGlobalTestEnvironment(new PanelEnvironment);

MyTaskBarIcon& tray() {
    return *settingsDialog->trayIcon();
}

// The tray menu's labels as dbusmenu writes them ("&Open Drive" -> "_Open Drive"), "-" for a
// separator.
std::vector<std::string> trayMenuLabels() {
    // Works on a copy of each label and writes a separator as "-" whatever its label holds, so
    // that the result can be compared entry by entry with labelsOf.
    std::vector<std::string> out;
    for (const auto& e : tray().menuEntries()) {
        std::string l = e.label;
        for (char& c : l)
            if (c == '&')
                c = '_';
        out.push_back(e.kind == StatusNotifierItem::MenuEntry::Kind::Separator ? "-" : l);
    }
    return out;
}

// Brings the menu that the panel recorded into the same form as trayMenuLabels, so that one
// comparison covers labels, order and separators. A label is read only from entries that are not
// separators, since getValue throws when the key is missing.
std::vector<std::string> labelsOf(const Poco::JSON::Object::Ptr& item) {
    std::vector<std::string> out;
    auto menu = item->getArray("menu");
    for (std::size_t i = 0; i < menu->size(); ++i) {
        auto e = menu->getObject(static_cast<unsigned>(i));
        out.push_back(e->getValue<std::string>("type") == "separator" ? "-"
                                                                      : e->getValue<std::string>("label"));
    }
    return out;
}

// Calls a method of the program's tray item from another connection, as the panel does, and
// runs the program's loop until the answer is back.
bool callItem(const char* path, const char* iface, const char* method, GVariant* args) {
    GError* err = nullptr;
    // Opens a connection of its own instead of GIO's shared session connection, so that the
    // program sees the call come from another bus peer. The message bus flag makes GDBus say Hello
    // to the bus, without which the bus would not route the call.
    GDBusConnection* panel = g_dbus_connection_new_for_address_sync(
        std::getenv("DBUS_SESSION_BUS_ADDRESS"),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!panel) {
        ADD_FAILURE() << (err ? err->message : "no connection");
        return false;
    }
    struct Reply {
        bool done = false, ok = false;
    } reply;
    // The call has to be asynchronous: the tray item that answers it is served by this same
    // thread, so a blocking call would stop the loop that must dispatch the request and would end
    // in the 10 second timeout. A floating args is consumed by the call, so callers pass a fresh
    // g_variant_new and do not release it.
    g_dbus_connection_call(
        panel, tray().notifierItem()->busName().c_str(), path, iface, method, args, nullptr,
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
            auto* r = static_cast<Reply*>(data);
            // A null result means an error reply or a timeout. done is set either way, so that a
            // failure ends the wait at once, and ok tells the two outcomes apart.
            GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr);
            r->ok = v != nullptr;
            if (v)
                g_variant_unref(v);
            r->done = true;
        },
        &reply);
    // Each round pumps the GLib loop, which both hands the request to the program's tray item and
    // later runs the callback above.
    const bool answered = desktop->eventually([&] { return reply.done; });
    g_object_unref(panel);
    return answered && reply.ok;
}

class Panel : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(desktop->harness->onInitResult());
        ASSERT_NE(settingsDialog, nullptr);
        // Waits until the panel has read the item, not merely until it was registered, so that a
        // test may take the first recorded "item" event without checking for an empty list.
        ASSERT_TRUE(desktop->eventually([] { return !desktop->bus.events("item").empty(); }))
            << "the panel never saw a tray item";
    }
};

TEST_F(Panel, ThePanelGetsOneItemWithTheTrayMenuItsTooltipAndItsIcon) {
    EXPECT_EQ(tray().presentation(), MyTaskBarIcon::Presentation::Notifier);
    EXPECT_FALSE(tray().IsIconInstalled()) << "an XEmbed icon as well would show twice";
    // No status window has been made yet at this point; the last test shows one appearing once the
    // panel is gone.
    EXPECT_EQ(tray().statusWindow(), nullptr);

    auto registrations = desktop->bus.events("register");
    // Exactly one registration can be expected only while the panel has not been restarted.
    ASSERT_EQ(registrations.size(), 1u);
    EXPECT_EQ(registrations[0]->getValue<std::string>("service"), tray().notifierItem()->busName());

    auto item = desktop->bus.events("item").front();
    EXPECT_EQ(labelsOf(item), trayMenuLabels());
    EXPECT_EQ(labelsOf(item).front(), "_Open Drive");
    auto menu = item->getArray("menu");
    bool sawCheck = false;
    for (std::size_t i = 0; i < menu->size(); ++i) {
        auto e = menu->getObject(static_cast<unsigned>(i));
        // The ids in the exported menu are the program's own menu command ids, so the entry is
        // found by id and not by its label. sawCheck keeps the loop from passing when no entry
        // matches.
        if (e->getValue<int>("id") == ID_MENU_AUTOSTART) {
            sawCheck = true;
            EXPECT_EQ(e->getValue<std::string>("toggle-type"), "checkmark");
            EXPECT_EQ(e->getValue<int>("toggle-state"), isAutostartEnabled() ? 1 : 0);
        }
    }
    EXPECT_TRUE(sawCheck) << "no Start at Login entry";
    EXPECT_EQ(item->getArray("tooltip")->getElement<std::string>(0), "CorvanDrive");
    auto icon = item->getArray("icons")->getArray(0);
    // Each recorded icon gives width, height and the number of pixel bytes. The pixels are 32-bit,
    // so a 22 by 22 icon, for example, must come with 22 * 22 * 4 = 1936 bytes.
    EXPECT_EQ(icon->getElement<int>(0) * icon->getElement<int>(1) * 4, icon->getElement<int>(2));
}

TEST_F(Panel, TheTooltipFollowsTheDrive) {
    ASSERT_TRUE(desktop->eventually([] { return desktop->harness->app().drive()->isMounted(); }));
    tray().refreshState();
    // Looks through all recorded tooltips, because the panel may have read others before the drive
    // came online. Element 0 is the title, element 1 the status line.
    ASSERT_TRUE(desktop->eventually([] {
        for (const auto& e : desktop->bus.events("tooltip"))
            if (e->getArray("tooltip")->getElement<std::string>(1) == "online, nothing queued")
                return true;
        return false;
    })) << "the panel never read the online tooltip";
}

TEST_F(Panel, EntriesChosenInThePanelRunTheirCommands) {
    const bool before = isAutostartEnabled();
    // The arguments are the entry id, the event name, a variant with event data and a timestamp;
    // the entry id alone says which command is meant.
    ASSERT_TRUE(callItem("/MenuBar", "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", ID_MENU_AUTOSTART, "clicked", g_variant_new_int32(0), 0u)));
    // The answer to the call does not prove that the command has run, so the setting itself is
    // awaited.
    ASSERT_TRUE(desktop->eventually([&] { return isAutostartEnabled() != before; }));
    // The panel learns of the new check mark without reopening the menu.
    EXPECT_TRUE(desktop->eventually([&] {
        for (const auto& m : desktop->bus.events("menu")) {
            auto menu = m->getArray("menu");
            for (std::size_t i = 0; i < menu->size(); ++i) {
                auto e = menu->getObject(static_cast<unsigned>(i));
                // The state sought is the opposite of the old one: if autostart was off, before is
                // false and the entry must now carry toggle-state 1.
                if (e->getValue<int>("id") == ID_MENU_AUTOSTART &&
                    e->getValue<int>("toggle-state") == (before ? 0 : 1))
                    return true;
            }
        }
        return false;
    })) << "the panel's menu still shows the old check mark";

    ASSERT_TRUE(desktop->eventually([] { return desktop->harness->app().drive()->isMounted(); }));
    // Cleared so that the folder found below can only come from an opening after this point.
    desktop->harness->clearOpened();
    ASSERT_TRUE(callItem("/MenuBar", "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", ID_MENU_OPEN_DRIVE, "clicked", g_variant_new_int32(0), 0u)));
    const std::string folder = desktop->world.mountRoot.path() + "/H";
    EXPECT_TRUE(desktop->eventually([&] {
        auto opened = desktop->harness->opened();
        return std::find(opened.begin(), opened.end(), folder) != opened.end();
    }));

    // A click on the icon itself does what a double click on the old icon did.
    desktop->harness->clearOpened();
    // Activate takes the screen position of the click, which does not matter here. The list was
    // cleared just before, so any opening at all counts.
    ASSERT_TRUE(callItem("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                         g_variant_new("(ii)", 0, 0)));
    EXPECT_TRUE(desktop->eventually([] { return !desktop->harness->opened().empty(); }));
}

TEST_F(Panel, NoticesBecomeDesktopNotifications) {
    WxPrompts prompts;
    // The empty title is deliberate: the summary checked below must then be the program's name.
    prompts.balloon("", "Upload to server complete", PromptIcon::Information, 10000);
    prompts.balloon("", "CorvanDrive is offline: the server does not answer", PromptIcon::Warning, 10000);
    // Both notices must have arrived before they are read by index. The indexes rely on these two
    // being the first notifications recorded in the run and on their arriving in the order sent.
    ASSERT_TRUE(desktop->eventually([] { return desktop->bus.events("notify").size() >= 2; }));
    auto notes = desktop->bus.events("notify");
    EXPECT_EQ(notes[0]->getValue<std::string>("app"), "CorvanDrive");
    EXPECT_EQ(notes[0]->getValue<std::string>("summary"), "CorvanDrive");
    EXPECT_EQ(notes[0]->getValue<std::string>("body"), "Upload to server complete");
    EXPECT_EQ(notes[0]->getValue<int>("timeout"), 10000);
    EXPECT_EQ(notes[1]->getValue<std::string>("body"), "CorvanDrive is offline: the server does not answer");
    EXPECT_EQ(notes[1]->getValue<std::string>("icon"), "dialog-warning");
}

TEST_F(Panel, APanelThatQuitsLeavesTheStatusWindowAndOneThatComesBackTakesTheItemAgain) {
    // The program learns of the loss only through its event loop, hence the wait for the new
    // presentation before the window is looked at.
    desktop->bus.stopStandins();
    ASSERT_TRUE(
        desktop->eventually([] { return tray().presentation() == MyTaskBarIcon::Presentation::Window; }));
    ASSERT_NE(tray().statusWindow(), nullptr);
    EXPECT_TRUE(tray().statusWindow()->IsShown());

    ASSERT_TRUE(desktop->bus.startStandins(true, true));
    ASSERT_TRUE(
        desktop->eventually([] { return tray().presentation() == MyTaskBarIcon::Presentation::Notifier; }));
    // The window is hidden, not destroyed, when the item takes over again, so the pointer is still
    // valid here.
    EXPECT_FALSE(tray().statusWindow()->IsShown());
    // SetUp already needed one "item" event from before the stop, so a single event would not show
    // that the returning panel read the item; at least two are required.
    EXPECT_TRUE(desktop->eventually([] { return desktop->bus.events("item").size() >= 2; }))
        << "the returning panel never read the item";
}

} // namespace
