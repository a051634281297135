#pragma once
// StatusNotifierItem: the tray icon as today's desktops show it - an item on the D-Bus session
// bus (org.kde.StatusNotifierItem) with its menu exported as com.canonical.dbusmenu, registered
// with the desktop's StatusNotifierWatcher. GNOME (AppIndicator extension), KDE, Xfce, Budgie,
// Cinnamon and most Wayland panels show such items; the old XEmbed tray (wxTaskBarIcon) is only
// the fallback.
//
// Use: construct with the menu's source and the callbacks, then start(). start() is true when a
// watcher took the item; afterwards the watcher may come and go (a panel restarting), and
// onRegistered(true/false) says so each time, so the owner can fall back and come back.
// setIcon / setTooltip may be called at any time; they are sent once registered.
// The menu is read from the source whenever the panel asks for it (GetLayout, AboutToShow), so a
// check mark is always current. A chosen entry calls onCommand(id) after the D-Bus reply is sent,
// from the GUI thread's main loop (never inside the bus call: commands open modal boxes).
//
// Threads: GUI thread only (the D-Bus objects are served by the GUI thread's GLib main loop,
// which wxGTK runs). Failure: no session bus, or no watcher, makes start() false and changes
// nothing else; a bus error later is logged and reported as onRegistered(false).

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GDBusMethodInvocation GDBusMethodInvocation;
typedef struct _GVariant GVariant;

namespace Corvan {

class StatusNotifierItem {
public:
    struct MenuEntry {
        enum class Kind { Normal, Check, Separator };
        int id = 0; // the command id; separators need none
        std::string label;
        Kind kind = Kind::Normal;
        bool checked = false;
    };
    using MenuSource = std::function<std::vector<MenuEntry>()>;

    StatusNotifierItem(MenuSource menu, std::function<void(int id)> onCommand,
                       std::function<void()> onActivate, std::function<void(bool registered)> onRegistered);
    ~StatusNotifierItem();
    StatusNotifierItem(const StatusNotifierItem&) = delete;
    StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

    /// Exports the item and its menu and registers it with the watcher now on the bus.
    bool start();
    bool registered() const { return registered_; }
    /// The bus name the item was registered under.
    const std::string& busName() const { return busName_; }

    /// ARGB32 pixels, row by row, `width` x `height` (what the protocol carries).
    void setIcon(int width, int height, const std::vector<std::uint8_t>& argb);
    /// Tells the panel the menu changed (a check mark set by a command), when it did.
    void menuChanged();
    /// The tooltip's title and text ("CorvanDrive", "online, nothing queued").
    void setTooltip(const std::string& title, const std::string& text);

    // D-Bus plumbing, public for the C callbacks of GIO only.
    void handleItemCall(const std::string& method, GVariant* parameters, GDBusMethodInvocation* invocation);
    GVariant* itemProperty(const std::string& name);
    void handleMenuCall(const std::string& method, GVariant* parameters, GDBusMethodInvocation* invocation);
    GVariant* menuProperty(const std::string& name);
    void watcherAppeared();
    void watcherVanished();

private:
    bool registerWithWatcher();
    void emitItemSignal(const char* name);
    GVariant* layout();
    GVariant* entryProperties(const MenuEntry& e, int dbusId);
    std::vector<MenuEntry> currentMenu();
    // The menu's D-Bus methods, one each (handleMenuCall picks).
    void returnGroupProperties(GVariant* parameters, GDBusMethodInvocation* invocation);
    void returnProperty(GVariant* parameters, GDBusMethodInvocation* invocation);
    // Answers an Event or EventGroup call and returns the ids it reports clicked.
    std::vector<int> takeClicks(const std::string& method, GVariant* parameters,
                                GDBusMethodInvocation* invocation);
    // Runs the command of each clicked id that is still a real entry of the menu.
    void runClicked(const std::vector<int>& clicked);

    MenuSource menu_;
    std::function<void(int)> onCommand_;
    std::function<void()> onActivate_;
    std::function<void(bool)> onRegistered_;

    GDBusConnection* bus_ = nullptr;
    unsigned itemObject_ = 0, menuObject_ = 0, watch_ = 0;
    std::string busName_;
    bool registered_ = false;
    std::uint32_t revision_ = 1;
    std::string lastLayout_; // the menu as last sent, to tell the panel when it changed

    int iconWidth_ = 0, iconHeight_ = 0;
    std::vector<std::uint8_t> icon_;
    std::string tipTitle_ = "CorvanDrive", tipText_;
};

} // namespace Corvan
