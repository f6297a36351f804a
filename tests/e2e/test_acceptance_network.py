"""The real program against devices that are away, idle or always on, and
its start-up in the tray."""

import os
import socket
import sys
import time
import unittest

import serial

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tolvane_e2e import (AcceptanceCase, free_tcp_port, screenshot, top_level_windows,  # noqa: E402
                         tray_icon_geometry, wait_until)


def _connected(sock):
    try:
        sock.getpeername()
        return True
    except OSError:
        return False


class NetworkTest(AcceptanceCase):
    def unreachable(self, how):
        """A device port that never answers: full backlog, or nothing listening."""
        if how == "nothing listening":
            return free_tcp_port(), lambda: None
        srv = socket.socket()
        srv.bind(("127.0.0.1", 0))
        srv.listen(0)
        self.addCleanup(srv.close)
        # Fill the accept queue until the kernel starts dropping SYNs: only
        # then does a connect hang. How many it takes is the kernel's choice.
        fillers = []
        while True:
            f = socket.socket()
            self.addCleanup(f.close)
            f.setblocking(False)
            f.connect_ex(srv.getsockname())
            fillers.append(f)
            established = wait_until(lambda: f.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0
                                     and _connected(f), 1.0)
            if not established:
                break
        return srv.getsockname()[1], lambda: ([f.close() for f in fillers], srv.close())

    def test_unreachable_device_balloon_then_device_comes_up(self):
        for how in ("full backlog", "nothing listening"):
            with self.subTest(how):
                port, take_down = self.unreachable(how)
                t = self.start("AutoCreatePort=1\nAllwaysConnected=0\nHide on Start=1\nPort=%d\n" % port)
                with serial.Serial(t.port_path, 9600, timeout=1) as app:
                    began = time.monotonic()
                    app.write(b"first ")
                    balloon = wait_until(lambda: top_level_windows(t.proc.pid), 30)
                    self.assertTrue(balloon, "no balloon")
                    self.assertGreater(time.monotonic() - began, 5)
                    screenshot("connection-error.png" if how == "full backlog" else "connection-error-refused.png")
                    take_down()
                    dev = self.device(port=port)
                    app.write(b"second")
                    self.assertTrue(dev.wait_received(12), "nothing arrived after the device came up")
                    self.assertEqual(bytes(dev.received), b"first second")
                    # The new attempt takes the old balloon away.
                    self.assertTrue(wait_until(lambda: not top_level_windows(t.proc.pid), 10))
                self.assertEndsCleanly(t)

    def test_idle_link_closes_and_next_write_reconnects(self):
        dev = self.device()
        t = self.start("AutoCreatePort=1\nAllwaysConnected=0\nIdleDisconnect=1\nDisconnectTimeout=1\nPort=%d\n"
                       % dev.port)
        with serial.Serial(t.port_path, 9600, timeout=1) as app:
            app.write(b"one")
            self.assertTrue(dev.wait_received(3))
            sent = time.monotonic()
            self.assertTrue(wait_until(lambda: dev.conn is None, 15), "idle link not closed")
            self.assertGreater(time.monotonic() - sent, 0.5)
            app.write(b"two")
            self.assertTrue(dev.wait_received(6))
            self.assertEqual((bytes(dev.received), dev.accepted), (b"onetwo", 2))
        self.assertEndsCleanly(t)

    def test_idle_time_too_long_for_the_timer_never_closes_soon(self):
        # Seconds x 1000 one past what 32 bits hold: wrapped, 0.7 s.
        dev = self.device()
        t = self.start("AutoCreatePort=1\nAllwaysConnected=0\nIdleDisconnect=1\nDisconnectTimeout=4294968\n"
                       "Port=%d\n" % dev.port)
        with serial.Serial(t.port_path, 9600, timeout=1) as app:
            app.write(b"one")
            self.assertTrue(dev.wait_received(3))
            time.sleep(3)
            self.assertIsNotNone(dev.conn, "the idle link was closed")
            self.assertEqual(dev.accepted, 1)
        self.assertEndsCleanly(t)

    def test_allways_connected_decides_when_the_device_is_called(self):
        for always in (1, 0):
            with self.subTest(AllwaysConnected=always):
                dev = self.device()
                t = self.start("AutoCreatePort=1\nAllwaysConnected=%d\nPort=%d\n" % (always, dev.port))
                if always:
                    self.assertTrue(dev.wait_connected(15), "no connection after start-up")
                else:
                    time.sleep(3)
                    self.assertEqual(dev.accepted, 0)
                    with serial.Serial(t.port_path, 9600, timeout=1):
                        self.assertTrue(dev.wait_connected(15), "no connection when the port was opened")
                self.assertEqual(dev.accepted, 1)
                self.assertEndsCleanly(t)

    def test_create_port_on_startup_with_run_minimized(self):
        for hide in (1, 0):
            with self.subTest(hide=hide):
                t = self.start("AutoCreatePort=1\nAllwaysConnected=0\nHide on Start=%d\nPort=%d\n"
                               % (hide, free_tcp_port()))
                self.assertTrue(tray_icon_geometry(t.proc.pid), "no tray icon")
                if hide:
                    time.sleep(2)
                    screenshot("run-minimized.png")
                    self.assertIsNone(t.visible_window("Brenmoor Tolvane", timeout=1))
                else:
                    self.assertTrue(t.visible_window("Brenmoor Tolvane", timeout=15))
                self.assertTrue(t.port_exists())
                self.assertEndsCleanly(t)


if __name__ == "__main__":
    unittest.main()
