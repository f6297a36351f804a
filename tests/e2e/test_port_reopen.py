"""The real program's port across close and reopen, as serial applications
use it: rapid rounds against an echoing device, and line settings that
outlive the program that made them."""

import os
import subprocess
import sys
import termios
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tolvane_e2e import SOURCE_DIR, AcceptanceCase  # noqa: E402

# The program runs offscreen here: these cases need no screen, and run
# beside the others (tests/CMakeLists.txt reads this).
SCREEN = False

CLIENT = os.path.join(SOURCE_DIR, "tests", "support", "reopen_client.py")


class ReopenTest(AcceptanceCase):
    def test_200_rapid_rounds_each_get_their_echo(self):
        dev = self.device_process()
        for client, always in (("pyserial", 1), ("os", 0)):
            with self.subTest(client=client, always_connected=always):
                t = self.start("AutoCreatePort=1\nAllwaysConnected=%d\nPort=%d\n" % (always, dev.port))
                r = subprocess.run([sys.executable, CLIENT, client, t.port_path, "200"],
                                   capture_output=True, text=True, timeout=600)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertEndsCleanly(t)

    def test_stty_settings_are_found_by_the_next_program(self):
        dev = self.device_process()
        t = self.start("AutoCreatePort=1\nAllwaysConnected=0\nPort=%d\n" % dev.port)
        subprocess.run(["stty", "-F", t.port_path, "19200", "raw", "crtscts"], check=True, timeout=30)
        fd = os.open(t.port_path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            iflag, oflag, cflag, lflag, ispeed, ospeed, cc = termios.tcgetattr(fd)
        finally:
            os.close(fd)
        self.assertEqual((ispeed, ospeed), (termios.B19200, termios.B19200))
        self.assertTrue(cflag & termios.CRTSCTS)
        self.assertFalse(lflag & (termios.ICANON | termios.ECHO))
        self.assertEndsCleanly(t)


if __name__ == "__main__":
    unittest.main()
