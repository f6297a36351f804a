"""Desktops other than the suite's X display with an XEmbed tray: an X
display with a window manager and a taskbar but no tray, Weston's headless
Wayland compositor, sway with waybar's StatusNotifier tray on a private
session bus, GNOME Shell, and KDE Plasma's compositor KWin. Each is started
for one test and taken down after it."""

import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

import tolvane_e2e as e2e

SCRIPTS = os.path.join(e2e.SOURCE_DIR, "scripts")


def _stop(proc, timeout=10):
    if proc and proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


# --- X11 without a tray --------------------------------------------------

ICEWM_PREFERENCES = """\
TaskBarEnableSystemTray=0
TaskBarShowTray=0
TaskBarShowClock=0
TaskBarShowMailboxStatus=0
TaskBarShowCPUStatus=0
TaskBarShowNetStatus=0
TaskBarShowMEMStatus=0
TaskBarShowApm=0
ShowSplash=0
"""


class TraylessDisplay:
    """A display of one test's own with a window manager and its taskbar
    (IceWM, its tray switched off) and no tray; DISPLAY points at it while
    the display is up, so that the suite's helpers work on it. A tray host
    (trayer) can be started later."""

    def __init__(self):
        self.scratch = tempfile.mkdtemp(prefix="tolvane-notray-")
        self.display = e2e.PrivateDisplay()
        self.saved = os.environ.get("DISPLAY")
        os.environ["DISPLAY"] = self.display.name
        self.tray = None
        prefs = os.path.join(self.scratch, "preferences")
        with open(prefs, "w") as f:
            f.write(ICEWM_PREFERENCES)
        env = dict(os.environ, ICEWM_PRIVCFG=self.scratch, HOME=self.scratch)
        self.wm = subprocess.Popen(["icewm", "-c", prefs], env=env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        if not e2e.wait_until(lambda: "_NET_SUPPORTING_WM_CHECK(WINDOW)" in self.root_property(
                "_NET_SUPPORTING_WM_CHECK"), 20):
            self.stop()
            raise RuntimeError("icewm did not start on %s" % self.display.name)

    def root_property(self, name):
        return subprocess.run(["xprop", "-root", name], capture_output=True, text=True).stdout

    def start_tray(self):
        """trayer, as the suite's display runs it; returns once it holds the tray."""
        self.tray = subprocess.Popen(
            ["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "200",
             "--height", "32", "--transparent", "false", "--SetDockType", "true"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        found = e2e.wait_until(lambda: '"panel": ("panel" "trayer")' in subprocess.run(
            ["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout, 20)
        if not found:
            raise RuntimeError("trayer did not start")

    def stop(self):
        _stop(self.tray)
        _stop(self.wm)
        self.display.stop()
        if self.saved is None:
            os.environ.pop("DISPLAY", None)
        else:
            os.environ["DISPLAY"] = self.saved
        shutil.rmtree(self.scratch, ignore_errors=True)


def wm_state(wid):
    """ICCCM WM_STATE of a client window: "Normal", "Iconic", "Withdrawn",
    or None when the window manager has not (or no longer) set it."""
    out = subprocess.run(["xprop", "-id", str(wid), "WM_STATE"], capture_output=True, text=True).stdout
    for line in out.splitlines():
        if "window state:" in line:
            return line.split(":", 1)[1].strip()
    return None


def managed_windows():
    """The windows the window manager lists (_NET_CLIENT_LIST): those on its taskbar."""
    out = subprocess.run(["xprop", "-root", "_NET_CLIENT_LIST"], capture_output=True, text=True).stdout
    _, _, ids = out.partition("#")
    return {int(w.strip(), 16) for w in ids.split(",") if w.strip()}


def initial_state(wid):
    """The state a client asks to be mapped in (WM_HINTS)."""
    out = subprocess.run(["xprop", "-id", str(wid), "WM_HINTS"], capture_output=True, text=True).stdout
    for line in out.splitlines():
        if "Initial state is" in line:
            return line.split("Initial state is", 1)[1].strip(" .")
    return None


# --- Wayland: Weston's headless compositor ------------------------------

class WaylandTolvane(e2e.Tolvane):
    """A scratch installation run as a native Wayland client of `display`
    (an absolute socket path), with no X display to fall back to."""

    def __init__(self, display, settings="", **kw):
        super().__init__(settings, **kw)
        self.extra_env.update(QT_QPA_PLATFORM="wayland", WAYLAND_DISPLAY=display)

    def env(self):
        e = super().env()
        e.pop("DISPLAY", None)
        return e


class WaylandSessionTolvane(e2e.Tolvane):
    """A scratch installation started as a Wayland session starts it:
    XDG_SESSION_TYPE=wayland, the compositor at `display` (an absolute
    socket path), an X server at hand at `x11` (as Xwayland is), and no
    platform chosen for Qt unless `platform` is."""

    def __init__(self, display, x11, settings="", platform=None, **kw):
        super().__init__(settings, **kw)
        self.extra_env.update(XDG_SESSION_TYPE="wayland", WAYLAND_DISPLAY=display, DISPLAY=x11)
        self.platform = platform

    def env(self):
        e = super().env()
        e.pop("QT_QPA_PLATFORM", None)
        if self.platform:
            e["QT_QPA_PLATFORM"] = self.platform
        return e


def _wl_string(payload, offset):
    """A wl string argument at offset: (text, offset after it)."""
    (length,) = struct.unpack_from("=I", payload, offset)
    text = payload[offset + 4:offset + 4 + length - 1].decode(errors="replace") if length else None
    return text, offset + 4 + ((length + 3) & ~3)


class WaylandTap:
    """A relay between one compositor and its clients that follows their
    xdg_toplevel windows (title, set_minimized, destroy) and can deliver the
    compositor's close request (xdg_toplevel.close) to one of them, as a
    compositor's close button or window list would. Weston's headless
    backend has no input devices, so nothing on its side can press one."""

    def __init__(self, upstream, path):
        self.upstream = upstream
        self.path = path
        self.lock = threading.Lock()
        self.titles = {}      # toplevel id -> title
        self.requests = []    # (title, request) in the order the client sent them
        self.clients = []
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(path)
        self.listener.listen(4)
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            server.connect(self.upstream)
            conn = {"client": client, "server": server, "send_lock": threading.Lock(),
                    "registries": set(), "wm_bases": set(), "xdg_surfaces": set(), "toplevels": set()}
            with self.lock:
                self.clients.append(conn)
            threading.Thread(target=self._relay, args=(conn, client, server, self._request), daemon=True).start()
            threading.Thread(target=self._relay, args=(conn, server, client, None), daemon=True).start()

    def _relay(self, conn, src, dst, watch):
        """Whole messages from src to dst, each with the descriptors that came before it."""
        buf, fds = b"", []
        lock = conn["send_lock"] if watch is None else threading.Lock()
        while True:
            try:
                data, anc, _, _ = src.recvmsg(65536, socket.CMSG_SPACE(28 * 4))
            except OSError:
                data, anc = b"", []
            if not data:
                for s in (src, dst):
                    try:
                        s.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
                return
            for level, kind, raw in anc:
                if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
                    fds += struct.unpack("=%di" % (len(raw) // 4), raw[:len(raw) - len(raw) % 4])
            buf += data
            end = 0
            while len(buf) - end >= 8:
                obj, word = struct.unpack_from("=II", buf, end)
                size = word >> 16
                if size < 8 or len(buf) - end < size:
                    break
                if watch:
                    watch(conn, obj, word & 0xFFFF, buf[end + 8:end + size])
                end += size
            if end == 0:
                continue
            whole, buf = buf[:end], buf[end:]
            with lock:
                anc_out = [(socket.SOL_SOCKET, socket.SCM_RIGHTS, struct.pack("=%di" % len(fds), *fds))] if fds else []
                try:
                    dst.sendmsg([whole], anc_out)
                except OSError:
                    pass
            for fd in fds:
                os.close(fd)
            fds = []

    def _request(self, conn, obj, opcode, payload):
        """Follows the objects that lead to a toplevel and what is asked of it."""
        new_id = lambda at=0: struct.unpack_from("=I", payload, at)[0]
        with self.lock:
            if obj == 1 and opcode == 1:  # wl_display.get_registry
                conn["registries"].add(new_id())
            elif obj in conn["registries"] and opcode == 0:  # wl_registry.bind
                interface, at = _wl_string(payload, 4)
                if interface == "xdg_wm_base":
                    conn["wm_bases"].add(new_id(at + 4))
            elif obj in conn["wm_bases"] and opcode == 2:  # xdg_wm_base.get_xdg_surface
                conn["xdg_surfaces"].add(new_id())
            elif obj in conn["xdg_surfaces"] and opcode == 1:  # xdg_surface.get_toplevel
                conn["toplevels"].add(new_id())
                self.titles[(id(conn), new_id())] = None
            elif obj in conn["xdg_surfaces"] and opcode == 0:  # xdg_surface.destroy
                conn["xdg_surfaces"].discard(obj)
            elif obj in conn["toplevels"]:
                key = (id(conn), obj)
                if opcode == 2:  # set_title
                    self.titles[key] = _wl_string(payload, 0)[0]
                elif opcode in (0, 13):  # destroy, set_minimized
                    self.requests.append((self.titles.get(key), "destroy" if opcode == 0 else "set_minimized"))
                    if opcode == 0:
                        conn["toplevels"].discard(obj)
                        self.titles.pop(key, None)

    def has_window(self, title):
        with self.lock:
            return title in self.titles.values()

    def asked(self, title):
        """What the client asked of its window of that title, in order."""
        with self.lock:
            return [r for t, r in self.requests if t == title]

    def close(self, title):
        """The compositor's close request to the window of that title."""
        with self.lock:
            targets = [(c, obj) for c in self.clients for obj in c["toplevels"]
                       if self.titles.get((id(c), obj)) == title]
        if not targets:
            raise RuntimeError("no window %r" % title)
        for conn, obj in targets:
            with conn["send_lock"]:
                conn["client"].sendall(struct.pack("=II", obj, (8 << 16) | 1))

    def stop(self):
        self.listener.close()
        with self.lock:
            for c in self.clients:
                for s in (c["client"], c["server"]):
                    s.close()


class Weston:
    """Weston's headless backend with its desktop shell and the pixman
    renderer (so that screenshots have pixels); clients reach it through a
    WaylandTap at `display`, an absolute WAYLAND_DISPLAY."""

    def __init__(self):
        self.run_dir = tempfile.mkdtemp(prefix="tolvane-weston-")
        os.chmod(self.run_dir, 0o700)
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.run_dir)
        self.env.pop("DISPLAY", None)
        self.log = os.path.join(self.run_dir, "weston.log")
        with open(self.log, "wb") as log:
            # --debug lets the test's own clients take screenshots and read
            # the scene graph.
            self.proc = subprocess.Popen(
                ["weston", "--backend=headless-backend.so", "--use-pixman", "--socket=wayland-weston",
                 "--idle-time=0", "--width=1024", "--height=768", "--debug"],
                env=self.env, stdout=log, stderr=subprocess.STDOUT)
        socket_path = os.path.join(self.run_dir, "wayland-weston")
        if not e2e.wait_until(lambda: os.path.exists(socket_path) and "panel for output" in self.scene_graph(), 30):
            self.stop()
            raise RuntimeError("weston did not start; see %s" % self.log)
        self.env["WAYLAND_DISPLAY"] = "wayland-weston"
        self.display = os.path.join(self.run_dir, "wayland-tap")
        self.tap = WaylandTap(socket_path, self.display)

    def scene_graph(self):
        """What the compositor shows, as its scene-graph debug stream tells it."""
        env = dict(self.env, WAYLAND_DISPLAY="wayland-weston")
        try:
            out = subprocess.run(["weston-debug", "scene-graph"], env=env, capture_output=True, text=True,
                                 timeout=10)
        except subprocess.TimeoutExpired:
            return ""
        return out.stdout

    def shows(self, title):
        return "top-level window '%s'" % title in self.scene_graph()

    def screenshot(self, name):
        """The whole output, with weston-screenshooter, into build/artifacts."""
        shots = tempfile.mkdtemp(dir=self.run_dir)
        subprocess.run(["weston-screenshooter"], env=dict(self.env, WAYLAND_DISPLAY="wayland-weston"), cwd=shots,
                       capture_output=True, timeout=20)
        taken = [f for f in os.listdir(shots) if f.endswith(".png")]
        if not taken:
            return None
        os.makedirs(e2e.ARTIFACTS, exist_ok=True)
        target = os.path.join(e2e.ARTIFACTS, name)
        shutil.move(os.path.join(shots, taken[0]), target)
        return target

    def stop(self):
        if getattr(self, "tap", None):
            self.tap.stop()
        _stop(self.proc)
        shutil.rmtree(self.run_dir, ignore_errors=True)


# --- sway with waybar's StatusNotifier tray -----------------------------

WAYBAR_CONFIG = {"layer": "top", "position": "top", "height": 30,
                 "modules-left": [], "modules-center": [], "modules-right": ["tray"],
                 "tray": {"spacing": 4}}


class SwaySession:
    """A desktop session of the unprivileged user (sway refuses to run as
    root): a private session bus on a unix socket, sway on its headless
    backend, waybar with only its tray (a StatusNotifierItem host with its
    own watcher; or later, by start_bar()) and mako as the notification
    service. run() runs a client command in the session as that user."""

    USER = e2e.UNPRIVILEGED

    def __init__(self, bar=True):
        self.base = tempfile.mkdtemp(prefix="tolvane-sway-")
        os.chmod(self.base, 0o755)
        self.run_dir = os.path.join(self.base, "run")
        self.home = os.path.join(self.base, "home")
        for d in (self.run_dir, self.home):
            os.makedirs(d, mode=0o700)
            os.chown(d, self.USER, self.USER)
        self.procs = []
        self.env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "SWAYSOCK")}
        self.env.update(XDG_RUNTIME_DIR=self.run_dir, HOME=self.home,
                        DBUS_SESSION_BUS_ADDRESS="unix:path=%s" % os.path.join(self.run_dir, "bus"),
                        WLR_BACKENDS="headless", WLR_LIBINPUT_NO_DEVICES="1", WLR_RENDERER="pixman")
        try:
            self._start()
            if bar:
                self.start_bar()
        except Exception:
            self.stop()
            raise

    def _spawn(self, name, args):
        log = open(os.path.join(self.base, name + ".log"), "wb")
        p = subprocess.Popen(self.as_user(args), env=self.env, cwd=self.home, stdout=log, stderr=subprocess.STDOUT)
        log.close()
        self.procs.append(p)
        return p

    def _start(self):
        self._spawn("dbus", ["dbus-daemon", "--session", "--nofork", "--nopidfile",
                             "--address=" + self.env["DBUS_SESSION_BUS_ADDRESS"]])
        if not e2e.wait_until(lambda: os.path.exists(os.path.join(self.run_dir, "bus")), 20):
            raise RuntimeError("no session bus")
        config = os.path.join(self.base, "sway.conf")
        with open(config, "w") as f:
            f.write("output HEADLESS-1 resolution 1024x768\n")
        sway = self._spawn("sway", ["sway", "-c", config])
        sockets = lambda: [f for f in os.listdir(self.run_dir) if f.startswith("sway-ipc.")] and \
            [f for f in os.listdir(self.run_dir) if f.startswith("wayland-") and not f.endswith(".lock")]
        if not e2e.wait_until(sockets, 30) or sway.poll() is not None:
            raise RuntimeError("sway did not start; see %s" % os.path.join(self.base, "sway.log"))
        names = os.listdir(self.run_dir)
        self.env["SWAYSOCK"] = os.path.join(self.run_dir, [f for f in names if f.startswith("sway-ipc.")][0])
        self.env["WAYLAND_DISPLAY"] = [f for f in names if f.startswith("wayland-") and not f.endswith(".lock")][0]
        if not e2e.wait_until(lambda: self.run(["swaymsg", "-t", "get_version"]).returncode == 0, 20):
            raise RuntimeError("sway does not answer")
        self._spawn("mako", ["mako"])
        if not e2e.wait_until(lambda: self.run(["makoctl", "list"]).returncode == 0, 20):
            raise RuntimeError("mako did not start")

    def start_bar(self):
        """waybar with its tray; returns once the tray is registered as a host."""
        bar = os.path.join(self.base, "waybar.json")
        with open(bar, "w") as f:
            json.dump(WAYBAR_CONFIG, f)
        self._spawn("waybar", ["waybar", "-c", bar])
        if not e2e.wait_until(lambda: "<true>" in self.watcher_property("IsStatusNotifierHostRegistered"), 30):
            raise RuntimeError("waybar's tray did not register as a host")

    @classmethod
    def as_user(cls, args):
        return ["setpriv", "--reuid=%d" % cls.USER, "--regid=%d" % cls.USER, "--clear-groups"] + list(args)

    def run(self, args, timeout=20):
        try:
            return subprocess.run(self.as_user(args), env=self.env, cwd=self.home, capture_output=True, text=True,
                                  timeout=timeout)
        except subprocess.TimeoutExpired as e:
            return subprocess.CompletedProcess(args, -1, e.stdout or "", e.stderr or "")

    def gdbus(self, dest, path, method, *args):
        """A method call on the session bus; gdbus's text of the reply ("" on an error)."""
        r = self.run(["gdbus", "call", "--session", "--dest", dest, "--object-path", path, "--method", method,
                      *args])
        return r.stdout.strip() if r.returncode == 0 else ""

    def watcher_property(self, name):
        return self.gdbus("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                          "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierWatcher", name)

    def windows(self):
        """Titles of the windows sway holds in its tree."""
        r = self.run(["swaymsg", "-t", "get_tree"])
        titles = []

        def walk(node):
            if node.get("name") and node.get("type") in ("con", "floating_con"):
                titles.append(node["name"])
            for child in node.get("nodes", []) + node.get("floating_nodes", []):
                walk(child)
        if r.returncode == 0:
            walk(json.loads(r.stdout))
        return titles

    def notifications(self):
        """mako's notifications: dicts of app-name, summary, body, id."""
        r = self.run(["makoctl", "list"])
        if r.returncode != 0:
            return []
        out = []
        for group in json.loads(r.stdout).get("data", []):
            for n in group:
                out.append({k: v.get("data") for k, v in n.items()})
        return out

    def screenshot(self, name):
        os.makedirs(e2e.ARTIFACTS, exist_ok=True)
        shot = os.path.join(self.home, "shot.png")
        if self.run(["grim", shot]).returncode != 0:
            return None
        target = os.path.join(e2e.ARTIFACTS, name)
        shutil.copy(shot, target)
        return target

    def stop(self):
        for p in reversed(self.procs):
            _stop(p)
        shutil.rmtree(self.base, ignore_errors=True)


class SwayTolvane(e2e.UnprivilegedTolvane):
    """A scratch installation run as the session's user, a Wayland client of
    its sway (or an X client of its X display, when it has one), on its
    session bus; its settings.ini is the user's."""

    def __init__(self, session, settings="", **kw):
        super().__init__(settings, **kw)
        self.session = session
        self.extra_env["DBUS_SESSION_BUS_ADDRESS"] = session.env["DBUS_SESSION_BUS_ADDRESS"]
        self.chooses = False
        if getattr(session, "x11", None):
            self.extra_env.update(QT_QPA_PLATFORM="xcb", DISPLAY=session.x11.name)
        elif getattr(session, "xwayland", None):
            # Started as the session starts a program: the platform is the
            # program's choice, with the compositor's Xwayland at hand.
            self.chooses = True
            self.extra_env.update(session.xwayland, XDG_SESSION_TYPE="wayland",
                                  WAYLAND_DISPLAY=os.path.join(session.run_dir, session.env["WAYLAND_DISPLAY"]))
        else:
            self.extra_env.update(QT_QPA_PLATFORM="wayland",
                                  WAYLAND_DISPLAY=os.path.join(session.run_dir, session.env["WAYLAND_DISPLAY"]))

    def env(self):
        e = super().env()
        if "DISPLAY" not in self.extra_env:
            e.pop("DISPLAY", None)
        if self.chooses:
            e.pop("QT_QPA_PLATFORM", None)
        # In a sanitizer build: Mesa's EGL driver, which Qt's Wayland client
        # loads to learn whether it can draw decorations, is unloaded before
        # the leak check; only a full stack names the library that kept the
        # memory (tests/lsan.supp).
        e["ASAN_OPTIONS"] = ":".join(filter(None, [e.get("ASAN_OPTIONS", ""), "fast_unwind_on_malloc=0"]))
        return e

    def start(self):
        for p in (self.dir, self.settings_path):
            os.chown(p, self.session.USER, self.session.USER)
        return super().start()


# --- GNOME Shell with the AppIndicator extension ------------------------

APPINDICATOR = "ubuntu-appindicators@ubuntu.com"
GNOME_PACKAGES = ("gnome-shell", "gnome-shell-extension-appindicator", "gjs")
# A test session's own extension: it lets outside callers use the Shell's
# Eval method (unsafe mode), to look at what the Shell shows and drive it.
LOOKING_GLASS = "tolvane-test-eval@localhost"
LOOKING_GLASS_JS = """\
function init() {}
function enable() { global.context.unsafe_mode = true; }
function disable() { global.context.unsafe_mode = false; }
"""


def installed(package):
    r = subprocess.run(["dpkg-query", "-W", "-f=${Status}", package], capture_output=True, text=True)
    return "install ok installed" in r.stdout


class GnomeSession(SwaySession):
    """GNOME Shell on its headless Wayland backend with one virtual monitor,
    as the unprivileged user, on a private session bus (and a stand-in for
    the system bus), with Debian's AppIndicator extension enabled: its
    StatusNotifierWatcher and host, and the Shell's own notification
    service. eval() runs JavaScript in the Shell and returns its result.
    With x11, the Shell is the window manager of an X display of its own
    instead (DISPLAY in env)."""

    def __init__(self, extensions=(APPINDICATOR,), x11=False):
        self.extensions = list(extensions) + [LOOKING_GLASS]
        self.x11 = e2e.PrivateDisplay() if x11 else None
        try:
            super().__init__(bar=False)
        except Exception:
            if self.x11:
                self.x11.stop()
            raise

    def _start(self):
        self.env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "HOME": self.home, "XDG_RUNTIME_DIR": self.run_dir,
                    "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
                    "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
                    "DBUS_SESSION_BUS_ADDRESS": "unix:path=%s" % os.path.join(self.run_dir, "bus"),
                    "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=%s" % os.path.join(self.run_dir, "sysbus"),
                    "XDG_SESSION_TYPE": "wayland", "XDG_CURRENT_DESKTOP": "GNOME"}
        ext = os.path.join(self.env["XDG_DATA_HOME"], "gnome-shell", "extensions", LOOKING_GLASS)
        os.makedirs(ext)
        # Where launchers go: the Shell watches it for new ones only if it is there.
        self.launchers = os.path.join(self.env["XDG_DATA_HOME"], "applications")
        os.makedirs(self.launchers)
        with open(os.path.join(ext, "metadata.json"), "w") as f:
            json.dump({"uuid": LOOKING_GLASS, "name": "Test eval", "description": "unsafe mode for tests",
                       "shell-version": ["43"]}, f)
        with open(os.path.join(ext, "extension.js"), "w") as f:
            f.write(LOOKING_GLASS_JS)
        subprocess.run(["chown", "-R", "%d:%d" % (self.USER, self.USER), self.home], check=True)
        self._spawn("dbus", ["dbus-daemon", "--session", "--nofork", "--nopidfile",
                             "--address=" + self.env["DBUS_SESSION_BUS_ADDRESS"]])
        self._spawn("sysbus", ["dbus-daemon", "--config-file=/usr/share/dbus-1/session.conf", "--nofork",
                               "--nopidfile", "--address=" + self.env["DBUS_SYSTEM_BUS_ADDRESS"]])
        if not e2e.wait_until(lambda: all(os.path.exists(os.path.join(self.run_dir, b)) for b in ("bus", "sysbus")),
                              20):
            raise RuntimeError("no session bus")
        for key, value in (("enabled-extensions", str(self.extensions)),
                           ("welcome-dialog-last-shown-version", "'99'")):
            r = self.run(["gsettings", "set", "org.gnome.shell", key, value])
            if r.returncode != 0:
                raise RuntimeError("gsettings: %s" % r.stderr)
        if self.x11:
            self.env.update(DISPLAY=self.x11.name, XDG_SESSION_TYPE="x11")
            shell = ["gnome-shell", "--x11", "--replace", "--sm-disable"]
            ready = lambda: True
        else:
            shell = ["gnome-shell", "--headless", "--wayland", "--virtual-monitor", "1280x800", "--sm-disable"]
            ready = lambda: os.path.exists(os.path.join(self.run_dir, "wayland-0"))
        self.shell = self._spawn("gnome-shell", shell)
        if not e2e.wait_until(lambda: ready() and self.eval("1") == "1", 60):
            raise RuntimeError("gnome-shell did not start; see %s" % os.path.join(self.base, "gnome-shell.log"))
        if not self.x11:
            self.env["WAYLAND_DISPLAY"] = "wayland-0"
            # The Shell's Xwayland, for the session's X clients.
            found = {k: json.loads(self.eval("imports.gi.GLib.getenv(%s)" % json.dumps(k)) or "null")
                     for k in ("DISPLAY", "XAUTHORITY")}
            self.xwayland = {k: v for k, v in found.items() if v}
            if "DISPLAY" not in self.xwayland:
                raise RuntimeError("gnome-shell has no Xwayland")
        # It starts in the overview, as after a log-in: once the start-up
        # animation is over, leave it.
        if not e2e.wait_until(lambda: self.eval("Main.layoutManager._startingUp") == "false", 30):
            raise RuntimeError("gnome-shell did not finish starting up")
        left = lambda: self.eval("Main.overview.hide(); Main.overview.visible || Main.overview.animationInProgress")
        if not e2e.wait_until(lambda: left() == "false", 20):
            raise RuntimeError("the overview stays")

    def eval(self, js):
        """The Shell's answer to js (its JSON text), or None on an error."""
        r = self.run(["gdbus", "call", "--session", "--dest", "org.gnome.Shell", "--object-path",
                      "/org/gnome/Shell", "--method", "org.gnome.Shell.Eval", js])
        m = re.match(r"^\(true, '(.*)'\)$", r.stdout.strip(), re.S)
        return m.group(1).encode().decode("unicode_escape") if m else None

    def stop(self):
        super().stop()
        if self.x11:
            self.x11.stop()

    def screenshot_shell(self, name):
        """The whole screen, through the Shell's screenshot service, into build/artifacts."""
        shot = os.path.join(self.home, "shot.png")
        r = self.run(["gdbus", "call", "--session", "--dest", "org.gnome.Shell.Screenshot", "--object-path",
                      "/org/gnome/Shell/Screenshot", "--method", "org.gnome.Shell.Screenshot.Screenshot",
                      "false", "false", shot])
        if r.returncode != 0 or not os.path.exists(shot):
            return None
        os.makedirs(e2e.ARTIFACTS, exist_ok=True)
        target = os.path.join(e2e.ARTIFACTS, name)
        shutil.copy(shot, target)
        return target


# --- KDE Plasma's compositor, KWin, on its virtual backend --------------

KDE_PACKAGES = ("kwin-wayland",)


def _wl_message(obj, opcode, payload=b""):
    return struct.pack("=II", obj, ((8 + len(payload)) << 16) | opcode) + payload


def _wl_string_arg(text):
    data = text.encode() + b"\0"
    return struct.pack("=I", len(data)) + data + b"\0" * (-len(data) % 4)


class FakeInput:
    """KWin's fake input protocol (org_kde_kwin_fake_input) on a Wayland
    connection of its own: a pointer and a keyboard as a hand moves them.
    KWin's virtual backend has no input devices, and KWin passes these
    events through its input pipeline as it does a real device's. KWin
    offers the protocol only to a client whose program it can read, so
    this runs as the session's user (see FakeInputProcess)."""

    def __init__(self, socket_path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(socket_path)
        self.buf = b""
        registry, self.next_id = 2, 3
        self.sock.sendall(_wl_message(1, 1, struct.pack("=I", registry)))  # wl_display.get_registry
        globals_ = {}
        for obj, opcode, payload in self._roundtrip():
            if obj == registry and opcode == 0:  # wl_registry.global
                (name,) = struct.unpack_from("=I", payload)
                interface, at = _wl_string(payload, 4)
                globals_[interface] = (name, struct.unpack_from("=I", payload, at)[0])
        if "org_kde_kwin_fake_input" not in globals_:
            raise RuntimeError("the compositor offers no fake input")
        name, version = globals_["org_kde_kwin_fake_input"]
        self.id = self._new()
        self.sock.sendall(_wl_message(registry, 0, struct.pack("=I", name) + _wl_string_arg("org_kde_kwin_fake_input")
                                      + struct.pack("=II", min(version, 4), self.id)))
        self._request(0, _wl_string_arg("Tolvane tests") + _wl_string_arg("a hand in a test session"))
        self._roundtrip()

    def _new(self):
        self.next_id += 1
        return self.next_id - 1

    def _request(self, opcode, payload=b""):
        self.sock.sendall(_wl_message(self.id, opcode, payload))

    def _roundtrip(self):
        """Events up to the compositor's answer to a sync; an error is raised."""
        callback = self._new()
        self.sock.sendall(_wl_message(1, 0, struct.pack("=I", callback)))  # wl_display.sync
        events = []
        while True:
            while len(self.buf) >= 8:
                obj, word = struct.unpack_from("=II", self.buf)
                size = word >> 16
                if len(self.buf) < size:
                    break
                payload, self.buf = self.buf[8:size], self.buf[size:]
                if obj == 1 and word & 0xFFFF == 0:  # wl_display.error
                    raise RuntimeError("Wayland error: %s" % _wl_string(payload, 8)[0])
                if obj == callback:
                    return events
                events.append((obj, word & 0xFFFF, payload))
            data = self.sock.recv(65536)
            if not data:
                raise RuntimeError("the compositor closed the connection")
            self.buf += data

    def do(self, what, a, b):
        if what == "move":  # pointer_motion_absolute, in wl_fixed
            self._request(9, struct.pack("=ii", int(float(a) * 256), int(float(b) * 256)))
        elif what == "button":
            self._request(2, struct.pack("=II", int(a), int(b)))
        elif what == "key":  # keyboard_key, an evdev code
            self._request(10, struct.pack("=II", int(a), int(b)))
        self._roundtrip()

    @staticmethod
    def serve(socket_path):
        """Lines "move X Y", "button CODE 0|1", "key CODE 0|1" on stdin, each
        answered "ok" once the compositor has it."""
        device = FakeInput(socket_path)
        print("ok", flush=True)
        for line in sys.stdin:
            device.do(*line.split())
            print("ok", flush=True)


class FakeInputProcess:
    """A FakeInput in a process of the session's user, driven from here."""

    BTN_LEFT, BTN_RIGHT = 0x110, 0x111
    KEY_LEFTMETA, KEY_PAGEDOWN, KEY_DOWN, KEY_ENTER = 125, 109, 108, 28

    def __init__(self, session, socket_path):
        self.proc = subprocess.Popen(session.as_user([sys.executable, os.path.abspath(__file__), "--fake-input",
                                                      socket_path]),
                                     env=session.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "ok":
            raise RuntimeError("no fake input from the compositor")

    def _do(self, *words):
        self.proc.stdin.write(" ".join(str(w) for w in words) + "\n")
        self.proc.stdin.flush()
        if self.proc.stdout.readline().strip() != "ok":
            raise RuntimeError("fake input failed at %s" % (words,))

    def move(self, x, y):
        self._do("move", x, y)

    def click(self, x, y, button=BTN_LEFT, held=0.1):
        """The pointer to x, y, then a press held as a hand holds it."""
        self.move(x, y)
        time.sleep(0.05)
        self._do("button", button, 1)
        time.sleep(held)
        self._do("button", button, 0)

    def chord(self, *codes):
        """The keys pressed in order and let go in reverse."""
        for c in codes:
            self._do("key", c, 1)
        for c in reversed(codes):
            self._do("key", c, 0)

    def close(self):
        _stop(self.proc)


class KwinSession(SwaySession):
    """KWin as KDE Plasma 5.27 runs it on Wayland, on its virtual backend,
    as the unprivileged user on a private session bus; the compositor alone
    (no plasmashell: nothing here needs a panel). eval() runs a KWin script
    and returns what it gives; input is a FakeInput."""

    def __init__(self):
        super().__init__(bar=False)

    def _start(self):
        self.env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "HOME": self.home, "XDG_RUNTIME_DIR": self.run_dir,
                    "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
                    "DBUS_SESSION_BUS_ADDRESS": "unix:path=%s" % os.path.join(self.run_dir, "bus"),
                    "XDG_SESSION_TYPE": "wayland", "XDG_CURRENT_DESKTOP": "KDE", "KDE_FULL_SESSION": "true",
                    "KDE_SESSION_VERSION": "5", "KWIN_WAYLAND_NO_PERMISSION_CHECKS": "1",
                    "QT_LOGGING_RULES": "kwin_scripting.debug=true"}
        self._spawn("dbus", ["dbus-daemon", "--session", "--nofork", "--nopidfile",
                             "--address=" + self.env["DBUS_SESSION_BUS_ADDRESS"]])
        if not e2e.wait_until(lambda: os.path.exists(os.path.join(self.run_dir, "bus")), 20):
            raise RuntimeError("no session bus")
        # The installed binary carries a file capability that a container may
        # not grant; a plain copy of the same name starts.
        bin_dir = os.path.join(self.base, "bin")
        os.makedirs(bin_dir)
        shutil.copy("/usr/bin/kwin_wayland", bin_dir)
        self.log = os.path.join(self.base, "kwin.log")
        self.kwin = self._spawn("kwin", [os.path.join(bin_dir, "kwin_wayland"), "--virtual", "--width", "1280",
                                         "--height", "800", "--no-lockscreen", "--socket", "wayland-0"])
        socket_path = os.path.join(self.run_dir, "wayland-0")
        if not e2e.wait_until(lambda: os.path.exists(socket_path) and self.eval("true") is True, 60):
            raise RuntimeError("kwin_wayland did not start; see %s" % self.log)
        self.env["WAYLAND_DISPLAY"] = "wayland-0"
        self.input = FakeInputProcess(self, socket_path)

    def eval(self, js):
        """The JSON value of js, an expression that a KWin script
        evaluates (workspace, the windows), or None when it did not answer
        or gave nothing."""
        self.scripts = getattr(self, "scripts", 0) + 1
        marker = "tolvane-eval-%d" % self.scripts
        path = os.path.join(self.base, marker + ".js")
        with open(path, "w") as f:
            f.write("print(%s + ' ' + JSON.stringify((() => { return %s; })()));\n" % (json.dumps(marker), js))
        os.chmod(path, 0o644)
        r = self.gdbus("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting.loadScript", path, marker)
        if not re.match(r"^\((?:int32 )?\d+,\)$", r):
            return None
        self.gdbus("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting.start")  # runs the scripts loaded

        def answer():
            with open(os.path.join(self.base, "kwin.log"), errors="replace") as f:
                for line in f:
                    if marker + " " in line:
                        return line.split(marker + " ", 1)[1].strip()
            return None
        out = e2e.wait_until(answer, 10)
        self.gdbus("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting.unloadScript", marker)
        return json.loads(out) if out and out != "undefined" else None

    def history(self):
        """What KWin did to windows since the first call, in order: "focus
        TITLE" as it made one active, "minimize TITLE" as it minimized one."""
        if not getattr(self, "recording", False):
            path = os.path.join(self.base, "tolvane-history.js")
            with open(path, "w") as f:
                f.write("workspace.clientActivated.connect(c => print('tolvane-history focus ' + (c ? c.caption : '')));\n"
                        "workspace.clientMinimized.connect(c => print('tolvane-history minimize ' + c.caption));\n")
            os.chmod(path, 0o644)
            self.gdbus("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting.loadScript", path, "tolvane-history")
            self.gdbus("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting.start")
            self.recording = e2e.wait_until(lambda: self.gdbus(
                "org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting.isScriptLoaded", "tolvane-history") == "(true,)", 10)
        with open(self.log, errors="replace") as f:
            return [line.split("tolvane-history ", 1)[1].rstrip("\n") for line in f if "js: tolvane-history " in line]

    def stop(self):
        if getattr(self, "input", None):
            self.input.close()
        super().stop()


if __name__ == "__main__" and sys.argv[1:2] == ["--fake-input"]:
    FakeInput.serve(sys.argv[2])
