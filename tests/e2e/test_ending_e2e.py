"""The real program ended as the desktop ends it: SIGTERM and SIGHUP with a
settings.ini it may not write (run as an unprivileged user, after refused
"Exit"s) or while start-up shows a box, Ctrl+C in its terminal (SIGINT), and
the loss of its X display. Each time it ends with code 0 and its port's link
gone."""

import os
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tolvane_e2e as e2e  # noqa: E402
from test_window_e2e import TITLE, WindowCase  # noqa: E402


def saved_fields(t):
    lines = t.settings().splitlines()
    return all(line in lines for line in ("COM=TestPort", "IP=127.0.0.1", "Port=9761"))


class ReadOnlySettingsTest(WindowCase):

    def test_refused_exit_can_be_tried_again_and_signals_still_end_it(self):
        if not e2e.can_drop_privileges():
            self.skipTest("needs root and setpriv to run as an unprivileged user")
        # The signal comes after the boxes are closed, or while one is open.
        for sig, box_left_open in ((signal.SIGTERM, False), (signal.SIGHUP, True)):
            with self.subTest(signal=sig.name, box_left_open=box_left_open):
                t = e2e.UnprivilegedTolvane("AutoCreatePort=1\n")
                self.addCleanup(t.stop)
                os.chmod(t.settings_path, 0o444)  # in a directory of root's
                before = t.settings_bytes()
                t.start()
                self.assertTrue(e2e.wait_until(t.port_exists, 20), "no port at start")
                self.assertTrue(t.visible_window(TITLE, timeout=20), "no window")
                self.assert_tray_icon(t)

                for attempt in range(2):
                    self.tray_menu(t)
                    e2e.xdotool("key", "e")
                    box = self.error_box(t, timeout=10)
                    self.assertTrue(box, "no error box for Exit number %d" % (attempt + 1))
                    if box_left_open and attempt == 1:
                        break
                    e2e.key_to(box, "Return")
                    self.assertTrue(e2e.wait_until(lambda: not e2e.viewable(box)), "the box stayed")
                self.assertIsNone(t.proc.poll(), "a refused Exit ended the program")
                self.assertTrue(t.port_exists())

                t.proc.send_signal(sig)
                self.assertEqual(t.wait_exit(20), 0, t.stderr_text())
                self.assertFalse(os.path.lexists(t.port_path), "port link left behind")
                self.assertIn("tolvane: Unable to write to %s.\n" % t.settings_path, t.stderr_text())
                self.assertEqual(t.settings_bytes(), before)


class StartUpTest(e2e.AcceptanceCase):

    def test_signal_while_start_up_shows_a_box_ends_it(self):
        # A name that is refused, and no "Com3" to attach to: start-up shows
        # "Unable to create COM Port!" and waits.
        t = self.start("AutoCreatePort=1\n", port_name="a/b", wait_port=False)
        before = t.settings_bytes()
        self.assertTrue(t.visible_window("Error", timeout=20), "no box at start-up")
        t.proc.send_signal(signal.SIGTERM)
        self.assertEqual(t.wait_exit(20), 0, t.stderr_text())
        self.assertEqual(t.settings_bytes(), before + b"Port=9761\n")


class InterruptTest(e2e.AcceptanceCase):

    def test_ctrl_c_in_the_terminal_ends_it_as_the_session_end_does(self):
        t = self.start("AutoCreatePort=1\n")
        self.assertFalse(saved_fields(t))  # no "Port" yet
        e2e.send_when_caught(t.proc, signal.SIGINT)
        self.assertEqual(t.wait_exit(20), 0, t.stderr_text())
        self.assertFalse(os.path.lexists(t.port_path), "port link left behind")
        self.assertTrue(saved_fields(t), t.settings())


class LostDisplayTest(e2e.TolvaneCase):

    def test_lost_display_ends_it_with_the_fields_saved_and_the_port_released(self):
        for way in ("the server goes away", "its connection is closed"):
            with self.subTest(way=way):
                display = e2e.PrivateDisplay()
                self.addCleanup(display.stop)
                t = e2e.QuietTolvane("AutoCreatePort=1\n")
                self.addCleanup(t.stop)
                t.extra_env["DISPLAY"] = display.name
                t.start()
                self.assertTrue(e2e.wait_until(t.port_exists, 20), "no port at start")
                window = e2e.wait_until(lambda: display.run("xdotool", "search", "--onlyvisible", "--pid",
                                                            str(t.proc.pid), "--name", "^%s$" % TITLE), 20)
                self.assertTrue(window, "no window on %s" % display.name)
                self.assertFalse(saved_fields(t))  # no "Port" yet

                if way == "the server goes away":
                    display.stop()
                else:
                    display.run("xkill", "-id", window.split()[0])
                self.assertEqual(t.wait_exit(20), 0, t.stderr_text())
                self.assertFalse(os.path.lexists(t.port_path), "port link left behind")
                self.assertTrue(saved_fields(t), t.settings())


if __name__ == "__main__":
    unittest.main(verbosity=2)
