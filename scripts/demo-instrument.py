#!/usr/bin/python3
"""A simulated serial instrument for ./scripts/demo.

Usage: demo-instrument.py TTY [BAUD]
Opens the terminal TTY (one end of a pty pair), sets it to BAUD (9600) 8N1
raw, prints "ready" and answers line commands, each ended by CR, LF or both:

    *IDN?        identity (says that this is a demo, not real hardware)
    MEAS?        a temperature reading that drifts over time
    ECHO <text>  <text> back
    HELP         the list of commands

Answers end with CR LF and leave at the line speed TTY is set to at that
moment, as a real UART would send them. Ends at once on SIGTERM, and with
exit code 1 when TTY goes away.
"""

import math
import os
import select
import signal
import sys
import termios
import time
import tty

IDENTITY = "Tolvane,DEMO instrument (simulated - not real hardware),SN 0000,1.0"
HELP = "Commands: *IDN?  MEAS?  ECHO <text>  HELP"
MAX_LINE = 256

SPEEDS = {getattr(termios, n): int(n[1:]) for n in dir(termios) if n[0] == "B" and n[1:].isdigit()}
DATA_BITS = {termios.CS5: 5, termios.CS6: 6, termios.CS7: 7, termios.CS8: 8}


def reading(now):
    """A room temperature that wanders slowly: two slow waves, no randomness."""
    return 21.5 + 1.5 * math.sin(now / 40.0) + 0.3 * math.sin(now / 3.1)


def answer(line):
    words = line.split(None, 1)
    cmd = words[0].upper() if words else ""
    if cmd in ("*IDN?", "ID?"):
        return IDENTITY
    if cmd in ("MEAS?", "READ?"):
        return "%+.3f degC" % reading(time.time())
    if cmd == "ECHO":
        return words[1] if len(words) > 1 else ""
    if cmd in ("HELP", "?"):
        return HELP
    return "ERROR unknown command %r; %s" % (line[:40], HELP)


def char_time(fd):
    """Seconds one character takes on the line as it is set now."""
    attrs = termios.tcgetattr(fd)
    baud = SPEEDS.get(attrs[5], 0)
    if baud <= 0:
        return 0.0
    cflag = attrs[2]
    bits = 1 + DATA_BITS.get(cflag & termios.CSIZE, 8) + (1 if cflag & termios.PARENB else 0) + \
        (2 if cflag & termios.CSTOPB else 1)
    return bits / baud


def send(fd, data):
    """Writes data one character at a time, each when the line would have sent it."""
    step = char_time(fd)
    due = time.monotonic()
    for i in range(len(data)):
        delay = due - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        os.write(fd, data[i:i + 1])
        due += step


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit("usage: demo-instrument.py TTY [BAUD]")
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    baud = int(sys.argv[2]) if len(sys.argv) == 3 else 9600
    speed = next((k for k, v in SPEEDS.items() if v == baud), None)
    if speed is None:
        sys.exit("demo-instrument: unsupported speed %d" % baud)
    fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    attrs = termios.tcgetattr(fd)
    attrs[4] = attrs[5] = speed
    termios.tcsetattr(fd, termios.TCSANOW, attrs)
    print("ready", flush=True)
    line = bytearray()
    overlong = False
    while True:
        select.select([fd], [], [])
        try:
            data = os.read(fd, 4096)
        except OSError:
            data = b""
        if not data:
            sys.exit("demo-instrument: %s went away" % sys.argv[1])
        for b in data:
            if b in b"\r\n":
                text = line.decode("latin-1").strip()
                if overlong:
                    reply = "ERROR line longer than %d characters" % MAX_LINE
                else:
                    reply = answer(text) if text else None
                line.clear()
                overlong = False
                if reply is not None:
                    send(fd, reply.encode("latin-1", "replace") + b"\r\n")
            elif b in (0x08, 0x7F):  # a terminal's backspace
                del line[-1:]
            elif len(line) < MAX_LINE:
                line.append(b)
            else:
                overlong = True


if __name__ == "__main__":
    main()
