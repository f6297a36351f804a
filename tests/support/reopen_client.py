#!/usr/bin/env python3
"""A serial application that opens PATH, writes 5 bytes, reads their echo
and closes it again, ROUNDS times in a row, through pyserial ("pyserial") or
plain os.open ("os"). Prints one line for each round whose echo did not come
back intact (or that failed, EIO included); exits 0 when every round did."""
import os
import select
import sys
import time

import serial

TIMEOUT = 10


def round_pyserial(path, payload):
    with serial.Serial(path, 9600, timeout=TIMEOUT) as port:
        port.write(payload)
        return port.read(len(payload))


def round_os(path, payload):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    try:
        os.write(fd, payload)
        got = b""
        end = time.monotonic() + TIMEOUT
        while len(got) < len(payload):
            ready, _, _ = select.select([fd], [], [], max(0, end - time.monotonic()))
            if not ready:
                break
            got += os.read(fd, len(payload) - len(got))
        return got
    finally:
        os.close(fd)


def main():
    kind, path, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
    one_round = {"pyserial": round_pyserial, "os": round_os}[kind]
    failed = 0
    for i in range(rounds):
        payload = b"%05d" % i
        try:
            got = one_round(path, payload)
        except OSError as e:
            got = "error: %s" % e
        if got != payload:
            failed += 1
            print("round %d: sent %r, got %r" % (i, payload, got), flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
