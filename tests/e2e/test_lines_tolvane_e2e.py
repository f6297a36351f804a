"""Programs run through tolvane-lines on the real program's port: their
modem lines, breaks and frame reach a real RFC 2217 peer on loopback in
their places among the data (a recording peer here, pyserial's example
server on loop:// for the round trip of the lines), and come back from it."""

import os
import socket
import subprocess
import sys
import textwrap
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ser2net_e2e import pyserial_rfc2217_server  # noqa: E402
from test_lines_e2e import BOARD_RESET  # noqa: E402
from tolvane_e2e import AcceptanceCase, QuietTolvane, wait_until  # noqa: E402

LINES = os.environ.get("TOLVANE_LINES", os.path.join(os.path.dirname(os.environ.get("TOLVANE_EXE", "build/tolvane")),
                                                     "tolvane-lines"))
PYTHON = sys.executable
# The program runs offscreen here (tests/CMakeLists.txt reads this).
SCREEN = False
IAC, SB, SE, WILL, WONT, DO, DONT = 255, 250, 240, 251, 252, 253, 254
COM_PORT = 44
SET_CONTROL, NOTIFY_MODEMSTATE = 5, 7
TIOCM_DTR, TIOCM_RTS, TIOCM_CTS, TIOCM_CAR, TIOCM_DSR = 0x2, 0x4, 0x20, 0x40, 0x100
M_CTS, M_DSR, M_DCD = 0x10, 0x20, 0x80


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(x) for x in f.read().split()]
    except OSError:
        return []


def in_ioctl(pid):
    """The process is blocked in ioctl (x86-64 system call 16)."""
    try:
        with open("/proc/%d/syscall" % pid) as f:
            return f.read().split()[0] == "16"
    except (OSError, IndexError):
        return False


class RecordingPeer:
    """An RFC 2217 server that agrees to everything and records, per
    connection and in order, each data block and each COM-PORT command with
    the time it came."""

    def __init__(self, telnet=True):
        self.telnet = telnet
        self.srv = socket.socket()
        self.srv.bind(("127.0.0.1", 0))
        self.srv.listen(4)
        self.port = self.srv.getsockname()[1]
        self.record = []  # (time, "data", bytes) | (time, "cmd", (sub, value bytes))
        self.conns = []
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self):
        self.srv.close()
        for c in self.conns:
            c.close()

    def send_command(self, sub, value):
        payload = bytes([IAC, SB, COM_PORT, sub + 100]) + bytes(value).replace(b"\xff", b"\xff\xff") + bytes([IAC, SE])
        self.conns[-1].sendall(payload)

    def data(self):
        with self.lock:
            return b"".join(v for _, k, v in self.record if k == "data")

    def events(self):
        """The record with neighbouring data blocks joined."""
        out = []
        with self.lock:
            for t, kind, v in self.record:
                if kind == "data" and out and out[-1][1] == "data":
                    out[-1] = (out[-1][0], "data", out[-1][2] + v)
                else:
                    out.append((t, kind, v))
        return out

    def _accept(self):
        while True:
            try:
                conn, _ = self.srv.accept()
            except OSError:
                return
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.conns.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _add(self, kind, value):
        with self.lock:
            self.record.append((time.monotonic(), kind, value))

    def _serve(self, conn):
        state, sub, data = "data", bytearray(), bytearray()
        while True:
            try:
                chunk = conn.recv(65536)
            except OSError:
                return
            if not chunk:
                return
            if not self.telnet:
                self._add("data", chunk)
                continue
            for b in chunk:
                if state == "data":
                    if b == IAC:
                        state = "iac"
                    else:
                        data.append(b)
                elif state == "iac":
                    if b == IAC:
                        data.append(b)
                        state = "data"
                    elif b in (WILL, WONT, DO, DONT):
                        state = ("opt", b)
                    elif b == SB:
                        state, sub = "sb", bytearray()
                    else:
                        state = "data"
                elif isinstance(state, tuple):
                    verb = state[1]
                    answer = {WILL: DO, DO: WILL}.get(verb)
                    if answer:
                        conn.sendall(bytes([IAC, answer, b]))
                    state = "data"
                elif state == "sb":
                    if b == IAC:
                        state = "sbiac"
                    else:
                        sub.append(b)
                elif state == "sbiac":
                    if b == SE:
                        if data:
                            self._add("data", bytes(data))
                            data = bytearray()
                        if sub and sub[0] == COM_PORT and len(sub) > 1:
                            self._add("cmd", (sub[1], bytes(sub[2:])))
                        state = "data"
                    else:
                        sub.append(b)
                        state = "sb"
            if data:
                self._add("data", bytes(data))
                data = bytearray()


class LinesOnTolvaneTest(AcceptanceCase):

    def tolvane_on(self, port, protocol=1, extra=""):
        t = QuietTolvane("AutoCreatePort=1\nAllwaysConnected=1\nProtocol=%d\nPort=%d\n%s" % (protocol, port, extra))
        self.addCleanup(t.stop)
        t.start()
        self.assertTrue(wait_until(t.port_exists, 20), "no port link at %s" % t.port_path)
        return t

    def run_lines(self, t, script, timeout=60):
        cmd = [LINES, "--port", t.port_name, "--", PYTHON, "-c", textwrap.dedent(script), t.port_path]
        r = subprocess.run(cmd, capture_output=True, text=True, env=t.env(), timeout=timeout)
        self.assertEqual(r.returncode, 0, "the program under tolvane-lines failed: %s %s" % (r.stdout, r.stderr))
        return r

    def test_dtr_rts_and_break_reach_the_server_in_their_places_among_the_data(self):
        peer = RecordingPeer()
        self.addCleanup(peer.close)
        t = self.tolvane_on(peer.port)
        self.assertTrue(wait_until(lambda: peer.conns, 20), "no connection")
        r = self.run_lines(t, """
            import os, sys, time, termios, fcntl, struct, tty
            fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
            tty.setraw(fd)
            def bic(bit): fcntl.ioctl(fd, termios.TIOCMBIC, struct.pack("I", bit))
            def bis(bit): fcntl.ioctl(fd, termios.TIOCMBIS, struct.pack("I", bit))
            os.write(fd, b"one" * 3000)
            bic(termios.TIOCM_DTR | termios.TIOCM_RTS)
            os.write(fd, b"two")
            bis(termios.TIOCM_DTR)
            t0 = time.monotonic()
            termios.tcsendbreak(fd, 1)
            took = time.monotonic() - t0
            os.write(fd, b"three")
            bits = struct.unpack("I", fcntl.ioctl(fd, termios.TIOCMGET, struct.pack("I", 0)))[0]
            print("%.3f" % took, hex(bits & (termios.TIOCM_DTR | termios.TIOCM_RTS)))
            termios.tcdrain(fd)
            os.close(fd)
        """)
        took, bits = r.stdout.split()
        # tcsendbreak(fd, 1) is a tenth of a second; the call lasts as long.
        self.assertGreaterEqual(float(took), 0.09)
        self.assertEqual(int(bits, 16), TIOCM_DTR)
        self.assertTrue(wait_until(lambda: peer.data().endswith(b"three")), peer.data()[-40:])
        ev = peer.events()
        start = next(i for i, e in enumerate(ev) if e[1] == "data" and e[2].startswith(b"one"))
        seq = [(k, v) for _, k, v in ev[start:]
               if k == "data" or v[0] == SET_CONTROL]
        self.assertEqual(seq, [
            ("data", b"one" * 3000),
            ("cmd", (SET_CONTROL, b"\x09")), ("cmd", (SET_CONTROL, b"\x0c")),  # DTR off, RTS off
            ("data", b"two"),
            ("cmd", (SET_CONTROL, b"\x08")),  # DTR on
            ("cmd", (SET_CONTROL, b"\x05")), ("cmd", (SET_CONTROL, b"\x06")),  # break on, off
            ("data", b"three")])
        brk = [e[0] for e in ev[start:] if e[1] == "cmd" and e[2] in ((SET_CONTROL, b"\x05"), (SET_CONTROL, b"\x06"))]
        self.assertGreaterEqual(brk[1] - brk[0], 0.09)
        # The open raised DTR and RTS before any byte: the line as a driver has it.
        opening = [v for _, k, v in ev[:start] if k == "cmd" and v[0] == SET_CONTROL]
        self.assertIn((SET_CONTROL, b"\x08"), opening)
        self.assertIn((SET_CONTROL, b"\x0b"), opening)
        self.assertEndsCleanly(t)

    def test_a_board_reset_sequence_reaches_the_server_in_order_and_in_time(self):
        peer = RecordingPeer()
        self.addCleanup(peer.close)
        t = self.tolvane_on(peer.port)
        self.assertTrue(wait_until(lambda: peer.conns, 20), "no connection")
        r = self.run_lines(t, BOARD_RESET)
        gaps = [float(x) for x in r.stdout.split()]
        sync = b"\xc0\x00\x08sync\xc0"
        self.assertTrue(wait_until(lambda: peer.data().endswith(sync)), peer.data()[-40:])
        ev = peer.events()
        start = next(i for i, e in enumerate(ev) if e[1] == "data" and e[2] == b"before")
        seq = [e for e in ev[start:] if e[1] == "data" or e[2][0] == SET_CONTROL]
        # Opened with DTR and RTS on: RTS on is no change.
        self.assertEqual([(k, v) for _, k, v in seq], [
            ("data", b"before"), ("cmd", (SET_CONTROL, b"\x09")),
            ("cmd", (SET_CONTROL, b"\x08")), ("cmd", (SET_CONTROL, b"\x0c")),
            ("cmd", (SET_CONTROL, b"\x09")), ("data", sync)])
        times = [e[0] for e in seq]
        self.assertAlmostEqual((times[2] - times[1]) * 1000, gaps[0], delta=5)
        self.assertAlmostEqual((times[4] - times[2]) * 1000, gaps[1], delta=5)
        self.assertEndsCleanly(t)

    def test_the_servers_modem_state_reaches_a_waiting_program(self):
        peer = RecordingPeer()
        self.addCleanup(peer.close)
        t = self.tolvane_on(peer.port)
        self.assertTrue(wait_until(lambda: peer.conns, 20), "no connection")
        # Until a server reports, the inputs read as on: it reports CTS off first.
        self.assertTrue(wait_until(lambda: any(k == "cmd" and v[0] == 11 for _, k, v in peer.events()), 20),
                        "no modem state mask reached the server")
        peer.send_command(NOTIFY_MODEMSTATE, bytes([M_DCD]))
        p = subprocess.Popen([LINES, "--port", t.port_name, "--", PYTHON, "-u", "-c", textwrap.dedent("""
            import os, sys, time, termios, fcntl, struct
            fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
            get = lambda: struct.unpack("I", fcntl.ioctl(fd, termios.TIOCMGET, struct.pack("I", 0)))[0]
            counts = lambda: struct.unpack("11i9i", fcntl.ioctl(fd, 0x545D, bytes(80)))[0]
            end = time.monotonic() + 10
            while get() & termios.TIOCM_CTS and time.monotonic() < end:
                time.sleep(0.02)
            print("before", hex(get()), counts(), flush=True)
            fcntl.ioctl(fd, termios.TIOCMIWAIT, termios.TIOCM_CTS)
            print("after", hex(get()), counts(), flush=True)
        """), t.port_path], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=t.env())
        self.addCleanup(p.stdout.close)
        self.addCleanup(p.stderr.close)
        self.addCleanup(p.wait)
        self.addCleanup(p.kill)
        first = p.stdout.readline().split()
        self.assertEqual(first[0], "before", first)
        self.assertFalse(int(first[1], 16) & TIOCM_CTS, "CTS before the server reported it")
        # A pulse on CTS, both reports in one piece: two changes. The program
        # may be seen blocked before its call reached the program: then the
        # next pulse wakes it.
        self.assertTrue(wait_until(lambda: any(in_ioctl(c) for c in children(p.pid)), 10), "the program does not wait")
        pulse = (bytes([IAC, SB, COM_PORT, 100 + NOTIFY_MODEMSTATE, M_CTS | M_DCD, IAC, SE])
                 + bytes([IAC, SB, COM_PORT, 100 + NOTIFY_MODEMSTATE, M_DCD, IAC, SE]))
        for _ in range(5):
            peer.conns[-1].sendall(pulse)
            if wait_until(lambda: p.poll() is not None, 2):
                break
        out, err = p.communicate(timeout=20)
        self.assertEqual(p.returncode, 0, err)
        after = out.split()
        self.assertEqual(int(after[1], 16) & (TIOCM_CTS | TIOCM_CAR), TIOCM_CAR, out)
        changes = int(after[2]) - int(first[2])
        self.assertTrue(changes >= 2 and changes % 2 == 0, "CTS counted %d changes" % changes)
        self.assertEndsCleanly(t)

    def test_pyserial_server_loops_rts_and_dtr_back_as_cts_and_dsr_and_gets_7e1(self):
        port, server_log = pyserial_rfc2217_server(self)
        t = self.tolvane_on(port)
        r = self.run_lines(t, """
            import sys, time, termios, serial
            s = serial.Serial(sys.argv[1], 9600, bytesize=7, parity="E", timeout=5)
            def until(f):
                end = time.monotonic() + 15
                while not f() and time.monotonic() < end:
                    time.sleep(0.05)
                return f()
            # loop:// reads its own RTS as CTS and DTR as DSR; the server tells each change.
            print("on", until(lambda: s.cts and s.dsr))
            s.rts = False
            print("cts-off", until(lambda: not s.cts))
            s.dtr = False
            print("dsr-off", until(lambda: not s.dsr))
            c = termios.tcgetattr(s.fd)[2]
            print("cs7" if c & termios.CSIZE == termios.CS7 else "cs8", "even" if c & termios.PARENB and not c & termios.PARODD else "other")
            s.write(b"7e1 data")
            print("echo", s.read(8) == b"7e1 data")
        """)
        self.assertEqual(r.stdout.split(), ["on", "True", "cts-off", "True", "dsr-off", "True", "cs7", "even",
                                            "echo", "True"])
        log = server_log()
        for line in ("set data size: 7", "set parity: E", "changed RTS to inactive", "changed DTR to inactive"):
            self.assertIn(line, log)
        self.assertEndsCleanly(t)

    def test_raw_mode_carries_data_and_answers_the_lines_as_on(self):
        peer = RecordingPeer(telnet=False)
        self.addCleanup(peer.close)
        t = self.tolvane_on(peer.port, protocol=0)
        self.assertTrue(wait_until(lambda: peer.conns, 20), "no connection")
        r = self.run_lines(t, """
            import os, sys, termios, fcntl, struct, tty
            fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
            tty.setraw(fd)
            get = lambda: struct.unpack("I", fcntl.ioctl(fd, termios.TIOCMGET, struct.pack("I", 0)))[0]
            a = get()
            os.write(fd, b"raw\\xff")
            fcntl.ioctl(fd, termios.TIOCMBIC, struct.pack("I", termios.TIOCM_DTR))
            termios.tcsendbreak(fd, 1)
            os.write(fd, b"bytes")
            termios.tcdrain(fd)
            print(hex(a), hex(get()))
        """)
        on = TIOCM_DTR | TIOCM_RTS | TIOCM_CTS | TIOCM_CAR | TIOCM_DSR
        self.assertEqual(r.stdout.split(), [hex(on), hex(on & ~TIOCM_DTR)])
        self.assertTrue(wait_until(lambda: peer.data() == b"raw\xffbytes"), peer.data())
        self.assertEndsCleanly(t)


if __name__ == "__main__":
    unittest.main()
