"""The real program as a native Wayland client of Weston's headless
compositor, which has no tray: the window appears, the port is made and
data goes both ways through it, and a close request with the port minimizes
the window (the program and its port go on) instead of hiding it. And in a
Wayland session with an X server at hand: where the compositor leaves title
bars to its clients (Weston), the window goes to the X server, whose window
manager draws one with the buttons the window asks for; where it draws them
itself (sway), or where the user chose Wayland, the window stays there, and
so it does where DISPLAY names an X server that is gone or does not answer."""

import os
import shutil
import socket
import sys
import tempfile
import time
import unittest

import serial

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop_e2e as desk  # noqa: E402
import tolvane_e2e as e2e  # noqa: E402

TITLE = "Brenmoor Tolvane"


def round_trip(port_path, data, device):
    """data written to the port reaches the device, and its echo comes back."""
    before = len(device.received)
    with serial.Serial(port_path, 115200, timeout=10) as s:
        s.write(data)
        back = s.read(len(data))
    device.wait_received(before + len(data))
    return bytes(device.received[before:]), back


class GoneDisplay:
    """A display number held by a lock file, as an X server holds its own,
    with no X server behind it: nothing at its socket, a socket left by a
    server that died (`socket="stale"`), or one that takes connections and
    never answers them (`socket="silent"`)."""

    def __init__(self, socket_kind=None):
        os.makedirs("/tmp/.X11-unix", mode=0o1777, exist_ok=True)
        self.lock = self.path = self.listener = None
        for n in range(400, 500):
            path, lock = "/tmp/.X11-unix/X%d" % n, "/tmp/.X%d-lock" % n
            if os.path.exists(path):
                continue
            try:
                fd = os.open(lock, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o444)
            except FileExistsError:
                continue
            os.write(fd, b"%10d\n" % os.getpid())
            os.close(fd)
            self.lock, self.path, self.name = lock, path, ":%d" % n
            break
        else:
            raise RuntimeError("no display number free")
        if socket_kind:
            self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.listener.bind(self.path)
            self.listener.listen(8)
            if socket_kind == "stale":
                self.listener.close()
                self.listener = None

    def stop(self):
        if self.listener:
            self.listener.close()
        for f in (self.path, self.lock):
            try:
                os.unlink(f)
            except FileNotFoundError:
                pass


class WestonTest(e2e.TolvaneCase):

    def setUp(self):
        self.weston = desk.Weston()
        self.addCleanup(self.weston.stop)

    def test_window_port_and_data_then_close_minimizes(self):
        device = self.device(echo=True)
        t = desk.WaylandTolvane(self.weston.display, "Port=%d\nAutoCreatePort=1\n" % device.port)
        self.addCleanup(t.stop)
        t.start()
        self.addCleanup(lambda: [p.close() for p in (t.proc.stdout, t.proc.stderr)])

        self.assertTrue(e2e.wait_until(lambda: self.weston.shows(TITLE), 30),
                        "no window on Weston; stderr: %s" % (t.proc.poll() is not None and t.proc.stderr.read()))
        self.assertTrue(e2e.wait_until(t.port_exists, 20), "no port at start")
        self.assertTrue(device.wait_connected(20), "no connection to the device")
        data = bytes(range(256)) * 4
        self.assertEqual(round_trip(t.port_path, data, device), (data, data))
        time.sleep(0.5)  # the status bar repainted
        self.assertTrue(self.weston.screenshot("weston-main-window.png"), "no screenshot")

        # The compositor's close request: minimized, never withdrawn.
        self.weston.tap.close(TITLE)
        self.assertTrue(e2e.wait_until(lambda: "set_minimized" in self.weston.tap.asked(TITLE), 10),
                        "asked of the window: %s" % self.weston.tap.asked(TITLE))
        self.assertTrue(e2e.wait_until(lambda: not self.weston.shows(TITLE), 10), "still on the screen")
        time.sleep(1)
        self.assertNotIn("destroy", self.weston.tap.asked(TITLE))
        self.assertTrue(self.weston.tap.has_window(TITLE))
        self.assertIsNone(t.proc.poll(), "the program ended")
        self.assertTrue(t.port_exists())
        self.assertEqual(round_trip(t.port_path, data[::-1], device), (data[::-1], data[::-1]))


class WindowSystemTest(e2e.TolvaneCase):

    def start(self, display, platform=None, settings="", x11=None, port=None):
        self.x11 = x11 or e2e.PrivateDisplay()
        self.addCleanup(self.x11.stop)
        t = desk.WaylandSessionTolvane(display, self.x11.name,
                                       "Port=%d\n%s" % (port or e2e.free_tcp_port(), settings), platform=platform)
        self.addCleanup(t.stop)
        t.start()
        return t

    def on_x11(self):
        return bool(self.x11.run("xdotool", "search", "--name", TITLE))

    def assert_goes_to(self, t, shows, x11):
        where = self.on_x11 if x11 else shows
        elsewhere = shows if x11 else self.on_x11
        self.assertTrue(e2e.wait_until(where, 30), "no window %s; stderr: %s"
                        % ("on the X server" if x11 else "on the compositor", t.proc.poll() is not None
                           and t.proc.stderr.read()))
        time.sleep(1)
        self.assertFalse(elsewhere(), "a window on both")

    def test_weston_leaves_title_bars_to_clients_so_the_window_goes_to_the_x_server(self):
        # The program it starts once the port is made chooses for itself.
        scratch = tempfile.mkdtemp(prefix="tolvane-started-")
        self.addCleanup(shutil.rmtree, scratch, True)
        seen, script = os.path.join(scratch, "env"), os.path.join(scratch, "started.sh")
        with open(script, "w") as f:
            f.write("#!/bin/sh\nenv > %s.part && mv %s.part %s\n" % (seen, seen, seen))
        os.chmod(script, 0o755)
        started = "AutoCreatePort=1\nExecuteEnabled=1\nAutostart=%s\n" % script
        for platform, x11 in ((None, True), ("wayland", False)):
            with self.subTest(platform=platform):
                weston = desk.Weston()
                self.addCleanup(weston.stop)
                self.assert_goes_to(self.start(weston.display, platform, started if x11 else ""),
                                    lambda: weston.shows(TITLE), x11)
                if x11:
                    self.assertTrue(e2e.wait_until(lambda: os.path.exists(seen), 10), "the program was not started")
                    with open(seen) as f:
                        self.assertEqual([v for v in f.read().splitlines() if v.startswith("QT_QPA_PLATFORM=")], [])

    def test_weston_with_the_x_server_gone_or_silent_stays_a_wayland_client(self):
        data = bytes(range(256)) * 2
        for kind in (None, "stale", "silent"):
            with self.subTest(socket=kind):
                device = self.device(echo=True)
                weston = desk.Weston()
                self.addCleanup(weston.stop)
                t = self.start(weston.display, settings="AutoCreatePort=1\n", x11=GoneDisplay(kind), port=device.port)
                self.addCleanup(lambda t=t: [p.close() for p in (t.proc.stdout, t.proc.stderr)])
                self.assertTrue(e2e.wait_until(lambda: weston.shows(TITLE), 30), "no window on Weston; stderr: %s"
                                % (t.proc.poll() is not None and t.proc.stderr.read()))
                self.assertTrue(e2e.wait_until(t.port_exists, 20), "no port at start")
                self.assertTrue(device.wait_connected(20), "no connection to the device")
                self.assertEqual(round_trip(t.port_path, data, device), (data, data))

    def test_sway_draws_title_bars_so_the_window_stays_a_wayland_one(self):
        if not e2e.can_drop_privileges():
            self.skipTest("needs root and setpriv: sway runs as an unprivileged user")
        session = desk.SwaySession(bar=False)
        self.addCleanup(session.stop)
        display = os.path.join(session.run_dir, session.env["WAYLAND_DISPLAY"])
        self.assert_goes_to(self.start(display), lambda: TITLE in session.windows(), False)


if __name__ == "__main__":
    unittest.main(verbosity=2)
