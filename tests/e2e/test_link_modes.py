"""The real program where the link's modes meet: the idle close with data
still on its way (a slow reader, strict pacing), and the RFC 2217 mode with a
server that agrees and closes at once, against real loopback servers and a
real pty client."""

import os
import socket
import sys
import threading
import time
import unittest

import serial

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tolvane_e2e import AcceptanceCase, Device, wait_until  # noqa: E402

IAC, SB, SE, WILL, WONT, DO, DONT = 255, 250, 240, 251, 252, 253, 254
# The program runs offscreen here: these cases need no screen, and run
# beside the others (tests/CMakeLists.txt reads this).
SCREEN = False

COM_PORT = 44


def telnet_data(stream):
    """The data in a client's Telnet stream: commands and subnegotiations
    taken out, doubled 0xFF undoubled."""
    out, i, n = bytearray(), 0, len(stream)
    while i < n:
        b = stream[i]
        if b != IAC:
            out.append(b)
            i += 1
        elif i + 1 < n and stream[i + 1] == IAC:
            out.append(IAC)
            i += 2
        elif i + 1 < n and stream[i + 1] in (WILL, WONT, DO, DONT):
            i += 3
        elif i + 1 < n and stream[i + 1] == SB:
            end = stream.find(bytes([IAC, SE]), i + 2)
            i = n if end < 0 else end + 2
        else:
            i += 2
    return bytes(out)


class AgreeingServer:
    """An RFC 2217 server on loopback whose first connections each follow a
    plan: "close" (at once, before agreeing), "agree-close" (take the option,
    IAC DO COM-PORT, and close at once) or "agree-wait-close" (take it, read
    for half a second, close); the later ones take it and stay. Each records
    what it receives."""

    def __init__(self, plan):
        self.plan = list(plan)
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.lock = threading.Lock()
        self.connections = []  # bytes received, per connection
        self.closed = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.closed:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                record = bytearray()
                self.connections.append(record)
                k = len(self.connections) - 1
                how = self.plan[k] if k < len(self.plan) else "stay"
            threading.Thread(target=self._talk, args=(conn, record, how), daemon=True).start()

    def _talk(self, conn, record, how):
        with conn:
            try:
                if how == "close":
                    return
                conn.sendall(bytes([IAC, DO, COM_PORT]))
                end = time.monotonic() + (0.5 if how == "agree-wait-close" else 1e9)
                conn.settimeout(0.1)
                while not self.closed and time.monotonic() < end:
                    try:
                        data = conn.recv(1 << 16)
                    except socket.timeout:
                        continue
                    if not data:
                        return
                    with self.lock:
                        record += data
                    if how == "agree-close":
                        # What the client offered first is read, so that the
                        # close is orderly.
                        return
            except OSError:
                return

    def count(self):
        with self.lock:
            return len(self.connections)

    def data(self, k):
        with self.lock:
            return telnet_data(bytes(self.connections[k])) if k < len(self.connections) else b""

    def good_data(self):
        with self.lock:
            return b"".join(telnet_data(bytes(r)) for r in self.connections[len(self.plan):])

    def offers(self):
        """How many connections received the client's offer of the option."""
        with self.lock:
            return sum(bytes([IAC, WILL, COM_PORT]) in r for r in self.connections)

    def close(self):
        self.closed = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.thread.join(10)
        self.sock.close()


class LinkModesTest(AcceptanceCase):

    def server(self, plan):
        s = AgreeingServer(plan)
        self.addCleanup(s.close)
        return s

    def start_on(self, port, settings):
        return self.start("AutoCreatePort=1\nPort=%d\n%s" % (port, settings))

    def test_idle_close_waits_for_data_on_its_way_to_the_application(self):
        # A transfer the application takes longer to read than the idle time,
        # both through a slow reader and through strict pacing: the link
        # stops reading the socket meanwhile, and is not idle.
        size = 1400 << 10
        payload = bytes((i * 7 + i // 251) & 0xFF for i in range(size))
        cases = [("slow reader", "StrictBaudrate=0\n", 9600, 1024, 0.01),
                 ("strict pacing at 921600", "StrictBaudrate=1\n", 921600, 1 << 16, 0)]
        for name, extra, baud, chunk, pause in cases:
            with self.subTest(name):
                dev = Device()
                self.addCleanup(dev.close)
                t = self.start_on(dev.port, "AllwaysConnected=1\nIdleDisconnect=1\nDisconnectTimeout=2\n" + extra)
                with serial.Serial(t.port_path, baud, timeout=0.5) as app:
                    self.assertTrue(dev.wait_connected(), "no connection")
                    dev.send(payload)
                    got = bytearray()
                    end = time.monotonic() + 120
                    while len(got) < size and time.monotonic() < end:
                        got += app.read(min(chunk, size - len(got)))
                        if pause:
                            time.sleep(pause)
                    self.assertEqual(len(got), size, "bytes lost at the idle close")
                    self.assertEqual(bytes(got), payload)
                    # Once everything arrived, the idle close still comes.
                    self.assertTrue(wait_until(lambda: dev.conn is None, 20), "the link was never closed as idle")
                self.assertEndsCleanly(t)

    def test_rfc2217_server_that_agrees_and_closes_gets_paced_retries_and_no_data(self):
        srv = self.server(["agree-close"] * 1000)
        t = self.start_on(srv.port, "Protocol=1\nAllwaysConnected=0\n")
        with serial.Serial(t.port_path, 9600, timeout=1, write_timeout=0) as app:
            # The application goes on writing: there is always data waiting.
            app.write(b"0123456789abcdef\r\n")
            self.assertTrue(wait_until(lambda: srv.count() >= 1, 20), "no connection")
            end = time.monotonic() + 12
            while time.monotonic() < end:
                app.write(b"0123456789abcdef\r\n")
                time.sleep(0.1)
            # Pauses of 2, 4 and 8 s after the first: four at most in 12 s.
            self.assertLessEqual(srv.count(), 5, "connections in 12 s: %d" % srv.count())
            self.assertGreaterEqual(srv.count(), 3, "retries stopped after %d" % srv.count())
            self.assertEqual(srv.offers(), srv.count(), "a connection without the offer of the option")
        # The first connection was on no probation; every later one was.
        self.assertEqual([srv.data(k) for k in range(1, srv.count()) if srv.data(k)], [],
                         "application data went to a connection on probation")
        self.assertEndsCleanly(t)

    def test_rfc2217_data_taken_by_a_lost_connection_reaches_the_next_good_one(self):
        # The first connection ends before agreeing; the next, on probation,
        # agrees and takes the data into its queue, and ends within the
        # probation; the third carries the data, once.
        srv = self.server(["close", "agree-wait-close"])
        t = self.start_on(srv.port, "Protocol=1\nAllwaysConnected=0\n")
        message = b"MEAS? \xff\x00\xff\xff 18 bytes"[:18]
        with serial.Serial(t.port_path, 9600, timeout=1) as app:
            app.write(message)
            app.flush()
            self.assertTrue(wait_until(lambda: srv.good_data() == message, 30),
                            "good connection got %r; lost ones %r" % (srv.good_data(), [srv.data(0), srv.data(1)]))
            time.sleep(1)
            self.assertEqual(srv.good_data(), message, "carried more than once")
            self.assertEqual([srv.data(0), srv.data(1)], [b"", b""])
            self.assertEqual(srv.count(), 3)
        self.assertEndsCleanly(t)


if __name__ == "__main__":
    unittest.main()
