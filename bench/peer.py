#!/usr/bin/env python3
"""One end of a benchmark path, driven by commands on stdin.

The end is a TCP device server (--listen-fd: accepts one connection), a TCP
client (--connect PORT), a serial application (--tty PATH: opened raw, as a
serial program opens a port) or an fd handed over as is (--fd N, made raw
when it is a terminal). After the end is ready it prints "ready", then runs
one command per stdin line and answers each with one JSON line:

  sink N [marker]   (marker: first writes one byte) reads N bytes, compares
                    them with the data file; {"t_end", "ok"}
  source N [marker] (marker: first waits for one byte) writes the first N
                    bytes of the data file; {"t_start"}
  echo N            writes back N bytes as they arrive; {}
  rtt COUNT         COUNT round trips of 8 bytes; {"rtt_ns": [...]}

End of stdin closes the end. Times are CLOCK_MONOTONIC, comparable across
processes.
"""

import argparse
import json
import os
import socket
import sys
import termios
import time
import tty

CHUNK = 64 << 10


def raw_tty(fd):
    tty.setraw(fd, termios.TCSANOW)
    attrs = termios.tcgetattr(fd)
    attrs[3] &= ~(termios.ECHO | termios.ECHONL | termios.ICANON | termios.ISIG | termios.IEXTEN)
    termios.tcsetattr(fd, termios.TCSANOW, attrs)


def read_exact(fd, view):
    got = 0
    n = len(view)
    while got < n:
        r = os.readv(fd, [view[got:min(n, got + CHUNK)]])
        if r == 0:
            raise EOFError("end of stream after %d of %d bytes" % (got, n))
        got += r


def write_all(fd, view):
    off = 0
    n = len(view)
    while off < n:
        off += os.write(fd, view[off:min(n, off + CHUNK)])


def main():
    ap = argparse.ArgumentParser()
    g = ap.add_mutually_exclusive_group(required=True)
    g.add_argument("--listen-fd", type=int)
    g.add_argument("--connect", type=int)
    g.add_argument("--tty")
    g.add_argument("--fd", type=int)
    ap.add_argument("--data", required=True)
    a = ap.parse_args()

    with open(a.data, "rb") as f:
        data = memoryview(f.read())
    keep = None
    if a.listen_fd is not None:
        lsock = socket.socket(fileno=a.listen_fd)
        keep, _ = lsock.accept()
        lsock.close()
        keep.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        fd = keep.fileno()
    elif a.connect is not None:
        keep = socket.create_connection(("127.0.0.1", a.connect))
        keep.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        fd = keep.fileno()
    elif a.tty is not None:
        fd = os.open(a.tty, os.O_RDWR | os.O_NOCTTY)
        raw_tty(fd)
    else:
        fd = a.fd
        if os.isatty(fd):
            raw_tty(fd)

    out = sys.stdout
    print("ready", file=out, flush=True)
    buf = bytearray(len(data))
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        cmd = words[0]
        res = {}
        if cmd == "sink":
            n = int(words[1])
            view = memoryview(buf)[:n]
            if "marker" in words[2:]:
                os.write(fd, b"M")
            read_exact(fd, view)
            res["t_end"] = time.monotonic()
            res["ok"] = view == data[:n]
        elif cmd == "source":
            n = int(words[1])
            if "marker" in words[2:]:
                read_exact(fd, memoryview(bytearray(1)))
            res["t_start"] = time.monotonic()
            write_all(fd, data[:n])
        elif cmd == "echo":
            left = int(words[1])
            b = bytearray(CHUNK)
            v = memoryview(b)
            while left > 0:
                r = os.readv(fd, [v[:min(left, CHUNK)]])
                if r == 0:
                    raise EOFError("end of stream while echoing")
                write_all(fd, v[:r])
                left -= r
        elif cmd == "rtt":
            count = int(words[1])
            msg = b"\x00\x11\xaa\xff\r\n\x7f\x80"
            back = memoryview(bytearray(8))
            times = []
            for _ in range(count):
                t0 = time.perf_counter_ns()
                os.write(fd, msg)
                read_exact(fd, back)
                times.append(time.perf_counter_ns() - t0)
                if back != msg:
                    res["ok"] = False
            res.setdefault("ok", True)
            res["rtt_ns"] = times
        else:
            res["error"] = "unknown command " + cmd
        print(json.dumps(res), file=out, flush=True)
    if keep is None and a.tty is not None:
        os.close(fd)


if __name__ == "__main__":
    main()
