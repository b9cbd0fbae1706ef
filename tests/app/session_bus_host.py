#!/usr/bin/env python3
"""A minimal desktop for the tray tests, on the session bus in DBUS_SESSION_BUS_ADDRESS: a
StatusNotifierWatcher (unless --no-watcher) and a notification server (unless --only-watcher,
which stands for a panel started or restarted on its own). Every registration and notification
is printed on standard output as one JSON line; "ready" comes first, once the names are owned.
"""
import json
import sys
import time

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
NOTIFICATIONS = "org.freedesktop.Notifications"


def say(**event):
    event["at"] = time.monotonic()  # the system's monotonic clock, which the test reads too
    sys.stdout.write(json.dumps(event) + "\n")
    sys.stdout.flush()


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.items = []

    @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        self.items.append(str(service))
        say(event="registered", service=str(service), sender=str(sender))
        self.StatusNotifierItemRegistered(service)

    @dbus.service.method(WATCHER, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {"RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
                "IsStatusNotifierHostRegistered": True, "ProtocolVersion": dbus.Int32(0)}


class Notifications(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.next_id = 1

    @dbus.service.method(NOTIFICATIONS, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, timeout):
        image = hints.get("image-data")
        say(event="notify", app_name=str(app_name), replaces_id=int(replaces_id), summary=str(summary),
            body=str(body), image=[int(image[0]), int(image[1]), len(image[6])] if image is not None else None)
        if replaces_id:
            return replaces_id
        self.next_id += 1
        return self.next_id - 1

    @dbus.service.method(NOTIFICATIONS, out_signature="as")
    def GetCapabilities(self):
        return ["body"]

    @dbus.service.method(NOTIFICATIONS, out_signature="ssss")
    def GetServerInformation(self):
        return ["test", "kq", "1", "1.2"]

    @dbus.service.method(NOTIFICATIONS, in_signature="u")
    def CloseNotification(self, notification_id):
        pass


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    keep = [] if "--only-watcher" in sys.argv else [Notifications(bus), dbus.service.BusName(NOTIFICATIONS, bus)]
    if "--no-watcher" not in sys.argv:
        keep += [Watcher(bus), dbus.service.BusName(WATCHER, bus)]
    say(event="ready")
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
