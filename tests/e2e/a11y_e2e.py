"""What a screen reader sees of the real program: a private session bus with
the accessibility bus behind it (at-spi2-core's launcher, started by bus
activation), and the texts of the program's widgets read over it.

A program that is to be read gets env() merged into its environment: the
session bus, and Qt's accessibility on without a screen reader asking.
Failures: SessionBus() raises RuntimeError when dbus-daemon does not start;
a11y() raises GLib.Error when the accessibility bus cannot be had; texts()
gives [] for a process that is not (or no longer) on it.
"""

import os
import subprocess

import gi

from tolvane_e2e import end_process

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

ACCESSIBLE = "org.a11y.atspi.Accessible"
ROOT = "/org/a11y/atspi/accessible/root"
LABELLED_BY = 2  # AT-SPI's relation type


class SessionBus:
    """A dbus-daemon of one test's own. stop() ends it; the accessibility
    bus launcher it started ends with it, and takes its own bus along."""

    def __init__(self, scratch):
        self.proc = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1",
                                      "--address=unix:path=%s" % os.path.join(scratch, "session-bus")],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.proc.stdout.readline().strip()
        if not self.address:
            self.stop()
            raise RuntimeError("dbus-daemon did not start")
        self._a11y = None

    def env(self):
        return {"DBUS_SESSION_BUS_ADDRESS": self.address, "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1"}

    def _bus(self, address):
        flags = (Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
        return Gio.DBusConnection.new_for_address_sync(address, flags, None, None)

    def a11y(self):
        """The accessibility bus (its launcher is started on first use)."""
        if self._a11y is None:
            session = self._bus(self.address)
            reply = session.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", None,
                                      GLib.VariantType("(s)"), Gio.DBusCallFlags.NONE, 20000, None)
            self._a11y = self._bus(reply.unpack()[0])
            session.close_sync(None)
        return self._a11y

    def texts(self, pid):
        """The names of every accessible object of process pid (a label's
        name is its text), or [] while it has none on the bus."""
        bus = self.a11y()
        for name in self._call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "ListNames", None, "(as)")[0]:
            if not name.startswith(":"):
                continue
            try:
                owner = self._call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "GetConnectionUnixProcessID", GLib.Variant("(s)", (name,)), "(u)")[0]
            except GLib.Error:
                continue
            if owner == pid:
                try:
                    return self._walk(bus, name, ROOT, 0)
                except GLib.Error:
                    return []
        return []

    def objects(self, pid):
        """Every accessible object of process pid as a dict: name, role
        (AT-SPI's role name), states (a set of AT-SPI state numbers) and
        value (a number, for objects with a value) and labelled_by (the
        names of the objects it says label it); [] while it has none on the
        bus."""
        bus = self.a11y()
        owner = self._owner(bus, pid)
        if owner is None:
            return []
        out = []

        def walk(path, depth):
            prop = lambda iface, key: self._call(bus, owner, path, "org.freedesktop.DBus.Properties", "Get",
                                                 GLib.Variant("(ss)", (iface, key)), "(v)")[0]
            words = self._call(bus, owner, path, ACCESSIBLE, "GetState", None, "(au)")[0]
            obj = {"name": prop(ACCESSIBLE, "Name"),
                   "role": self._call(bus, owner, path, ACCESSIBLE, "GetRoleName", None, "(s)")[0],
                   "states": {w * 32 + b for w, word in enumerate(words) for b in range(32) if word >> b & 1},
                   "value": None,
                   "labelled_by": [self._call(bus, n, p, "org.freedesktop.DBus.Properties", "Get",
                                              GLib.Variant("(ss)", (ACCESSIBLE, "Name")), "(v)")[0]
                                   for kind, targets in self._call(bus, owner, path, ACCESSIBLE, "GetRelationSet",
                                                                   None, "(a(ua(so)))")[0]
                                   if kind == LABELLED_BY for n, p in targets]}
            if "org.a11y.atspi.Value" in self._call(bus, owner, path, ACCESSIBLE, "GetInterfaces", None,
                                                    "(as)")[0]:
                obj["value"] = prop("org.a11y.atspi.Value", "CurrentValue")
            out.append(obj)
            if depth < 12:
                for _, child in self._call(bus, owner, path, ACCESSIBLE, "GetChildren", None, "(a(so))")[0]:
                    walk(child, depth + 1)
        try:
            walk(ROOT, 0)
        except GLib.Error:
            return []
        return out

    def _owner(self, bus, pid):
        for name in self._call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "ListNames", None, "(as)")[0]:
            if not name.startswith(":"):
                continue
            try:
                if self._call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                              "GetConnectionUnixProcessID", GLib.Variant("(s)", (name,)), "(u)")[0] == pid:
                    return name
            except GLib.Error:
                continue
        return None

    def _walk(self, bus, name, path, depth):
        out = [self._call(bus, name, path, "org.freedesktop.DBus.Properties", "Get",
                          GLib.Variant("(ss)", (ACCESSIBLE, "Name")), "(v)")[0]]
        if depth < 12:
            for child_name, child_path in self._call(bus, name, path, ACCESSIBLE, "GetChildren", None,
                                                     "(a(so))")[0]:
                out += self._walk(bus, child_name, child_path, depth + 1)
        return out

    @staticmethod
    def _call(bus, name, path, iface, method, args, reply):
        return bus.call_sync(name, path, iface, method, args, GLib.VariantType(reply), Gio.DBusCallFlags.NONE,
                             10000, None).unpack()

    def stop(self):
        if self._a11y is not None:
            self._a11y.close_sync(None)
            self._a11y = None
        end_process(self.proc)
        self.proc.stdout.close()
