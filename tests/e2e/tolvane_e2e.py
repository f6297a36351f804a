"""Helpers for end-to-end runs of the real build/tolvane.

Each case gets its own scratch directory holding a copy of the executable and
its settings.ini (always with IP=127.0.0.1), its own XDG_RUNTIME_DIR (where
the ports appear) and XDG_CONFIG_HOME (the autostart entry). The display and
tray host come from scripts/with-display; the network namespace from
scripts/netns-run, both started by scripts/test.
"""

import ctypes
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

EXE = os.environ.get("TOLVANE_EXE", "build/tolvane")
SOURCE_DIR = os.environ.get("TOLVANE_SOURCE_DIR", os.getcwd())
ARTIFACTS = os.path.join(os.path.dirname(os.path.abspath(EXE)), "artifacts")


# Generous: on a loaded machine the program, the X server and the tray host
# may take seconds, and a wait ends as soon as its state holds.
def wait_until(pred, timeout=30.0, step=0.05):
    end = time.monotonic() + timeout
    while True:
        v = pred()
        if v:
            return v
        if time.monotonic() > end:
            return v
        time.sleep(step)


def xdotool(*args, check=False):
    r = subprocess.run(["xdotool", *args], capture_output=True, text=True)
    if check and r.returncode != 0:
        raise RuntimeError("xdotool %s: %s" % (" ".join(args), r.stderr))
    return r.stdout.strip()


def screenshot(name):
    os.makedirs(ARTIFACTS, exist_ok=True)
    path = os.path.join(ARTIFACTS, name)
    subprocess.run(["import", "-window", "root", path], capture_output=True)
    return path


class Tolvane:
    """One scratch installation of the program; subdir, when given, is the
    name of the directory it is installed in (a str that may hold
    surrogate-escaped bytes, as os.fsdecode gives them)."""

    def __init__(self, settings="", port_name="TestPort", subdir=None):
        self.base = tempfile.mkdtemp(prefix="tolvane-e2e-")
        self.dir = os.path.join(self.base, subdir) if subdir else self.base
        os.makedirs(self.dir, exist_ok=True)
        self.extra_env = {}
        self.exe = os.path.join(self.dir, "tolvane")
        shutil.copy2(EXE, self.exe)
        self.run_dir = os.path.join(self.dir, "run")
        self.config_dir = os.path.join(self.dir, "config")
        os.makedirs(self.run_dir, mode=0o700)
        os.makedirs(self.config_dir)
        self.port_name = port_name
        text = "[Settings]\nIP=127.0.0.1\n"
        if port_name is not None:
            text += "COM=%s\n" % port_name
        self.write_settings(text + settings)
        self.proc = None
        self.stderr = b""

    @property
    def settings_path(self):
        return os.path.join(self.dir, "settings.ini")

    @property
    def port_path(self):
        return os.path.join(self.run_dir, "tolvane", self.port_name)

    def write_settings(self, text):
        with open(self.settings_path, "w") as f:
            f.write(text)

    def write_settings_bytes(self, data):
        with open(self.settings_path, "wb") as f:
            f.write(data)

    def settings_bytes(self):
        with open(self.settings_path, "rb") as f:
            return f.read()

    def settings(self):
        with open(self.settings_path) as f:
            return f.read()

    def env(self):
        e = dict(os.environ)
        e["XDG_RUNTIME_DIR"] = self.run_dir
        e["XDG_CONFIG_HOME"] = self.config_dir
        e["HOME"] = self.dir
        e.setdefault("QT_QPA_PLATFORM", "xcb")
        # No session bus: libdbus would otherwise start a bus daemon of its
        # own (a process that outlives the run, a socket in /tmp), and the
        # tray takes its XEmbed path.
        e["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=%s" % os.path.join(self.dir, "no-bus")
        e.update(self.extra_env)
        return e

    def start(self):
        self.proc = subprocess.Popen([self.exe], env=self.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        return self

    def wait_exit(self, timeout=20):
        try:
            out, err = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None
        self.stderr = err
        return self.proc.returncode

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.base, ignore_errors=True)

    # Windows of this process, found by their title.
    def window(self, title, timeout=30):
        def find():
            out = xdotool("search", "--all", "--pid", str(self.proc.pid), "--name", "^%s$" % title)
            ids = [w for w in out.split() if w]
            for w in ids:
                if xdotool("getwindowname", w) == title:
                    return w
            return None
        return wait_until(find, timeout)

    def visible_window(self, title, timeout=30):
        def find():
            out = xdotool("search", "--all", "--onlyvisible", "--pid", str(self.proc.pid), "--name", "^%s$" % title)
            return out.split()[0] if out.split() else None
        return wait_until(find, timeout)

    def port_exists(self):
        return os.path.islink(self.port_path)


def _parent(wid):
    """The parent of a window as xwininfo names it: (id, the rest of its line)."""
    out = subprocess.run(["xwininfo", "-tree", "-id", str(wid)], capture_output=True, text=True).stdout
    m = re.search(r"Parent window id: (0x[0-9a-f]+)(.*)", out)
    return (m.group(1), m.group(2)) if m else (None, "")


def tray_icon_geometry(pid, timeout=30):
    """pid's tray icon as trayer holds it: the window of pid whose parent sits
    in trayer's panel and that shows there, as (x, y, w, h) on screen."""
    def find():
        for w in pid_windows(pid):
            parent, _ = _parent(w)
            if parent is None or '"panel"' not in _parent(parent)[1]:
                continue
            info = window_info(w)
            if info and info["map"] == "IsViewable" and info["w"] > 1 and info["h"] > 1:
                return info["x"], info["y"], info["w"], info["h"]
        return None
    return wait_until(find, timeout, step=0.2)


def click_tray(pid, button):
    x, y, w, h = tray_icon_geometry(pid)
    click_at(x + w // 2, y + h // 2, button)


class Device:
    """A device server on loopback: records what arrives, can echo, send, close or reset."""

    def __init__(self, port=0, echo=False, stop_after=None):
        """stop_after: once that many bytes have arrived, reads no more until
        closed (a device whose transfer is cut off at a known point)."""
        self.stop_after = stop_after
        self.stopped = threading.Event()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.echo = echo
        self.received = bytearray()
        self.accepted = 0
        self.conn = None
        self.lock = threading.Lock()
        self.closed = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.closed:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.conn = conn
                self.accepted += 1
            while True:
                try:
                    data = conn.recv(1 << 16)
                except OSError:
                    break
                if not data:
                    break
                with self.lock:
                    self.received += data
                if self.stop_after is not None and len(self.received) >= self.stop_after:
                    self.stopped.wait()
                    break
                if self.echo:
                    try:
                        conn.sendall(data)
                    except OSError:
                        break
            with self.lock:
                if self.conn is conn:
                    self.conn = None
            conn.close()

    def send(self, data):
        with self.lock:
            conn = self.conn
        conn.sendall(data)

    def wait_received(self, n, timeout=20):
        return wait_until(lambda: len(self.received) >= n, timeout)

    def wait_connected(self, timeout=10):
        return wait_until(lambda: self.conn is not None, timeout)

    def close(self):
        """Stops serving and waits for the serving thread to end. Shutting the
        sockets down wakes it; a bare close would leave it blocked in accept()
        on a descriptor number that the next socket made may get."""
        self.closed = True
        self.stopped.set()
        with self.lock:
            conn = self.conn
        for s in (self.sock, conn):
            try:
                if s:
                    s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self.thread.join(30)
        self.sock.close()


class TolvaneCase(unittest.TestCase):
    """A test case that cleans up its scratch installations and devices."""

    # unittest keeps its own cleanup list in self._cleanups: use it, not a list of that name.
    def tolvane(self, settings="", **kw):
        t = Tolvane(settings, **kw)
        self.addCleanup(t.stop)
        return t

    def device(self, **kw):
        d = Device(**kw)
        self.addCleanup(d.close)
        return d


# --- Window, tray and X helpers for the window tests (test_window_e2e.py) ---


def window_info(wid):
    """What xwininfo says of a window: position, size, map state, override-redirect."""
    out = subprocess.run(["xwininfo", "-id", str(wid)], capture_output=True, text=True).stdout
    info = {}
    for line in out.splitlines():
        key, _, value = line.strip().partition(":")
        info[key] = value.strip()
    if not info:
        return None
    num = lambda k: int(info.get(k, "0"))
    return {"x": num("Absolute upper-left X"), "y": num("Absolute upper-left Y"),
            "w": num("Width"), "h": num("Height"), "map": info.get("Map State", ""),
            "override": info.get("Override Redirect State", "") == "yes"}


def viewable(wid):
    info = window_info(wid)
    return bool(info) and info["map"] == "IsViewable"


def pid_windows(pid, visible=True):
    args = ["search", "--all", "--pid", str(pid)]
    if visible:
        args.append("--onlyvisible")
    return [w for w in xdotool(*args, ".*").split() if w]


def click_at(x, y, button=1):
    # One client, so the press comes after the pointer has arrived.
    xdotool("mousemove", "--sync", str(x), str(y), "click", str(button), check=True)


def click_in(wid, dx, dy, button=1):
    """A click at a point given relative to the window's client area."""
    info = window_info(wid)
    click_at(info["x"] + dx, info["y"] + dy, button)


def key_to(wid, *keys):
    """Keys typed by a user into the window: once it shows, focus it (there
    is no window manager to do that) and see the focus arrive, then real key
    presses through XTEST."""
    def focused():
        if not viewable(wid):
            return False
        xdotool("windowfocus", str(wid))
        return xdotool("getwindowfocus") == str(wid)
    if not wait_until(focused, step=0.2):
        raise AssertionError("window %s did not show and take the focus" % wid)
    xdotool("key", *keys)


class _XClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _XClientMessage), ("pad", ctypes.c_long * 24)]


class _X:
    """Just enough Xlib to play the window manager's part: the display runs none."""

    def __enter__(self):
        self.lib = ctypes.CDLL("libX11.so.6")
        self.lib.XOpenDisplay.restype = ctypes.c_void_p
        self.lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.lib.XInternAtom.restype = ctypes.c_ulong
        self.lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        self.lib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                        ctypes.POINTER(_XEvent)]
        self.lib.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong,
                                             ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
        self.lib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.dpy = self.lib.XOpenDisplay(None)
        if not self.dpy:
            raise RuntimeError("cannot open display %s" % os.environ.get("DISPLAY"))
        return self

    def __exit__(self, *exc):
        self.lib.XSync(self.dpy, 0)
        self.lib.XCloseDisplay(self.dpy)

    def atom(self, name):
        return self.lib.XInternAtom(self.dpy, name.encode(), 0)


def close_request(wid):
    """What a window manager sends for the close box: WM_DELETE_WINDOW."""
    with _X() as x:
        ev = _XEvent()
        ev.xclient.type = 33  # ClientMessage
        ev.xclient.window = int(wid)
        ev.xclient.message_type = x.atom("WM_PROTOCOLS")
        ev.xclient.format = 32
        ev.xclient.data[0] = x.atom("WM_DELETE_WINDOW")
        ev.xclient.data[1] = 0  # CurrentTime
        x.lib.XSendEvent(x.dpy, int(wid), 0, 0, ctypes.byref(ev))


def iconify(wid):
    """The minimize button: the client's request (xdotool windowminimize),
    then the window manager's answer, WM_STATE Iconic. A real one would
    unmap the window too; this one leaves that out, so that whatever takes
    the window off the screen is the program itself."""
    xdotool("windowminimize", str(wid))
    with _X() as x:
        state = (ctypes.c_long * 2)(3, 0)  # IconicState, no icon window
        wm_state = x.atom("WM_STATE")
        x.lib.XChangeProperty(x.dpy, int(wid), wm_state, wm_state, 32, 0, state, 2)

# ---------------------------------------------------------------------------
# Acceptance helpers: device processes, connection counts, start/stop, boxes
# and a record of the files a run writes.

DEVICES_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "devices")


def free_tcp_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class DeviceProcess:
    """devices/echo_device.py as a process of its own, so it can be switched off and on."""

    def __init__(self, port=0):
        self.port = port
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen([sys.executable, os.path.join(DEVICES_DIR, "echo_device.py"), str(self.port)],
                                     stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().split()
        if not line or line[0] != "listening":
            raise RuntimeError("echo device did not start")
        self.port = int(line[1])
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        if self.proc and self.proc.stdout:
            self.proc.stdout.close()


def tcp_connections(port, states=("established", "close-wait", "syn-sent")):
    """Client-side TCP sockets toward 127.0.0.1:port that are not yet closed."""
    cmd = ["ss", "-Htn"]
    for st in states:
        cmd += ["state", st]
    cmd += ["dst", "127.0.0.1:%d" % port]
    return len(subprocess.run(cmd, capture_output=True, text=True).stdout.splitlines())


def catches(pid, sig):
    """Whether process pid has a handler of its own for sig (its SigCgt mask)."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("SigCgt:"):
                    return bool(int(line.split()[1], 16) >> (sig - 1) & 1)
    except OSError:
        pass
    return False


def send_when_caught(proc, sig):
    """Sends sig once the program handles it. It sets up its handlers after
    creating the port, so a signal sent as soon as the port shows could meet
    the default action and end it as a kill does."""
    wait_until(lambda: catches(proc.pid, sig) or proc.poll() is not None)
    proc.send_signal(sig)


def end_session(t, timeout=20):
    """SIGTERM, as at log-out: the exit code (None if it did not end)."""
    send_when_caught(t.proc, signal.SIGTERM)
    return t.wait_exit(timeout)


def top_level_windows(pid):
    """Viewable windows of pid that are children of the root (the tray icon is not)."""
    root = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True).stdout
    tops = {int(l.split()[0], 16) for l in root.splitlines() if l.strip().startswith("0x")}
    out = xdotool("search", "--all", "--onlyvisible", "--pid", str(pid), "--name", "")
    return [w for w in out.split() if int(w) in tops]


def press_return(wid):
    key_to(wid, "--clearmodifiers", "Return")


FILE_WRITES = re.compile(r"^(\d+\s+)?(open|openat|creat|mkdir|mkdirat|symlink|symlinkat|link|linkat|rename|renameat|"
                         r"renameat2|unlink|unlinkat|rmdir|truncate|chmod|fchmodat|chown|fchownat|utimensat)\((.*)\)"
                         r"\s+=\s+(-?\d+)")
READ_ONLY_OPEN = re.compile(r"O_RDONLY(?!.*O_CREAT)(?!.*O_TRUNC)")


def written_paths(trace_file):
    """Paths that a traced run changed (created, opened for writing, renamed, removed)."""
    paths = []
    with open(trace_file, errors="replace") as f:
        for line in f:
            m = FILE_WRITES.match(line.strip())
            if not m or int(m.group(4)) < 0:
                continue
            call, args = m.group(2), m.group(3)
            if call in ("open", "openat") and READ_ONLY_OPEN.search(args):
                continue
            paths += re.findall(r'"((?:[^"\\]|\\.)*)"', args)
    return paths


class QuietTolvane(Tolvane):
    """A scratch installation whose stderr goes to a file."""

    def command(self):
        return [self.exe]

    def start(self):
        # stderr to a file: an unread pipe could fill up and stall the program.
        with open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(self.command(), env=self.env(), cwd=self.dir,
                                         stdout=subprocess.DEVNULL, stderr=err)
        return self

    @property
    def stderr_path(self):
        return os.path.join(self.dir, "stderr.txt")

    def stderr_text(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode(errors="surrogateescape")


UNPRIVILEGED = 65534


def can_drop_privileges():
    return os.geteuid() == 0 and shutil.which("setpriv") is not None


class UnprivilegedTolvane(QuietTolvane):
    """A scratch installation run as uid 65534: its directory stays root's
    (readable, not writable), its port directory is the user's own."""

    def command(self):
        return ["setpriv", "--reuid=%d" % UNPRIVILEGED, "--regid=%d" % UNPRIVILEGED, "--clear-groups", self.exe]

    def start(self):
        for d in {self.base, self.dir}:
            os.chmod(d, 0o755)
        os.chown(self.run_dir, UNPRIVILEGED, UNPRIVILEGED)
        return super().start()


class PrivateDisplay:
    """An Xvfb of one test's own, with no window manager and no tray, that
    the test can take away."""

    def __init__(self):
        r, w = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-nolisten", "tcp", "-screen", "0", "800x600x24"],
                                     pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            number = f.readline().strip()
        if not number:
            self.stop()
            raise RuntimeError("Xvfb did not start")
        self.name = ":" + number

    def run(self, *args):
        """A client command on this display; its output."""
        return subprocess.run(list(args), env=dict(os.environ, DISPLAY=self.name), capture_output=True,
                              text=True).stdout.strip()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class TracedTolvane(QuietTolvane):
    """A scratch installation whose run is traced for the files it writes."""

    def start(self):
        self.trace = os.path.join(self.dir, "trace.txt")
        env = self.env()
        # In a sanitizer build: LeakSanitizer cannot work under ptrace and
        # would end the run with status 1.
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS", ""), "detect_leaks=0"]))
        self.tracer = subprocess.Popen(
            ["strace", "-f", "-qq", "-s", "8192", "-o", self.trace, "-e", "trace=%file", self.exe],
            env=env, cwd=self.dir, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # strace may fork a short-lived helper before the tracee: wait for
        # the child that has become our executable.
        pid = wait_until(lambda: self._traced_pid(), 10)
        if not pid:
            raise RuntimeError("strace did not start %s" % self.exe)
        self.proc = _Child(pid, self.tracer)
        return self

    def _traced_pid(self):
        kids = "/proc/%d/task/%d/children" % (self.tracer.pid, self.tracer.pid)
        try:
            with open(kids) as f:
                pids = [int(p) for p in f.read().split()]
        except OSError:
            return None
        for p in pids:
            try:
                if os.readlink("/proc/%d/exe" % p) == os.path.realpath(self.exe):
                    return p
            except OSError:
                pass
        return None

    def wait_exit(self, timeout=20):
        try:
            self.tracer.wait(timeout)
        except subprocess.TimeoutExpired:
            return None
        return self.proc.returncode

    def stop(self):
        if self.tracer.poll() is None:
            self.tracer.kill()
            self.tracer.wait()
        Tolvane.stop(self)


class _Child:
    """The traced program: its pid and exit code, as strace reports it."""

    def __init__(self, pid, tracer):
        self.pid = pid
        self.tracer = tracer

    def poll(self):
        return self.tracer.poll()

    def send_signal(self, sig):
        os.kill(self.pid, sig)

    def kill(self):
        self.tracer.kill()

    def wait(self):
        return self.tracer.wait()

    @property
    def returncode(self):
        return self.tracer.returncode


class AcceptanceCase(TolvaneCase):
    """Starts scratch installations (optionally traced) and cleans them up
    through unittest's own cleanup list."""

    def start(self, settings, port_name="TestPort", traced=False, wait_port=True, whole_file=None):
        """Starts a scratch copy; whole_file, when given, is the entire
        settings.ini (text, or bytes as they are)."""
        t = (TracedTolvane if traced else QuietTolvane)(settings, port_name=port_name)
        self.addCleanup(t.stop)
        if whole_file is not None:
            t.write_settings_bytes(whole_file if isinstance(whole_file, bytes)
                                   else whole_file.encode("utf-8", "surrogatepass"))
        t.start()
        if wait_port:
            self.assertTrue(wait_until(t.port_exists, 20), "no port link at %s" % t.port_path)
        return t

    def assertEndsCleanly(self, t):
        self.assertEqual(end_session(t), 0)
        if t.port_name and "/" not in t.port_name:
            self.assertFalse(os.path.lexists(t.port_path), "port link left behind")

    def device_process(self, port=0):
        d = DeviceProcess(port).start()
        self.addCleanup(d.stop)
        return d

    def scratch(self):
        """A directory for the parts around the program (ptys, configuration)."""
        d = tempfile.mkdtemp(prefix="tolvane-e2e-")
        self.addCleanup(shutil.rmtree, d, True)
        return d

    def process(self, args, **kw):
        p = subprocess.Popen(args, **kw)
        self.addCleanup(end_process, p)
        return p


def end_process(p):
    if p.poll() is None:
        p.terminate()
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
