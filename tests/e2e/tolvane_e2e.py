"""Helpers for end-to-end runs of the real build/tolvane.

Each case gets its own scratch directory holding a copy of the executable and
its settings.ini (always with IP=127.0.0.1), its own XDG_RUNTIME_DIR (where
the ports appear) and XDG_CONFIG_HOME (the autostart entry). The display and
tray host come from scripts/with-display; the network namespace from
scripts/netns-run, both started by scripts/test.
"""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

EXE = os.environ.get("TOLVANE_EXE", "build/tolvane")
SOURCE_DIR = os.environ.get("TOLVANE_SOURCE_DIR", os.getcwd())
ARTIFACTS = os.path.join(os.path.dirname(os.path.abspath(EXE)), "artifacts")


def wait_until(pred, timeout=10.0, step=0.05):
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
    """One scratch installation of the program."""

    def __init__(self, settings="", port_name="TestPort"):
        self.dir = tempfile.mkdtemp(prefix="tolvane-e2e-")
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

    def settings(self):
        with open(self.settings_path) as f:
            return f.read()

    def env(self):
        e = dict(os.environ)
        e["XDG_RUNTIME_DIR"] = self.run_dir
        e["XDG_CONFIG_HOME"] = self.config_dir
        e["HOME"] = self.dir
        e.setdefault("QT_QPA_PLATFORM", "xcb")
        e.pop("DBUS_SESSION_BUS_ADDRESS", None)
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
        shutil.rmtree(self.dir, ignore_errors=True)

    # Windows of this process, found by their title.
    def window(self, title, timeout=10):
        def find():
            out = xdotool("search", "--all", "--pid", str(self.proc.pid), "--name", "^%s$" % title)
            ids = [w for w in out.split() if w]
            for w in ids:
                if xdotool("getwindowname", w) == title:
                    return w
            return None
        return wait_until(find, timeout)

    def visible_window(self, title, timeout=10):
        def find():
            out = xdotool("search", "--all", "--onlyvisible", "--pid", str(self.proc.pid), "--name", "^%s$" % title)
            return out.split()[0] if out.split() else None
        return wait_until(find, timeout)

    def port_exists(self):
        return os.path.islink(self.port_path)


def tray_icon_geometry(timeout=10):
    """The tray icon embedded in trayer: its (x, y, w, h) on screen."""
    def find():
        trays = xdotool("search", "--class", "trayer").split()
        for t in trays:
            tree = subprocess.run(["xwininfo", "-children", "-id", t], capture_output=True, text=True).stdout
            for line in tree.splitlines():
                line = line.strip()
                if line.startswith("0x") and "children" not in line:
                    wid = line.split()[0]
                    info = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout
                    vals = {}
                    for l in info.splitlines():
                        l = l.strip()
                        for key in ("Absolute upper-left X:", "Absolute upper-left Y:", "Width:", "Height:"):
                            if l.startswith(key):
                                vals[key] = int(l.split(":")[1])
                    if vals.get("Width:", 0) > 1 and "Map State: IsViewable" in info:
                        return (vals["Absolute upper-left X:"], vals["Absolute upper-left Y:"],
                                vals["Width:"], vals["Height:"])
        return None
    return wait_until(find, timeout)


def click_tray(button, geometry=None):
    x, y, w, h = geometry or tray_icon_geometry()
    xdotool("mousemove", str(x + w // 2), str(y + h // 2))
    time.sleep(0.2)
    xdotool("click", str(button))


class Device:
    """A device server on loopback: records what arrives, can echo, send, close or reset."""

    def __init__(self, port=0, echo=False):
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
        self.closed = True
        try:
            self.sock.close()
        except OSError:
            pass
        with self.lock:
            if self.conn:
                try:
                    self.conn.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass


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

import ctypes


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
    xdotool("mousemove", str(x), str(y))
    time.sleep(0.2)
    xdotool("click", str(button))


def click_in(wid, dx, dy, button=1):
    """A click at a point given relative to the window's client area."""
    info = window_info(wid)
    click_at(info["x"] + dx, info["y"] + dy, button)


def key_to(wid, *keys):
    """Keys typed by a user into the window: focus it (there is no window
    manager to do that), then real key presses through XTEST."""
    try:
        subprocess.run(["xdotool", "windowfocus", "--sync", str(wid)], capture_output=True, timeout=10)
    except subprocess.TimeoutExpired:
        pass  # the keys below then show whether the focus arrived
    time.sleep(0.2)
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
