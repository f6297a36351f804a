"""The real program under KDE Plasma's compositor, KWin 5.27 (Wayland, its
virtual backend), as an unprivileged user on a private session bus. Tolvane
is a native Wayland client there (KWin draws the title bars); the settings
dialog, minimized as KWin minimizes a window (its scripting, as its title
bar's button and its Meta+PgDown do it), or left for the main window it
blocks, comes back in front with the focus when the main window is
clicked, and its buttons work."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop_e2e as desk  # noqa: E402
import tolvane_e2e as e2e  # noqa: E402

TITLE = "Brenmoor Tolvane"


def client_js(title):
    return "workspace.clientList().filter(c => c.caption == %r)" % title


class KdeTest(e2e.TolvaneCase):

    def setUp(self):
        missing = [p for p in desk.KDE_PACKAGES if not desk.installed(p)]
        if missing:
            self.skipTest("not installed: %s (scripts/deps test installs them)" % " ".join(missing))
        if not e2e.can_drop_privileges():
            self.skipTest("needs root and setpriv: KWin runs as an unprivileged user")
        self.session = desk.KwinSession()
        self.addCleanup(self.session.stop)

    def window(self, title):
        """The window's own area (x, y, w, h) on the screen, None when it is not shown."""
        found = self.session.eval(client_js(title) + ".filter(c => !c.minimized && !c.hidden).map(c => "
                                  "[c.bufferGeometry.x, c.bufferGeometry.y, c.bufferGeometry.width, "
                                  "c.bufferGeometry.height])")
        return found[0] if found else None

    def bare_spot(self):
        """A spot of the main window with nothing of its own under it, where
        the dialog does not cover it (KWin puts the dialog over the middle of
        the main window)."""
        x, y, w, _ = self.window(TITLE)
        over = self.session.eval(client_js("Settings") + ".map(c => [c.x, c.y, c.width, c.height])")
        for dx, dy in ((100, 105), (15, 105), (w - 15, 105), (15, 60)):
            if not any(ox <= x + dx < ox + ow and oy <= y + dy < oy + oh for ox, oy, ow, oh in over):
                return x + dx, y + dy
        self.fail("the dialog covers the main window: %s" % over)

    def focused(self):
        return self.session.eval("workspace.activeClient ? workspace.activeClient.caption : null")

    def open_settings(self):
        """Settings from the main window's context menu, as a user picks it."""
        popups = "workspace.clientList().filter(c => c.transient && !c.caption).map(c => [c.x, c.y, c.width, c.height])"
        hand = self.session.input
        for _ in range(3):
            x, y, _, _ = self.window(TITLE)
            hand.click(x + 100, y + 105, button=hand.BTN_RIGHT)  # a bare spot: the context menu
            menu = e2e.wait_until(lambda: [m for m in self.session.eval(popups) if m[2] > 0], 10)
            if not menu:
                continue
            time.sleep(0.3)
            mx, my, mw, mh = menu[0]
            hand.click(mx + mw // 2, my + mh // 4)  # "&Settings", the first of its two items
            if e2e.wait_until(lambda: self.window("Settings"), 5):
                return
        self.fail("no settings dialog")

    def test_settings_dialog_comes_back_with_the_focus(self):
        t = desk.SwayTolvane(self.session, "Port=%d\nHide on Start=0\n" % e2e.free_tcp_port())
        self.addCleanup(t.stop)
        t.start()
        self.assertTrue(e2e.wait_until(lambda: self.window(TITLE), 30),
                        "no window in KWin; stderr: %s" % t.stderr_text())
        self.assertEqual(self.session.eval(client_js(TITLE) + "[0].minimizable"), True)
        self.session.history()
        hand = self.session.input

        def at(title, x, y):
            area = self.window(title)
            return area[0] + x, area[1] + y

        run_minimized = (8 + 136 + 7, 8 + 16 + 8)
        buttons = {"Ok": (104 + 37, 256 + 12), "Cancel": (192 + 37, 256 + 12)}
        for way, button, saved in (("left", "Cancel", "0"), ("kwin", "Ok", "1"), ("keys", "Cancel", "1")):
            with self.subTest(way):
                self.open_settings()
                self.assertTrue(e2e.wait_until(lambda: self.focused() == "Settings", 10), "opened without the focus")
                # KWin offers a minimize for it, as for any window.
                self.assertEqual(self.session.eval(client_js("Settings") + "[0].minimizable"), True)
                seen = len(self.session.history())
                if way == "kwin":
                    self.session.eval("%s.forEach(c => c.minimized = true)" % client_js("Settings"))
                elif way == "keys":
                    hand.chord(hand.KEY_LEFTMETA, hand.KEY_PAGEDOWN)
                if way != "left":
                    self.assertTrue(e2e.wait_until(lambda: "minimize Settings" in self.session.history()[seen:], 10),
                                    "not minimized: %s" % self.session.history()[seen:])
                hand.click(*self.bare_spot())
                self.assertTrue(e2e.wait_until(lambda: "focus " + TITLE in self.session.history()[seen:], 10),
                                "KWin never made the main window active: %s" % self.session.history()[seen:])
                back = lambda: self.focused() == "Settings" and self.window("Settings")
                self.assertTrue(e2e.wait_until(back, 10), "the dialog is not back with the focus: %s; focus on %s"
                                % (self.session.history()[seen:], self.focused()))
                # It stays in front: the main window does not take the focus back.
                self.assertFalse(e2e.wait_until(lambda: self.focused() != "Settings", 1),
                                 self.session.history()[seen:])
                if button == "Ok":
                    hand.click(*at("Settings", *run_minimized))
                hand.click(*at("Settings", *buttons[button]))
                self.assertTrue(e2e.wait_until(lambda: not self.window("Settings"), 10), "%s left it open" % button)
                self.assertIn("Hide on Start=%s" % saved, t.settings())
                self.assertTrue(e2e.wait_until(lambda: self.focused() == TITLE, 10), "the main window is not active")
        self.assertIsNone(t.proc.poll(), t.stderr_text())


if __name__ == "__main__":
    unittest.main(verbosity=2)
