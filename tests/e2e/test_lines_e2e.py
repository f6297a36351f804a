"""tolvane-lines with real programs (pyserial, QSerialPort, Go's raw system
calls) against lines_harness, which stands in for Tolvane: a real port whose
lines the program's own LineControl serves, with the device's side recorded
in order and timed (data blocks, RFC 2217 commands, monitor rows). Each case
also runs the same program without the command, where the pty answers as it
always has (ENOTTY), so that the command is seen to be what makes the
change."""

import errno
import fcntl
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import textwrap
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tolvane_e2e import wait_until  # noqa: E402

LINES = os.environ.get("TOLVANE_LINES", "build/tolvane-lines")
HARNESS = os.environ.get("LINES_HARNESS", "build/tests/lines_harness")
QT_PROBE = os.environ.get("LINES_QT_PROBE", "")
GO_PROBE = os.environ.get("LINES_GO_PROBE", "")
BUILD_DIR = os.environ.get("LINES_BUILD_DIR", "build")
PYTHON = sys.executable

TIOCM_DTR, TIOCM_RTS, TIOCM_CTS, TIOCM_CAR, TIOCM_RNG, TIOCM_DSR = 0x2, 0x4, 0x20, 0x40, 0x80, 0x100
TIOCMIWAIT, TIOCGICOUNT = 0x545C, 0x545D
# NOTIFY-MODEMSTATE bits
M_DCTS, M_CTS, M_DSR, M_DCD = 0x01, 0x10, 0x20, 0x80


class Harness:
    """One lines_harness with its own runtime directory and port."""

    def __init__(self, mode="raw", name="COM9", data_bits=8, parity="N"):
        self.base = tempfile.mkdtemp(prefix="tolvane-lines-")
        os.chmod(self.base, 0o700)
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.base)
        self.record_path = os.path.join(self.base, "record")
        self.name = name
        self.proc = subprocess.Popen(
            [HARNESS, "--port", name, "--record", self.record_path, "--mode", mode,
             "--data-bits", str(data_bits), "--parity", parity],
            stdin=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env)
        if not wait_until(lambda: any(r["kind"] == "ready" for r in self.records()), 10):
            self.stop()
            raise RuntimeError("lines_harness did not start: %r" % self.proc.stderr.read())
        self.path = os.path.join(self.base, "tolvane", name)

    def records(self):
        try:
            with open(self.record_path) as f:
                return [json.loads(line) for line in f if line.endswith("\n")]
        except FileNotFoundError:
            return []

    def since(self, mark, kinds=("data", "cmd", "event", "show")):
        return [r for r in self.records()[mark:] if r["kind"] in kinds]

    def wait_data(self, mark, data):
        """Until data the program wrote last is recorded: the program may
        end while its last bytes are still on their way."""
        return wait_until(lambda: any(r.get("hex") == data.hex() for r in self.since(mark, ("data",))), 10)

    def mark(self):
        return len(self.records())

    def tell(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()

    def stats(self):
        """The waits and clients Tolvane's side holds now."""
        mark = self.mark()
        self.tell("stats")
        wait_until(lambda: any(r["kind"] == "stats" for r in self.records()[mark:]), 5)
        found = [r for r in self.records()[mark:] if r["kind"] == "stats"]
        return json.loads(found[-1]["text"]) if found else None

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.tell("quit")
                self.proc.wait(5)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.base, ignore_errors=True)
        err = self.proc.stderr.read().decode(errors="replace")
        self.proc.stderr.close()
        self.proc.stdin.close()
        # A sanitizer build reports on stderr.
        if "Sanitizer" in err or "runtime error:" in err:
            raise AssertionError("lines_harness: " + err)

    def run(self, script, *args, lines=True, timeout=60, extra=()):
        """Runs a Python script (under the command unless lines=False)."""
        cmd = [PYTHON, "-c", textwrap.dedent(script), self.path, *args]
        if lines:
            cmd = [LINES, "--port", self.name, *extra, "--"] + cmd
        return subprocess.run(cmd, capture_output=True, text=True, env=self.env, timeout=timeout)

    def start(self, script, *args, lines=True):
        cmd = [PYTHON, "-u", "-c", textwrap.dedent(script), self.path, *args]
        if lines:
            cmd = [LINES, "--port", self.name, "--"] + cmd
        return subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=self.env)


def texts(records):
    return [(r["kind"], r.get("text") or bytes.fromhex(r.get("hex", ""))) for r in records]


def lines_processes():
    """Processes running the command, by their executable."""
    found = []
    target = os.path.realpath(LINES)
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                if os.readlink("/proc/%s/exe" % pid) == target:
                    found.append(int(pid))
            except OSError:
                pass
    return found


class LinesCase(unittest.TestCase):

    def harness(self, **kw):
        h = Harness(**kw)
        self.addCleanup(h.stop)
        return h

    def track(self, p):
        def end():
            if p.poll() is None:
                p.kill()
            p.communicate()
        self.addCleanup(end)
        return p

    def assertRan(self, r):
        self.assertEqual(r.returncode, 0, "stdout: %s\nstderr: %s" % (r.stdout, r.stderr))
        self.assertNotIn("Sanitizer", r.stderr)
        self.assertNotIn("runtime error:", r.stderr)


PYSERIAL_LINES = """
    import sys, serial
    s = serial.Serial(sys.argv[1], 9600, timeout=1)
    out = []
    def step(name, f):
        try:
            out.append("%s=%r" % (name, f()))
        except OSError as e:
            out.append("%s:errno%d" % (name, e.errno))
    step("cts", lambda: s.cts)
    step("dsr", lambda: s.dsr)
    step("cd", lambda: s.cd)
    step("ri", lambda: s.ri)
    s.write(b"one")
    step("dtr", lambda: setattr(s, "dtr", False))
    step("rts", lambda: setattr(s, "rts", False))
    s.write(b"two")
    step("send_break", lambda: s.send_break(0.25))
    step("break_on", lambda: setattr(s, "break_condition", True))
    step("break_off", lambda: setattr(s, "break_condition", False))
    s.write(b"three")
    s.flush()
    print(" ".join(out))
"""


class PyserialTest(LinesCase):

    def test_lines_in_rfc2217_mode_reach_the_server_in_order_with_the_data(self):
        h = self.harness(mode="rfc2217")
        # What the server reported: CTS and DCD on, DSR and RI off.
        h.tell("modem 0x%02x" % (M_CTS | M_DCD))
        wait_until(lambda: any(r["kind"] == "show" for r in h.records()))
        mark = h.mark()
        r = h.run(PYSERIAL_LINES)
        self.assertRan(r)
        # The program's last bytes may still be on their way when it ends.
        h.wait_data(mark, b"three")
        self.assertEqual(r.stdout.split(), [
            "cts=True", "dsr=False", "cd=True", "ri=False", "dtr=None", "rts=None",
            "send_break=None", "break_on=None", "break_off=None"])
        got = [t for t in texts(h.since(mark, ("data", "cmd")))]
        self.assertEqual(got, [
            ("cmd", "SET-CONTROL 8 (DTR on)"), ("cmd", "SET-CONTROL 11 (RTS on)"),  # the open
            ("data", b"one"),
            ("cmd", "SET-CONTROL 9 (DTR off)"), ("cmd", "SET-CONTROL 12 (RTS off)"),
            ("data", b"two"),
            # tcsendbreak(fd, 1) is TCSBRKP 1: a tenth of a second
            ("cmd", "SET-CONTROL 5 (BREAK on)"), ("cmd", "SET-CONTROL 6 (BREAK off)"),
            ("cmd", "SET-CONTROL 5 (BREAK on)"), ("cmd", "SET-CONTROL 6 (BREAK off)"),
            ("data", b"three")])
        events = [r["text"] for r in h.since(mark, ("event",))]
        self.assertEqual(events, ["DTR on", "RTS on", "DTR off", "RTS off", "Break 100 ms", "Break on", "Break off"])
        brk = [r["t"] for r in h.since(mark, ("cmd",)) if "BREAK" in r["text"]]
        self.assertGreaterEqual(brk[1] - brk[0], 99)

    def test_without_the_command_the_pty_refuses_as_before(self):
        h = self.harness(mode="rfc2217")
        r = h.run(PYSERIAL_LINES, lines=False)
        self.assertRan(r)
        enotty = "errno%d" % errno.ENOTTY
        for name in ("cts", "dsr", "cd", "ri", "dtr", "rts"):
            self.assertIn(name + ":" + enotty, r.stdout.split())
        # Breaks are lost without a word, as a pty loses them.
        for name in ("send_break", "break_on", "break_off"):
            self.assertIn(name + "=None", r.stdout.split())
        self.assertFalse([x for x in h.records() if "BREAK" in x.get("text", "")])

    def test_raw_mode_keeps_dtr_and_rts_and_reads_the_inputs_as_on(self):
        h = self.harness(mode="raw")
        mark = h.mark()
        r = h.run(PYSERIAL_LINES)
        self.assertRan(r)
        h.wait_data(mark, b"three")
        self.assertEqual(r.stdout.split()[:4], ["cts=True", "dsr=True", "cd=True", "ri=False"])
        self.assertEqual(texts(h.since(mark, ("data", "cmd"))), [("data", b"one"), ("data", b"two"), ("data", b"three")])
        self.assertEqual([r["text"] for r in h.since(mark, ("event",))],
                         ["DTR on", "RTS on", "DTR off", "RTS off", "Break 100 ms", "Break on", "Break off"])
        r = h.run("""
            import sys, fcntl, struct, termios, serial
            s = serial.Serial(sys.argv[1], 9600)
            get = lambda: struct.unpack("I", fcntl.ioctl(s.fd, termios.TIOCMGET, struct.pack("I", 0)))[0]
            a = get()
            s.dtr = False
            print(hex(a), hex(get()))
        """)
        self.assertRan(r)
        on = TIOCM_DTR | TIOCM_RTS | TIOCM_CTS | TIOCM_CAR | TIOCM_DSR
        self.assertEqual(r.stdout.split(), [hex(on), hex(on & ~TIOCM_DTR)])

    def test_7e1_is_kept_read_back_and_told_to_the_server(self):
        h = self.harness(mode="rfc2217")
        script = """
            import sys, termios, serial
            try:
                s = serial.Serial(sys.argv[1], 9600, bytesize=7, parity="E")
            except Exception as e:
                print("open-failed", e); sys.exit(0)
            c = termios.tcgetattr(s.fd)[2]
            print("cs7" if c & termios.CSIZE == termios.CS7 else "cs8", "parenb" if c & termios.PARENB else "none",
                  "odd" if c & termios.PARODD else "even")
            s.write(b"7e1")
            s.flush()
        """
        mark = h.mark()
        r = h.run(script)
        self.assertRan(r)
        self.assertEqual(r.stdout.split(), ["cs7", "parenb", "even"])
        h.wait_data(mark, b"7e1")
        got = texts(h.since(mark, ("data", "cmd")))
        i = got.index(("cmd", "SET-DATASIZE 7"))
        self.assertEqual(got[i + 1], ("cmd", "SET-PARITY 3 (even)"))
        self.assertLess(i, got.index(("data", b"7e1")))
        self.assertIn("Data bits 7, parity even", [r["text"] for r in h.since(mark, ("event",))])
        # Without the command the pty keeps 8N (or refuses 7E1 outright).
        r = h.run(script, lines=False)
        self.assertRan(r)
        self.assertTrue(r.stdout.startswith("open-failed") or r.stdout.split()[:2] == ["cs8", "none"], r.stdout)

    def test_a_board_reset_sequence_keeps_its_order_and_timing(self):
        h = self.harness(mode="rfc2217")
        mark = h.mark()
        r = h.run(BOARD_RESET)
        self.assertRan(r)
        gaps = [float(x) for x in r.stdout.split()]
        h.wait_data(mark, b"\xc0\x00\x08sync\xc0")
        rec = h.since(mark, ("data", "cmd"))
        got = texts(rec)
        start = got.index(("data", b"before"))
        # Opened with DTR and RTS on: RTS on is no change. The sequence as the device sees it:
        seq = got[start:]
        self.assertEqual(seq, [
            ("data", b"before"), ("cmd", "SET-CONTROL 9 (DTR off)"),
            ("cmd", "SET-CONTROL 8 (DTR on)"), ("cmd", "SET-CONTROL 12 (RTS off)"),
            ("cmd", "SET-CONTROL 9 (DTR off)"), ("data", b"\xc0\x00\x08sync\xc0")])
        t = [x["t"] for x in rec[start:]]
        self.assertAlmostEqual(t[2] - t[1], gaps[0], delta=3)
        self.assertAlmostEqual(t[4] - t[2], gaps[1], delta=3)


# A board reset into its bootloader: RTS on and DTR off, 100 ms, DTR on and
# RTS off, 50 ms, DTR off, then sync bytes; prints the two gaps in ms.
BOARD_RESET = """
        import sys, time, serial
        s = serial.Serial(sys.argv[1], 115200)
        s.write(b"before")
        t = [time.monotonic()]
        s.dtr = False; s.rts = True
        time.sleep(0.1)
        t.append(time.monotonic())
        s.dtr = True; s.rts = False
        time.sleep(0.05)
        t.append(time.monotonic())
        s.dtr = False
        s.write(b"\\xc0\\x00\\x08sync\\xc0")
        s.flush()
        print(" ".join("%.3f" % ((b - a) * 1000) for a, b in zip(t, t[1:])))
    """


WAITER = """
    import sys, threading, fcntl, struct, termios, time, serial
    s = serial.Serial(sys.argv[1], 9600)
    def counts():
        return struct.unpack("11i9i", fcntl.ioctl(s.fd, %d, bytes(80)))[:4]
    before = counts()
    done = []
    def wait():
        try:
            fcntl.ioctl(s.fd, %d, %d)
            done.append("woke")
        except OSError as e:
            done.append("errno%%d" %% e.errno)
    th = threading.Thread(target=wait)
    th.start()
    time.sleep(0.3)
    # Another thread's call goes on while the first one waits.
    print("get", hex(struct.unpack("I", fcntl.ioctl(s.fd, termios.TIOCMGET, struct.pack("I", 0)))[0]), flush=True)
    th.join(30)
    print("wait", done[0] if done else "timeout", flush=True)
    print("counts", before, counts(), flush=True)
""" % (TIOCGICOUNT, TIOCMIWAIT, TIOCM_CTS)


class WaitTest(LinesCase):

    def test_a_program_waiting_for_cts_wakes_when_the_server_reports_it(self):
        h = self.harness(mode="rfc2217")
        h.tell("modem 0x%02x" % (M_CTS | M_DSR))
        p = self.track(h.start(WAITER))
        line = p.stdout.readline()
        self.assertEqual(line.split(), ["get", hex(TIOCM_DTR | TIOCM_RTS | TIOCM_CTS | TIOCM_DSR)])
        # A change of DSR alone does not wake a wait for CTS.
        h.tell("modem 0x%02x" % (M_CTS))
        time.sleep(0.3)
        h.tell("modem 0x%02x" % (M_DCTS | M_DSR))
        out, err = p.communicate(timeout=30)
        self.assertEqual(p.returncode, 0, err)
        words = out.replace("(", " ").replace(")", " ").replace(",", " ").split()
        self.assertEqual(words[:3], ["wait", "woke", "counts"])
        cts0, dsr0, rng0, dcd0, cts1, dsr1, rng1, dcd1 = map(int, words[3:11])
        self.assertEqual((cts1 - cts0, dsr1 - dsr0, rng1 - rng0, dcd1 - dcd0), (1, 2, 0, 0))
        self.assertIn("CTS off", [r["text"] for r in h.records() if r["kind"] == "show"])

    def test_without_the_command_the_wait_fails_at_once(self):
        h = self.harness(mode="rfc2217")
        p = self.track(h.start(WAITER.replace("th.join(30)", "th.join(5)"), lines=False))
        out, err = p.communicate(timeout=30)
        self.assertNotEqual(p.returncode, 0)  # TIOCGICOUNT raises ENOTTY first
        self.assertIn("Errno %d" % errno.ENOTTY, err)

    def test_the_command_killed_mid_call_leaves_the_program_an_error_and_the_port_served(self):
        h = self.harness(mode="rfc2217")
        p = self.track(h.start(WAITER))
        self.assertTrue(p.stdout.readline().startswith("get"))
        # The program is the command's child: kill the command, not the program.
        children = subprocess.run(["ps", "-o", "pid=", "--ppid", str(p.pid)], capture_output=True, text=True).stdout.split()
        self.assertEqual(len(children), 1)
        os.kill(p.pid, signal.SIGKILL)
        p.wait(10)
        prog = int(children[0])
        # The program still writes to the pipe it shares with the command.
        self.assertEqual(p.stdout.readline().split(), ["wait", "errno%d" % errno.ENOSYS])
        # The trapped call fails as the kernel fails it with no listener left.
        def ended():
            try:
                with open("/proc/%d/stat" % prog) as f:
                    return f.read().split()[2] == "Z"
            except FileNotFoundError:
                return True
        self.assertTrue(wait_until(ended, 20))
        r = h.run("""
            import sys, fcntl, struct, termios, serial
            s = serial.Serial(sys.argv[1], 9600)
            print(hex(struct.unpack("I", fcntl.ioctl(s.fd, termios.TIOCMGET, struct.pack("I", 0)))[0]))
        """)
        self.assertRan(r)
        self.assertEqual(h.proc.poll(), None)

    def test_an_interrupted_or_killed_waiter_is_let_go(self):
        h = self.harness(mode="rfc2217")
        p = self.track(h.start("""
            import sys, signal, fcntl, serial
            signal.signal(signal.SIGUSR1, lambda *a: None)
            s = serial.Serial(sys.argv[1], 9600)
            print("up", flush=True)
            while True:
                try:
                    fcntl.ioctl(s.fd, %d, %d)
                except InterruptedError:
                    print("eintr", flush=True)
        """ % (TIOCMIWAIT, TIOCM_CTS)))
        self.assertEqual(p.stdout.readline().strip(), "up")
        prog = int(subprocess.run(["ps", "-o", "pid=", "--ppid", str(p.pid)], capture_output=True, text=True).stdout)
        for _ in range(5):
            time.sleep(0.1)
            os.kill(prog, signal.SIGUSR1)
            self.assertEqual(p.stdout.readline().strip(), "eintr")
        # Each interrupted call is a new one: Tolvane holds the last alone.
        self.assertTrue(wait_until(lambda: h.stats() == {"waiters": 1, "clients": 1}, 5), h.stats())
        os.kill(prog, signal.SIGKILL)
        p.wait(10)
        self.assertEqual(p.returncode, -signal.SIGKILL)
        self.assertTrue(wait_until(lambda: not lines_processes(), 10))
        self.assertTrue(wait_until(lambda: h.stats() == {"waiters": 0, "clients": 0}, 5), h.stats())


class OtherProgramsTest(LinesCase):

    @unittest.skipUnless(QT_PROBE, "Qt6 SerialPort not built")
    def test_qserialport(self):
        h = self.harness(mode="rfc2217")
        mark = h.mark()
        r = subprocess.run([LINES, "--port", h.name, "--", QT_PROBE, h.path], capture_output=True, text=True,
                           env=h.env, timeout=60)
        self.assertRan(r)
        h.wait_data(mark, b"Q")
        steps = dict(line.split()[:2] for line in r.stdout.splitlines())
        self.assertEqual(set(steps.values()), {"ok"}, r.stdout)
        pins = int([line for line in r.stdout.splitlines() if line.startswith("pinout")][0].split()[2], 16)
        # QSerialPort's bits: DTR 0x04 (TransmittedData 1, ReceivedData 2), RTS 0x10, CTS 0x20, DSR 0x08, DCD 0x40
        self.assertEqual(pins & 0x14, 0x10, r.stdout)
        got = texts(h.since(mark, ("data", "cmd")))
        self.assertEqual(got[-4:], [("cmd", "SET-CONTROL 9 (DTR off)"), ("cmd", "SET-CONTROL 5 (BREAK on)"),
                                    ("cmd", "SET-CONTROL 6 (BREAK off)"), ("data", b"Q")])
        r = subprocess.run([QT_PROBE, h.path], capture_output=True, text=True, env=h.env, timeout=60)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("dtr-off fail", r.stdout)

    def go_probe(self):
        if not GO_PROBE or not shutil.which("go"):
            self.skipTest("no Go toolchain")
        out = os.path.abspath(os.path.join(BUILD_DIR, "tests", "lines_go_probe"))
        if not os.path.exists(out) or os.path.getmtime(out) < os.path.getmtime(GO_PROBE):
            env = dict(os.environ, GOPATH="/usr/share/gocode", GO111MODULE="off", GOFLAGS="",
                       GOCACHE=os.path.abspath(os.path.join(BUILD_DIR, "go-cache")), CGO_ENABLED="0")
            r = subprocess.run(["go", "build", "-o", out, GO_PROBE], capture_output=True, text=True, env=env)
            self.assertEqual(r.returncode, 0, r.stderr)
        return out

    def test_go_raw_system_calls(self):
        probe = self.go_probe()
        h = self.harness(mode="rfc2217")
        h.tell("modem 0x%02x" % (M_DSR | M_DCD))
        mark = h.mark()
        r = subprocess.run([LINES, "--port", h.name, "--", probe, h.path], capture_output=True, text=True,
                           env=h.env, timeout=60)
        self.assertRan(r)
        self.assertIn("modem ok %#x" % (TIOCM_RTS | TIOCM_DSR | TIOCM_CAR), r.stdout)
        self.assertIn("status ok cts=false dsr=true dcd=true ri=false", r.stdout)
        h.wait_data(mark, b"G")
        got = texts(h.since(mark, ("data", "cmd")))
        self.assertEqual(got[-2:], [("cmd", "SET-CONTROL 9 (DTR off)"), ("data", b"G")])
        r = subprocess.run([probe, h.path], capture_output=True, text=True, env=h.env, timeout=60)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("dtr-off fail", r.stdout)


class PortRulesTest(LinesCase):

    def test_open_hupcl_close_and_b0_move_dtr_as_a_serial_driver_does(self):
        h = self.harness(mode="raw")
        mark = h.mark()
        r = h.run("""
            import sys, os, fcntl, struct, termios
            fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
            get = lambda: struct.unpack("I", fcntl.ioctl(fd, termios.TIOCMGET, struct.pack("I", 0)))[0] & 6
            a = termios.tcgetattr(fd)
            out = [get()]
            a[4] = a[5] = termios.B0; termios.tcsetattr(fd, termios.TCSANOW, a)
            out.append(get())
            a[4] = a[5] = termios.B9600; a[2] |= termios.HUPCL; termios.tcsetattr(fd, termios.TCSANOW, a)
            out.append(get())
            print(*out)
            os.close(fd)
        """)
        self.assertRan(r)
        self.assertEqual(r.stdout.split(), ["6", "0", "6"])
        self.assertTrue(wait_until(lambda: h.since(mark, ("event",))[-1:] and h.since(mark, ("event",))[-1]["text"] == "RTS off"))
        self.assertEqual([x["text"] for x in h.since(mark, ("event",))],
                         ["DTR on", "RTS on", "DTR off", "RTS off", "DTR on", "RTS on", "DTR off", "RTS off"])


class CommandTest(LinesCase):

    def test_exit_status_and_signals_are_the_programs(self):
        h = self.harness()
        r = subprocess.run([LINES, "--port", h.name, "--", "sh", "-c", "exit 7"], env=h.env)
        self.assertEqual(r.returncode, 7)
        p = self.track(subprocess.Popen([LINES, "--port", h.name, "--", PYTHON, "-c",
                              "import signal, sys, time\n"
                              "signal.signal(signal.SIGUSR1, lambda *a: sys.exit(3))\n"
                              "print('up', flush=True); time.sleep(30)"],
                             stdout=subprocess.PIPE, text=True, env=h.env))
        self.assertEqual(p.stdout.readline().strip(), "up")
        p.send_signal(signal.SIGUSR1)
        self.assertEqual(p.wait(10), 3)
        p = self.track(subprocess.Popen([LINES, "--port", h.name, "--", "sleep", "30"], env=h.env))
        time.sleep(0.3)
        p.terminate()
        self.assertEqual(p.wait(10), -signal.SIGTERM)
        self.assertTrue(wait_until(lambda: not lines_processes(), 10))

    def test_children_that_outlive_the_program_are_served_until_they_end(self):
        h = self.harness()
        out = os.path.join(h.base, "child.out")
        child = textwrap.dedent("""
            import sys, time, os, fcntl, struct, termios
            time.sleep(0.5)
            fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
            v = struct.unpack("I", fcntl.ioctl(fd, termios.TIOCMGET, struct.pack("I", 0)))[0]
            with open(sys.argv[2], "w") as f:
                f.write(hex(v))
        """)
        start = time.monotonic()
        r = subprocess.run([LINES, "--port", h.name, "--", "sh", "-c", '"$0" -c "$1" "$2" "$3" &', PYTHON, child,
                            h.path, out], env=h.env, timeout=30)
        self.assertEqual(r.returncode, 0)
        self.assertLess(time.monotonic() - start, 0.5)  # the caller has the program's status at once
        self.assertTrue(wait_until(lambda: os.path.exists(out) and open(out).read(), 10))
        with open(out) as f:
            self.assertEqual(int(f.read(), 16) & (TIOCM_DTR | TIOCM_CTS), TIOCM_DTR | TIOCM_CTS)
        self.assertTrue(wait_until(lambda: not lines_processes(), 10))

    def test_no_tolvane_for_the_port(self):
        h = self.harness()
        for port in ("NOPORT", "/nonexistent/port"):
            r = subprocess.run([LINES, "--port", port, "--", "touch", os.path.join(h.base, "ran")],
                               capture_output=True, text=True, env=h.env)
            self.assertEqual(r.returncode, 125)
            self.assertIn("no running Tolvane has the port", r.stderr)
            self.assertFalse(os.path.exists(os.path.join(h.base, "ran")))
        # --fallback runs it as it is.
        r = subprocess.run([LINES, "--fallback", "--port", "NOPORT", "--", "sh", "-c", "exit 4"],
                           capture_output=True, text=True, env=h.env)
        self.assertEqual(r.returncode, 4)
        # The only port there is, found without --port, and also by its pty.
        r = subprocess.run([LINES, "--", "true"], capture_output=True, text=True, env=h.env)
        self.assertEqual(r.returncode, 0, r.stderr)
        r = subprocess.run([LINES, "--port", os.path.realpath(h.path), "--", "true"], capture_output=True, text=True,
                           env=h.env)
        self.assertEqual(r.returncode, 0, r.stderr)
        r = subprocess.run([LINES, "--port", h.name, "--", "/nonexistent/program"], capture_output=True, text=True,
                           env=h.env)
        self.assertEqual(r.returncode, 127)
        self.assertIn("cannot run", r.stderr)

    @unittest.skipUnless(os.geteuid() == 0, "needs root to take another uid")
    def test_another_user_may_neither_reach_nor_use_the_port(self):
        h = self.harness()
        r = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", LINES, "--port", h.path,
                            "--", "true"], capture_output=True, text=True, env=h.env)
        self.assertEqual(r.returncode, 125)
        self.assertIn("not yours", r.stderr)
        # With the directories opened up, Tolvane's own check refuses the peer.
        sock_dir = os.path.join(h.base, "tolvane", ".lines")
        for d in (h.base, os.path.join(h.base, "tolvane"), sock_dir):
            os.chmod(d, 0o755)
        sock = os.path.join(sock_dir, os.listdir(sock_dir)[0])
        os.chmod(sock, 0o777)
        client = textwrap.dedent("""
            import socket, struct, sys
            s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
            s.connect(sys.argv[1])
            s.send(struct.pack("=IIQII", 0x544c4e31, 1, 0, 0, 0))
            r = s.recv(8192)
            print(struct.unpack_from("=i", r, 16)[0], r[80:].decode())
        """)
        r = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", PYTHON, "-c", client, sock],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.split()[0], str(errno.EACCES), r.stdout)
        self.assertIn("another user", r.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
