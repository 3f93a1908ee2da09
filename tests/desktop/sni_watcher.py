#!/usr/bin/python3
"""A StatusNotifierWatcher with one registered host, on the session bus.

It plays the part a desktop panel plays for StatusNotifierItem tray icons: it
owns org.kde.StatusNotifierWatcher, says a host is registered, accepts item
registrations, follows the items' NewIcon/NewToolTip/NewStatus signals and
drops items whose bus name goes away. Every event is written as one JSON line
(with a monotonic and a wall-clock time) to the file given as argument 1, so
a test or a benchmark can see when an icon appeared, what it showed and when
it left. Clicks and menus are driven by the test itself over the bus.

    sni_watcher.py EVENTS.jsonl
"""

import json
import os
import sys
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

WATCHER_NAME = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
ITEM_IFACE = "org.kde.StatusNotifierItem"
PROPS_IFACE = "org.freedesktop.DBus.Properties"


INTROSPECTION = """<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect"><arg name="xml" type="s" direction="out"/></method>
  </interface>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <method name="GetAll"><arg type="s" direction="in"/><arg type="a{sv}" direction="out"/></method>
  </interface>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""


def plain(value):
    """D-Bus values as JSON-friendly Python values (pixmaps summarised)."""
    if isinstance(value, (dbus.Boolean,)):
        return bool(value)
    if isinstance(value, (dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16, dbus.UInt32, dbus.UInt64, dbus.Byte)):
        return int(value)
    if isinstance(value, dbus.Double):
        return float(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath, dbus.Signature)):
        return str(value)
    if isinstance(value, dbus.Array) and value.signature == "y":
        return {"bytes": len(value)}
    if isinstance(value, (dbus.Array, list, dbus.Struct, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, (dbus.Dictionary, dict)):
        return {str(k): plain(v) for k, v in value.items()}
    return value


class Watcher(dbus.service.Object):
    def __init__(self, bus, log_path):
        super().__init__(bus, WATCHER_PATH)
        self.bus = bus
        self.log_file = open(log_path, "a", buffering=1)
        self.items = {}  # "service/path" -> (service, path, owner)
        bus.add_signal_receiver(self.on_name_owner_changed, signal_name="NameOwnerChanged",
                                dbus_interface="org.freedesktop.DBus")
        for signal in ("NewIcon", "NewToolTip", "NewStatus", "NewTitle"):
            bus.add_signal_receiver(self.on_item_signal, signal_name=signal, dbus_interface=ITEM_IFACE,
                                    sender_keyword="sender", path_keyword="path", member_keyword="member")

    def log(self, event, **fields):
        fields.update(event=event, mono=time.monotonic(), time=time.time())
        self.log_file.write(json.dumps(fields) + "\n")

    def read_item(self, service, path):
        try:
            proxy = self.bus.get_object(service, path, introspect=False)
            props = proxy.GetAll(ITEM_IFACE, dbus_interface=PROPS_IFACE, timeout=5)
            return {str(k): plain(v) for k, v in props.items()}
        except dbus.DBusException as error:
            return {"error": str(error)}

    @dbus.service.method(WATCHER_NAME, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        # KDE convention: a bare object path means "this path on the sender".
        if service.startswith("/"):
            name, path = sender, service
        else:
            name, path = service, "/StatusNotifierItem"
        owner = self.bus.get_name_owner(name) if not name.startswith(":") else name
        key = name + path
        self.items[key] = (name, path, owner)
        self.log("registered", service=name, path=path, owner=owner, properties=self.read_item(name, path))
        self.StatusNotifierItemRegistered(key)

    @dbus.service.method(WATCHER_NAME, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        self.log("hostRegistered", service=service)
        self.StatusNotifierHostRegistered()

    @dbus.service.signal(WATCHER_NAME, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.signal(WATCHER_NAME, signature="s")
    def StatusNotifierItemUnregistered(self, service):
        pass

    @dbus.service.signal(WATCHER_NAME, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    # Qt reads IsStatusNotifierHostRegistered through an introspected
    # interface, so the properties must be in the introspection data.
    @dbus.service.method("org.freedesktop.DBus.Introspectable", in_signature="", out_signature="s")
    def Introspect(self):
        return INTROSPECTION

    @dbus.service.method(PROPS_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return self.GetAll(interface)[prop]

    @dbus.service.method(PROPS_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        if interface != WATCHER_NAME:
            return {}
        return {
            "RegisteredStatusNotifierItems": dbus.Array(list(self.items.keys()), signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }

    def on_name_owner_changed(self, name, old_owner, new_owner):
        if new_owner:
            return
        for key, (service, path, owner) in list(self.items.items()):
            if name in (service, owner):
                del self.items[key]
                self.log("unregistered", service=service, path=path)
                self.StatusNotifierItemUnregistered(key)

    def on_item_signal(self, *args, sender=None, path=None, member=None):
        for key, (service, item_path, owner) in self.items.items():
            if sender in (service, owner) and path == item_path:
                self.log("changed", signal=member, service=service, path=path,
                         properties=self.read_item(service, path))


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus, sys.argv[1])
    # Our own host name, as a panel registers one beside the watcher.
    host_name = dbus.service.BusName("org.kde.StatusNotifierHost-%d" % os.getpid(), bus)
    watcher_name = dbus.service.BusName(WATCHER_NAME, bus, do_not_queue=True)
    watcher.log("ready", host=host_name.get_name(), watcher=watcher_name.get_name())
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, loop.quit)
    loop.run()


if __name__ == "__main__":
    main()
