"""The real program's windows, tray icon and ways of ending, driven as a user
would on an X display with a tray host (scripts/with-display) and no window
manager: real pointer and key presses through XTEST, and the window
manager's part (close box, minimize) played by tolvane_e2e."""

import os
import shutil
import signal
import subprocess
import time
import unittest

import tolvane_e2e as e2e

TITLE = "Brenmoor Tolvane"
NINE_KEYS = ("Hide on Start", "AutoCreatePort", "ExecuteOSO", "ExecuteEnabled", "Autostart",
             "DisconnectTimeout", "IdleDisconnect", "AllwaysConnected", "StrictBaudrate")


def raw(path):
    with open(path, "rb") as f:
        return f.read()


def keys_of(text):
    return {line.split("=", 1)[0] for line in text.splitlines() if "=" in line}


class WindowCase(e2e.TolvaneCase):

    def start(self, t, title=TITLE):
        """Starts t and waits for its main window to be on screen."""
        t.start()
        wid = e2e.wait_until(lambda: t.visible_window(title, timeout=0.5), 20)
        self.assertTrue(wid, "no visible window %r; stderr: %s" % (title, self.stderr_now(t)))
        self.assert_tray_icon(t)
        return wid

    def tolvane(self, settings="", **kw):
        t = super().tolvane(settings, **kw)
        self.addCleanup(self.close_pipes, t)
        return t

    @staticmethod
    def close_pipes(t):
        if t.proc:
            for pipe in (t.proc.stdout, t.proc.stderr):
                pipe.close()

    def assert_tray_icon(self, t):
        """Our icon sits in trayer's panel (a press before then would be lost)."""
        self.assertTrue(e2e.tray_icon_geometry(t.proc.pid), "the tray icon was not embedded")

    def error_box(self, t, timeout=20):
        """A visible, ordinary (not override-redirect) window "Tolvane" of t."""
        def find():
            for w in e2e.pid_windows(t.proc.pid):
                info = e2e.window_info(w)
                if info and not info["override"] and e2e.xdotool("getwindowname", w) == "Tolvane":
                    return w
            return None
        return e2e.wait_until(find, timeout)

    @staticmethod
    def stderr_now(t):
        if t.proc.poll() is None:
            return "(still running)"
        return t.proc.stderr.read().decode(errors="replace")

    def new_popup(self, t, before, timeout=30):
        """A visible override-redirect window of t that was not there before."""
        def find():
            for w in e2e.pid_windows(t.proc.pid):
                info = e2e.window_info(w)
                if w not in before and info and info["override"] and info["map"] == "IsViewable":
                    return w
            return None
        return e2e.wait_until(find, timeout)

    def tray_menu(self, t):
        before = set(e2e.pid_windows(t.proc.pid))
        e2e.click_tray(t.proc.pid, 3)
        menu = self.new_popup(t, before)
        self.assertTrue(menu, "the tray menu did not open")
        return menu

    @staticmethod
    def click_tray_item(menu, item):
        """A click on "&Swow window", the tray menu's first item, or "&Exit", its last."""
        info = e2e.window_info(menu)
        y = info["y"] + 10 if item == "&Swow window" else info["y"] + info["h"] - 10
        e2e.click_at(info["x"] + info["w"] // 2, y)

    def assert_exits(self, t, code):
        self.assertEqual(t.wait_exit(20), code, t.stderr.decode(errors="replace"))

    def assert_fields_saved(self, t, port_name="TestPort"):
        text = t.settings()
        for line in ("COM=" + port_name, "IP=127.0.0.1", "Port=9761"):
            self.assertIn(line, text.splitlines())

    def assert_centred(self, wid):
        info = e2e.window_info(wid)
        screen_w, screen_h = map(int, e2e.xdotool("getdisplaygeometry").split())
        self.assertLess(abs(info["x"] + info["w"] // 2 - screen_w // 2), 60, info)
        self.assertLess(abs(info["y"] + info["h"] // 2 - screen_h // 2), 60, info)

    def open_dialog(self, t, wid):
        before = set(e2e.pid_windows(t.proc.pid))
        e2e.click_in(wid, 100, 105, button=3)  # a bare spot of the window
        self.assertTrue(self.new_popup(t, before), "the window's context menu did not open")
        e2e.xdotool("key", "s")
        dialog = t.visible_window("Settings", timeout=10)
        self.assertTrue(dialog, "the settings dialog did not open")
        time.sleep(0.3)
        return dialog


class StartAndTrayTest(WindowCase):

    def test_start_shows_centred_window_and_tray_icon_and_writes_nothing(self):
        t = self.tolvane()
        before = raw(t.settings_path)
        wid = self.start(t)
        info = e2e.window_info(wid)
        self.assertEqual((info["w"], info["h"]), (339, 140))
        self.assert_centred(wid)
        time.sleep(0.5)  # let it paint
        e2e.screenshot("main-window.png")
        self.assertEqual(raw(t.settings_path), before)
        t.proc.send_signal(signal.SIGKILL)
        t.proc.wait()
        self.assertEqual(raw(t.settings_path), before)

    def test_tray_menu_exit_saves_fields_and_ends(self):
        t = self.tolvane()
        self.start(t)
        self.tray_menu(t)
        time.sleep(0.3)
        e2e.screenshot("tray-menu.png")
        e2e.xdotool("key", "e")
        self.assert_exits(t, 0)
        self.assert_fields_saved(t)


class CloseAndMinimizeTest(WindowCase):

    def test_close_without_port_saves_and_ends(self):
        t = self.tolvane()
        wid = self.start(t)
        e2e.close_request(wid)
        self.assert_exits(t, 0)
        self.assert_fields_saved(t)

    def test_close_with_port_hides_and_tray_click_shows_again(self):
        t = self.tolvane()
        wid = self.start(t)
        e2e.click_in(wid, 152 + 40, 88 + 12)  # "Create Port"
        self.assertTrue(e2e.wait_until(t.port_exists, 10), "no port after Create Port")
        before = t.settings()
        e2e.close_request(wid)
        self.assertTrue(e2e.wait_until(lambda: not e2e.viewable(wid)), "the window stayed on screen")
        time.sleep(1)
        self.assertIsNone(t.proc.poll())
        self.assertTrue(t.port_exists())
        self.assertEqual(t.settings(), before)
        e2e.click_tray(t.proc.pid, 1)
        self.assertTrue(e2e.wait_until(lambda: e2e.viewable(wid)), "a left press did not show the window")

    def test_minimize_leaves_tray_icon_and_left_press_restores(self):
        t = self.tolvane()
        wid = self.start(t)
        e2e.iconify(wid)
        self.assertTrue(e2e.wait_until(lambda: not e2e.viewable(wid)), "the window stayed on screen")
        time.sleep(0.5)
        self.assert_tray_icon(t)
        e2e.click_tray(t.proc.pid, 1)
        self.assertTrue(e2e.wait_until(lambda: e2e.viewable(wid)), "a left press did not restore the window")
        info = e2e.window_info(wid)
        self.assertEqual((info["w"], info["h"]), (339, 140))


class SettingsDialogTest(WindowCase):

    def test_ok_saves_and_writes_autostart_entry_escape_writes_nothing(self):
        t = self.tolvane()
        wid = self.start(t)
        entry = os.path.join(t.config_dir, "autostart", "Merrivane.desktop")

        dialog = self.open_dialog(t, wid)
        e2e.screenshot("settings-dialog.png")
        e2e.click_in(dialog, 8 + 8 + 10, 8 + 16 + 8)  # "Start with Windows"
        e2e.key_to(dialog, "Return")
        self.assertTrue(e2e.wait_until(lambda: not e2e.viewable(dialog)), "Enter did not close the dialog")
        self.assertTrue(keys_of(t.settings()) >= set(NINE_KEYS), t.settings())
        self.assertTrue(os.path.exists(entry))
        execs = [l for l in raw(entry).decode().splitlines() if l.startswith("Exec=")]
        self.assertEqual(len(execs), 1)
        self.assertIn(t.exe, execs[0])

        dialog = self.open_dialog(t, wid)
        e2e.click_in(dialog, 8 + 8 + 10, 8 + 16 + 8)
        e2e.key_to(dialog, "Return")
        self.assertTrue(e2e.wait_until(lambda: not os.path.exists(entry)), "the autostart entry stayed")

        saved = raw(t.settings_path)
        dialog = self.open_dialog(t, wid)
        e2e.click_in(dialog, 8 + 8 + 10, 8 + 16 + 8)
        e2e.key_to(dialog, "Escape")
        self.assertTrue(e2e.wait_until(lambda: not e2e.viewable(dialog)), "Escape did not close the dialog")
        time.sleep(0.5)
        self.assertEqual(raw(t.settings_path), saved)
        self.assertFalse(os.path.exists(entry))


class FirstShowingTest(WindowCase):

    def test_window_hidden_at_start_is_centred_when_the_tray_first_shows_it(self):
        ways = {"left press": lambda t: e2e.click_tray(1),
                "Swow window": lambda t: self.click_tray_item(self.tray_menu(t), "&Swow window")}
        for way, bring_back in ways.items():
            with self.subTest(way):
                t = self.tolvane("Hide on Start=1\n")
                t.start()
                self.assert_tray_icon(t)
                self.assertFalse(t.visible_window(TITLE, timeout=1), "the window showed despite Hide on Start")
                bring_back(t)
                wid = t.visible_window(TITLE, timeout=10)
                self.assertTrue(wid, "the tray did not show the window")
                self.assert_centred(wid)
                t.stop()  # one tray icon at a time


class TrayDuringModalTest(WindowCase):
    """The tray icon takes real presses while the settings dialog or a
    message box is open: a left press shows the window, a right press opens
    the tray menu, and its "&Exit" ends the program."""

    def assert_tray_live_under(self, t, wid, modal):
        e2e.iconify(wid)
        self.assertTrue(e2e.wait_until(lambda: not e2e.viewable(wid)), "the window stayed on screen")
        e2e.click_tray(1)
        self.assertTrue(e2e.wait_until(lambda: e2e.viewable(wid)), "a left press did not show the window")
        self.assertTrue(e2e.viewable(modal), "the modal window went away")
        self.click_tray_item(self.tray_menu(t), "&Exit")
        self.assert_exits(t, 0)

    def test_settings_dialog_open(self):
        t = self.tolvane()
        wid = self.start(t)
        dialog = self.open_dialog(t, wid)
        e2e.click_in(dialog, 8 + 8 + 10, 8 + 16 + 8)  # "Start with Windows": an edit Exit does not save
        self.assert_tray_live_under(t, wid, dialog)
        # The dialog closed as if cancelled: only the connection fields are written.
        self.assert_fields_saved(t)
        self.assertFalse(keys_of(t.settings()) & set(NINE_KEYS), t.settings())
        self.assertFalse(os.path.exists(os.path.join(t.config_dir, "autostart", "Merrivane.desktop")))

    def test_message_box_open(self):
        t = self.tolvane(port_name=".")  # a name no port can have
        wid = self.start(t)
        e2e.click_in(wid, 152 + 40, 88 + 12)  # "Create Port"
        box = t.visible_window("Error", timeout=10)
        self.assertTrue(box, "no \"Unable to create COM Port!\" box")
        self.assert_tray_live_under(t, wid, box)
        self.assert_fields_saved(t, port_name=".")

    def test_message_box_at_start_up_while_hidden(self):
        t = self.tolvane("Hide on Start=1\nAutoCreatePort=1\n", port_name=".")
        t.start()
        box = t.visible_window("Error", timeout=20)
        self.assertTrue(box, "no \"Unable to create COM Port!\" box")
        self.assert_tray_icon(t)
        self.assert_centred(box)
        e2e.click_tray(1)
        wid = t.visible_window(TITLE, timeout=10)
        self.assertTrue(wid, "a left press did not show the window")
        self.assert_centred(wid)
        self.click_tray_item(self.tray_menu(t), "&Exit")
        self.assert_exits(t, 0)


class EndingTest(WindowCase):

    def test_sigterm_with_port_saves_fields_and_removes_port(self):
        t = self.tolvane("AutoCreatePort=1\nHide on Start=1\n")
        t.start()
        self.assertTrue(e2e.wait_until(t.port_exists, 20), "no port at start")
        self.assert_tray_icon(t)
        self.assertFalse(t.visible_window(TITLE, timeout=1), "the window showed despite Hide on Start")
        e2e.send_when_caught(t.proc, signal.SIGTERM)
        self.assert_exits(t, 0)
        self.assertFalse(t.port_exists())
        self.assert_fields_saved(t)

    def test_bad_port_number_shows_error_box_and_ends_with_1(self):
        t = self.tolvane("Port=abc\n")
        before = raw(t.settings_path)
        t.start()
        box = self.error_box(t)
        self.assertTrue(box, "no error box")
        self.assertFalse(t.visible_window(TITLE, timeout=1))
        e2e.key_to(box, "Return")
        self.assert_exits(t, 1)
        self.assertIn("'abc' is not a valid integer value.", t.stderr.decode(errors="replace"))
        self.assertEqual(raw(t.settings_path), before)

    def test_exit_with_read_only_settings_shows_error_and_keeps_running(self):
        if os.geteuid() != 0 or not shutil.which("setpriv"):
            self.skipTest("needs root and setpriv to run as an unprivileged user")
        t = self.tolvane()
        os.chmod(t.dir, 0o755)
        os.chmod(t.settings_path, 0o444)
        os.chown(t.run_dir, 65534, 65534)
        before = raw(t.settings_path)
        t.proc = subprocess.Popen(
            ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", t.exe],
            env=t.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertTrue(t.visible_window(TITLE, timeout=20), "no window as an unprivileged user")
        self.assert_tray_icon(t)
        self.assertFalse(self.error_box(t, timeout=0.5))
        self.tray_menu(t)
        e2e.xdotool("key", "e")
        self.assertTrue(self.error_box(t, timeout=10), "no error box")
        time.sleep(0.3)
        e2e.screenshot("read-only-settings-error.png")
        time.sleep(1)
        self.assertIsNone(t.proc.poll(), "the program ended")
        self.assertEqual(raw(t.settings_path), before)
        t.proc.kill()
        t.proc.wait()


if __name__ == "__main__":
    unittest.main(verbosity=2)
