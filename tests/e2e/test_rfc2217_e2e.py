"""The real program with Protocol=1 against real RFC 2217 servers on
loopback: ser2net with a pty for its device, pyserial's example server on a
loop:// port, and a plain TCP server that never takes up the option."""

import os
import select
import socket
import subprocess
import sys
import termios
import threading
import time
import unittest

import serial

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from a11y_e2e import SessionBus  # noqa: E402
from ser2net_e2e import pyserial_rfc2217_server, ser2net_on_loopback  # noqa: E402
from tolvane_e2e import AcceptanceCase, QuietTolvane, wait_until  # noqa: E402

IAC, WILL, DO = 255, 251, 253
BINARY, SGA, COM_PORT = 0, 3, 44
# Every byte value, long runs of 0xFF, and data that looks like Telnet
# commands (IAC SB COM-PORT ... IAC SE, IAC WILL, IAC DO) once undoubled.
PAYLOAD = (bytes(range(256)) + b"\xff" * 700 + bytes(range(255, -1, -1))
           + b"\xff\xfa\x2c\x01\x00\x00\x25\x80\xff\xf0\xff\xfb\x2c\xff\xfd\x00\xff" * 40 + b"\xff\xff\xff")


def read_fd(fd, n, timeout=30):
    """Up to n bytes from an fd, fewer when no more come within timeout of the last."""
    buf = bytearray()
    while len(buf) < n and select.select([fd], [], [], timeout)[0]:
        buf += os.read(fd, n - len(buf))
    return bytes(buf)


def write_fd(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view[:4096]):]


def read_port(app, n, timeout=30):
    """Up to n bytes from a pyserial port, fewer when time runs out."""
    buf = bytearray()
    end = time.monotonic() + timeout
    while len(buf) < n and time.monotonic() < end:
        buf += app.read(n - len(buf))
    return bytes(buf)


class Rfc2217Test(AcceptanceCase):

    def screen_reader(self):
        bus = SessionBus(self.scratch())
        self.addCleanup(bus.stop)
        return bus

    def tolvane_on(self, port, bus=None, extra=""):
        """The program in RFC 2217 mode toward 127.0.0.1:port, its port
        made; with bus, its texts readable there."""
        t = QuietTolvane("AutoCreatePort=1\nAllwaysConnected=0\nProtocol=1\nPort=%d\n%s" % (port, extra))
        self.addCleanup(t.stop)
        if bus:
            t.extra_env.update(bus.env())
        t.start()
        self.assertTrue(wait_until(t.port_exists, 20), "no port link at %s" % t.port_path)
        return t

    def assertShows(self, bus, t, text):
        self.assertTrue(wait_until(lambda: text in bus.texts(t.proc.pid), 30),
                        "%r not shown; the program shows %r" % (text, bus.texts(t.proc.pid)))

    def ser2net_on_pty(self):
        """ser2net's RFC 2217 accepter on 127.0.0.1 (its port), its device a
        pty whose master (the other value) the test holds."""
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        return ser2net_on_loopback(self, "telnet(rfc2217),unix", os.ttyname(slave), "1200n81"), master

    def test_ser2net_device_follows_the_application_and_every_byte_crosses(self):
        port, master = self.ser2net_on_pty()
        t = self.tolvane_on(port)

        # What the kernel keeps of the device's line (a pty forces 8 bits,
        # no parity, whatever ser2net asks).
        def device_line():
            attrs = termios.tcgetattr(master)
            return attrs[5], bool(attrs[2] & termios.CSTOPB)
        with serial.Serial(t.port_path, 9600, timeout=1) as app:
            self.assertTrue(wait_until(lambda: device_line() == (termios.B9600, False)),
                            "device line once the port is open: %r" % (device_line(),))
            app.apply_settings({"baudrate": 115200, "stopbits": serial.STOPBITS_TWO})
            self.assertTrue(wait_until(lambda: device_line() == (termios.B115200, True)),
                            "device line after the change: %r" % (device_line(),))
            termios.tcflush(app.fileno(), termios.TCIOFLUSH)

            app.write(PAYLOAD)
            self.assertEqual(read_fd(master, len(PAYLOAD)), PAYLOAD, "application -> device")
            write_fd(master, PAYLOAD)
            self.assertEqual(read_port(app, len(PAYLOAD)), PAYLOAD, "device -> application")
        self.assertEndsCleanly(t)

    def test_pyserial_server_gets_the_line_confirms_the_speed_and_loops_data_back(self):
        port, server_log = pyserial_rfc2217_server(self)
        bus = self.screen_reader()
        t = self.tolvane_on(port, bus, "DataBits=7\nParity=E\n")
        with serial.Serial(t.port_path, 9600, timeout=1) as app:
            app.baudrate = 57600
            self.assertShows(bus, t, "Virtual COM: Device at 57600 bps")
            termios.tcflush(app.fileno(), termios.TCIOFLUSH)
            app.write(PAYLOAD)
            self.assertEqual(read_port(app, len(PAYLOAD)), PAYLOAD)
        for line in ("set baud rate: 57600", "set data size: 7", "set parity: E", "set stop bits: 1",
                     "changed flow control to None", "changed DTR to active", "changed RTS to active"):
            self.assertIn(line, server_log())
        self.assertTrue("purge both" in server_log() or "purge in" in server_log() and "purge out" in server_log(),
                        "no purge reached the server")
        self.assertEndsCleanly(t)

    def test_server_that_never_takes_the_option_is_dropped_before_any_data(self):
        srv = socket.socket()
        srv.bind(("127.0.0.1", 0))
        srv.listen(4)
        self.addCleanup(srv.close)
        self.addCleanup(srv.shutdown, socket.SHUT_RDWR)  # wakes the accept below
        connections = []  # what arrived on each, and whether our side closed it

        def serve():
            while True:
                try:
                    conn, _ = srv.accept()
                except OSError:
                    return
                got = {"bytes": bytearray(), "closed": False}
                connections.append(got)
                threading.Thread(target=self._record, args=(conn, got), daemon=True).start()
        threading.Thread(target=serve, daemon=True).start()

        bus = self.screen_reader()
        t = self.tolvane_on(srv.getsockname()[1], bus)
        with serial.Serial(t.port_path, 9600, timeout=1) as app:
            app.write(b"must not reach a raw device")
            self.assertTrue(wait_until(lambda: connections and connections[0]["closed"], 30),
                            "the link was not closed")
            self.assertShows(bus, t, "Network: Connection Error")
            self.assertShows(bus, t, "Unable to connect to device!")
        # Each attempt (the held data asks for more) carries our opening
        # negotiation once, and nothing after it.
        opening = sorted(bytes([IAC, verb, option]) for verb, option in
                         ((WILL, COM_PORT), (WILL, BINARY), (DO, BINARY), (WILL, SGA), (DO, SGA)))
        for got in [c for c in connections if c["closed"]]:
            data = bytes(got["bytes"])
            self.assertEqual(sorted(data[i:i + 3] for i in range(0, len(data), 3)), opening, data)
        self.assertEndsCleanly(t)

    @staticmethod
    def _record(conn, got):
        with conn:
            while True:
                data = conn.recv(4096)
                if not data:
                    got["closed"] = True
                    return
                got["bytes"] += data


if __name__ == "__main__":
    unittest.main()
