"""Desktops other than the suite's X display with an XEmbed tray: an X
display with a window manager and a taskbar but no tray, Weston's headless
Wayland compositor, and sway with waybar's StatusNotifier tray on a private
session bus. Each is started for one test and taken down after it."""

import json
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import threading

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
