#!/usr/bin/python3
"""Stand-ins for a desktop's D-Bus services on a private session bus.

--watcher        a StatusNotifierWatcher (what a panel runs): records each item registered, then
                 reads the item's tooltip, icon and menu (GetLayout) the way a panel does, the
                 tooltip again at each NewToolTip signal and the menu at each LayoutUpdated;
--notifications  a notification server: records each notice.
Each event is one JSON line in --log, flushed at once; {"event": "ready"} comes once every name
is owned. Ends on SIGTERM, releasing its names (a panel that goes away).
"""
import argparse
import json
import signal

from gi.repository import Gio, GLib

WATCHER_XML = """<node><interface name="org.kde.StatusNotifierWatcher">
 <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
 <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
 <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
 <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
 <property name="ProtocolVersion" type="i" access="read"/>
 <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
</interface></node>"""

NOTIFY_XML = """<node><interface name="org.freedesktop.Notifications">
 <method name="Notify">
  <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
  <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
  <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
 </method>
 <method name="GetCapabilities"><arg type="as" direction="out"/></method>
 <method name="GetServerInformation">
  <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
  <arg type="s" direction="out"/>
 </method>
 <method name="CloseNotification"><arg type="u" direction="in"/></method>
</interface></node>"""


class Recorder:
    def __init__(self, path):
        self.out = open(path, "a", encoding="utf-8")

    def __call__(self, **event):
        self.out.write(json.dumps(event) + "\n")
        self.out.flush()


def menu_entries(layout):
    _, (_, _, children) = layout
    entries = []
    for child in children:
        cid, props, _ = child
        entries.append({"id": cid, "label": props.get("label", ""), "type": props.get("type", "standard"),
                        "toggle-type": props.get("toggle-type", ""),
                        "toggle-state": props.get("toggle-state", -1)})
    return entries


class Watcher:
    def __init__(self, bus, record):
        self.bus, self.record, self.items = bus, record, []

    def call(self, name, path, iface, method, args, reply_type):
        return self.bus.call_sync(name, path, iface, method, args, GLib.VariantType(reply_type),
                                  Gio.DBusCallFlags.NONE, 5000, None).unpack()

    def read_menu(self, name, path):
        layout = self.call(name, path, "com.canonical.dbusmenu", "GetLayout", GLib.Variant("(iias)", (0, -1, [])),
                           "(u(ia{sv}av))")
        self.record(event="menu", service=name, revision=layout[0], menu=menu_entries(layout))

    def read_item(self, name, path, why):
        props = self.call(name, path, "org.freedesktop.DBus.Properties", "GetAll",
                          GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)), "(a{sv})")[0]
        _, _, title, text = props["ToolTip"]
        icons = [[w, h, len(data)] for (w, h, data) in props["IconPixmap"]]
        event = {"event": why, "service": name, "tooltip": [title, text], "icons": icons,
                 "id": props["Id"], "status": props["Status"]}
        if why == "item":
            layout = self.call(name, props["Menu"], "com.canonical.dbusmenu", "GetLayout",
                               GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
            event["menu"] = menu_entries(layout)
            event["menuPath"] = props["Menu"]
            self.bus.signal_subscribe(name, "com.canonical.dbusmenu", "LayoutUpdated", props["Menu"], None,
                                      Gio.DBusSignalFlags.NONE,
                                      lambda *a: self.read_menu(name, props["Menu"]))
        self.record(**event)

    def method(self, conn, sender, path, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            service = params.unpack()[0]
            name, item_path = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
            invocation.return_value(None)
            self.items.append(name)
            self.record(event="register", service=service, sender=sender)
            conn.emit_signal(None, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                             "StatusNotifierItemRegistered", GLib.Variant("(s)", (name,)))
            # Read it once the registration call has returned, as a panel does.
            GLib.idle_add(lambda: self.read_item(name, item_path, "item") and False)
            conn.signal_subscribe(name, "org.kde.StatusNotifierItem", "NewToolTip", item_path, None,
                                  Gio.DBusSignalFlags.NONE,
                                  lambda *a: self.read_item(name, item_path, "tooltip"))
        else:
            invocation.return_value(None)

    def prop(self, conn, sender, path, iface, name):
        return {"RegisteredStatusNotifierItems": GLib.Variant("as", self.items),
                "IsStatusNotifierHostRegistered": GLib.Variant("b", True),
                "ProtocolVersion": GLib.Variant("i", 0)}[name]


class Notifications:
    def __init__(self, record):
        self.record, self.next = record, 1

    def method(self, conn, sender, path, iface, method, params, invocation):
        if method == "Notify":
            app, replaces, icon, summary, body, actions, hints, timeout = params.unpack()
            self.record(event="notify", app=app, icon=icon, summary=summary, body=body, timeout=timeout,
                        urgency=hints.get("urgency", -1))
            invocation.return_value(GLib.Variant("(u)", (self.next,)))
            self.next += 1
        elif method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["body"],)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("stand-in", "test", "1", "1.2")))
        else:
            invocation.return_value(None)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    parser.add_argument("--watcher", action="store_true")
    parser.add_argument("--notifications", action="store_true")
    args = parser.parse_args()
    record = Recorder(args.log)
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    loop = GLib.MainLoop()
    wanted = []
    keep = []
    if args.watcher:
        watcher = Watcher(bus, record)
        info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
        keep.append(bus.register_object("/StatusNotifierWatcher", info, watcher.method, watcher.prop, None))
        wanted.append("org.kde.StatusNotifierWatcher")
    if args.notifications:
        notes = Notifications(record)
        info = Gio.DBusNodeInfo.new_for_xml(NOTIFY_XML).interfaces[0]
        keep.append(bus.register_object("/org/freedesktop/Notifications", info, notes.method, None, None))
        wanted.append("org.freedesktop.Notifications")
    for name in wanted:
        reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                              "RequestName", GLib.Variant("(su)", (name, 4)), GLib.VariantType("(u)"),
                              Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]
        if reply != 1:
            raise SystemExit("cannot own " + name)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, lambda: loop.quit() or False)
    record(event="ready", names=wanted)
    loop.run()


if __name__ == "__main__":
    main()
