"""The real program on an X desktop with a window manager and a taskbar but
no tray (as stock GNOME is): every way to the tray minimizes the window
instead, so it stays on the taskbar; a tray started later gets the icon,
whose left press brings the window back, and hiding to it works again."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop_e2e as desk  # noqa: E402
import tolvane_e2e as e2e  # noqa: E402

TITLE = "Brenmoor Tolvane"


class NoTrayTest(e2e.TolvaneCase):

    def setUp(self):
        self.desktop = desk.TraylessDisplay()
        self.addCleanup(self.desktop.stop)

    def start(self, settings=""):
        t = self.tolvane(settings)
        t.start()
        self.addCleanup(lambda: [p.close() for p in (t.proc.stdout, t.proc.stderr)])
        wid = t.window(TITLE, timeout=20)
        self.assertTrue(wid, "no main window")
        return t, int(wid)

    def assert_minimized_on_taskbar(self, wid):
        self.assertTrue(e2e.wait_until(lambda: desk.wm_state(wid) == "Iconic", 10),
                        "WM_STATE is %s" % desk.wm_state(wid))
        # Still so a while later: the program did not take it off the taskbar.
        time.sleep(1)
        self.assertEqual(desk.wm_state(wid), "Iconic")
        self.assertIn(wid, desk.managed_windows())

    def test_close_with_port_minimizes_and_a_later_tray_brings_it_back(self):
        t, wid = self.start("AutoCreatePort=1\n")
        self.assertTrue(e2e.wait_until(t.port_exists, 20), "no port at start")
        self.assertTrue(e2e.wait_until(lambda: desk.wm_state(wid) == "Normal", 10))
        e2e.close_request(wid)
        self.assert_minimized_on_taskbar(wid)
        e2e.screenshot("no-tray-minimized.png")
        self.assertIsNone(t.proc.poll())
        self.assertTrue(t.port_exists())

        # A panel started afterwards: the icon appears in it without a restart.
        self.desktop.start_tray()
        icon = e2e.tray_icon_geometry(t.proc.pid, 20)
        self.assertTrue(icon, "the icon did not come to the tray")
        e2e.click_tray(t.proc.pid, 1)
        self.assertTrue(e2e.wait_until(lambda: desk.wm_state(wid) == "Normal" and e2e.viewable(wid), 10),
                        "a left press did not restore the window")

        # With the tray there, closing hides to it again.
        e2e.close_request(wid)
        self.assertTrue(e2e.wait_until(lambda: wid not in desk.managed_windows(), 10),
                        "the window was not hidden to the tray")
        self.assertFalse(e2e.viewable(wid))
        time.sleep(1)  # a press of its own, not the second of a double click
        e2e.click_tray(t.proc.pid, 1)
        self.assertTrue(e2e.wait_until(lambda: e2e.viewable(wid), 10), "a left press did not show the window")

    def test_minimize_button_keeps_the_window_on_the_taskbar(self):
        t, wid = self.start()
        self.assertTrue(e2e.wait_until(lambda: desk.wm_state(wid) == "Normal", 10))
        e2e.xdotool("windowminimize", str(wid))
        self.assert_minimized_on_taskbar(wid)

    def test_run_minimized_starts_minimized_on_the_taskbar(self):
        t, wid = self.start("Hide on Start=1\nAutoCreatePort=1\n")
        self.assertTrue(e2e.wait_until(t.port_exists, 20), "no port at start")
        self.assertEqual(desk.initial_state(wid), "Iconic State")
        self.assert_minimized_on_taskbar(wid)


if __name__ == "__main__":
    unittest.main(verbosity=2)
