#!/usr/bin/python3
"""A serial device server on loopback that echoes every byte back.

Usage: echo_device.py PORT
Listens on 127.0.0.1:PORT (0 picks a free one), prints "listening N" once it
accepts, then "open" and "closed" for each connection. Serves one connection
at a time and ends on SIGTERM, closing its sockets in an orderly way as a
device that is switched off would.
"""

import os
import signal
import socket
import sys


def main():
    # Straight out: the kernel closes the sockets as a device switched off
    # would, and no interpreter clean-up can hold the exit up.
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", int(sys.argv[1])))
    srv.listen(4)
    print("listening %d" % srv.getsockname()[1], flush=True)
    while True:
        conn, _ = srv.accept()
        print("open", flush=True)
        try:
            while True:
                data = conn.recv(1 << 16)
                if not data:
                    break
                conn.sendall(data)
        except OSError:
            pass
        finally:
            conn.close()
        print("closed", flush=True)


if __name__ == "__main__":
    main()
