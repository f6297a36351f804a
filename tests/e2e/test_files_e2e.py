"""The real program's settings.ini as users' files are: with a byte order
mark or a lone CR, beside a copy of the program in a directory whose name is
not UTF-8, and writable in a directory that is not. Every setting is read,
and the save at the end writes only what it must, byte for byte."""

import os
import stat
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tolvane_e2e as e2e  # noqa: E402


# The program runs offscreen here: these cases need no screen, and run
# beside the others (tests/CMakeLists.txt reads this).
SCREEN = False

class SettingsFileTest(e2e.AcceptanceCase):

    def test_byte_order_mark_and_lone_cr(self):
        cases = [
            ("byte order mark", b"\xef\xbb\xbf[Settings]\r\nIP=127.0.0.1\r\nAutoCreatePort=1\r\nCOM=BomPort\r\n",
             "BomPort", b"Port=9761\r\n"),
            ("lone CR ending the last line", b"[Settings]\nIP=127.0.0.1\nAutoCreatePort=1\nCOM=CrPort\r",
             "CrPort", b"Port=9761\n"),
        ]
        for name, content, port, appended in cases:
            with self.subTest(name):
                t = self.start("", port_name=port, whole_file=content)
                ports = [p for p in os.listdir(os.path.dirname(t.port_path)) if not p.startswith(".")]
                self.assertEqual(ports, [port])
                self.assertEndsCleanly(t)
                # The fields as they were, the one missing key added: no second section, no default address.
                self.assertEqual(t.settings_bytes(), content + appended)

    def test_a_value_with_blanks_around_it_reads_back_the_same_at_the_next_start(self):
        content = b'[Settings]\nIP=127.0.0.1\nAutoCreatePort=1\nAllwaysConnected=0\nCOM="CT "\n'
        t = self.start("", port_name="CT ", whole_file=content)
        self.assertEndsCleanly(t)
        self.assertIn(b'\nCOM="CT "\n', t.settings_bytes())
        t.start()
        self.assertTrue(e2e.wait_until(t.port_exists, 20), "the next start made another port")
        self.assertEndsCleanly(t)
        self.assertEqual(t.settings_bytes(), content + b"Port=9761\n")

    def test_program_in_a_directory_whose_name_is_not_utf8(self):
        t = e2e.QuietTolvane("", port_name="OddPort", subdir=os.fsdecode(b"caf\xe9-\xff"))
        self.addCleanup(t.stop)
        t.extra_env.update(LANG="C.UTF-8", LC_ALL="C.UTF-8")
        # Its ports live below it too, and it launches a program beside it.
        script = os.path.join(t.dir, "launched.sh")
        with open(script, "w") as f:
            f.write('#!/bin/sh\necho started > "${0%/*}/launched.txt"\n')
        os.chmod(script, 0o755)
        content = (b"[Settings]\nIP=127.0.0.1\nCOM=OddPort\nAutoCreatePort=1\nExecuteEnabled=1\n"
                   b"Autostart=" + os.fsencode(script) + b"\n")
        t.write_settings_bytes(content)
        t.start()
        self.assertTrue(e2e.wait_until(t.port_exists, 20), "no port: settings.ini was not read")
        self.assertTrue(e2e.wait_until(lambda: os.path.exists(os.path.join(t.dir, "launched.txt")), 20),
                        "the program beside it was not launched")
        self.assertEndsCleanly(t)
        self.assertEqual(t.settings_bytes(), content + b"Port=9761\n")

    def test_writable_settings_in_a_read_only_directory_is_written_in_place(self):
        if not e2e.can_drop_privileges():
            self.skipTest("needs root and setpriv to run as an unprivileged user")
        t = e2e.UnprivilegedTolvane("AutoCreatePort=1\n")
        self.addCleanup(t.stop)
        os.chmod(t.settings_path, 0o666)  # in a directory of root's
        before = os.stat(t.settings_path)
        content = t.settings_bytes()
        t.start()
        self.assertTrue(e2e.wait_until(t.port_exists, 20), "no port at start")
        self.assertEndsCleanly(t)
        self.assertNotIn("Unable to write", t.stderr_text())
        self.assertEqual(t.settings_bytes(), content + b"Port=9761\n")
        after = os.stat(t.settings_path)
        self.assertEqual((after.st_ino, after.st_uid, stat.S_IMODE(after.st_mode)),
                         (before.st_ino, before.st_uid, 0o666))


if __name__ == "__main__":
    unittest.main(verbosity=2)
