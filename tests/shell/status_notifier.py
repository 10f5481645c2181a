#!/usr/bin/python3
"""A StatusNotifier watcher and host for tests, on the session bus, and the calls a tray host
makes on an item (Debian's python3-gi only).

  status_notifier.py watch READY REGISTERED
      Owns org.kde.StatusNotifierWatcher (with a host registered), writes the bus address to
      READY once it is on the bus, and appends each item's service name to REGISTERED.
  status_notifier.py activate SERVICE
      Calls the item's Activate(0, 0), as a host does on a left click.
  status_notifier.py click SERVICE LABEL
      Sends "clicked" to the item's menu entry with that label.
  status_notifier.py title SERVICE
      Prints the item's Title."""

import os
import sys

from gi.repository import Gio, GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
INTROSPECTION = """<node><interface name="org.kde.StatusNotifierWatcher">
 <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
 <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
 <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
 <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
 <property name="ProtocolVersion" type="i" access="read"/>
 <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
 <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
 <signal name="StatusNotifierHostRegistered"/>
</interface></node>"""


def bus():
    return Gio.bus_get_sync(Gio.BusType.SESSION, None)


def watch(ready, registered):
    connection = bus()
    items = []

    def method_call(conn, sender, path, interface, method, parameters, invocation):
        if method == "RegisterStatusNotifierItem":
            service = parameters.unpack()[0]
            # An object path alone names an item of the caller's own connection.
            name = sender if service.startswith("/") else service
            items.append(name)
            with open(registered, "a") as out:
                out.write(name + "\n")
            conn.emit_signal(None, "/StatusNotifierWatcher", WATCHER, "StatusNotifierItemRegistered",
                             GLib.Variant("(s)", (name,)))
        invocation.return_value(None)

    def get_property(conn, sender, path, interface, name):
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", items)
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    info = Gio.DBusNodeInfo.new_for_xml(INTROSPECTION).interfaces[0]
    connection.register_object("/StatusNotifierWatcher", info, method_call, get_property, None)
    connection.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                         GLib.Variant("(su)", (WATCHER, 4)), GLib.VariantType("(u)"), 0, -1, None)
    with open(ready + ".part", "w") as out:
        out.write(os.environ["DBUS_SESSION_BUS_ADDRESS"])
    os.rename(ready + ".part", ready)
    GLib.MainLoop().run()


def item_property(connection, service, name):
    reply = connection.call_sync(service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                                 GLib.Variant("(ss)", (ITEM, name)), GLib.VariantType("(v)"), 0, 10000, None)
    return reply.unpack()[0]


def find_entry(layout, label):
    entry_id, properties, children = layout
    if properties.get("label", "").replace("&", "") == label:
        return entry_id
    for child in children:
        found = find_entry(child, label)
        if found is not None:
            return found
    return None


def main(arguments):
    command = arguments[0]
    if command == "watch":
        watch(arguments[1], arguments[2])
        return 0
    connection = bus()
    service = arguments[1]
    if command == "activate":
        connection.call_sync(service, "/StatusNotifierItem", ITEM, "Activate", GLib.Variant("(ii)", (0, 0)), None, 0,
                             10000, None)
    elif command == "title":
        print(item_property(connection, service, "Title"))
    elif command == "click":
        menu = item_property(connection, service, "Menu")
        layout = connection.call_sync(service, menu, MENU, "GetLayout", GLib.Variant("(iias)", (0, -1, [])), None,
                                      0, 10000, None).unpack()[1]
        entry = find_entry(layout, arguments[2])
        if entry is None:
            print("no menu entry " + arguments[2], file=sys.stderr)
            return 1
        connection.call_sync(service, menu, MENU, "Event",
                             GLib.Variant("(isvu)", (entry, "clicked", GLib.Variant("i", 0), 0)), None, 0, 10000,
                             None)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
