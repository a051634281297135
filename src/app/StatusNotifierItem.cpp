/*
 * Exports a tray icon and its menu as two D-Bus objects and registers them with the desktop's tray
 * watcher. start connects, exports, claims a name and registers; after that GDBus calls itemMethod
 * and itemGetProperty, which hand each request to the object behind the self pointer. The menu
 * entries are not stored: they are asked from the menu source when needed, and only a text
 * signature and a revision number remember the last layout. Setters store a value and send a
 * signal, upon which the panel reads the value back. The watcher callbacks follow a panel that
 * goes away and returns.
 */
#include "app/StatusNotifierItem.h"

#include "config/Logging.h"
#include "platform/SessionBus.h"

#include <Poco/Logger.h>

#include <gio/gio.h>
#include <unistd.h>

namespace Corvan {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// GDBus checks calls against this text: a method or argument type not listed here is rejected
// before the handlers run, so they may unpack parameters without testing their type. The item
// interface must stay first and the menu second, because start picks them by index.
const char* const kIntrospection = R"xml(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
 <interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout">
   <arg type="i" name="parentId" direction="in"/><arg type="i" name="recursionDepth" direction="in"/>
   <arg type="as" name="propertyNames" direction="in"/>
   <arg type="u" name="revision" direction="out"/><arg type="(ia{sv}av)" name="layout" direction="out"/>
  </method>
  <method name="GetGroupProperties">
   <arg type="ai" name="ids" direction="in"/><arg type="as" name="propertyNames" direction="in"/>
   <arg type="a(ia{sv})" name="properties" direction="out"/>
  </method>
  <method name="GetProperty">
   <arg type="i" name="id" direction="in"/><arg type="s" name="name" direction="in"/>
   <arg type="v" name="value" direction="out"/>
  </method>
  <method name="Event">
   <arg type="i" name="id" direction="in"/><arg type="s" name="eventId" direction="in"/>
   <arg type="v" name="data" direction="in"/><arg type="u" name="timestamp" direction="in"/>
  </method>
  <method name="EventGroup">
   <arg type="a(isvu)" name="events" direction="in"/><arg type="ai" name="idErrors" direction="out"/>
  </method>
  <method name="AboutToShow">
   <arg type="i" name="id" direction="in"/><arg type="b" name="needUpdate" direction="out"/>
  </method>
  <method name="AboutToShowGroup">
   <arg type="ai" name="ids" direction="in"/><arg type="ai" name="updatesNeeded" direction="out"/>
   <arg type="ai" name="idErrors" direction="out"/>
  </method>
  <signal name="ItemsPropertiesUpdated">
   <arg type="a(ia{sv})" name="updatedProps"/><arg type="a(ias)" name="removedProps"/>
  </signal>
  <signal name="LayoutUpdated"><arg type="u" name="revision"/><arg type="i" name="parent"/></signal>
  <signal name="ItemActivationRequested"><arg type="i" name="id"/><arg type="u" name="timestamp"/></signal>
 </interface>
</node>)xml";

// Parsed once, on first use, and kept for the life of the process. The result is null if the text
// does not parse, and start then gives up.
GDBusNodeInfo* introspection() {
    static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    return info;
}

Poco::Logger& log() {
    return rootLog();
}

// wx marks a mnemonic with "&", dbusmenu with "_" (and a literal "_" as "__").
std::string menuLabel(const std::string& wxLabel) {
    std::string out;
    for (std::size_t i = 0; i < wxLabel.size(); ++i) {
        const char c = wxLabel[i];
        // A doubled "&" is a literal one and must be tested first, or "Save && Quit" would get two
        // mnemonics; it becomes "Save & Quit". "&Open" becomes "_Open" and "my_file" becomes
        // "my__file".
        if (c == '&' && i + 1 < wxLabel.size() && wxLabel[i + 1] == '&') {
            out += '&';
            ++i;
        } else if (c == '&') {
            out += '_';
        } else if (c == '_') {
            out += "__";
        } else {
            out += c;
        }
    }
    return out;
}

// One table serves both objects, so the interface name decides where a call goes. self is the raw
// pointer given at export; it stays valid because the destructor unregisters both objects.
void itemMethod(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* method,
                GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    auto* item = static_cast<StatusNotifierItem*>(self);
    if (std::string(interface) == "com.canonical.dbusmenu")
        item->handleMenuCall(method, parameters, invocation);
    else
        item->handleItemCall(method, parameters, invocation);
}

GVariant* itemGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                          const gchar* property, GError** error, gpointer self) {
    auto* item = static_cast<StatusNotifierItem*>(self);
    GVariant* v = std::string(interface) == "com.canonical.dbusmenu" ? item->menuProperty(property)
                                                                     : item->itemProperty(property);
    // GDBus requires an error to be set when a getter returns null, which itemProperty and
    // menuProperty do for a name they do not know.
    if (!v)
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return v;
}

const GDBusInterfaceVTable kVTable = {itemMethod, itemGetProperty, nullptr, {nullptr}};

void onWatcherAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
    static_cast<StatusNotifierItem*>(self)->watcherAppeared();
}

void onWatcherVanished(GDBusConnection*, const gchar*, gpointer self) {
    static_cast<StatusNotifierItem*>(self)->watcherVanished();
}

} // namespace

StatusNotifierItem::StatusNotifierItem(MenuSource menu, std::function<void(int)> onCommand,
                                       std::function<void()> onActivate,
                                       std::function<void(bool)> onRegistered)
    : menu_(std::move(menu)), onCommand_(std::move(onCommand)), onActivate_(std::move(onActivate)),
      onRegistered_(std::move(onRegistered)) {}

// The order matters: the watch and the exports end first, so that no callback is left pointing at
// a destroyed object, then the name is given back, and the connection is dropped last because the
// steps before it need it. When start found no bus there is nothing to undo.
StatusNotifierItem::~StatusNotifierItem() {
    if (!bus_)
        return;
    if (watch_)
        g_bus_unwatch_name(watch_);
    if (itemObject_)
        g_dbus_connection_unregister_object(bus_, itemObject_);
    if (menuObject_)
        g_dbus_connection_unregister_object(bus_, menuObject_);
    if (!busName_.empty()) {
        GVariant* r = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
            g_variant_new("(s)", busName_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        if (r)
            g_variant_unref(r);
    }
    g_object_unref(bus_);
}

bool StatusNotifierItem::start() {
    // A connection already held means that the set-up ran before. Exporting the same paths again
    // would fail, so the call just reports the current state.
    if (bus_)
        return registered_;
    bus_ = Platform::sessionBus();
    if (!bus_)
        return false;
    GDBusNodeInfo* info = introspection();
    if (!info)
        return false;
    GError* err = nullptr;
    itemObject_ = g_dbus_connection_register_object(bus_, kItemPath, info->interfaces[0], &kVTable, this,
                                                    nullptr, &err);
    // The menu is exported only after the item succeeded, because a GError pointer must still be
    // unset when it is passed on again.
    if (itemObject_)
        menuObject_ = g_dbus_connection_register_object(bus_, kMenuPath, info->interfaces[1], &kVTable, this,
                                                        nullptr, &err);
    if (!itemObject_ || !menuObject_) {
        log().error(std::string("Corvan::StatusNotifierItem::start : cannot export the tray item: ") +
                    (err ? err->message : "unknown error"));
        if (err)
            g_error_free(err);
        return false;
    }
    // The protocol's own name form; the watcher learns it from the registration.
    const std::string name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
    GVariant* r = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r) {
        guint32 result = 0;
        g_variant_get(r, "(u)", &result);
        g_variant_unref(r);
        // 1 and 4 are the bus's answers for "now the owner" and "already the owner". Any other
        // answer leaves busName_ empty, and the fallback below applies.
        if (result == 1 || result == 4)
            busName_ = name;
    }
    if (busName_.empty()) // still reachable under the connection's unique name
        busName_ = g_dbus_connection_get_unique_name(bus_);
    // Objects and name must be in place by now, as the panel may query the item as soon as it is
    // registered. The watch reports the panel's later comings and goings through the main loop,
    // while the direct check below gets a first answer that start can return. When the watch then
    // reports the same watcher, watcherAppeared finds registered_ set and does nothing.
    watch_ = g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                            onWatcherAppeared, onWatcherVanished, this, nullptr);
    if (Platform::busNameAnswers(kWatcherName))
        registerWithWatcher();
    return registered_;
}

// Blocks for up to five seconds until the panel answers. registered_ follows the outcome either
// way, but onRegistered_ is left to the caller: watcherAppeared calls it, start returns the result
// instead.
bool StatusNotifierItem::registerWithWatcher() {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(
        bus_, kWatcherName, "/StatusNotifierWatcher", kWatcherName, "RegisterStatusNotifierItem",
        g_variant_new("(s)", busName_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (!r) {
        log().warning(
            std::string("Corvan::StatusNotifierItem::registerWithWatcher : the panel refused the tray "
                        "item: ") +
            (err ? err->message : "no answer"));
        if (err)
            g_error_free(err);
        registered_ = false;
        return false;
    }
    g_variant_unref(r);
    registered_ = true;
    log().information("Corvan::StatusNotifierItem::registerWithWatcher : tray item " + busName_ +
                      " registered with the panel");
    return true;
}

// Does nothing if start has already registered the item. After a panel restart the exported
// objects and the name still stand, so a new registration call is enough. onRegistered_ hears of
// it only on success.
void StatusNotifierItem::watcherAppeared() {
    if (registered_)
        return;
    if (registerWithWatcher() && onRegistered_)
        onRegistered_(true);
}

// GLib also reports "vanished" when a watch begins and nobody owns the name; the guard keeps that
// from reaching onRegistered_ as a loss.
void StatusNotifierItem::watcherVanished() {
    if (!registered_)
        return;
    registered_ = false;
    log().information("Corvan::StatusNotifierItem::watcherVanished : the panel's tray item host went away");
    if (onRegistered_)
        onRegistered_(false);
}

// Before start there is no connection and the signal is dropped. The setters have stored their
// values by then, so the panel still gets them when it reads the properties.
void StatusNotifierItem::emitItemSignal(const char* name) {
    if (!bus_)
        return;
    g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, "org.kde.StatusNotifierItem", name, nullptr,
                                  nullptr);
}

// Width, height and bytes must describe the same picture, since they leave as one entry of
// IconPixmap. They are stored before the signal, which carries no data and only makes the panel
// read the property again.
void StatusNotifierItem::setIcon(int width, int height, const std::vector<std::uint8_t>& argb) {
    iconWidth_ = width;
    iconHeight_ = height;
    icon_ = argb;
    emitItemSignal("NewIcon");
}

void StatusNotifierItem::menuChanged() {
    if (!bus_ || lastLayout_.empty())
        return;
    const std::uint32_t before = revision_;
    // layout is called here for its effect on revision_. It returns a floating variant that
    // nothing takes over, so it is sunk and released at once. The signal below names parent 0,
    // which is the whole menu.
    g_variant_unref(g_variant_ref_sink(layout()));
    if (revision_ != before)
        g_dbus_connection_emit_signal(bus_, nullptr, kMenuPath, "com.canonical.dbusmenu", "LayoutUpdated",
                                      g_variant_new("(ui)", revision_, 0), nullptr);
}

void StatusNotifierItem::setTooltip(const std::string& title, const std::string& text) {
    if (title == tipTitle_ && text == tipText_)
        return;
    tipTitle_ = title;
    tipText_ = text;
    emitItemSignal("NewToolTip");
}

GVariant* StatusNotifierItem::itemProperty(const std::string& name) {
    if (name == "Category")
        return g_variant_new_string("ApplicationStatus");
    if (name == "Id" || name == "Title")
        return g_variant_new_string("CorvanDrive");
    if (name == "Status")
        return g_variant_new_string("Active");
    if (name == "WindowId")
        return g_variant_new_int32(0);
    // Empty names make the panel use IconPixmap instead of looking in an icon theme.
    if (name == "IconName" || name == "OverlayIconName" || name == "AttentionIconName")
        return g_variant_new_string("");
    // False tells the panel that a primary click should call Activate rather than open the menu.
    if (name == "ItemIsMenu")
        return g_variant_new_boolean(FALSE);
    if (name == "Menu")
        return g_variant_new_object_path(kMenuPath);
    if (name == "IconPixmap") {
        GVariantBuilder pixmaps;
        g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
        if (!icon_.empty()) {
            GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, icon_.data(), icon_.size(), 1);
            g_variant_builder_add(&pixmaps, "(ii@ay)", iconWidth_, iconHeight_, bytes);
        }
        return g_variant_builder_end(&pixmaps);
    }
    if (name == "ToolTip") // no picture of its own: the panel shows the item's
        return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                             tipTitle_.c_str(), tipText_.c_str());
    return nullptr;
}

void StatusNotifierItem::handleItemCall(const std::string& method, GVariant*,
                                        GDBusMethodInvocation* invocation) {
    // The reply goes out before onActivate_ runs, so that whatever it does cannot keep the panel
    // waiting. Methods other than Activate are acknowledged and have no effect.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (method == "Activate" && onActivate_)
        onActivate_();
}

GVariant* StatusNotifierItem::menuProperty(const std::string& name) {
    if (name == "Version")
        return g_variant_new_uint32(3);
    if (name == "TextDirection")
        return g_variant_new_string("ltr");
    if (name == "Status")
        return g_variant_new_string("normal");
    if (name == "IconThemePath")
        return g_variant_new_strv(nullptr, 0);
    return nullptr;
}

std::vector<StatusNotifierItem::MenuEntry> StatusNotifierItem::currentMenu() {
    std::vector<MenuEntry> entries = menu_ ? menu_() : std::vector<MenuEntry>();
    // Separators carry no command id; they get small ids of their own, below every command's.
    int next = 1;
    // Separators are numbered in order at each read: command, separator, command, separator gives
    // them 1 and 2. A panel's separator id therefore fits a later request only while their order
    // stays the same.
    for (MenuEntry& e : entries)
        if (e.kind == MenuEntry::Kind::Separator)
            e.id = next++;
    return entries;
}

// The result is floating: the caller must pass it into another variant, as layout does, or sink
// it, as returnProperty does. A separator carries its type alone, and the toggle keys appear only
// on check entries.
GVariant* StatusNotifierItem::entryProperties(const MenuEntry& e, int) {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    if (e.kind == MenuEntry::Kind::Separator) {
        g_variant_builder_add(&props, "{sv}", "type", g_variant_new_string("separator"));
    } else {
        g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(menuLabel(e.label).c_str()));
        g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(TRUE));
        g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
        if (e.kind == MenuEntry::Kind::Check) {
            g_variant_builder_add(&props, "{sv}", "toggle-type", g_variant_new_string("checkmark"));
            g_variant_builder_add(&props, "{sv}", "toggle-state", g_variant_new_int32(e.checked ? 1 : 0));
        }
    }
    return g_variant_builder_end(&props);
}

// Builds the complete GetLayout reply and, as a side effect, updates lastLayout_ and revision_.
// menuChanged relies on that side effect, so the two uses share one revision count.
GVariant* StatusNotifierItem::layout() {
    const std::vector<MenuEntry> entries = currentMenu();
    std::string signature;
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    for (const MenuEntry& e : entries) {
        // A ticked entry 7 labelled "Pause" adds "7|Pause|", its kind number and "|1". Unticking
        // it changes the last digit, and with it the signature.
        signature += std::to_string(e.id) + "|" + e.label + "|" + std::to_string(static_cast<int>(e.kind)) +
                     "|" + (e.checked ? "1" : "0") + "\n";
        GVariant* child = g_variant_new("(i@a{sv}@av)", e.id, entryProperties(e, e.id),
                                        g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0));
        g_variant_builder_add(&children, "v", child);
    }
    // A changed menu moves the revision, say from 3 to 4, while an unchanged one keeps 3. The
    // first layout does not count as a change, since there is nothing to compare it with.
    if (!lastLayout_.empty() && signature != lastLayout_)
        ++revision_;
    lastLayout_ = signature;
    GVariantBuilder rootProps;
    g_variant_builder_init(&rootProps, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&rootProps, "{sv}", "children-display", g_variant_new_string("submenu"));
    return g_variant_new("(u(i@a{sv}@av))", revision_, 0, g_variant_builder_end(&rootProps),
                         g_variant_builder_end(&children));
}

void StatusNotifierItem::handleMenuCall(const std::string& method, GVariant* parameters,
                                        GDBusMethodInvocation* invocation) {
    if (method == "GetLayout") {
        g_dbus_method_invocation_return_value(invocation, layout());
    } else if (method == "GetGroupProperties") {
        returnGroupProperties(parameters, invocation);
    } else if (method == "GetProperty") {
        returnProperty(parameters, invocation);
    } else if (method == "AboutToShow") {
        // The menu is read afresh for every GetLayout; say whether it changed since last sent.
        const std::uint32_t before = revision_;
        // menuChanged raises revision_ if the menu differs, and the comparison tells the panel
        // whether to fetch the layout again. Before a first layout it does nothing, and the answer
        // is false.
        menuChanged();
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", revision_ != before));
    } else if (method == "AboutToShowGroup") {
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                      g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    } else if (method == "Event" || method == "EventGroup") {
        // The reply goes first: a command may open a modal box.
        runClicked(takeClicks(method, parameters, invocation));
    } else {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                                   "unknown method");
    }
}

void StatusNotifierItem::returnGroupProperties(GVariant* parameters, GDBusMethodInvocation* invocation) {
    GVariantIter* ids = nullptr;
    g_variant_get(parameters, "(aias)", &ids, nullptr);
    // The menu is read once for the whole request, so that all ids are matched against the same
    // state. An id that is no longer in it is left out of the reply without an error.
    const std::vector<MenuEntry> entries = currentMenu();
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    gint32 id = 0;
    while (g_variant_iter_loop(ids, "i", &id)) {
        for (const MenuEntry& e : entries)
            if (e.id == id)
                g_variant_builder_add(&out, "(i@a{sv})", id, entryProperties(e, id));
    }
    g_variant_iter_free(ids);
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
}

void StatusNotifierItem::returnProperty(GVariant* parameters, GDBusMethodInvocation* invocation) {
    gint32 id = 0;
    const gchar* prop = nullptr;
    g_variant_get(parameters, "(i&s)", &id, &prop);
    for (const MenuEntry& e : currentMenu()) {
        if (e.id != id)
            continue;
        GVariant* props = g_variant_ref_sink(entryProperties(e, id));
        // The lookup returns a reference of its own, so props may be released first. Packing the
        // value into "(v)" takes another one, which is why ours is dropped after the reply.
        GVariant* value = g_variant_lookup_value(props, prop, nullptr);
        g_variant_unref(props);
        if (value) {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
            g_variant_unref(value);
            return;
        }
    }
    // Reached for an unknown id and also for a known entry without that property, such as "label"
    // on a separator.
    g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error",
                                               "no such property");
}

// Collects the ids as plain numbers first and replies afterwards: the event names point into
// parameters, which need not outlive the reply. Events other than "clicked" are acknowledged and
// dropped.
std::vector<int> StatusNotifierItem::takeClicks(const std::string& method, GVariant* parameters,
                                                GDBusMethodInvocation* invocation) {
    std::vector<int> clicked;
    if (method == "Event") {
        gint32 id = 0;
        const gchar* event = nullptr;
        g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
        if (std::string(event) == "clicked")
            clicked.push_back(id);
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return clicked;
    }
    GVariantIter* events = nullptr;
    g_variant_get(parameters, "(a(isvu))", &events);
    gint32 id = 0;
    const gchar* event = nullptr;
    while (g_variant_iter_loop(events, "(i&svu)", &id, &event, nullptr, nullptr))
        if (std::string(event) == "clicked")
            clicked.push_back(id);
    g_variant_iter_free(events);
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    return clicked;
}

void StatusNotifierItem::runClicked(const std::vector<int>& clicked) {
    // The menu is read again for each id, because an earlier command may have changed it. An id
    // that is no longer there, or that belongs to a separator, runs nothing.
    for (int id : clicked) {
        bool known = false;
        for (const MenuEntry& e : currentMenu())
            known = known || (e.id == id && e.kind != MenuEntry::Kind::Separator);
        if (known && onCommand_)
            onCommand_(id);
    }
}

} // namespace Corvan
