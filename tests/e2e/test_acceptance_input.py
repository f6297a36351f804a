"""The real program given bad settings: it starts with defaults, refuses bad
port names, addresses and ports with a box, never crashes, and writes no
file outside its own scratch directory."""

import os
import sys
import time
import unittest

import serial

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tolvane_e2e import AcceptanceCase, end_session, press_return, wait_until, written_paths, xdotool  # noqa: E402

# The pty the port sits on; everything else a run writes must be its own.
SYSTEM_PATHS = ("/dev/ptmx", "/dev/pts/")


class InputTest(AcceptanceCase):
    def assertWroteOnlyScratch(self, t, *also):
        mine = tuple(d + "/" for d in (t.dir,) + also) + SYSTEM_PATHS
        outside = [p for p in written_paths(t.trace) if not p.startswith(mine)]
        self.assertEqual(outside, [])

    def windows(self, t, title):
        out = xdotool("search", "--all", "--pid", str(t.proc.pid), "--name", "^%s$" % title)
        return {w for w in out.split() if xdotool("getwindowname", w) == title}

    def close_box(self, t, title, before=()):
        """Waits for a new window titled title and closes it with Return."""
        new = wait_until(lambda: self.windows(t, title) - set(before), 30)
        if not new:
            wins = [(w, xdotool("getwindowname", w)) for w in
                    xdotool("search", "--all", "--pid", str(t.proc.pid), "--name", "").split()]
            self.fail("no %r box among %r (program %s)" % (title, wins, t.proc.poll()))

        box = new.pop()
        press_return(box)
        self.assertTrue(wait_until(lambda: box not in self.windows(t, title), 20), "box %r stays" % title)
        time.sleep(0.5)  # let the key's release land before the next window maps

    def test_every_key_malformed_gives_the_defaults(self):
        garbage = "".join(chr(c) for c in range(33, 127)) * 2000
        settings = ("[Settings]\nIP=127.0.0.1\nHide on Start=yes\nAutoCreatePort=true\nExecuteOSO=on\n"
                    "ExecuteEnabled=always\nAutostart=\x7f\x01\nAllwaysConnected=no\nIdleDisconnect=yes\n"
                    "DisconnectTimeout=zz\nStrictBaudrate=fast\nCOM=Malformed\nPort=9\n"
                    "=no key\nno equals sign at all\n[[broken\n" + garbage + "\n")
        t = self.start("", port_name="Malformed", traced=True, wait_port=False, whole_file=settings)
        # Defaults: the window shows, no port is created.
        self.assertTrue(t.visible_window("Brenmoor Tolvane", timeout=20))
        time.sleep(1)
        self.assertFalse(os.path.lexists(t.port_path))
        self.assertEqual(end_session(t), 0)
        self.assertIn(garbage, t.settings())
        self.assertWroteOnlyScratch(t)

    def test_bad_port_names_are_refused(self):
        scratch = self.scratch()
        absolute = os.path.join(scratch, "ports", "ttyAbs")
        os.makedirs(os.path.dirname(absolute))
        cases = [("a/b", None), ("..", None), ("X" * 4096, None), ("Te\0st", None), (absolute, absolute)]
        for name, made in cases:
            with self.subTest(name=name[:20]):
                t = self.start("AutoCreatePort=1\nAllwaysConnected=0\nPort=9\n", port_name=name,
                               traced=True, wait_port=False)
                if made:
                    self.assertTrue(wait_until(lambda: os.path.islink(made), 20))
                    self.assertTrue(os.readlink(made).startswith("/dev/pts/"))
                else:
                    self.close_box(t, "Error")
                    port_dir = os.path.join(t.run_dir, "tolvane")
                    self.assertEqual(os.listdir(port_dir) if os.path.isdir(port_dir) else [], [])
                self.assertIsNone(t.proc.poll())
                self.assertEqual(end_session(t), 0)
                self.assertFalse(os.path.lexists(absolute))
                self.assertWroteOnlyScratch(t, scratch)

    def test_bad_addresses_and_ports_show_a_box_and_connect_nowhere(self):
        # A device where a port cut to 16 bits would land.
        cases = [("127.0.0.1", "70000")]
        for ip, port_text in cases:
            with self.subTest(ip=ip, port=port_text):
                dev = self.device(port=70000 - 65536) if port_text == "70000" else self.device()
                port = port_text.replace("%d", str(dev.port))
                t = self.start("", traced=True, whole_file="[Settings]\nIP=%s\nPort=%s\nCOM=TestPort\n"
                               "AutoCreatePort=1\nAllwaysConnected=0\n" % (ip, port))
                before = self.windows(t, "Tolvane")
                with serial.Serial(t.port_path, 9600, timeout=1) as app:
                    app.write(b"data")
                    self.close_box(t, "Tolvane", before)
                    time.sleep(1)
                    self.assertIsNone(t.proc.poll())
                self.assertEqual(dev.accepted, 0)
                self.assertEqual(end_session(t), 0)
                self.assertWroteOnlyScratch(t)

    def test_names_are_looked_up_and_one_that_does_not_resolve_shows_no_box(self):
        dev = self.device()
        for ip, reached in (("localhost", True), ("999.1.1.1", False), ("host.example", False)):
            with self.subTest(ip=ip):
                t = self.start("", traced=True, whole_file="[Settings]\nIP=%s\nPort=%d\nCOM=TestPort\n"
                               "AutoCreatePort=1\nAllwaysConnected=0\n" % (ip, dev.port))
                before = self.windows(t, "Tolvane")
                with serial.Serial(t.port_path, 9600, timeout=1) as app:
                    app.write(b"data")
                    if reached:
                        self.assertTrue(dev.wait_received(4))
                    else:
                        time.sleep(3)
                    self.assertEqual(self.windows(t, "Tolvane") - before, set())
                    self.assertIsNone(t.proc.poll())
                self.assertEqual(end_session(t), 0)
                self.assertWroteOnlyScratch(t)
        self.assertEqual(bytes(dev.received), b"data")

    def test_an_address_that_can_never_name_a_host_is_told_in_a_box_and_makes_no_port(self):
        for ip in ("devsrv.lab:2000", "dev srv.lab"):
            with self.subTest(ip=ip):
                t = self.start("", traced=True, wait_port=False, whole_file="[Settings]\nIP=%s\nPort=9\n"
                               "COM=TestPort\nAutoCreatePort=1\nAllwaysConnected=0\n" % ip)
                self.close_box(t, "Tolvane")
                self.assertFalse(os.path.lexists(t.port_path))
                self.assertIsNone(t.proc.poll())
                self.assertEqual(end_session(t), 0)
                self.assertWroteOnlyScratch(t)

    def test_a_link_error_repeated_at_every_open_shows_one_box_at_a_time(self):
        for ip, port in (("127.0.0.1", "70000"),):
            with self.subTest(ip=ip, port=port):
                t = self.start("", whole_file="[Settings]\nIP=%s\nPort=%s\nCOM=TestPort\nAutoCreatePort=1\n"
                               "AllwaysConnected=0\n" % (ip, port))
                before = self.windows(t, "Tolvane")

                def open_and_close():
                    os.close(os.open(t.port_path, os.O_RDWR | os.O_NOCTTY))
                    time.sleep(0.2)
                # A polling application opens the port again and again.
                open_and_close()
                self.assertTrue(wait_until(lambda: self.windows(t, "Tolvane") - before, 30), "no box")
                for _ in range(19):
                    open_and_close()
                time.sleep(2)
                self.assertEqual(len(self.windows(t, "Tolvane") - before), 1)
                # Once it is closed, the error of a later attempt is shown again.
                self.close_box(t, "Tolvane", before)
                open_and_close()
                self.close_box(t, "Tolvane", before)
                self.assertIsNone(t.proc.poll())
                self.assertEqual(end_session(t), 0)

    def test_port_that_is_no_number_ends_start_up(self):
        t = self.start("AutoCreatePort=1\nPort=zz\n", traced=True, wait_port=False)
        self.close_box(t, "Tolvane")
        self.assertEqual(t.wait_exit(20), 1)
        self.assertFalse(os.path.lexists(t.port_path))
        self.assertWroteOnlyScratch(t)


if __name__ == "__main__":
    unittest.main()
