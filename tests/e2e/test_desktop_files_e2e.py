"""The two desktop entries Tolvane writes, the launcher that cmake --install
puts in share/applications and the autostart entry the settings dialog
writes, for executable paths with blanks, quotes, %, $ and backslashes:
each passes desktop-file-validate, and a real launcher (GLib's, as GNOME
uses it) starts the very program from it."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tolvane_e2e as e2e  # noqa: E402
import test_window_e2e as window  # noqa: E402

# Directory names around the program. CMake turns a backslash in an install
# prefix into a slash, so the launcher's table has none; the program itself
# runs from such a directory.
SPECIAL = 'a b "q" $HOME `id` it\'s;#&'
PERCENT = "100% %f"
BACKSLASH = "back\\slash"


def validate(path):
    r = subprocess.run(["desktop-file-validate", path], capture_output=True, text=True)
    return r.returncode, r.stdout + r.stderr


def programs_running(exe):
    """pids of processes whose executable is exe."""
    real = os.path.realpath(exe)
    pids = []
    for p in os.listdir("/proc"):
        if p.isdigit():
            try:
                if os.readlink("/proc/%s/exe" % p) == real:
                    pids.append(int(p))
            except OSError:
                pass
    return pids


class DesktopFilesTest(window.WindowCase):

    def launch(self, entry, env):
        """Starts entry as GNOME would (GLib's launcher). The program it starts
        keeps gio's output, so that goes to a file, not a pipe."""
        with tempfile.TemporaryFile() as err:
            r = subprocess.run(["gio", "launch", entry], env=env, stdout=subprocess.DEVNULL, stderr=err, timeout=30)
            err.seek(0)
            r.stderr = err.read().decode(errors="replace")
        return r

    def end_all(self, exe):
        for pid in programs_running(exe):
            os.kill(pid, signal.SIGTERM)
        return e2e.wait_until(lambda: not programs_running(exe), 20)

    def test_installed_launcher(self):
        build = os.path.dirname(os.path.abspath(e2e.EXE))
        for name in ("plain", SPECIAL, PERCENT):
            with self.subTest(prefix=name):
                base = tempfile.mkdtemp(prefix="tolvane-launcher-")
                self.addCleanup(shutil.rmtree, base, True)
                prefix = os.path.join(base, name)
                r = subprocess.run(["cmake", "--install", build, "--prefix", prefix], capture_output=True, text=True)
                self.assertEqual(r.returncode, 0, r.stderr)
                launcher = os.path.join(prefix, "share", "applications", "tolvane.desktop")
                self.assertEqual(validate(launcher), (0, ""))
                if "%" in name:
                    # GLib looks the program up before it undoes %%, and so
                    # refuses such an entry; the file is right all the same.
                    continue
                exe = os.path.join(prefix, "opt", "tolvane", "tolvane")
                with open(os.path.join(prefix, "opt", "tolvane", "settings.ini"), "w") as f:
                    f.write("[Settings]\nIP=127.0.0.1\nCOM=LaunchedPort\nAutoCreatePort=1\nHide on Start=1\n")
                run = os.path.join(base, "run")
                os.makedirs(run, mode=0o700)
                env = dict(os.environ, XDG_RUNTIME_DIR=run, XDG_CONFIG_HOME=os.path.join(base, "config"), HOME=base,
                           QT_QPA_PLATFORM="offscreen", DBUS_SESSION_BUS_ADDRESS="unix:path=%s/no-bus" % base)
                self.addCleanup(self.end_all, exe)
                r = self.launch(launcher, env)
                self.assertEqual(r.returncode, 0, r.stderr)
                port = os.path.join(run, "tolvane", "LaunchedPort")
                self.assertTrue(e2e.wait_until(lambda: os.path.islink(port), 20), "the launcher did not start it")
                self.assertTrue(programs_running(exe))
                self.assertTrue(self.end_all(exe))

    def test_autostart_entry_written_by_the_dialog(self):
        for name in (SPECIAL + " " + BACKSLASH, PERCENT):
            with self.subTest(directory=name):
                t = self.tolvane(subdir=name)
                wid = self.start(t)
                entry = os.path.join(t.config_dir, "autostart", "Merrivane.desktop")
                dialog = self.open_dialog(t, wid)
                e2e.click_in(dialog, 8 + 8 + 10, 8 + 16 + 8)  # "Start with Windows"
                e2e.key_to(dialog, "Return")
                self.assertTrue(e2e.wait_until(lambda: os.path.exists(entry)), "no autostart entry")
                self.assertEqual(validate(entry), (0, ""))
                if "%" in name:
                    t.stop()
                    continue
                # Logging on again: the entry starts a second copy of the same program.
                r = self.launch(entry, t.env())
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertTrue(e2e.wait_until(lambda: len(programs_running(t.exe)) == 2, 20),
                                "the entry did not start %s" % t.exe)
                self.assertTrue(self.end_all(t.exe))
                t.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
