"""The traffic monitor of the real program on an X display: opened from the
main window's context menu, it shows what a real application on the port
and a loopback device send each other, and the port's and the link's events,
as a user and a screen reader see them; Pause, Clear, Ctrl+S, logging to a
file, the time since the row before, the keys of the rows and the bound on
what it keeps, through real key presses."""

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
# Saved lines: each with its time and direction; a block's later lines have
# the offset of their first byte where its first has the count.
LINE = re.compile(r"^\d\d:\d\d:\d\d\.\d{3} (TX|RX) +(\+?)(\d+)  (.*)$")
HEAD = re.compile(r"^\d\d:\d\d:\d\d\.\d{3} (TX|RX) +(\d+)  (.*)$")
EVENT = re.compile(r"^\d\d:\d\d:\d\d\.\d{3} -- (.*)$")
SELECTED = 23  # AT-SPI's state number


def hex_of(data):
    return " ".join("%02X" % b for b in data)


def blocks(lines):
    """The byte rows of saved lines: (direction, count, bytes from the hex)."""
    out = []
    for line in lines:
        m = LINE.match(line)
        if m and not m.group(2):
            out.append((m.group(1), int(m.group(3)), bytearray.fromhex(m.group(4)[:47])))
        elif m and out:
            assert m.group(1) == out[-1][0] and int(m.group(3)) == len(out[-1][2]), line
            out[-1][2].extend(bytearray.fromhex(m.group(4)[:47]))
    return out


def rows(lines):
    """Saved lines without the header."""
    return [l for l in lines if not l.startswith("#")]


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

    def objects(self):
        return self.bus.objects(self.t.proc.pid)

    def pick_file(self, monitor, keys, title, path):
        """The file dialog of a key press, a path typed into it, Enter."""
        e2e.key_to(monitor, keys)
        dialog = self.t.visible_window(title, timeout=20)
        self.case.assertTrue(dialog, "no file dialog")
        e2e.key_to(dialog, "ctrl+a")
        e2e.xdotool("type", "--delay", "20", path)
        e2e.xdotool("key", "Return")
        self.case.assertTrue(e2e.wait_until(lambda: not e2e.viewable(dialog)), "the dialog stayed")

    def save(self, monitor, path=None):
        """Ctrl+S, a new file's path typed into the dialog, Enter: its lines."""
        self.saves += 1
        path = path or os.path.join(self.t.dir, "rows-%d.txt" % self.saves)
        self.pick_file(monitor, "ctrl+s", "Save Rows", path)
        # The file is put in place once complete.
        self.case.assertTrue(e2e.wait_until(lambda: os.path.exists(path), 30), "Ctrl+S wrote no file")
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
        # The window alone, for README's picture (docs/monitor.png).
        os.makedirs(e2e.ARTIFACTS, exist_ok=True)
        subprocess.run(["import", "-window", str(monitor), os.path.join(e2e.ARTIFACTS, "monitor.png")],
                       capture_output=True)

        lines = self.m.save(monitor)
        port = self.device_server.port
        self.assertEqual(lines[1:4], ["# Port: " + self.t.port_path, "# Device: 127.0.0.1:%d" % port,
                                      "# Mode: raw bytes"])
        self.assertRegex(lines[0], r"^# Tolvane monitor: saved \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d")
        self.assertEqual([(d, n, bytes(b)) for d, n, b in blocks(lines)], [("TX", 9, request), ("RX", 4, answer)])
        # A search for RX finds every byte received.
        self.assertEqual([bytes.fromhex(LINE.match(l).group(4)[:47]) for l in lines if " RX " in l], [answer])
        self.assertTrue(any(l.endswith(tx_line) for l in lines), lines)
        self.assertTrue(any(l.endswith("RX      4  %s  OK.." % hex_of(answer).ljust(47)) for l in lines), lines)
        # (The line the application set, and the request held while the link
        # was made, come as the timing has them.)
        self.assertEqual([e for e in events(lines) if not e.startswith(("Line settings", "Waiting for the link"))],
                         ["Port opened by an application", "DTR on", "RTS on",  # as a serial driver raises them
                          "Link connecting to 127.0.0.1:%d" % port,
                          "Link connected to 127.0.0.1:%d" % port], lines)
        self.assertIn("Line settings: 9600 bps, 1 stop bit, no flow control", events(lines))
        heads = [l for l in lines if HEAD.match(l) or EVENT.match(l)]
        self.assertLess(heads.index(next(l for l in heads if "Link connected" in l)),
                        heads.index(next(l for l in heads if HEAD.match(l))), "the TX row came before the connection")

        # The text view: escapes for the control bytes.
        e2e.key_to(monitor, "alt+t")
        self.assertTrue(e2e.wait_until(lambda: any(s.endswith("TX      9  hello\\x00\\xFF\\r\\n")
                                                   for s in self.m.texts()), 10), self.m.texts())
        e2e.key_to(monitor, "alt+t")

        # Paused: no rows, the counters go on; the button and a row say how
        # many rows were not kept.
        e2e.key_to(monitor, "alt+p")
        time.sleep(0.5)
        os.write(fd, b"paused")
        self.m.assertShows("TX: 15 bytes")
        self.m.assertShows("Paused: 1 row not kept")
        time.sleep(0.5)
        lines = self.m.save(monitor)
        self.assertEqual(len(blocks(lines)), 2)
        self.assertRegex(events(lines)[-1], r"^Paused for \d+\.\d{3} s: 1 row not kept \(6 bytes TX, 0 bytes RX\)$")
        e2e.key_to(monitor, "alt+p")
        self.m.assertShows("Pause")
        time.sleep(0.5)
        self.assertRegex(events(self.m.save(monitor))[-1], r"^Paused for \d+\.\d{3} s: 1 row not kept")

        # Cleared: nothing left; what comes next shows.
        e2e.key_to(monitor, "alt+l")
        time.sleep(0.5)
        self.assertEqual(rows(self.m.save(monitor)), [])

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
        self.assertEqual(rows(self.m.save(monitor)), [])
        self.m.assertShows("Connections: 1")
        self.assertEndsCleanly(self.t)

    def test_log_to_file_time_since_keys_and_a_failed_save(self):
        monitor = self.m.open_monitor()
        log = os.path.join(self.t.dir, "capture.txt")
        with open(log, "w") as f:
            f.write("earlier\n")
        self.m.pick_file(monitor, "alt+f", "Log Rows", log)
        self.m.assertShows("Logging every row to %s." % log)
        fd = self.open_port()
        os.write(fd, b"ask")
        self.assertTrue(self.device_server.wait_received(3), "the request did not arrive")
        time.sleep(0.3)
        self.device_server.send(b"answer")
        self.assertEqual(os.read(fd, 100), b"answer")

        # The file has the rows while the monitor runs.
        def logged():
            with open(log, encoding="utf-8") as f:
                return f.read().splitlines()
        self.assertTrue(e2e.wait_until(lambda: ("RX", 6, bytearray(b"answer")) in blocks(logged()), 10), logged())
        lines = logged()
        self.assertEqual(lines[0], "earlier")
        self.assertRegex(lines[1], r"^# Tolvane monitor: log started ")
        self.assertEqual(lines[2], "# Port: " + self.t.port_path)
        self.assertEqual([(d, bytes(b)) for d, n, b in blocks(lines)], [("TX", b"ask"), ("RX", b"answer")])

        # The time since the row before: the device's answer came some 0.3 s after the request.
        e2e.key_to(monitor, "alt+i", "Down")
        gap = re.compile(r"^ *\+(\d+\.\d{6}) RX      6  ")
        self.assertTrue(e2e.wait_until(lambda: any(gap.match(s) for s in self.m.texts()), 10), self.m.texts())
        seconds = float(next(gap.match(s) for s in self.m.texts() if gap.match(s)).group(1))
        self.assertGreaterEqual(seconds, 0.25)
        self.assertLess(seconds, 5)

        # Keys as in a list: the last line, then two more above it with Shift.
        info = e2e.window_info(monitor)
        e2e.click_in(monitor, 300, info["h"] - 60)
        e2e.key_to(monitor, "ctrl+End", "shift+Up", "shift+Up")
        selected = lambda: [o["name"] for o in self.m.objects() if o["role"] == "list item" and SELECTED in o["states"]]
        self.assertTrue(e2e.wait_until(lambda: len(selected()) == 3, 10), selected())
        self.assertTrue(selected()[-1].endswith("answer"), selected())
        e2e.key_to(monitor, "Home")
        self.assertTrue(e2e.wait_until(lambda: len(selected()) == 1, 10), selected())
        self.assertIn("Port opened by an application", selected()[0])

        # The application closes the port: the log gets it; ended, it stays as written.
        os.close(fd)
        self.m.assertShows("Last close: the application closed the port")
        self.assertTrue(e2e.wait_until(lambda: any("Link closed" in l for l in logged()), 10), logged())
        e2e.key_to(monitor, "alt+f")
        self.m.assertShows("Logging to %s ended." % log)
        written = logged()
        os.close(os.open(self.t.port_path, os.O_RDWR | os.O_NOCTTY))  # rows the log no longer takes
        time.sleep(1)
        self.assertEqual(logged(), written)

        # A save that cannot be written says so over the monitor, wherever
        # the main window was (hidden here, in the tray).
        e2e.close_request(self.m.main)
        self.assertTrue(e2e.wait_until(lambda: not e2e.viewable(self.m.main)), "the main window stayed")
        e2e.xdotool("windowmove", str(monitor), "0", "0")
        self.assertTrue(e2e.wait_until(lambda: e2e.window_info(monitor)["x"] < 50), "the monitor did not move")
        self.m.pick_file(monitor, "ctrl+s", "Save Rows", os.path.join(self.t.dir, "no-such-dir", "rows.txt"))
        box = self.t.visible_window("Error", timeout=20)
        self.assertTrue(box, "no error box")
        self.m.assertShows("Unable to write %s: No such file or directory" % os.path.join(self.t.dir, "no-such-dir",
                                                                                         "rows.txt"))
        b, m = e2e.window_info(box), e2e.window_info(monitor)
        centre = (b["x"] + b["w"] // 2, b["y"] + b["h"] // 2)
        self.assertTrue(m["x"] <= centre[0] < m["x"] + m["w"] and m["y"] <= centre[1] < m["y"] + m["h"],
                        "the box at %r is not over the monitor at %r" % (b, m))
        e2e.key_to(box, "Return")
        self.assertTrue(e2e.wait_until(lambda: not e2e.viewable(box)), "the box stayed")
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
                "Line settings: 115200 bps, 1 stop bit, no flow control",
                "RFC 2217 sent: SET-BAUDRATE 115200",
                "RFC 2217 answer: SET-BAUDRATE 115200",
                "RFC 2217 sent: PURGE-DATA 3 (both)",
                "Link closed: the application closed the port"]
        got = events(lines)
        self.assertEqual([e for e in got if e in want], want, got)
        self.assertIn("RFC 2217 answer: PURGE-DATA 3 (both)", got)
        # The server's own options by name, and its notices of the device's lines in words.
        self.assertTrue([e for e in got if re.match(r"^RFC 2217 answer: (WILL|DO) (BINARY|SUPPRESS-GO-AHEAD)$", e)],
                        got)
        modem = re.compile(r"^RFC 2217 answer: NOTIFY-MODEMSTATE 0x[0-9A-F]{2} "
                           r"\(CTS o(n|ff), DSR o(n|ff), RI o(n|ff), DCD o(n|ff)(; [A-Za-z, ]+)?\)$")
        self.assertTrue([e for e in got if modem.match(e)], got)
        self.assertEndsCleanly(m.t)


if __name__ == "__main__":
    unittest.main(verbosity=2)
