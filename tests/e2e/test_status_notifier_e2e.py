"""The real program on a desktop whose tray is a StatusNotifierItem host:
waybar's tray under sway, mako for notifications, on a private session bus,
all as an unprivileged user. What the host sees over D-Bus: the item, its
menu (shown by the host itself) and its left press; the "Connection Error"
balloon as a notification that the next attempt withdraws."""

import os
import re
import sys
import time
import unittest

import serial

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop_e2e as desk  # noqa: E402
import tolvane_e2e as e2e  # noqa: E402

TITLE = "Brenmoor Tolvane"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"


class StatusNotifierTest(e2e.TolvaneCase):

    def setUp(self):
        if not e2e.can_drop_privileges():
            self.skipTest("needs root and setpriv: sway runs as an unprivileged user")

    def start_session(self, bar=True):
        self.session = desk.SwaySession(bar)
        self.addCleanup(self.session.stop)

    def start(self, settings):
        t = desk.SwayTolvane(self.session, settings)
        self.addCleanup(t.stop)
        t.start()
        self.assertTrue(e2e.wait_until(lambda: TITLE in self.session.windows(), 30),
                        "no window in sway; stderr: %s" % t.stderr_text())
        self.assertTrue(e2e.wait_until(t.port_exists, 20), "no port at start")
        return t

    def close(self):
        """The compositor's close request (sway's kill)."""
        self.assertEqual(self.session.run(["swaymsg", '[title="^%s$"] kill' % TITLE]).returncode, 0)

    def item(self, t):
        """The bus name and path the program's item registered with the watcher."""
        def registered():
            for entry in re.findall(r"'([^']+)'", self.session.watcher_property("RegisteredStatusNotifierItems")):
                name, _, path = entry.partition("/")
                pid = self.session.gdbus("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                         "org.freedesktop.DBus.GetConnectionUnixProcessID", name)
                if pid == "(uint32 %d,)" % t.proc.pid:
                    return name, "/" + path
            return None
        return e2e.wait_until(registered, 20)

    def menu_path(self, name, path):
        """Where the item exports its menu ("/NO_DBUSMENU" for none)."""
        found = re.findall(r"'([^']*)'", self.session.gdbus(name, path, "org.freedesktop.DBus.Properties.Get",
                                                           ITEM, "Menu"))
        return found[0] if found else None

    def menu_items(self, name, menu_path):
        """The exported menu's entries, as (id, label) in order; a separator's label is "-"."""
        layout = self.session.gdbus(name, menu_path, MENU + ".GetLayout", "0", "int32 -1", "@as []")
        return [(int(i), label or "-") for i, props in re.findall(r"<\((\d+), \{([^}]*)\}", layout)
                for label in [(re.findall(r"'label': <'([^']*)'>", props) or [None])[0]]]

    def click(self, name, menu_path, item_id):
        return self.session.gdbus(name, menu_path, MENU + ".Event", str(item_id), "clicked", "<int32 0>", "uint32 0")

    def test_item_menu_left_press_and_balloon(self):
        self.start_session()
        t = self.start("AutoCreatePort=1\nPort=%d\n" % e2e.free_tcp_port())

        # The item is registered, and its menu is exported for the host to draw.
        found = self.item(t)
        self.assertTrue(found, "the item is not registered: %s"
                        % self.session.watcher_property("RegisteredStatusNotifierItems"))
        name, path = found
        menu_path = self.menu_path(name, path)
        self.assertNotIn(menu_path, (None, "/NO_DBUSMENU"))
        entries = self.menu_items(name, menu_path)
        self.assertEqual([label for _, label in entries], ["_Swow window", "-", "_Exit"])
        ids = {label: i for i, label in entries}

        # The attempt made at start-up is given up: the balloon is a notification.
        def error_notification():
            return [n for n in self.session.notifications()
                    if (n.get("app-name"), n.get("summary"), n.get("body"))
                    == ("Tolvane", "Connection Error", "Unable to connect to device!")]
        self.assertTrue(e2e.wait_until(error_notification, 20), "notifications: %s" % self.session.notifications())
        time.sleep(0.5)
        self.session.screenshot("status-notifier-tray.png")
        # The next attempt (an application opens the port) withdraws it.
        with serial.Serial(t.port_path, 9600, timeout=1):
            self.assertTrue(e2e.wait_until(lambda: not error_notification(), 10), "the notification stayed")

        # A close request hides the window to the tray; a left press (Activate)
        # and "Swow window" each bring it back.
        for way_back in ("Activate", "Swow window"):
            with self.subTest(way_back):
                self.close()
                self.assertTrue(e2e.wait_until(lambda: TITLE not in self.session.windows(), 10),
                                "the window stayed: %s" % self.session.windows())
                self.assertIsNone(t.proc.poll())
                self.assertTrue(t.port_exists())
                if way_back == "Activate":
                    self.assertEqual(self.session.gdbus(name, path, ITEM + ".Activate", "0", "0"), "()")
                else:
                    self.assertEqual(self.click(name, menu_path, ids["_Swow window"]), "()")
                self.assertTrue(e2e.wait_until(lambda: TITLE in self.session.windows(), 10),
                                "%s did not show the window" % way_back)

        # "Exit" from the host's menu: no application holds the port, so it
        # goes and the program ends.
        self.assertEqual(self.click(name, menu_path, ids["_Exit"]), "()")
        self.assertEqual(t.wait_exit(20), 0, t.stderr_text())
        self.assertFalse(os.path.lexists(t.port_path), "port link left behind")
        self.assertIn("COM=TestPort", t.settings())

    def test_a_tray_started_later_gets_the_item(self):
        self.start_session(bar=False)
        t = self.start("AutoCreatePort=1\nAllwaysConnected=0\n")
        # No tray: the close request minimizes, which sway does not do, so
        # the window stays.
        self.close()
        time.sleep(1)
        self.assertIn(TITLE, self.session.windows())
        self.assertIsNone(t.proc.poll())

        self.session.start_bar()
        found = self.item(t)
        self.assertTrue(found, "the item did not come to the tray started later")
        name, path = found
        self.assertEqual([label for _, label in self.menu_items(name, self.menu_path(name, path))],
                         ["_Swow window", "-", "_Exit"])
        self.close()
        self.assertTrue(e2e.wait_until(lambda: TITLE not in self.session.windows(), 10), "not hidden to the tray")
        self.assertEqual(self.session.gdbus(name, path, ITEM + ".Activate", "0", "0"), "()")
        self.assertTrue(e2e.wait_until(lambda: TITLE in self.session.windows(), 10), "a left press did not show it")


if __name__ == "__main__":
    unittest.main(verbosity=2)
