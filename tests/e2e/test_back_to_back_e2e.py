"""Sessions that follow each other at once, as `echo CMD > port` makes them,
through ser2net (which serves one client at a time and answers a second
with "Port already in use"), raw and in the RFC 2217 mode, and through a
Telnet server that is slow to agree."""

import os
import select
import socket
import subprocess
import sys
import termios
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ser2net_e2e import ser2net_on_loopback  # noqa: E402
from tolvane_e2e import AcceptanceCase, wait_until  # noqa: E402

IAC, SB, SE, WILL, WONT, DO, DONT = 255, 250, 240, 251, 252, 253, 254
# The program runs offscreen here: these cases need no screen, and run
# beside the others (tests/CMakeLists.txt reads this).
SCREEN = False

COM_PORT = 44


def echo_to(path, line):
    """What `echo LINE > PATH` does: open, one write, close."""
    fd = os.open(path, os.O_WRONLY | os.O_NOCTTY)
    try:
        os.write(fd, line)
    finally:
        os.close(fd)


class DeviceReader:
    """Reads what the device gets, until stopped."""

    def __init__(self, fd):
        self.fd = fd
        self.data = bytearray()
        self.stop = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop:
            if select.select([self.fd], [], [], 0.05)[0]:
                try:
                    chunk = os.read(self.fd, 4096)
                except OSError:
                    return
                self.data += chunk


class BackToBackTest(AcceptanceCase):
    def ser2net_device(self, accepter):
        """ser2net (its port) writing what it gets to a pipe the test reads.
        A pty as its device would lose bytes here that a real line sends:
        ser2net flushes its device when a client leaves, and a pty's flush
        drops what its other end has not read yet."""
        d = self.scratch()
        fifo = os.path.join(d, "device")
        os.mkfifo(fifo)
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, reader)
        keep = os.open(fifo, os.O_WRONLY)  # no end of file between clients
        self.addCleanup(os.close, keep)
        device = DeviceReader(reader)
        self.addCleanup(setattr, device, "stop", True)
        return ser2net_on_loopback(self, accepter, None, None, "file(outfile=%s)" % fifo), device

    def run_lines(self, protocol, accepter, count):
        port, device = self.ser2net_device(accepter)
        t = self.start("AllwaysConnected=0\nProtocol=%d\nPort=%d\nAutoCreatePort=1\n" % (protocol, port))
        lines = [b"CMD %03d\n" % i for i in range(count)]
        for line in lines:
            echo_to(t.port_path, line)
        want = b"".join(lines)
        wait_until(lambda: len(device.data) >= len(want), 60)
        got = bytes(device.data)
        missing = [line for line in lines if line not in got]
        self.assertFalse(missing, "%d of %d lines lost, e.g. %r" % (len(missing), count, missing[:3]))
        self.assertEqual(got, want)
        self.assertEndsCleanly(t)

    def test_raw_lines_each_in_a_session_of_its_own_all_arrive(self):
        self.run_lines(0, "unix", 50)

    def test_rfc2217_lines_each_in_a_session_of_its_own_all_arrive(self):
        self.run_lines(1, "telnet(rfc2217),unix", 30)

    def test_the_device_servers_refusal_never_reaches_the_application(self):
        port, device = self.ser2net_device("unix")
        t = self.start("AllwaysConnected=0\nProtocol=0\nPort=%d\nAutoCreatePort=1\n" % port)
        got = bytearray()
        for i in range(20):
            fd = os.open(t.port_path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
            attrs = termios.tcgetattr(fd)
            attrs[3] &= ~(termios.ICANON | termios.ECHO)
            termios.tcsetattr(fd, termios.TCSANOW, attrs)
            os.write(fd, b"Q%02d\n" % i)
            end = time.monotonic() + 0.3
            while time.monotonic() < end:
                if select.select([fd], [], [], 0.05)[0]:
                    try:
                        got += os.read(fd, 4096)
                    except OSError:
                        break
            os.close(fd)
        want = b"".join(b"Q%02d\n" % i for i in range(20))
        wait_until(lambda: len(device.data) >= len(want), 30)
        self.assertNotIn(b"in use", bytes(got))
        self.assertEqual(bytes(device.data), want)
        self.assertEndsCleanly(t)

    def test_written_and_closed_before_a_slow_server_agreed_arrives(self):
        srv = socket.socket()
        srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        srv.bind(("127.0.0.1", 0))
        srv.listen(4)
        self.addCleanup(srv.close)
        received = []

        def serve():
            while True:
                try:
                    conn, _ = srv.accept()
                except OSError:
                    return
                threading.Thread(target=slow_server, args=(conn,), daemon=True).start()

        def slow_server(conn):
            # Agrees 300 ms after the connection; then takes the data apart.
            data, state = bytearray(), "data"
            conn.settimeout(0.3)
            agreed = False
            start = time.monotonic()
            with conn:
                while True:
                    if not agreed and time.monotonic() - start >= 0.3:
                        conn.sendall(bytes([IAC, DO, COM_PORT]))
                        agreed = True
                    try:
                        chunk = conn.recv(4096)
                    except socket.timeout:
                        continue
                    except OSError:
                        break
                    if not chunk:
                        break
                    for b in chunk:
                        if state == "data":
                            if b == IAC:
                                state = "iac"
                            else:
                                data.append(b)
                        elif state == "iac":
                            state = {IAC: "data", SB: "sub", WILL: "verb", WONT: "verb", DO: "verb",
                                     DONT: "verb"}.get(b, "data")
                            if b == IAC:
                                data.append(b)
                        elif state == "verb":
                            state = "data"
                        elif state == "sub":
                            state = "subiac" if b == IAC else "sub"
                        elif state == "subiac":
                            state = "data" if b == SE else "sub"
            received.append(bytes(data))
        threading.Thread(target=serve, daemon=True).start()

        t = self.start("AllwaysConnected=0\nProtocol=1\nPort=%d\nAutoCreatePort=1\n" % srv.getsockname()[1])
        fd = os.open(t.port_path, os.O_WRONLY | os.O_NOCTTY)
        os.write(fd, b"LINE \xff\n")
        time.sleep(0.2)
        os.close(fd)
        self.assertTrue(wait_until(lambda: received, 10), "the connection did not end")
        self.assertEqual(received, [b"LINE \xff\n"])
        self.assertEndsCleanly(t)


if __name__ == "__main__":
    unittest.main()
