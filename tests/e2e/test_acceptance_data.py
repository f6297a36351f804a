"""The real program between real serial clients and real device servers:
bulk data both ways, a device that restarts, ser2net, picocom."""

import hashlib
import os
import socket
import subprocess
import sys
import threading
import time
import unittest

import serial

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ser2net_e2e import ser2net_on_loopback  # noqa: E402
from tolvane_e2e import AcceptanceCase, tcp_connections, wait_until  # noqa: E402

# The program runs offscreen here: these cases need no screen, and run
# beside the others (tests/CMakeLists.txt reads this).
SCREEN = False

MIB = 1 << 20
CHUNK = 64 * 1024


def random_stream(total):
    """total random bytes in CHUNK pieces, and their sha256."""
    chunks = [os.urandom(CHUNK) for _ in range(total // CHUNK)]
    return chunks, hashlib.sha256(b"".join(chunks)).hexdigest()


def read_exactly(port, n, timeout):
    """Reads n bytes from a pyserial port (or fewer when time runs out)."""
    buf = bytearray()
    end = time.monotonic() + timeout
    while len(buf) < n and time.monotonic() < end:
        buf += port.read(min(n - len(buf), CHUNK))
    return bytes(buf)


class DataTest(AcceptanceCase):
    def test_64_mib_each_way_at_once_arrive_unchanged(self):
        total = 64 * MIB
        to_device, to_device_sum = random_stream(total)
        to_app, to_app_sum = random_stream(total)
        srv = socket.socket()
        srv.bind(("127.0.0.1", 0))
        srv.listen(1)
        self.addCleanup(srv.close)
        got = {}

        def device():
            conn, _ = srv.accept()
            h = hashlib.sha256()
            first = conn.recv(CHUNK)  # the port is open once its data flows
            h.update(first)
            n = len(first)
            sender = threading.Thread(target=lambda: [conn.sendall(c) for c in to_app])
            sender.start()
            while n < total:
                data = conn.recv(1 << 18)
                if not data:
                    break
                h.update(data)
                n += len(data)
            sender.join()
            got["device"] = (n, h.hexdigest())
            conn.close()

        t = self.start("AutoCreatePort=1\nPort=%d\n" % srv.getsockname()[1])
        dev = threading.Thread(target=device, daemon=True)
        dev.start()
        start = time.monotonic()
        with serial.Serial(t.port_path, 9600, timeout=1) as app:
            writer = threading.Thread(target=lambda: [app.write(c) for c in to_device], daemon=True)
            writer.start()
            h = hashlib.sha256()
            n = 0
            while n < total and time.monotonic() - start < 120:
                data = app.read(CHUNK)
                h.update(data)
                n += len(data)
            writer.join(30)
            dev.join(60)
        self.assertEqual((n, h.hexdigest()), (total, to_app_sum), "device -> application")
        self.assertEqual(got.get("device"), (total, to_device_sum), "application -> device")
        self.assertLess(time.monotonic() - start, 60)
        self.assertEndsCleanly(t)

    def test_device_restarted_20_times_while_port_stays_open(self):
        dev = self.device_process()
        t = self.start("AutoCreatePort=1\nPort=%d\n" % dev.port)
        with serial.Serial(t.port_path, 9600, timeout=1) as app:
            for i in range(20):
                payload = b"round %d:" % i + os.urandom(4096)
                app.write(payload)
                self.assertEqual(read_exactly(app, len(payload), 20), payload, "round %d" % i)
                self.assertTrue(os.path.islink(t.port_path))
                dev.stop()
                # The program's side closes once it sees the device gone.
                self.assertTrue(wait_until(lambda: tcp_connections(dev.port) == 0, 20), "round %d" % i)
                dev.start()
            app.write(b"last")
            self.assertEqual(read_exactly(app, 4, 20), b"last")
        self.assertEndsCleanly(t)

    def test_ser2net_device_both_ways(self):
        t_dir = self.scratch()
        a, b = os.path.join(t_dir, "ttyA"), os.path.join(t_dir, "ttyB")
        self.process(["socat", "pty,raw,echo=0,link=%s" % a, "pty,raw,echo=0,link=%s" % b],
                     stderr=subprocess.DEVNULL)
        self.assertTrue(wait_until(lambda: os.path.exists(a) and os.path.exists(b), 10))
        port = ser2net_on_loopback(self, "unix", a, "9600n81")

        t = self.start("AutoCreatePort=1\nAllwaysConnected=0\nPort=%d\n" % port)
        up, down = os.urandom(256 * 1024), os.urandom(256 * 1024)
        with serial.Serial(b, 9600, timeout=1) as device_side, \
                serial.Serial(t.port_path, 9600, timeout=1) as app:
            app.write(up)
            self.assertEqual(hashlib.sha256(read_exactly(device_side, len(up), 30)).hexdigest(),
                             hashlib.sha256(up).hexdigest())
            device_side.write(down)
            self.assertEqual(hashlib.sha256(read_exactly(app, len(down), 30)).hexdigest(),
                             hashlib.sha256(down).hexdigest())
        self.assertEndsCleanly(t)

    def test_picocom_session(self):
        dev = self.device_process()
        t = self.start("AutoCreatePort=1\nPort=%d\n" % dev.port)
        r = subprocess.run(["picocom", "-b", "9600", "--nolock", "--no-escape", "-q", "-x", "3000", t.port_path],
                           input=b"ping \x01\x00\xff 123", capture_output=True, timeout=30)
        self.assertIn(b"ping \x01\x00\xff 123", r.stdout)
        self.assertTrue(t.port_exists())
        self.assertEndsCleanly(t)


if __name__ == "__main__":
    unittest.main()
