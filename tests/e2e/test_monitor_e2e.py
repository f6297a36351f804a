"""The traffic monitor of the real program on an X display: opened from the
main window's context menu, it shows what a real application on the port
and a loopback device send each other, and the port's and the link's events,
as a user and a screen reader see them; Pause, Clear, Ctrl+S and the bound
on what it keeps, through real key presses."""

import os
import re
import subprocess
import sys
import termios
import time
import tty
import unittest

import serial

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tolvane_e2e as e2e  # noqa: E402
from a11y_e2e import SessionBus  # noqa: E402
from ser2net_e2e import listening  # noqa: E402

MAIN = "Brenmoor Tolvane"
KEPT = 8 << 20  # bytes the monitor keeps
HEAD = re.compile(r"^\d\d:\d\d:\d\d\.\d{3} (TX|RX) +(\d+)  (.*)$")
EVENT = re.compile(r"^\d\d:\d\d:\d\d\.\d{3} -- (.*)$")


def hex_of(data):
    return " ".join("%02X" % b for b in data)


def blocks(lines):
    """The byte rows of saved lines: (direction, count, bytes from the hex)."""
    out = []
    for line in lines:
        m = HEAD.match(line)
        if m:
            out.append((m.group(1), int(m.group(2)), bytearray.fromhex(m.group(3)[:47])))
        elif line.startswith(" " * 24) and out:
            out[-1][2].extend(bytearray.fromhex(line[24:24 + 47]))
    return out


def events(lines):
    return [m.group(1) for m in map(EVENT.match, lines) if m]


class Monitor:
    """The program with its texts on a screen reader's bus, and its monitor
    driven through real presses; cleaned up by case."""

    def __init__(self, case, settings):
        self.case = case
        self.bus = SessionBus(case.scratch())
        case.addCleanup(self.bus.stop)
        self.t = e2e.QuietTolvane(settings)
        case.addCleanup(self.t.stop)
        self.t.extra_env.update(self.bus.env())
        self.t.start()
        case.assertTrue(e2e.wait_until(self.t.port_exists, 20), "no port")
        self.main = self.t.visible_window(MAIN)
        case.assertTrue(self.main, "no main window")
        self.saves = 0

    def open_monitor(self):
        before = set(e2e.pid_windows(self.t.proc.pid))
        e2e.click_in(self.main, 100, 105, button=3)  # a bare spot of the window
        menu = e2e.wait_until(lambda: [w for w in e2e.pid_windows(self.t.proc.pid) if w not in before
                                       and e2e.window_info(w)["override"]], 20)
        self.case.assertTrue(menu, "the context menu did not open")
        e2e.xdotool("key", "m")
        wid = self.t.visible_window("Monitor", timeout=20)
        self.case.assertTrue(wid, "the monitor did not open")
        return wid

    def texts(self):
        return self.bus.texts(self.t.proc.pid)

    def assertShows(self, text):
        self.case.assertTrue(e2e.wait_until(lambda: text in self.texts(), 30),
                             "%r not shown; the program shows %r" % (text, self.texts()))

    def save(self, monitor):
        """Ctrl+S, a new file's path typed into the dialog, Enter: its lines."""
        self.saves += 1
        path = os.path.join(self.t.dir, "rows-%d.txt" % self.saves)
        e2e.key_to(monitor, "ctrl+s")
        dialog = self.t.visible_window("Save Rows", timeout=20)
        self.case.assertTrue(dialog, "no file dialog")
        e2e.key_to(dialog, "ctrl+a")
        e2e.xdotool("type", "--delay", "20", path)
        e2e.xdotool("key", "Return")
        self.case.assertTrue(e2e.wait_until(lambda: os.path.exists(path), 30), "Ctrl+S wrote no file")
        self.case.assertTrue(e2e.wait_until(lambda: not e2e.viewable(dialog)), "the dialog stayed")
        with open(path, encoding="utf-8") as f:
            return f.read().splitlines()


class MonitorTest(e2e.AcceptanceCase):

    def setUp(self):
        self.device_server = self.device()
        self.m = Monitor(self, "AutoCreatePort=1\nAllwaysConnected=0\nPort=%d\n" % self.device_server.port)
        self.t = self.m.t

    def open_port(self):
        fd = os.open(self.t.port_path, os.O_RDWR | os.O_NOCTTY)
        self.addCleanup(lambda: self._close(fd))
        tty.setraw(fd)
        return fd

    @staticmethod
    def _close(fd):
        try:
            os.close(fd)
        except OSError:
            pass

    def test_rows_events_pause_clear_save_and_bound(self):
        monitor = self.m.open_monitor()
        fd = self.open_port()
        request, answer = b"hello\x00\xff\r\n", b"OK\r\n"
        os.write(fd, request)
        self.assertTrue(self.device_server.wait_received(len(request)), "the request did not arrive")
        self.device_server.send(answer)
        self.assertEqual(os.read(fd, 100), answer)
        self.m.assertShows("RX: 4 bytes")
        for text in ("TX: 9 bytes", "Connections: 1"):
            self.m.assertShows(text)
        tx_line = "TX      9  %s  hello...." % hex_of(request).ljust(47)
        self.assertTrue(e2e.wait_until(lambda: any(tx_line in s for s in self.m.texts()), 10),
                        "the screen reader does not see the TX row: %r" % self.m.texts())
        time.sleep(0.5)
        e2e.screenshot("monitor.png")

        lines = self.m.save(monitor)
        self.assertEqual([(d, n, bytes(b)) for d, n, b in blocks(lines)], [("TX", 9, request), ("RX", 4, answer)])
        self.assertTrue(any(l.endswith(tx_line) for l in lines), lines)
        self.assertTrue(any(l.endswith("RX      4  %s  OK.." % hex_of(answer).ljust(47)) for l in lines), lines)
        port = self.device_server.port
        self.assertEqual(events(lines), ["Port opened by an application, 9600 bps",
                                         "Link connecting to 127.0.0.1:%d" % port,
                                         "Link connected to 127.0.0.1:%d" % port], lines)
        rows = [l for l in lines if HEAD.match(l) or EVENT.match(l)]
        self.assertLess(rows.index(next(l for l in rows if "Link connected" in l)),
                        rows.index(next(l for l in rows if HEAD.match(l))), "the TX row came before the connection")

        # The text view: escapes for the control bytes.
        e2e.key_to(monitor, "alt+t")
        self.assertTrue(e2e.wait_until(lambda: any(s.endswith("TX      9  hello\\x00\\xFF\\r\\n")
                                                   for s in self.m.texts()), 10), self.m.texts())
        e2e.key_to(monitor, "alt+t")

        # Paused: no rows, the counters go on.
        e2e.key_to(monitor, "alt+p")
        time.sleep(0.5)
        os.write(fd, b"paused")
        self.m.assertShows("TX: 15 bytes")
        time.sleep(0.5)
        self.assertEqual(len(blocks(self.m.save(monitor))), 2)
        e2e.key_to(monitor, "alt+p")
        time.sleep(0.5)

        # Cleared: nothing left; what comes next shows.
        e2e.key_to(monitor, "alt+l")
        time.sleep(0.5)
        self.assertEqual(self.m.save(monitor), [])

        # More than the monitor keeps: the newest bytes, in order, and no more.
        data = os.urandom(KEPT + (3 << 20))
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view[:1 << 16]):]
        self.assertTrue(self.device_server.wait_received(15 + len(data), 60), "the bulk did not arrive")
        self.m.assertShows("TX: %d bytes" % (15 + len(data)))
        lines = self.m.save(monitor)
        kept = b"".join(bytes(b) for d, n, b in blocks(lines))
        self.assertTrue(all(d == "TX" and n == len(b) for d, n, b in blocks(lines)))
        self.assertLessEqual(len(kept), KEPT)
        self.assertGreater(len(kept), KEPT - (1 << 17))
        self.assertEqual(kept, data[-len(kept):])
        self.assertEqual(events(lines), [])

        # The application closes the port: the events, in order.
        os.close(fd)
        self.m.assertShows("Last close: the application closed the port")
        self.assertEqual(events(self.m.save(monitor))[-2:], ["Port closed by the application",
                                                           "Link closed: the application closed the port"])

        # Closing only hides it; opened again it starts empty.
        e2e.close_request(monitor)
        self.assertTrue(e2e.wait_until(lambda: not e2e.viewable(monitor)), "the monitor stayed on screen")
        self.assertIsNone(self.t.proc.poll())
        monitor = self.m.open_monitor()
        self.assertEqual(self.m.save(monitor), [])
        self.m.assertShows("Connections: 1")
        self.assertEndsCleanly(self.t)


class Rfc2217MonitorTest(e2e.AcceptanceCase):
    """In the RFC 2217 mode the monitor shows the commands each way in
    words, and the blocks are the data alone (0xFF not doubled)."""

    def test_commands_sent_and_answered_decoded(self):
        example = [p for p in subprocess.run(["dpkg", "-L", "python3-serial"], capture_output=True,
                                             text=True).stdout.split() if p.endswith("/rfc2217_server.py")]
        self.assertTrue(example, "python3-serial ships no rfc2217_server.py")
        port = e2e.free_tcp_port()
        self.process(["/usr/bin/python3", example[0], "-p", str(port), "loop://"],
                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.assertTrue(e2e.wait_until(lambda: listening(port), 20), "rfc2217_server.py does not listen")
        m = Monitor(self, "AutoCreatePort=1\nAllwaysConnected=0\nProtocol=1\nPort=%d\n" % port)
        monitor = m.open_monitor()
        data = b"ping\xff\r\n"
        with serial.Serial(m.t.port_path, 9600, timeout=1) as app:
            m.assertShows("Virtual COM: Device at 9600 bps")
            app.baudrate = 115200
            m.assertShows("Virtual COM: Device at 115200 bps")
            termios.tcflush(app.fileno(), termios.TCIOFLUSH)
            app.write(data)
            self.assertEqual(app.read(len(data)), data)
            m.assertShows("RX: %d bytes" % len(data))
        m.assertShows("Last close: the application closed the port")
        lines = m.save(monitor)
        # The server may send the loop's answer in pieces: each block's count
        # is its bytes, and together they are the data, once each way.
        self.assertTrue(all(n == len(b) for _, n, b in blocks(lines)), blocks(lines))
        self.assertEqual([(d, b"".join(bytes(b) for dd, _, b in blocks(lines) if dd == d)) for d in ("TX", "RX")],
                         [("TX", data), ("RX", data)])
        want = ["Link connected to 127.0.0.1:%d" % port,
                "RFC 2217 sent: WILL COM-PORT-OPTION",
                "RFC 2217 answer: DO COM-PORT-OPTION",
                "RFC 2217 sent: SET-BAUDRATE 9600",
                "RFC 2217 answer: SET-BAUDRATE 9600",
                "Line settings changed: 115200 bps, 1 stop bit, no flow control",
                "RFC 2217 sent: SET-BAUDRATE 115200",
                "RFC 2217 answer: SET-BAUDRATE 115200",
                "RFC 2217 sent: PURGE-DATA 3 (both)",
                "Link closed: the application closed the port"]
        got = events(lines)
        self.assertEqual([e for e in got if e in want], want, got)
        self.assertIn("RFC 2217 answer: PURGE-DATA 3 (both)", got)
        self.assertEndsCleanly(m.t)


if __name__ == "__main__":
    unittest.main(verbosity=2)
