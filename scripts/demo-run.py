#!/usr/bin/python3
"""The set-up behind ./scripts/demo: a simulated instrument on one end of a
socat pty pair, ser2net serving the other end on 127.0.0.1, and a Tolvane of
its own whose port is joined to that server.

Usage: demo-run.py [--check]
TOLVANE_EXE names the program; it is copied into a scratch directory with a
settings.ini of its own, so no installed copy and no settings.ini of the
user's is touched. Without --check it prints how to reach the instrument and
runs until Ctrl+C (SIGINT), SIGTERM, SIGHUP or the end of Tolvane. With
--check it asks the instrument for its identity, a reading and an echo
through Tolvane's port and exits 0 only when all three came back. Either
way it stops everything it started and removes the scratch directory; it
exits 1 when the set-up fails or something is left behind.
"""

import ctypes
import os
import re
import secrets
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BAUD = 9600
PORT_NAME = "DEMO"
ANSWER_TIMEOUT = 20.0
READING = re.compile(r"^[-+]\d+\.\d{3} degC$")

_libc = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG = 1


class DemoError(Exception):
    pass


class Stopped(Exception):
    pass


_stop_signal = None


def _on_signal(sig, _frame):
    global _stop_signal
    _stop_signal = sig


def stop_requested():
    if _stop_signal is not None:
        raise Stopped(signal.Signals(_stop_signal).name)


def say(text, err=False):
    """Prints, also when the terminal has gone (the tear-down goes on)."""
    try:
        print(text, file=sys.stderr if err else sys.stdout, flush=True)
    except OSError:
        pass


def free_tcp_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    """Whether something listens on 127.0.0.1:port in this network namespace."""
    want = "0100007F:%04X" % port
    with open("/proc/self/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[1] == want and fields[3] == "0A":
                return True
    return False


def tail(path, lines=15):
    try:
        with open(path, errors="replace") as f:
            return "".join(f.readlines()[-lines:])
    except OSError:
        return ""


class Demo:
    def __init__(self, check):
        self.check = check
        self.dir = tempfile.mkdtemp(prefix="tolvane-demo-")
        self.procs = []  # (name, process, signal that ends it), in start order
        self.run_dir = os.path.join(self.dir, "run")
        self.port_path = os.path.join(self.run_dir, "tolvane", PORT_NAME)
        self.tolvane = None
        self.tcp_port = None
        self.server = None

    # --- processes ---

    def start(self, name, args, stop_sig=signal.SIGTERM, env=None, stdout=None):
        """Starts a helper in a process group of its own (Ctrl+C reaches only
        this script, which then stops it in order), bound to die with us."""
        log = open(os.path.join(self.dir, name + ".log"), "wb")

        def child():
            _libc.prctl(PR_SET_PDEATHSIG, int(stop_sig), 0, 0, 0)

        p = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=stdout or log, stderr=log, env=env,
                             cwd=self.dir, start_new_session=True, preexec_fn=child)
        log.close()
        self.procs.append((name, p, stop_sig))
        return p

    def log_of(self, name):
        return os.path.join(self.dir, name + ".log")

    def wait_for(self, what, pred, timeout, proc_name=None):
        """Waits until pred() holds; fails when time runs out or a helper ends."""
        end = time.monotonic() + timeout
        while True:
            stop_requested()
            if pred():
                return
            for name, p, _ in self.procs:
                if p.poll() is not None:
                    raise DemoError("%s ended (exit code %s) while waiting for %s\n%s"
                                    % (name, p.returncode, what, tail(self.log_of(name))))
            if time.monotonic() > end:
                log = tail(self.log_of(proc_name)) if proc_name else ""
                raise DemoError("timed out waiting for %s\n%s" % (what, log))
            time.sleep(0.05)

    def end(self, name, p, sig, grace=10.0):
        """Ends p's whole process group: sig first, SIGKILL after grace seconds."""
        for s, wait in ((sig, grace), (signal.SIGKILL, 10.0)):
            try:
                os.killpg(p.pid, s)
            except ProcessLookupError:
                pass
            try:
                p.wait(wait)
            except subprocess.TimeoutExpired:
                continue
            break
        # Forked children of a helper (socat's per-connection ones) share its group.
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    # --- set-up ---

    def setup(self):
        a, b = os.path.join(self.dir, "line-a"), os.path.join(self.dir, "line-b")
        self.start("socat-pty-pair", ["socat", "pty,raw,echo=0,link=%s" % a, "pty,raw,echo=0,link=%s" % b])
        self.wait_for("the pty pair", lambda: os.path.exists(a) and os.path.exists(b), 10, "socat-pty-pair")

        inst = self.start("instrument", [sys.executable, os.path.join(HERE, "demo-instrument.py"), b, str(BAUD)],
                          stdout=subprocess.PIPE)
        self.wait_for("the instrument", lambda: select.select([inst.stdout], [], [], 0)[0], 10, "instrument")
        if inst.stdout.readline().strip() != b"ready":
            raise DemoError("the instrument did not start\n" + tail(self.log_of("instrument")))

        self.tcp_port = self.serve_tcp(a) or self.serve_unix(a)
        self.start_tolvane()

    def ser2net(self, name, accepter, tty):
        conf = os.path.join(self.dir, name + ".yaml")
        with open(conf, "w") as f:
            f.write("%%YAML 1.1\n---\nconnection: &demo\n  accepter: %s\n"
                    "  connector: serialdev,%s,%dn81,local\n  options:\n    mdns: false\n" % (accepter, tty, BAUD))
        # ser2net leaves on SIGINT; it ignores SIGTERM.
        return self.start(name, ["ser2net", "-n", "-u", "-P", os.path.join(self.dir, name + ".pid"), "-c", conf],
                          stop_sig=signal.SIGINT)

    def serve_tcp(self, tty):
        """ser2net listening on 127.0.0.1 itself: the port, or None when it cannot."""
        port = free_tcp_port()
        p = self.ser2net("ser2net", "tcp,127.0.0.1,%d" % port, tty)
        end = time.monotonic() + 5
        while time.monotonic() < end and p.poll() is None:
            stop_requested()
            if listening(port):
                self.server = "ser2net on 127.0.0.1:%d" % port
                return port
            if "Invalid accepter" in tail(self.log_of("ser2net")):
                break
            time.sleep(0.05)
        self.procs = [e for e in self.procs if e[1] is not p]
        self.end("ser2net", p, signal.SIGKILL)  # one that failed to set up may not heed SIGINT
        return None

    def serve_unix(self, tty):
        """Where gensio finds no TCP address for an accepter (a network with
        loopback only), ser2net listens on a unix socket and socat puts that
        on 127.0.0.1."""
        sock = os.path.join(self.dir, "ser2net.sock")
        self.ser2net("ser2net-unix", "unix,%s" % sock, tty)
        self.wait_for("ser2net's socket", lambda: os.path.exists(sock), 10, "ser2net-unix")
        port = free_tcp_port()
        self.start("socat-tcp", ["socat", "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr,fork" % port,
                                 "UNIX-CONNECT:%s" % sock])
        self.wait_for("127.0.0.1:%d" % port, lambda: listening(port), 10, "socat-tcp")
        self.server = "ser2net on a unix socket, socat carrying 127.0.0.1:%d to it" % port
        return port

    def start_tolvane(self):
        exe = os.path.join(self.dir, "tolvane")
        built = os.environ.get("TOLVANE_EXE") or os.path.join(HERE, "..", "build", "tolvane")
        if not os.access(built, os.X_OK):
            raise DemoError("no Tolvane program at %s" % built)
        shutil.copy2(built, exe)
        with open(os.path.join(self.dir, "settings.ini"), "w") as f:
            f.write("[Settings]\nIP=127.0.0.1\nPort=%d\nCOM=%s\nAutoCreatePort=1\nAllwaysConnected=1\n"
                    % (self.tcp_port, PORT_NAME))
        env = dict(os.environ)
        # Its own autostart entry's directory: "Start with Windows" in the
        # demo cannot change the user's log-on.
        env["XDG_CONFIG_HOME"] = os.path.join(self.dir, "config")
        os.mkdir(env["XDG_CONFIG_HOME"])
        # Its own port directory, so that its port and records stay apart
        # from a Tolvane of the user's. The desktop's sockets that are found
        # through XDG_RUNTIME_DIR are named in full instead.
        os.mkdir(self.run_dir, 0o700)
        user_run = env.get("XDG_RUNTIME_DIR")
        env["XDG_RUNTIME_DIR"] = self.run_dir
        if user_run:
            if env.get("WAYLAND_DISPLAY") and not env["WAYLAND_DISPLAY"].startswith("/"):
                env["WAYLAND_DISPLAY"] = os.path.join(user_run, env["WAYLAND_DISPLAY"])
            if not env.get("DBUS_SESSION_BUS_ADDRESS") and os.path.exists(os.path.join(user_run, "bus")):
                env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(user_run, "bus")
        if self.check:
            env["QT_QPA_PLATFORM"] = "offscreen"
            env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=%s" % os.path.join(self.dir, "no-bus")
            for k in ("DISPLAY", "WAYLAND_DISPLAY"):
                env.pop(k, None)
        elif not (env.get("DISPLAY") or env.get("WAYLAND_DISPLAY") or env.get("QT_QPA_PLATFORM")):
            print("No display: Tolvane runs without a window.")
            env["QT_QPA_PLATFORM"] = "offscreen"
        self.tolvane = self.start("tolvane", [exe], env=env)
        self.wait_for("Tolvane's port", lambda: os.path.islink(self.port_path), 20, "tolvane")

    # --- use ---

    def query(self, port, command):
        port.write(command.encode("latin-1") + b"\r\n")
        line = bytearray()
        end = time.monotonic() + ANSWER_TIMEOUT
        while not line.endswith(b"\n") and time.monotonic() < end:
            stop_requested()
            line += port.readline()
        if not line.endswith(b"\n"):
            raise DemoError("no answer to %s through %s (got %r)" % (command, self.port_path, bytes(line)))
        return line.decode("latin-1").rstrip("\r\n")

    def run_check(self):
        import serial
        token = "tolvane-" + secrets.token_hex(6)
        with serial.Serial(self.port_path, BAUD, timeout=0.5) as port:
            identity = self.query(port, "*IDN?")
            print("identity: " + identity)
            reading = self.query(port, "MEAS?")
            print("reading:  " + reading)
            echo = self.query(port, "ECHO " + token)
            print("echo:     " + echo)
        ok = "DEMO" in identity and READING.match(reading) and echo == token
        if not ok:
            raise DemoError("unexpected answers through Tolvane's port")
        print("demo check: the instrument answered through Tolvane and %s" % self.server)

    def run_interactive(self):
        p = self.port_path
        print("""
Tolvane demo, on this machine only (127.0.0.1):
  instrument  simulated, on one end of a socat pty pair, %d baud 8N1
  server      %s
  Tolvane     a copy of its own in %s

Tolvane's port:  %s

Talk to the instrument through it (type HELP and Enter; Ctrl-A Ctrl-X leaves picocom):
  picocom -b %d --echo %s
  python3 -c 'import serial; s = serial.Serial("%s", %d, timeout=2); s.write(b"*IDN?\\r\\n"); print(s.readline().decode().strip())'
Commands: *IDN?  MEAS?  ECHO <text>  HELP

Ctrl+C here, or "Exit" in Tolvane's tray menu, ends the demo.
""" % (BAUD, self.server, self.dir, p, BAUD, p, p, BAUD), flush=True)
        while True:
            stop_requested()
            for name, proc, _ in self.procs:
                if proc.poll() is not None:
                    if proc is self.tolvane:
                        print("Tolvane ended (exit code %d)." % proc.returncode)
                        if proc.returncode != 0:
                            print(tail(self.log_of(name)))
                    else:
                        print("%s ended (exit code %d):\n%s" % (name, proc.returncode, tail(self.log_of(name))))
                    return proc is self.tolvane and proc.returncode == 0
            time.sleep(0.2)

    # --- tear-down ---

    def teardown(self):
        """Stops Tolvane first (it releases its port and link), then the
        helpers in reverse order; removes the scratch directory. Returns what
        was left behind."""
        left = []
        for name, p, sig in reversed(self.procs):
            self.end(name, p, sig, 10.0 if p is self.tolvane else 5.0)
        for name, p, _ in self.procs:
            try:
                os.killpg(p.pid, 0)
                left.append("processes of %s still running" % name)
            except ProcessLookupError:
                pass
        shutil.rmtree(self.dir, ignore_errors=True)
        if os.path.lexists(self.dir):
            left.append("%s not removed" % self.dir)
        return left


def main():
    check = sys.argv[1:] == ["--check"]
    if sys.argv[1:] not in ([], ["--check"]):
        sys.exit("usage: demo-run.py [--check]")
    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, _on_signal)
    demo = Demo(check)
    ok = False
    try:
        demo.setup()
        if check:
            demo.run_check()
            ok = True
        else:
            ok = demo.run_interactive()
    except Stopped as e:
        say("\nStopping the demo (%s)." % e)
        ok = not check
    except (DemoError, OSError) as e:
        say("demo: %s" % e, err=True)
    finally:
        # A second Ctrl+C must not cut the tear-down short.
        for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(s, signal.SIG_IGN)
        left = demo.teardown()
    if check and demo.tolvane and demo.tolvane.returncode != 0:
        left.append("Tolvane did not end cleanly (exit code %s)" % demo.tolvane.returncode)
    if left:
        say("demo: %s" % ", ".join(left), err=True)
        ok = False
    elif not check:
        say("Demo stopped: nothing of it is left running.")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
