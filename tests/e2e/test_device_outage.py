"""The real program between a serial application that writes without pause
and a device that is away for longer than an attempt lasts: the writer is
never left blocked, and what the program holds reaches the device once it
is back."""

import hashlib
import os
import sys
import threading
import time
import unittest

import serial

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tolvane_e2e import AcceptanceCase, free_tcp_port, wait_until  # noqa: E402

# The program runs offscreen here: these cases need no screen, and run
# beside the others (tests/CMakeLists.txt reads this).
SCREEN = False

MIB = 1 << 20
CHUNK = 64 * 1024
# Longer than the 7-second attempt timeout.
OUTAGE = 10


class OutageTest(AcceptanceCase):
    def test_writer_resumes_by_itself_once_the_device_is_back(self):
        for gone in ("not listening yet", "switched off mid-transfer"):
            with self.subTest(gone):
                port = free_tcp_port()
                # Cut off after 1 MiB: the transfer takes less time than the
                # test needs to switch the device off.
                first = self.device(port=port, stop_after=MIB) if gone != "not listening yet" else None
                t = self.start("AutoCreatePort=1\nAllwaysConnected=0\nPort=%d\n" % port)
                stream = os.urandom(8 * MIB)
                with serial.Serial(t.port_path, 9600, timeout=1, write_timeout=120) as app:
                    writer = threading.Thread(
                        target=lambda: [app.write(stream[i:i + CHUNK]) for i in range(0, len(stream), CHUNK)],
                        daemon=True)
                    writer.start()
                    before = b""
                    if first:
                        self.assertTrue(first.wait_received(MIB), "nothing reached the device")
                        first.close()
                        before = bytes(first.received)
                    time.sleep(OUTAGE)
                    self.assertTrue(writer.is_alive(), "the writer was not held back")
                    back = self.device(port=port)
                    writer.join(90)
                    self.assertFalse(writer.is_alive(), "the writer was left blocked")
                    tail = stream[-CHUNK:]
                    self.assertTrue(wait_until(lambda: bytes(back.received).endswith(tail), 30),
                                    "the end of the stream did not arrive")
                    after = bytes(back.received)
                if first:
                    # What the kernels held when the device went is gone with
                    # it; what the program held arrives, in order.
                    self.assertTrue(stream.startswith(before))
                    self.assertTrue(stream.endswith(after))
                else:
                    self.assertEqual(hashlib.sha256(after).hexdigest(), hashlib.sha256(stream).hexdigest())
                self.assertEqual(back.accepted, 1)
                self.assertEndsCleanly(t)


if __name__ == "__main__":
    unittest.main()
