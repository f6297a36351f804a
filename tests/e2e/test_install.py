"""cmake --install into a user prefix: the program, its launcher, icon and
command symlink, and settings.ini read and written beside the real program."""

import os
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tolvane_e2e as e2e  # noqa: E402


# The program runs offscreen here: these cases need no screen, and run
# beside the others (tests/CMakeLists.txt reads this).
SCREEN = False

class Install(unittest.TestCase):
    def test_user_prefix(self):
        build = os.path.dirname(os.path.abspath(e2e.EXE))
        with tempfile.TemporaryDirectory(prefix="tolvane-install-") as prefix:
            r = subprocess.run(["cmake", "--install", build, "--prefix", prefix], capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stderr)
            exe = os.path.join(prefix, "opt", "tolvane", "tolvane")
            link = os.path.join(prefix, "bin", "tolvane")
            self.assertTrue(os.access(exe, os.X_OK))
            self.assertEqual(os.path.realpath(link), os.path.realpath(exe))
            self.assertTrue(os.path.exists(os.path.join(prefix, "share", "icons", "hicolor", "scalable", "apps",
                                                        "tolvane.svg")))
            with open(os.path.join(prefix, "share", "applications", "tolvane.desktop")) as f:
                desktop = f.read()
            self.assertIn('Exec="%s"' % exe, desktop)
            self.assertIn("Icon=tolvane", desktop)

            # Started through the symlink, it uses the settings.ini beside the real program.
            settings = os.path.join(prefix, "opt", "tolvane", "settings.ini")
            with open(settings, "w") as f:
                f.write("[Settings]\nIP=127.0.0.1\nPort=1\nCOM=InstallPort\nAutoCreatePort=1\n"
                        "Hide on Start=1\nAllwaysConnected=0\n")
            run = os.path.join(prefix, "run")
            os.makedirs(run, mode=0o700)
            env = dict(os.environ, XDG_RUNTIME_DIR=run, XDG_CONFIG_HOME=os.path.join(prefix, "config"),
                       HOME=prefix)
            p = subprocess.Popen([link], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                port = os.path.join(run, "tolvane", "InstallPort")
                self.assertTrue(e2e.wait_until(lambda: os.path.islink(port), 15))
                e2e.send_when_caught(p, signal.SIGTERM)
                self.assertEqual(p.wait(20), 0)
                self.assertFalse(os.path.lexists(port))
            finally:
                if p.poll() is None:
                    p.kill()
                    p.wait()
            with open(settings) as f:
                self.assertIn("COM=InstallPort\n", f.read())


if __name__ == "__main__":
    unittest.main(verbosity=2)
