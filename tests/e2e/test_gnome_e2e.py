"""The real program under GNOME Shell (headless, Wayland) with Debian's
AppIndicator extension, as an unprivileged user on a private session bus.
What the Shell shows and does: the item and its menu as the extension reads
them; presses on the icon through a virtual pointer (one opens the menu, a
double press shows the window); the title bar that the Shell draws for
both windows, which offers no maximize; the program's name from
its launcher; and the "Connection Error" notification, withdrawn when its
30 seconds are over (the Shell ignores expiry times) and at "Exit". And on
X11, the extension's XEmbed tray coming after the program: the tray menu
opens at the icon, also for a press the Shell forwards by itself."""

import json
import os
import re
import sys
import time
import unittest

import serial

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop_e2e as desk  # noqa: E402
import tolvane_e2e as e2e  # noqa: E402

TITLE = "Brenmoor Tolvane"
MENU = "com.canonical.dbusmenu"
# Qt's own title bar: 30 pixels high, 3 of border; the maximize button is
# the middle one of three at the right.
BORDER, CAPTION = 3, 30
MAXIMIZE_FROM_RIGHT = 40
MINIMIZE_FROM_RIGHT = 63

def input_js(kind, events):
    """JavaScript that makes a virtual input device of the Shell (a
    POINTER or a KEYBOARD, made once) send events, timed from t."""
    return """(() => {
    const Clutter = imports.gi.Clutter, GLib = imports.gi.GLib;
    global.tolvaneTest%s ??= Clutter.get_default_backend().get_default_seat()
        .create_virtual_device(Clutter.InputDeviceType.%s_DEVICE);
    const d = global.tolvaneTest%s;
    let t = GLib.get_monotonic_time();
    %s
    return true;
})()""" % (kind, kind, kind, events)


def windows_js(title):
    return "global.get_window_actors().map(a => a.meta_window).filter(w => w.get_title() == %s)" % json.dumps(title)


class GnomeTest(e2e.TolvaneCase):

    def setUp(self):
        missing = [p for p in desk.GNOME_PACKAGES if not desk.installed(p)]
        if missing:
            self.skipTest("not installed: %s (scripts/deps test installs them)" % " ".join(missing))
        if not e2e.can_drop_privileges():
            self.skipTest("needs root and setpriv: GNOME Shell runs as an unprivileged user")

    def start_session(self, **kw):
        self.session = desk.GnomeSession(**kw)
        self.addCleanup(self.session.stop)

    def start(self, settings, launcher=False, wayland=False):
        """Starts a copy of the program; launcher: with a launcher for it, as
        an install puts one; wayland: a Wayland client by the user's choice."""
        t = desk.SwayTolvane(self.session, settings)
        if wayland:
            t.chooses = False
            t.extra_env["QT_QPA_PLATFORM"] = "wayland"
        self.addCleanup(t.stop)
        if launcher:
            for d in {t.base, t.dir}:
                os.chmod(d, 0o755)  # GLib lists no launcher whose program the user cannot find
            with open(os.path.join(self.session.launchers, "tolvane.desktop"), "w") as f:
                f.write("[Desktop Entry]\nType=Application\nName=Tolvane\nExec=\"%s\"\nIcon=tolvane\n" % t.exe)
            known = "imports.gi.Shell.AppSystem.get_default().get_installed().some(a => a.get_id() == 'tolvane.desktop')"
            self.assertTrue(e2e.wait_until(lambda: self.eval_json(known), 30), "the Shell did not read the launcher")
        t.start()
        self.assertTrue(e2e.wait_until(lambda: self.window(TITLE), 30),
                        "no window in the Shell; stderr: %s" % t.stderr_text())
        return t

    def eval_json(self, js):
        out = self.session.eval(js)
        return json.loads(out) if out else None

    def window(self, title):
        """The window's frame (x, y, w, h) and whether it is maximized; None when not shown."""
        found = self.eval_json(windows_js(title) + ".filter(w => w.showing_on_its_workspace()).map(w => "
                               "[w.get_frame_rect().x, w.get_frame_rect().y, w.get_frame_rect().width, "
                               "w.get_frame_rect().height, w.get_maximized()])")
        return found[0] if found else None

    def click(self, x, y, button=1, count=1, held=0):
        """count presses at x, y; the pointer comes there first, as a user's
        does (Qt's title bar acts only on a press it saw the pointer come to).
        held: seconds between the press and its release, each then sent as it
        happens, as a hand's; otherwise the Shell passes both on at once."""
        self.assertEqual(self.session.eval(input_js("POINTER", "d.notify_absolute_motion(t, %d, %d);" % (x, y))),
                         "true")
        if held:
            for _ in range(count):
                for state in ("PRESSED", "RELEASED"):
                    self.assertEqual(self.session.eval(input_js(
                        "POINTER", "d.notify_button(t, %d, Clutter.ButtonState.%s);" % (button, state))), "true")
                    if state == "PRESSED":
                        time.sleep(held)
            return
        press = ("d.notify_button(t += 1000, %d, Clutter.ButtonState.PRESSED); "
                 "d.notify_button(t += 1000, %d, Clutter.ButtonState.RELEASED);" % (button, button))
        if count:
            self.assertEqual(self.session.eval(input_js("POINTER", press * count)), "true")

    def keys(self, *names):
        events = "".join("d.notify_keyval(t += 1000, Clutter.KEY_%s, Clutter.KeyState.PRESSED); "
                         "d.notify_keyval(t += 1000, Clutter.KEY_%s, Clutter.KeyState.RELEASED);" % (n, n)
                         for n in names)
        self.assertEqual(self.session.eval(input_js("KEYBOARD", events)), "true")

    def chord(self, *names):
        """The keys pressed in order and let go in reverse, as Super+H is."""
        press = "".join("d.notify_keyval(t += 1000, Clutter.KEY_%s, Clutter.KeyState.PRESSED); " % n for n in names)
        release = "".join("d.notify_keyval(t += 1000, Clutter.KEY_%s, Clutter.KeyState.RELEASED); " % n
                          for n in reversed(names))
        self.assertEqual(self.session.eval(input_js("KEYBOARD", press + release)), "true")

    def history(self):
        """What the Shell did to windows since the first call, in order:
        "focus TITLE" as it gave one the focus, "minimize TITLE" as it
        minimized one."""
        return self.eval_json("""(global.tolvaneHistory ??= (() => {
            const seen = [];
            global.display.connect('notify::focus-window', () =>
                seen.push('focus ' + (global.display.focus_window ? global.display.focus_window.get_title() : '')));
            global.window_manager.connect('minimize', (wm, actor) => seen.push('minimize ' + actor.meta_window.get_title()));
            return seen;
        })())""")

    def focused(self):
        return self.eval_json("global.display.focus_window ? global.display.focus_window.get_title() : null")

    def item(self, t):
        """The bus name and path of the program's item, as the extension's watcher lists it."""
        def registered():
            for entry in re.findall(r"'([^']+)'", self.session.watcher_property("RegisteredStatusNotifierItems")):
                name, path = re.match(r"([^/@]+)@?(/.*)", entry).groups()
                pid = self.session.gdbus("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                         "org.freedesktop.DBus.GetConnectionUnixProcessID", name)
                if pid == "(uint32 %d,)" % t.proc.pid:
                    return name, path
            return None
        return e2e.wait_until(registered, 20)

    def menu(self, name, path):
        """The item's exported menu: its path and its entries as {label: id}."""
        menu_path = re.findall(r"'([^']*)'", self.session.gdbus(name, path, "org.freedesktop.DBus.Properties.Get",
                                                                "org.kde.StatusNotifierItem", "Menu"))[0]
        layout = self.session.gdbus(name, menu_path, MENU + ".GetLayout", "0", "int32 -1", "@as []")
        entries = {}
        for i, props in re.findall(r"<\((\d+), \{([^}]*)\}", layout):
            labels = re.findall(r"'label': <'([^']*)'>", props)
            if labels:
                entries[labels[0]] = int(i)
        return menu_path, entries

    def icon(self):
        """The extension's button for the item in the top bar: its JavaScript name and centre."""
        keys = self.eval_json("Object.keys(Main.panel.statusArea).filter(k => k.startsWith('appindicator-'))")
        self.assertEqual(len(keys or []), 1, keys)
        actor = "Main.panel.statusArea[%s]" % json.dumps(keys[0])
        x, y, w, h = self.eval_json("[...%s.get_transformed_position(), ...%s.get_transformed_size()]"
                                    % (actor, actor))
        return actor, int(x + w / 2), int(y + h / 2)

    def client(self, title):
        """Where the window's own area (below its title bar) begins on the screen."""
        r = self.eval_json("(w => { const r = w.frame_rect_to_client_rect(w.get_frame_rect()); return [r.x, r.y]; })("
                           + windows_js(title) + "[0])")
        return r

    def assert_title_bar_without_maximize(self, title):
        """The Shell draws the title bar, as the window manager of an X
        client (the program's choice where the compositor leaves title bars
        to its clients), and offers no maximize for the fixed-size window:
        a double press on the title bar, GNOME's way to maximize, leaves it
        where it is and as it is."""
        w = windows_js(title) + "[0]"
        self.assertEqual(self.eval_json("[%s.get_client_type() == imports.gi.Meta.WindowClientType.X11, "
                                        "%s.decorated, %s.can_maximize()]" % (w, w, w)), [True, True, False], title)
        # Clear of the notification banners at the top. A press goes where
        # the Shell has drawn the window, which it does at its next frame.
        drawn = w + ".get_compositor_private().get_transformed_position()"
        was = self.eval_json(drawn)
        self.session.eval(w + ".move_frame(true, 600, 350)")
        if e2e.wait_until(lambda: self.window(title)[:2] == [600, 350], 5):
            self.assertTrue(e2e.wait_until(lambda: self.eval_json(drawn) != was, 10), "not drawn where it moved")
        before = self.window(title)
        title_bar = self.client(title)[1] - before[1]
        self.assertGreater(title_bar, 10, "no title bar: %s" % title)
        self.click(before[0] + before[2] // 3, before[1] + title_bar // 2, count=2)
        self.assertFalse(e2e.wait_until(lambda: self.window(title) != before, 2),
                         "%s: %s after a double press on its title bar" % (title, self.window(title)))

    def assert_maximize_changes_nothing(self, title):
        """The window stays unmaximized and keeps its size. Where it stands
        is not asked: the Shell may already have moved it to the corner, as
        it does a maximized window, when the program takes the state back."""
        # Clear of the notification banners at the top (a modal dialog the
        # Shell keeps over its parent, wherever that is). A press goes where
        # the Shell has drawn the window, which it does at its next frame.
        drawn = windows_js(title) + "[0].get_compositor_private().get_transformed_position()"
        was = self.eval_json(drawn)
        self.session.eval(windows_js(title) + "[0].move_frame(true, 600, 350)")
        if e2e.wait_until(lambda: self.window(title)[:2] == [600, 350], 5):
            self.assertTrue(e2e.wait_until(lambda: self.eval_json(drawn) != was, 10), "not drawn where it moved")
        before = self.window(title)
        self.click(before[0] + before[2] - MAXIMIZE_FROM_RIGHT, before[1] + BORDER + CAPTION // 2 - 3)
        e2e.wait_until(lambda: self.window(title) != before, 2)
        self.assertEqual(self.window(title)[2:], before[2:], "maximized: %s" % title)
        self.assertTrue(e2e.wait_until(lambda: self.window(title)[4] == 0, 1), "maximized: %s" % title)

    def open_settings(self, t, inset=(0, 0)):
        """Settings from the main window's context menu, as a user picks it;
        inset: where the window's own area begins in its client rectangle
        (Qt's title bar, for a Wayland client)."""
        # The program's menus: an X client's are override-redirect windows,
        # a Wayland client's are its popups.
        menus = ("global.get_window_actors().map(a => a.meta_window).filter(w => w.get_pid() == %d && "
                 "['POPUP_MENU', 'DROPDOWN_MENU', 'OVERRIDE_OTHER'].map(k => imports.gi.Meta.WindowType[k])"
                 ".includes(w.get_window_type())).map(w => " % t.proc.pid +
                 "[w.get_frame_rect().x, w.get_frame_rect().y, w.get_frame_rect().width, w.get_frame_rect().height,"
                 " w.get_compositor_private().opacity])")
        # A press on a menu the Shell is still fading in, or that Qt has not
        # taken the pointer for yet, may go past it: a user waits a moment
        # and tries again.
        for _ in range(5):
            if not self.window("Settings") and not self.eval_json(menus):
                x, y = self.client(TITLE)
                self.click(x + inset[0] + 100, y + inset[1] + 105, button=3)  # a bare spot: the context menu
            menu = e2e.wait_until(lambda: [m for m in self.eval_json(menus) if m[4] == 255 and m[2] > 0], 10)
            if not menu:
                continue
            time.sleep(0.5)
            mx, my, mw, mh, _ = menu[0]
            self.click(mx + mw // 2, my + mh // 4)  # "&Settings", the first of its two items
            if e2e.wait_until(lambda: self.window("Settings"), 5):
                break
            if self.eval_json(menus):
                self.keys("Down", "Return")
                if e2e.wait_until(lambda: self.window("Settings"), 5):
                    break
        if not self.window("Settings"):
            self.session.screenshot_shell("gnome-no-settings-dialog.png")
        self.assertTrue(e2e.wait_until(lambda: self.window("Settings"), 10), "no settings dialog")

    def connection_errors(self):
        return self.eval_json("Main.messageTray.getSources().flatMap(s => s.notifications"
                              ".filter(n => n.title == 'Connection Error').map(n => n.bannerBodyText))")

    def test_item_menu_presses_title_bar_and_name(self):
        self.start_session()
        t = self.start("AllwaysConnected=0\nPort=%d\n" % e2e.free_tcp_port(), launcher=True)

        found = self.item(t)
        self.assertTrue(found, "the item is not registered: %s"
                        % self.session.watcher_property("RegisteredStatusNotifierItems"))
        name, path = found
        menu_path, ids = self.menu(name, path)
        self.assertEqual(list(ids), ["_Swow window", "_Exit"])

        # The desktop finds the launcher by the app id (an X client: its window
        # class): its name, not the executable's.
        app = windows_js(TITLE) + ".map(w => imports.gi.Shell.WindowTracker.get_default().get_window_app(w))[0]"
        self.assertEqual(self.eval_json(app + ".get_name()"), "Tolvane")
        self.assertEqual(self.eval_json(app + ".get_id()"), "tolvane.desktop")

        self.assert_title_bar_without_maximize(TITLE)
        self.open_settings(t)
        self.assert_title_bar_without_maximize("Settings")
        self.session.eval(windows_js("Settings") + "[0].delete(global.get_current_time())")
        self.assertTrue(e2e.wait_until(lambda: not self.window("Settings"), 10), "the dialog stayed")

        # With a port, the close request hides the window to the tray.
        x, y = self.client(TITLE)
        self.click(x + 152 + 40, y + 88 + 12)  # "Create Port"
        self.assertTrue(e2e.wait_until(t.port_exists, 10), "no port")
        self.session.eval(windows_js(TITLE) + "[0].delete(global.get_current_time())")
        self.assertTrue(e2e.wait_until(lambda: not self.window(TITLE), 10), "not hidden to the tray")

        # The extension opens the menu at one left press on an item that has
        # one (it reads no ItemIsMenu); a double press asks the item to activate.
        actor, ix, iy = self.icon()
        self.click(ix, iy)
        self.assertTrue(e2e.wait_until(lambda: self.eval_json(actor + ".menu.isOpen"), 10), "no menu")
        self.session.screenshot_shell("gnome-tray-menu.png")
        self.assertIsNone(self.window(TITLE))
        self.session.eval(actor + ".menu.close()")
        self.click(ix, iy, count=2)
        self.assertTrue(e2e.wait_until(lambda: self.window(TITLE), 10), "a double press did not show the window")
        time.sleep(1)  # the Shell's animation of a window coming back
        self.session.screenshot_shell("gnome-main-window.png")

        self.assertEqual(self.session.gdbus(name, menu_path, MENU + ".Event", str(ids["_Exit"]), "clicked",
                                            "<int32 0>", "uint32 0"), "()")
        self.assertEqual(t.wait_exit(20), 0, t.stderr_text())
        self.assertFalse(os.path.lexists(t.port_path), "port link left behind")

    def test_qt_title_bar_of_a_wayland_client_by_choice_maximizes_nothing(self):
        self.start_session()
        self.start("Port=%d\n" % e2e.free_tcp_port(), wayland=True)
        w = windows_js(TITLE) + "[0]"
        self.assertEqual(self.eval_json("[%s.get_client_type() == imports.gi.Meta.WindowClientType.WAYLAND, "
                                        "%s.decorated]" % (w, w)), [True, False])
        self.assert_maximize_changes_nothing(TITLE)

    def test_settings_dialog_of_a_wayland_client_comes_back_with_the_focus(self):
        """A Wayland client by the user's choice: its settings dialog, left
        for the main window it blocks or minimized as the desktop minimizes a
        window (by the Shell, or by Super+H), is back in front with the focus
        once the user clicks the main window, and its buttons still work."""
        self.start_session()
        t = self.start("Port=%d\nHide on Start=0\n" % e2e.free_tcp_port(), wayland=True)
        self.assertTrue(e2e.wait_until(lambda: self.window(TITLE)[2] > 0, 20), "the main window has no size")
        self.history()
        # Where the window's own area begins: Qt draws the title bar.
        inset = (BORDER, CAPTION)

        def at(title, x, y):
            frame = self.window(title)
            return frame[0] + inset[0] + x, frame[1] + inset[1] + y

        run_minimized = (8 + 136 + 7, 8 + 16 + 8)
        buttons = {"Ok": (104 + 37, 256 + 12), "Cancel": (192 + 37, 256 + 12)}
        for way, button, saved in (("left", "Cancel", "0"), ("shell", "Ok", "1"), ("keys", "Cancel", "1"),
                                   ("button", "Cancel", "1")):
            with self.subTest(way):
                self.open_settings(t, inset)
                self.assertTrue(e2e.wait_until(lambda: self.focused() == "Settings", 10), "opened without the focus")
                seen = len(self.history())
                if way == "shell":
                    self.session.eval(windows_js("Settings") + "[0].minimize()")
                elif way == "keys":
                    self.chord("Super_L", "h")
                elif way == "button":  # Qt's own title bar has one
                    x, y, w, _, _ = self.window("Settings")
                    self.click(x + w - MINIMIZE_FROM_RIGHT, y + BORDER + CAPTION // 2 - 3, held=0.1)
                if way != "left":
                    self.assertTrue(e2e.wait_until(lambda: "minimize Settings" in self.history()[seen:], 10),
                                    "not minimized: %s" % self.history()[seen:])
                self.click(*at(TITLE, 100, 105), held=0.1)  # a bare spot of the main window
                self.assertTrue(e2e.wait_until(lambda: "focus " + TITLE in self.history()[seen:], 10),
                                "the Shell never gave the main window the focus: %s" % self.history()[seen:])
                back = lambda: self.focused() == "Settings" and self.window("Settings") and not self.eval_json(
                    windows_js("Settings") + ".some(w => w.minimized)")
                if not e2e.wait_until(back, 10):
                    self.session.screenshot_shell("gnome-wayland-dialog-away-%s.png" % way)
                self.assertTrue(back(), "the dialog is not back with the focus: %s; focus on %s"
                                % (self.history()[seen:], self.focused()))
                # It stays in front: the main window does not take the focus back.
                self.assertFalse(e2e.wait_until(lambda: self.focused() != "Settings", 1), self.history()[seen:])
                if button == "Ok":
                    self.click(*at("Settings", *run_minimized), held=0.1)
                self.click(*at("Settings", *buttons[button]), held=0.1)
                self.assertTrue(e2e.wait_until(lambda: not self.window("Settings"), 10), "%s left it open" % button)
                self.assertIn("Hide on Start=%s" % saved, t.settings())
                self.assertTrue(e2e.wait_until(lambda: self.focused() == TITLE, 10), "the main window has no focus")
        self.assertIsNone(t.proc.poll(), t.stderr_text())

    def test_connection_error_withdrawn_when_its_time_is_over_and_at_exit(self):
        self.start_session()
        t = self.start("AutoCreatePort=1\nPort=%d\n" % e2e.free_tcp_port())
        # With no launcher, the Shell names an X client's window by its class.
        app = windows_js(TITLE) + ".map(w => imports.gi.Shell.WindowTracker.get_default().get_window_app(w))[0]"
        self.assertEqual(self.eval_json("[%s.get_name(), %s.is_window_backed()]" % (app, app)), ["Tolvane", True])
        name, path = self.item(t)
        menu_path, ids = self.menu(name, path)
        # The attempt at start-up is given up after 7 seconds.
        self.assertTrue(e2e.wait_until(self.connection_errors, 30), "no notification")
        self.assertEqual(self.connection_errors(), ["Unable to connect to device!"])
        # Nothing else happens: its 30 seconds end it.
        self.assertTrue(e2e.wait_until(lambda: self.connection_errors() == [], 60), "the notification stayed")

        # An application's open starts the next attempt, and its notification
        # goes with the program.
        with serial.Serial(t.port_path, 9600, timeout=1):
            self.assertTrue(e2e.wait_until(self.connection_errors, 30), "no notification for the next attempt")
        self.assertEqual(self.connection_errors(), ["Unable to connect to device!"])
        self.assertEqual(self.session.gdbus(name, menu_path, MENU + ".Event", str(ids["_Exit"]), "clicked",
                                            "<int32 0>", "uint32 0"), "()")
        self.assertEqual(t.wait_exit(20), 0, t.stderr_text())
        self.assertTrue(e2e.wait_until(lambda: self.connection_errors() == [], 5), "the notification outlived Exit")

    def test_x11_tray_that_comes_later_opens_the_menu_at_the_icon(self):
        # On X11 the extension also holds an XEmbed tray; it comes after the program.
        self.start_session(extensions=(), x11=True)
        t = self.start("AutoCreatePort=1\nAllwaysConnected=0\n")
        self.assertEqual(self.session.gdbus("org.gnome.Shell", "/org/gnome/Shell",
                                            "org.gnome.Shell.Extensions.EnableExtension", desk.APPINDICATOR),
                         "(true,)")
        self.assertTrue(e2e.wait_until(lambda: self.eval_json(
            "Object.keys(Main.panel.statusArea).some(k => k.startsWith('appindicator-legacy:'))"), 30),
            "the icon did not come to the tray")
        actor, ix, iy = self.icon()
        menus = ("global.get_window_actors().map(a => a.meta_window).filter(w => w.get_pid() == %d && "
                 "w.get_title() != %s).map(w => [w.get_frame_rect().x, w.get_frame_rect().y, "
                 "w.get_frame_rect().width, w.get_frame_rect().height])" % (t.proc.pid, json.dumps(TITLE)))
        # A right press of the pointer; and one the Shell forwards by itself
        # (as for a key pressed on the focused icon) while the pointer is
        # elsewhere: both open the menu at the icon.
        forward = ("(() => { const Clutter = imports.gi.Clutter; const e = Clutter.Event.new("
                   "Clutter.EventType.BUTTON_RELEASE); e.set_button(3); e.set_time(global.get_current_time()); "
                   "%s._icon.click(e); return true; })()" % actor)
        for way in ("pointer", "forwarded"):
            with self.subTest(way):
                # A press that comes while the menu before is still going
                # away may be lost (more so in a sanitizer build on a loaded
                # machine): a user presses again.
                for _ in range(3):
                    if way == "pointer":
                        self.click(ix, iy, button=3)
                    else:
                        self.click(100, 500, count=0)
                        self.assertEqual(self.session.eval(forward), "true")
                    menu = e2e.wait_until(lambda: [m for m in self.eval_json(menus) if m[2] > 1], 10)
                    if menu:
                        break
                self.assertTrue(menu, "no menu")
                mx, my, mw, mh = menu[0]
                self.session.screenshot_shell("gnome-x11-tray-menu-%s.png" % way)
                self.assertLess(abs(mx + mw / 2 - ix) + abs(my - iy), mw + mh + 64,
                                "menu at %s, icon at %d,%d" % (menu[0], ix, iy))
                self.click(400, 500)  # beside the menu: it closes
                self.assertTrue(e2e.wait_until(lambda: not [m for m in self.eval_json(menus) if m[2] > 1], 10),
                                "the menu stayed")

if __name__ == "__main__":
    unittest.main(verbosity=2)
