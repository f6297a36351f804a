#!/usr/bin/env python3
"""A real serial application for the port tests: opens PATH with pyserial at
BAUD, writes every byte value once, then reads COUNT bytes and prints them
as one hex line."""
import sys

import serial


def main():
    path, baud, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    with serial.Serial(path, baud, timeout=30) as port:
        port.write(bytes(range(256)))
        port.flush()
        got = port.read(count)
    sys.stdout.write(got.hex() + "\n")
    return 0 if len(got) == count else 1


if __name__ == "__main__":
    sys.exit(main())
