#!/usr/bin/python3
"""Random fault schedules: the real program between a real serial
application on its port and a real loopback device that misbehaves.

A seed draws a schedule: the program's settings, an application that opens
and closes the port, writing numbered records and reading at drawn rates,
and for each connection the device takes, how it behaves. The run is then
checked against PROMISE. A failing schedule prints its seed and its steps;
`--seed N` runs that one again.

    fault_schedules.py --seed N       one schedule
    fault_schedules.py --minutes N    schedules from random seeds until time is up
    fault_schedules.py --suite        the fixed schedules of the test suite, as a unittest
    fault_schedules.py --suite --known  the same for the schedules of the faults found
    fault_schedules.py --known        schedules the program failed, since mended (KNOWN_FAULT_SEEDS)
"""

PROMISE = """\
What the program promises, and what every schedule is checked against:
 1. What the application wrote while it held the port reaches the device in
    order, once and unchanged. Bytes may be missing only where the program
    says they may be: on a connection that broke (the device closed it, not
    only its sending side, or reset it, or went silent), at most what the
    kernel held for the program as it broke (unsent, unacknowledged, or
    arrived and not read by the device) and what the program handed it
    before it could learn of the end; of what an application wrote
    before it closed the port, the tail that the drain could not send: it
    goes on while the device takes data, and only a device that took
    none for the whole drain (2 s), or no connection to drain on, lets it
    be dropped; what the application's own output flush dropped; and
    whatever was left when the program ended. A connection that a device
    server for one client at a time turns away takes nothing with it.
 2. No application data reaches a connection that fails its probation: after
    a connection the device ended within the brief bound (1 s), before it
    sent anything or with a reset, the next connection gets no application
    data until it has lasted that long. In RFC 2217 mode none reaches a
    server before it agreed to the COM-port option, and none beyond what
    the kernel already held while it has suspended the flow; a speed the
    application sets reaches the server.
 3. What the device sent reaches the application that held the port, in
    order, once and unchanged: all that reached the program's kernel on a
    good connection from 0.3 s after the open until the close, except what
    the application's input flush dropped, what was still on its way to a
    reader busy at the close, and what came on a connection still draining
    after an earlier close; on a connection the device reset or that went
    silent, bytes may be missing. Nothing that reached the program
    before the previous application closed the port reaches the next one,
    nor the text of a device server that turned a connection away. The
    program does not reset a connection while an application holds the
    port, and does not give up a device that is alive but slow (not
    reading, or reading slowly), only a silent one.
 4. Connections stay paced: after a brief connection the next one waits for
    the retry pause (unless an application opens the port meanwhile), no
    more than a handful are made in any few seconds, and while data waits
    no pause is longer than 16 s. An attempt that gets no answer is given
    up at 7 s. The program never holds two connections to the device at once.
 5. The program's memory stays bounded.
 6. A write the application made goes on within a bound once the device is
    good again (listening, answering and reading).
 7. The program keeps running and ends cleanly when the session ends.
"""

import argparse
import bisect
import errno
import os
import random
import select
import signal
import socket
import struct
import subprocess
import sys
import termios
import threading
import time
import traceback
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fault_kernel  # noqa: E402
from tolvane_e2e import EXE, QuietTolvane, end_session, free_tcp_port, wait_until  # noqa: E402

BRIEF_S = 1.0  # TClientSocket::BriefConnectionMs
DRAIN_S = 2.0  # TClientSocket::DrainBoundMs
# Ends meant to be brief come at most this long after the connection (or
# the agreement), ends meant to be long at least LONG_END_S: the program's
# view of the bound cannot differ from the device's.
BRIEF_END_S = 0.5
LONG_END_S = 1.6
# What a broken connection may take with it is what the kernel held for
# the program as it broke, measured then (Conn.held); this where it could
# not be measured.
IN_FLIGHT_MAX = 1 << 20
# A silent device is looked at every 0.1 s: the program may hand its kernel
# about one block more before the connection dies.
SILENT_MARGIN = 64 << 10
# A write blocked once the device is good again: the longest retry pause,
# an attempt, the probation and a loaded machine's slack.
WRITE_BOUND_S = 40.0
# What the device sends reaches an application from this long after its
# open: the program notices the open a moment after it.
OPEN_GRACE_S = 0.3
# A reader busy this close to its close may have bytes still on their way.
TAIL_GAP_S = 0.5
# An application's output flush drops what the pty holds: at most this.
FLUSH_MAX = 128 << 10
# An attempt is given up at 7 s; the program's timer may run late.
ATTEMPT_S, ATTEMPT_SLACK_S = 7.0, 1.0
# The longest retry pause, and the attempt after it.
RETRY_MAX_S, RETRY_SLACK_S = 16.0, 2.0
MEMORY_GROWTH_MAX = 64 << 20
RATE_WINDOW_S, RATE_MAX = 5.0, 8
SLACK_S = 0.3

IAC, SB, SE, WILL, WONT, DO, DONT = 255, 250, 240, 251, 252, 253, 254
COM_PORT, BINARY, SGA = 44, 0, 3

APP_MAGIC = b"\xa5R"
DEV_MAGIC = b"\x5aD"


def record(magic, seq, rng, size, ff=False):
    """A numbered record: magic, sequence, length, payload, CRC-32 of what
    precedes. With ff, about half the payload is 0xFF (Telnet's IAC)."""
    payload = rng.randbytes(size)
    if ff:
        mask = rng.randbytes(size)
        payload = bytes(0xFF if m & 1 else v for v, m in zip(payload, mask))
    head = magic + struct.pack(">IH", seq, size) + payload
    return head + struct.pack(">I", zlib.crc32(head))


# ---------------------------------------------------------------------------
# The schedule


def draw(seed):
    rng = random.Random(seed)
    s = {"seed": seed}
    s["protocol"] = rng.choice([0, 1])
    s["allways"] = rng.random() < 0.5
    s["idle"] = rng.choice([0, 0, 1, 2, 3])
    s["strict"] = rng.choice([None, None, 115200, 230400, 460800, 921600])
    line = s["strict"] // 10 if s["strict"] else None
    sessions = []
    # Draws added later come from a generator of their own, so that the
    # schedules of earlier seeds stay what they were.
    more = random.Random(seed * 15485863 + 3)
    longer = random.Random(seed * 32452843 + 5)
    for _ in range(rng.randint(2, 4)):
        w = {"closed_for": round(rng.uniform(0.2, 2.0), 2), "open_for": round(rng.uniform(2.0, 4.5), 2),
             "record": rng.choice([16, 100, 700, 1500, 4000])}
        if line:
            w["write_rate"] = int(line * rng.uniform(0.1, 1.2))
        else:
            w["write_rate"] = rng.choice([500, 5000, 50000, 250000])
        if more.random() < 0.15:
            w["write_rate"] = 0  # an application that only listens
        if longer.random() < 0.15:
            # Long enough for queues to fill and for idle time to pass.
            w["open_for"] = round(longer.uniform(8.0, 12.0), 2)
        kind = rng.choice(["fast", "fast", "slow", "very slow"])
        w["read_rate"] = None if kind == "fast" else int(rng.uniform(2000, 20000) if kind == "slow"
                                                         else rng.uniform(200, 1000))
        sessions.append(w)
    s["sessions"] = sessions
    s["end_open"] = more.random() < 0.2  # the session ends while the last application holds the port
    kinds = ["echo", "sink", "accept-close", "reset", "half-close", "stall", "silent", "refuse", "slow"]
    if s["protocol"] == 1:
        kinds.append("agree-close")
    behaviours = []
    while len(behaviours) < rng.randint(3, 8):
        kind = rng.choice(kinds)
        # Runs of one behaviour, as a device in trouble stays in it.
        for _ in range(rng.choice([1, 1, 2, 3])):
            behaviours.append(draw_behaviour(rng, kind))
    s["behaviours"] = behaviours
    s["final"] = draw_behaviour(rng, rng.choice(["echo", "sink"]), final=True)
    if seed >= LAYERED_SEEDS:
        layer(s, random.Random(seed * 49979687 + 11))
    return s


# Seeds from here on get the later draws too (layer); every seed below
# keeps the schedule it always had. Random runs draw from here on.
LAYERED_SEEDS = 1 << 31


SPEEDS = [9600, 19200, 57600, 115200, 230400, 460800, 921600]


def layer(s, rng):
    """Draws added for faults the first draws never reached, from a
    generator of their own."""
    sessions, behaviours = s["sessions"], s["behaviours"]
    # A device server that takes one client at a time, as ser2net does.
    s["one_client"] = rng.random() < 0.3
    # A device whose kernel buffers little: a device that does not read
    # soon leaves the program holding what it has not sent.
    s["rcvbuf"] = rng.choice([None, None, 64 << 10, 256 << 10])
    for w in sessions:
        if rng.random() < 0.12:
            w["closed_for"] = round(rng.uniform(0.0, 0.2), 2)  # reopened at once
        if rng.random() < 0.15:
            w["ff"] = True
        events = []
        if rng.random() < 0.2:
            speeds = [v for v in SPEEDS if v >= 115200] if s["strict"] else SPEEDS
            events.append((round(rng.uniform(0.3, w["open_for"] - 0.3), 2), "speed", rng.choice(speeds)))
        if rng.random() < 0.15:
            events.append((round(rng.uniform(0.3, w["open_for"] - 0.3), 2), "flush", rng.choice(["in", "out", "both"])))
        if rng.random() < 0.12:
            events.append((round(rng.uniform(0.1, w["open_for"] - 0.3), 2), "second", round(rng.uniform(0.2, 2.0), 2)))
        if events:
            w["events"] = sorted(events)
    for b in behaviours + [s["final"]]:
        if "talk" not in b:
            continue
        if rng.random() < 0.15:
            b["ff"] = True
        if s["protocol"] != 1:
            continue
        x = rng.random()
        if x < 0.05 and b is not s["final"]:
            b["agree"] = "refuse"
        elif x < 0.10 and b is not s["final"]:
            b["agree"] = "never"
        elif x < 0.22:
            b["agree"] = round(rng.uniform(0.3, 4.0), 2)  # late
        if rng.random() < 0.12:
            b["suspend"] = (round(rng.uniform(0.2, 2.0), 2), round(rng.uniform(0.5, 3.0), 2))
        if rng.random() < 0.2:
            b["notify"] = True
    # Rare long troubles, put first so that the first application meets them.
    x = rng.random()
    w0 = sessions[0]
    if x < 0.12:
        # Slow or silent past the dead-device check (user timeout 20 s and
        # keepalive): a slow device must not be cut off, a silent one is.
        kind = rng.choice(["slow", "stall", "silent"])
        b = {"kind": kind, "talk": rng.choice([0, 1000]), "burst": 0, "at": round(rng.uniform(0.5, 2.0), 2),
             "for": round(rng.uniform(25.0, 40.0), 2), "end": "stay"}
        if kind == "slow":
            b["rate"] = int(rng.uniform(1000, 20000))
        behaviours.insert(0, b)
        w0["open_for"] = round(max(w0["open_for"], b["at"] + b["for"] + rng.uniform(3.0, 8.0)), 2)
        if not w0["write_rate"]:
            w0["write_rate"] = 5000
    elif x < 0.22:
        # A slow or stalling device that half-closes under a fast writer.
        kind = rng.choice(["slow", "stall"])
        b = {"kind": kind, "talk": 0, "burst": 0, "end": "half-close"}
        if kind == "slow":
            b["rate"] = int(rng.uniform(1000, 20000))
            b["end_at"] = round(rng.uniform(LONG_END_S, 4.0), 2)
        else:
            b["at"] = round(rng.uniform(0.0, 1.0), 2)
            b["for"] = round(rng.uniform(1.0, 4.0), 2)
            b["end_at"] = round(b["at"] + rng.uniform(0.5, b["for"] + 1.0), 2)
        behaviours.insert(0, b)
        w0["write_rate"] = int(s["strict"] // 10 * 1.2) if s["strict"] else 250000
        w0["open_for"] = round(max(w0["open_for"], b["end_at"] + rng.uniform(1.5, 4.0)), 2)
    elif x < 0.30:
        # A device that turns every connection away for long enough to
        # reach the longest retry pause (16 s).
        for _ in range(5):
            behaviours.insert(0, {"kind": "accept-close", "after": round(rng.uniform(0.0, 0.3), 2), "close": "close"})
        w0["open_for"] = round(rng.uniform(40.0, 50.0), 2)
        w0["write_rate"] = max(w0["write_rate"], 500)
    elif x < 0.36:
        w0["open_for"] = round(rng.uniform(30.0, 45.0), 2)
    if rng.random() < 0.12:
        # Attempts silent past 7 s: the device's SYNs go unanswered while
        # the first application writes.
        b = {"kind": "unanswered", "for": round(rng.uniform(8.0, 15.0), 2)}
        behaviours.insert(0, b)
        w0["open_for"] = round(max(w0["open_for"], b["for"] + rng.uniform(2.0, 5.0)), 2)
        w0["write_rate"] = max(w0["write_rate"], 500)


def draw_behaviour(rng, kind, final=False):
    b = {"kind": kind}
    if kind in ("accept-close", "agree-close"):
        b["after"] = round(rng.uniform(0.0, BRIEF_END_S), 2)
        # "half": it closes only its sending side and reads on until the
        # program closes: nothing the program sends is lost to it.
        b["close"] = rng.choice(["close", "half"])
        return b
    if kind == "refuse":
        b["for"] = round(rng.uniform(1.0, 4.0), 2)
        return b
    b["talk"] = rng.choice([0, 0, 1000, 20000, 100000])
    b["burst"] = rng.choice([0, 0, 0, 1 << 20, 3 << 20])
    if kind == "slow":
        b["rate"] = int(rng.uniform(1000, 20000))
    if kind in ("stall", "silent"):
        b["at"] = round(rng.uniform(0.0, 2.0), 2)
        b["for"] = round(rng.uniform(1.0, 4.0) if kind == "stall" else rng.uniform(2.0, 6.0), 2)
    if final:
        b["end"] = "stay"
    elif kind in ("reset", "half-close"):
        b["end"] = kind
        b["kind"] = rng.choice(["echo", "sink"])
        b["end_at"] = round(rng.uniform(LONG_END_S, 4.0), 2)
    else:
        b["end"] = rng.choice(["stay", "reset", "half-close"])
        b["end_at"] = round(rng.uniform(LONG_END_S, 5.0) + b.get("at", 0) + b.get("for", 0), 2)
    return b


def describe(s):
    lines = ["seed %d: Protocol=%d AllwaysConnected=%d %s %s%s" % (
        s["seed"], s["protocol"], s["allways"],
        "DisconnectTimeout=%d" % s["idle"] if s["idle"] else "no idle close",
        "strict pacing at %d" % s["strict"] if s["strict"] else "no pacing",
        ", a device server for one client at a time" if s.get("one_client") else "")
        + (", the device's receive buffer %d KiB" % (s["rcvbuf"] >> 10) if s.get("rcvbuf") else "")]
    if s.get("end_open"):
        lines.append("  the program is ended while the last application holds the port")
    for i, w in enumerate(s["sessions"]):
        lines.append("  application %d: closed %.2f s, then open %.2f s %s, reading %s" % (
            i, w["closed_for"], w["open_for"],
            "writing %d-byte records at %d B/s" % (w["record"], w["write_rate"]) if w["write_rate"] else "writing nothing",
            "at once" if w["read_rate"] is None else "%d B/s" % w["read_rate"])
            + (", records thick with 0xFF" if w.get("ff") else "")
            + "".join(", at %.2f s %s" % (e[0], EVENT_TEXT[e[1]] % e[2]) for e in w.get("events", [])))
    for i, b in enumerate(s["behaviours"]):
        lines.append("  device, step %d: %s" % (i, b))
    lines.append("  device, then: %s" % s["final"])
    return "\n".join(lines)



# The longest the device's steps can keep an application's data from it: a
# step that turns the program away costs it an attempt and its longest
# retry pause, besides the step's own time. A write blocked that long is
# the device's doing, not the program's.
def steps_bound(s):
    return sum(7 + 16 + b.get("for", 0) + b.get("after", 0) + b.get("end_at", 0) for b in s["behaviours"])

EVENT_TEXT = {"speed": "sets the speed to %d", "flush": "flushes (tcflush) %s",
              "second": "opens the port a second time for %.2f s"}


# ---------------------------------------------------------------------------
# The device


class TelnetServer:
    """Enough of a Telnet server with the COM-port option to agree (or
    refuse, or never answer, or answer late) and to recover the data and
    the subnegotiations from the stream."""

    def __init__(self, agree=True):
        self.state = "data"
        self.verb = 0
        self.agree = agree  # True, "refuse", "never", or a delay in seconds
        self.agreed = False
        self.agree_due = None  # when a late agreement is to be sent
        self.answered = set()
        self.sub = bytearray()
        self.subs = []  # (time, bytes) of each subnegotiation received

    def feed(self, data):
        out, answers = bytearray(), bytearray()
        for b in data:
            st = self.state
            if st == "data":
                if b == IAC:
                    self.state = "iac"
                else:
                    out.append(b)
            elif st == "iac":
                if b == IAC:
                    out.append(b)
                    self.state = "data"
                elif b in (WILL, WONT, DO, DONT):
                    self.verb = b
                    self.state = "verb"
                elif b == SB:
                    self.state = "sub"
                    self.sub = bytearray()
                else:
                    self.state = "data"
            elif st == "verb":
                self.negotiate(self.verb, b, answers)
                self.state = "data"
            elif st == "sub":
                if b == IAC:
                    self.state = "subiac"
                else:
                    self.sub.append(b)
            elif st == "subiac":
                if b == SE:
                    self.subs.append((time.monotonic(), bytes(self.sub)))
                    self.state = "data"
                else:
                    self.sub.append(b)
                    self.state = "sub"
        return bytes(out), bytes(answers)

    def negotiate(self, verb, option, answers):
        if (verb, option) in self.answered:
            return
        self.answered.add((verb, option))
        if verb == WILL:
            if option == COM_PORT and self.agree is not True:
                if self.agree == "refuse":
                    answers += bytes([IAC, DONT, COM_PORT])
                elif self.agree != "never":
                    self.agree_due = time.monotonic() + self.agree
                return
            yes = option in (COM_PORT, BINARY, SGA)
            answers += bytes([IAC, DO if yes else DONT, option])
            if option == COM_PORT:
                self.agreed = True
        elif verb == DO:
            answers += bytes([IAC, WILL if option in (BINARY, SGA) else WONT, option])

    def late_answer(self):
        """The agreement, once its delay is over (else empty)."""
        if self.agree_due is None or time.monotonic() < self.agree_due:
            return b""
        self.agree_due = None
        self.agreed = True
        return bytes([IAC, DO, COM_PORT])

    @staticmethod
    def encode(data):
        return data.replace(b"\xff", b"\xff\xff")

    @staticmethod
    def command(code, value=None):
        body = bytes([COM_PORT, code]) + (bytes([value]) if value is not None else b"")
        return bytes([IAC, SB]) + TelnetServer.encode(body) + bytes([IAC, SE])


FLOW_SUSPEND, FLOW_RESUME, NOTIFY_LINESTATE, NOTIFY_MODEMSTATE = 108, 109, 106, 107
SET_BAUDRATE = 1
IN_USE = b"Port already in use\r\n"


class Conn:
    """What one connection saw and did."""

    def __init__(self, k, behaviour, t, peer_port=0):
        self.k = k
        self.behaviour = behaviour
        self.accepted = t
        self.peer_port = peer_port  # the program's end
        self.received = bytearray()  # application data, decoded
        self.first_data = None
        self.last_data = None
        self.agreed_at = None
        self.early = 0  # application data before the server agreed
        self.ended = None
        self.end = None  # device-close, device-reset, device-half, half-close, program-fin, program-rst, program-gone
        self.device_end = None  # when the device ended its side
        self.fin_seen = None  # when the program's end of the stream came
        self.silenced = None  # (from, to)
        self.quiet = False  # a later connection was accepted: send no more
        self.open = True  # as the device sees it: it would turn another client away
        self.rejected = False  # turned away: the device server had a client
        self.overlaps = []  # connections still open when this one was made
        # What the kernel held for the program when the connection broke:
        # the program's unsent and unacknowledged bytes, and what the
        # device had received and not read.
        self.held = None
        self.not_reading = []  # [from, to]: the device took nothing
        self.suspended = None  # [from, to]: the server had suspended the flow
        self.suspend_seen = None  # when the program had read the request to suspend
        self.suspend_check = None  # (received then, what the kernel held then)
        self.suspend_got = None  # received once the flow resumed
        self.enc_total = 0  # bytes handed to the device's socket, encoded
        self.enc_map = []  # (enc_total, end of this connection's bytes in Device.sent)
        self.acked_enc = 0
        self.acks = []  # (time, end of this connection's bytes in Device.sent the program's kernel had acknowledged)
        self.gone_at = None  # the program's socket vanished with the device's still up
        self.last_sendq = 0  # the program's unacknowledged bytes, last looked at
        self.released_at = None  # the program closed its socket, with the device's still up
        self.released_sendq = 0  # what it had on its way, last looked at before
        self.subs = []  # the program's subnegotiations: (time, bytes)
        self.sock = None  # the device's socket, while its thread runs
        # When the device's kernel received more from the program: (time,
        # bytes so far), for what the program could see of a slow device.
        self.kernel_rx = []

    def note_not_reading(self, t):
        if self.not_reading and t - self.not_reading[-1][1] < 0.1:
            self.not_reading[-1][1] = t
        else:
            self.not_reading.append([t, t])


class Device:
    def __init__(self, schedule, port, log):
        self.s = schedule
        self.protocol = schedule["protocol"]
        self.one_client = schedule.get("one_client", False)
        self.port = port
        self.log = log
        self.lock = threading.Lock()
        self.conns = []
        self.sent = bytearray()  # everything sent, decoded
        self.sent_marks = []  # (offset, conn k, time) for each piece sent
        self.bad = []  # (from, to, why): times the device was not good
        self.refusing = []  # (from, to)
        self.rng = random.Random(schedule["seed"] * 7919 + 1)
        self.notify_rng = random.Random(schedule["seed"] * 86028121 + 13)
        self.dev_seq = 0
        self.stopping = False
        self.stopped_at = None
        self.program_ended_at = None  # the session's end, sent to the program
        self.nft_ok = None
        self.listener = None
        self.freeze = fault_kernel.Freeze()  # its pid is set once the program runs
        self.attempts_seen = {}  # local port -> [first seen, last seen] in SYN-SENT
        self.long_attempts = []  # (local port, first seen, last seen)
        self.listen()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()
        # Every attempt, refused or not, is a SYN toward the device: counted
        # in the kernel, looked at twice a second.
        self.syns = []  # (time, attempts so far)
        self.counting = self.nft("table inet fault_attempts_%d { chain out { type filter hook output priority 0; "
                                 "tcp dport %d tcp flags & (syn | ack) == syn counter; }; }\n" % (port, port))
        if self.counting:
            threading.Thread(target=self.count_attempts, daemon=True).start()
        threading.Thread(target=self.watch_attempts, daemon=True).start()

    def listen(self):
        srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if self.s.get("rcvbuf"):
            srv.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.s["rcvbuf"])
        srv.bind(("127.0.0.1", self.port))
        srv.listen(16)
        self.listener = srv

    def behaviour(self, k):
        b = self.s["behaviours"]
        return b[k] if k < len(b) else self.s["final"]

    def mark_bad(self, t0, t1, why):
        with self.lock:
            self.bad.append((t0, t1, why))

    def kernel_share(self, c, sock):
        """What the kernel holds for the program on c now: its unsent and
        unacknowledged bytes, and what reached us unread. Asked with the
        program held still, so that its next write cannot slip past."""
        q = fault_kernel.program_socket(c.peer_port, self.port)
        unread = fault_kernel.own_queue(sock, fault_kernel.FIONREAD) or 0
        return (q[2] if q else 0) + unread

    def serve(self):
        k = 0  # index into the behaviours
        threads = []
        while not self.stopping:
            b = self.behaviour(k)
            if b["kind"] == "refuse":
                # Wait for the connections up now to end, then go away for a while.
                t0 = time.monotonic()
                self.listener.setblocking(False)
                with self.freeze:
                    while True:
                        # Connections the kernel completed meanwhile are reset
                        # with the listener: they count as connections.
                        try:
                            sock, peer = self.listener.accept()
                        except OSError:
                            break
                        c = Conn(len(self.conns), b, established(sock), peer[1])
                        c.held = self.kernel_share(c, sock)
                        c.end, c.ended, c.device_end = "device-reset", time.monotonic(), time.monotonic()
                        c.open = False
                        self.conns.append(c)
                        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                        sock.close()
                        self.log("connection %d reset: the device goes away (the kernel held %d bytes of the "
                                 "program's)" % (c.k, c.held))
                    self.listener.close()
                self.log("device refuses connections for %.2f s" % b["for"])
                end = t0 + b["for"]
                while not self.stopping and time.monotonic() < end:
                    time.sleep(0.02)
                self.listen()
                self.refusing.append((t0, time.monotonic()))
                self.mark_bad(t0, time.monotonic(), "refusing")
                k += 1
                continue
            if b["kind"] == "unanswered":
                # The device's SYNs are dropped: attempts get no answer at all.
                t0 = time.monotonic()
                ok = self.nft("table inet fault_unanswered_%d { chain in { type filter hook input priority 0; "
                              "tcp dport %d tcp flags & (syn | ack) == syn drop; }; }\n" % (self.port, self.port))
                self.log("device answers no attempt for %.2f s%s" % (b["for"], "" if ok else " (nft failed)"))
                end = t0 + b["for"]
                while not self.stopping and time.monotonic() < end:
                    time.sleep(0.02)
                self.nft("delete table inet fault_unanswered_%d\n" % self.port)
                self.mark_bad(t0, time.monotonic(), "unanswered")
                self.log("device answers attempts again")
                k += 1
                continue
            r, _, _ = select.select([self.listener], [], [], 0.05)
            if not r:
                continue
            try:
                sock, peer = self.listener.accept()
            except OSError:
                continue
            t = established(sock)
            with self.lock:
                # Open as the device's kernel sees it: a client's end that
                # has arrived frees the server even before its thread sees it.
                still = [old for old in self.conns if old.open and not old.rejected and tcp_state(old.sock) == 1]
                if self.one_client and still:
                    c = Conn(len(self.conns), {"kind": "in-use"}, t, peer[1])
                    c.rejected = True
                    c.open = False
                    c.overlaps = [old.k for old in still if fault_kernel.program_holds(old.peer_port, self.port)]
                    self.conns.append(c)
                else:
                    c = Conn(len(self.conns), b, t, peer[1])
                    c.overlaps = [old.k for old in still if fault_kernel.program_holds(old.peer_port, self.port)]
                    prev = self.conns[-1] if self.conns else None
                    for old in self.conns:
                        old.quiet = True
                    self.conns.append(c)
            if c.rejected:
                self.log("connection %d from port %d turned away: connection %s still open" % (
                    c.k, peer[1], ", ".join(str(o.k) for o in still)))
                th = threading.Thread(target=self.turn_away, args=(sock, c), daemon=True)
            else:
                self.log("connection %d accepted from port %d: %s%s%s" % (
                    c.k, peer[1], b, " (after a brief one)" if prev and brief(prev, self.protocol) else "",
                    " while connection %s is still open" % c.overlaps if c.overlaps else ""))
                c.sock = sock
                th = threading.Thread(target=self.run_conn, args=(sock, c), daemon=True)
                k += 1
            th.start()
            threads.append(th)
        for th in threads:
            th.join(10)

    def turn_away(self, sock, c):
        """As ser2net answers a second client: a line of text, then the close.
        What the program sent meanwhile is thrown away."""
        try:
            sock.sendall(IN_USE)
            time.sleep(0.05)
            sock.setblocking(False)
            try:
                while True:
                    data = sock.recv(1 << 16)
                    if not data:
                        break
                    c.received += data  # thrown away: never part of what the device got
            except OSError:
                pass
        except OSError:
            pass
        c.end = "device-close"
        c.ended = c.device_end = time.monotonic()
        sock.close()

    def run_conn(self, sock, c):
        try:
            self.conn_loop(sock, c)
        except Exception:  # a fault in the device itself must show
            self.log("device connection %d: %s" % (c.k, traceback.format_exc()))
            c.end = c.end or "device-error"
        finally:
            c.open = False
            if c.ended is None:
                c.ended = time.monotonic()
            if c.silenced and c.silenced[1] is None:
                self.unsilence(c, sock)
            self.sample_acks(c, sock)
            sock.close()
            self.log("connection %d ended: %s%s" % (
                c.k, c.end, " (the kernel held %d bytes of the program's)" % c.held if c.held is not None else ""))

    def take(self, c, telnet, data):
        """Received bytes: the application's data recorded, our answers returned."""
        if telnet:
            data, answers = telnet.feed(data)
            if telnet.agreed and c.agreed_at is None:
                c.agreed_at = time.monotonic()
            c.subs = telnet.subs
            if data and not telnet.agreed:
                c.early += len(data)
        else:
            answers = b""
        if data:
            if c.first_data is None:
                c.first_data = time.monotonic()
            c.last_data = time.monotonic()
            c.received += data
        return data, answers

    def sample_acks(self, c, sock):
        """Notes how much of what we sent the program's kernel has acknowledged."""
        if c.enc_total <= c.acked_enc:
            return
        q = fault_kernel.own_queue(sock, fault_kernel.TIOCOUTQ)
        if q is None:
            return
        acked = c.enc_total - q
        if acked <= c.acked_enc:
            return
        c.acked_enc = acked
        j = bisect.bisect_right(c.enc_map, (acked, float("inf"))) - 1
        if j >= 0:
            c.acks.append((time.monotonic(), c.enc_map[j][1]))

    def program_gone(self, c, sock):
        """The program's socket has left the kernel while ours is still up:
        it was ended without a word (the user timeout). Our socket is then
        closed too, as nothing more can come on it."""
        if fault_kernel.program_socket(c.peer_port, self.port) is not None:
            return False
        try:
            state = sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0]
        except OSError:
            return False
        if state != 1:  # not ESTABLISHED: the program's end has come to us
            return False
        c.gone_at = c.gone_at or time.monotonic()
        return True

    def conn_loop(self, sock, c):
        b = c.behaviour
        kind = b["kind"]
        telnet = TelnetServer(b.get("agree", True)) if self.protocol == 1 else None
        sock.setblocking(False)
        out = bytearray()  # encoded bytes to send
        pieces = []  # (encoded length, decoded bytes) not yet sent
        half_closed = False
        if kind == "accept-close":
            self.mark_bad(c.accepted, c.accepted + b["after"], kind)
            time.sleep(b["after"])
            if b["close"] == "close":
                self.peek_and_close(sock, c, telnet)
                return
            half_closed = self.half_close(sock, c, "device-half")
            kind = "sink"
        start = None  # when the behaviour's clock starts: the connection, or the agreement
        if telnet is None or half_closed:
            start = c.accepted
        burst = b.get("burst", 0)
        bucket, bucket_t = 0.0, time.monotonic()
        talk_t = time.monotonic()
        notify_t = time.monotonic()
        probe_t = time.monotonic()
        suspend = b.get("suspend")
        poller = select.poll()
        poller.register(sock, 0)
        while True:
            now = time.monotonic()
            if self.stopping and kind in ("slow", "stall", "silent"):
                # The program has ended: what the kernel still holds for us is read.
                kind = "sink"
            if telnet is not None:
                late = telnet.late_answer()
                if late:
                    self.queue_raw(c, out, pieces, late)
                    c.agreed_at = now
                    self.log("connection %d: the server agrees, late" % c.k)
            if start is None and telnet.agreed:
                start = now
            rel = None if start is None else now - start
            if kind == "agree-close" and rel is not None and rel >= b["after"]:
                self.mark_bad(c.accepted, now, kind)
                if b["close"] == "close":
                    self.peek_and_close(sock, c, telnet)
                    return
                self.flush_out(sock, c, out, pieces, block=True)
                half_closed = self.half_close(sock, c, "device-half")
                kind = "sink"
            end_at = b.get("end_at")
            if rel is not None and b.get("end") in ("reset", "half-close") and rel >= end_at and not half_closed:
                if b["end"] == "reset":
                    with self.freeze:
                        self.drain_recv(sock, c, telnet)
                        c.held = self.kernel_share(c, sock)
                        c.open = False
                        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                        sock.close()
                    c.end = "device-reset"
                    c.ended = c.device_end = time.monotonic()
                    self.mark_bad(c.ended, c.ended + 0.01, "reset")
                    return
                self.flush_out(sock, c, out, pieces, block=True)
                half_closed = self.half_close(sock, c, "half-close")
            stalled = False
            if rel is not None and kind in ("stall", "silent"):
                inside = b["at"] <= rel < b["at"] + b["for"]
                if kind == "stall":
                    stalled = inside
                elif inside and c.silenced is None:
                    self.silence(c)
                elif not inside and c.silenced and c.silenced[1] is None and rel >= b["at"]:
                    if self.unsilence(c, sock, telnet):
                        return
                if c.silenced and c.silenced[1] is None and now - probe_t >= 0.1:
                    # All the program hands its kernel now is lost should the
                    # connection die: the most it held is what it may lose.
                    probe_t = now
                    q = fault_kernel.program_socket(c.peer_port, self.port)
                    if q is not None:
                        c.held = max(c.held or 0, q[2])
                    elif c.gone_at is None:
                        c.gone_at = now
            if suspend and rel is not None and telnet is not None:
                if c.suspended is None and rel >= suspend[0]:
                    self.queue_raw(c, out, pieces, TelnetServer.command(FLOW_SUSPEND))
                    self.flush_out(sock, c, out, pieces, block=True)
                    c.suspended = [time.monotonic(), None]
                    self.log("connection %d: the server suspends the flow" % c.k)
                elif c.suspended and c.suspended[1] is None and c.suspend_seen is None and now - probe_t >= 0.1:
                    # The request comes in line after our data: it counts
                    # once the program has read all we sent before it.
                    probe_t = now
                    q = fault_kernel.program_socket(c.peer_port, self.port)
                    if q is not None and q[1] == 0 and fault_kernel.own_queue(sock, fault_kernel.TIOCOUTQ) == 0:
                        c.suspend_seen = now
                elif c.suspend_seen and c.suspend_check is None and now - c.suspend_seen >= 0.3:
                    # What may still come: what the kernel holds once the
                    # program has had time to stop.
                    with self.freeze:
                        self.drain_recv(sock, c, telnet)
                        c.suspend_check = (len(c.received), self.kernel_share(c, sock))
                elif c.suspended and c.suspended[1] is None and rel >= suspend[0] + suspend[1]:
                    c.suspend_got = len(c.received)
                    self.queue_raw(c, out, pieces, TelnetServer.command(FLOW_RESUME))
                    c.suspended[1] = time.monotonic()
                    self.mark_bad(c.suspended[0], c.suspended[1], "suspended")
                    self.log("connection %d: the server resumes the flow" % c.k)
            # Reading
            want_read = not stalled and not (kind == "echo" and len(out) >= (256 << 10))
            limit = 1 << 16
            if kind == "slow" and rel is not None:
                bucket = min(bucket + (now - bucket_t) * b["rate"], float(b["rate"]) / 4)
                bucket_t = now
                limit = int(bucket)
                if limit < 1:
                    want_read = False
            if not want_read or kind == "slow":
                self.mark_bad(now, now + 0.02, "not reading freely")
            if not want_read and kind != "slow":
                c.note_not_reading(now)
            if kind in ("slow", "stall") and rel is not None and now - probe_t >= 0.5:
                # A slow device is alive: the program must not give it up.
                probe_t = now
                q = fault_kernel.program_socket(c.peer_port, self.port)
                if q is not None and q[3] and q[0] in ("ESTAB", "CLOSE-WAIT"):
                    c.last_sendq = q[2]
                elif q is not None:
                    if c.released_at is None and c.device_end is None:
                        # Closed by the program, its kernel left to finish.
                        c.released_at, c.released_sendq = now, c.last_sendq
                elif self.program_gone(c, sock):
                    self.drain_recv(sock, c, telnet)
                    c.end = "program-gone"
                    c.ended = c.gone_at
                    self.log("connection %d: the program's socket is gone (%d bytes were on their way)" % (
                        c.k, c.last_sendq))
                    return
            # Talking: the device's own records.
            talk = b.get("talk", 0)
            ff = b.get("ff", False)
            while burst > 0 and rel is not None and not half_closed and not c.quiet and len(out) < (256 << 10):
                rec = record(DEV_MAGIC, self.dev_seq, self.rng, 4000, ff)
                self.dev_seq += 1
                self.queue(out, pieces, rec, telnet)
                burst -= len(rec)
            if talk and rel is not None and not half_closed and not c.quiet and len(out) < (64 << 10):
                due = (now - talk_t) * talk
                while due >= 64:
                    size = self.rng.choice([20, 200, 1000])
                    rec = record(DEV_MAGIC, self.dev_seq, self.rng, size, ff)
                    self.dev_seq += 1
                    self.queue(out, pieces, rec, telnet)
                    due -= len(rec)
                talk_t = now - due / talk
            elif talk:
                talk_t = now
            if b.get("notify") and rel is not None and not half_closed and now - notify_t >= 0.15:
                # Line and modem state amid the data, its value 0xFF at times.
                notify_t = now
                code = self.notify_rng.choice([NOTIFY_LINESTATE, NOTIFY_MODEMSTATE])
                self.queue_raw(c, out, pieces, TelnetServer.command(code, self.notify_rng.choice([0, 0x30, 0xFF])))
            # The end is noticed while not reading too: its time matters.
            mask = (select.POLLIN if want_read else 0) | (select.POLLOUT if out and not half_closed else 0)
            poller.modify(sock, mask | (select.POLLRDHUP if c.fin_seen is None else 0))
            events = poller.poll(20)
            got = kernel_received(sock)
            if got is not None and (not c.kernel_rx or got != c.kernel_rx[-1][1]):
                c.kernel_rx.append((time.monotonic(), got))
            flags = events[0][1] if events else 0
            if flags & select.POLLRDHUP and c.fin_seen is None:
                c.fin_seen = time.monotonic()
                c.open = False  # the program has said all it will
            if flags & select.POLLERR and not want_read:
                self.ended_by_program(c, OSError(errno.ECONNRESET, "reset"))
                self.drain_recv(sock, c, telnet)
                return
            r = want_read and flags & (select.POLLIN | select.POLLHUP | select.POLLERR)
            w = flags & select.POLLOUT
            if r:
                try:
                    data = sock.recv(limit)
                except OSError as e:
                    self.ended_by_program(c, e)
                    return
                if not data:
                    if not half_closed:
                        c.end = "program-fin"
                    c.ended = c.fin_seen or time.monotonic()
                    return
                if kind == "slow":
                    bucket -= len(data)
                got, answers = self.take(c, telnet, data)
                if answers:
                    self.queue_raw(c, out, pieces, answers)
                if kind == "echo" and got and not c.quiet and not half_closed:
                    self.queue(out, pieces, got, telnet)
            if w:
                if not self.flush_out(sock, c, out, pieces, block=False):
                    return
            self.sample_acks(c, sock)

    @staticmethod
    def ended_by_program(c, e):
        if c.end not in ("half-close", "device-half"):
            c.end = "program-rst" if e.errno in (errno.ECONNRESET, errno.EPIPE) else "error %s" % e
        c.ended = c.ended or time.monotonic()

    def queue(self, out, pieces, data, telnet):
        enc = TelnetServer.encode(data) if telnet else data
        out += enc
        pieces.append((len(enc), bytes(data)))

    def queue_raw(self, c, out, pieces, data):
        out += data
        pieces.append((len(data), b""))

    def flush_out(self, sock, c, out, pieces, block):
        """Sends what it can of out; False when the connection failed."""
        while out:
            try:
                n = sock.send(out)
            except BlockingIOError:
                if not block:
                    return True
                select.select([], [sock], [], 0.05)
                continue
            except OSError as e:
                self.ended_by_program(c, e)
                return False
            del out[:n]
            t = time.monotonic()
            while n > 0 and pieces:
                enc_len, dec = pieces[0]
                if n >= enc_len:
                    self.record_sent(c, dec, t, enc_len)
                    pieces.pop(0)
                    n -= enc_len
                else:
                    # Split the piece: what has gone out, decoded, is sent.
                    done = decoded_prefix(dec, n) if len(dec) != enc_len else n
                    self.record_sent(c, dec[:done], t, n)
                    rest = dec[done:]
                    pieces[0] = (enc_len - n, rest) if dec else (enc_len - n, b"")
                    n = 0
        return True

    def record_sent(self, c, data, t, enc_len):
        with self.lock:
            if data:
                self.sent_marks.append((len(self.sent), c.k, t))
                self.sent += data
            c.enc_total += enc_len
            c.enc_map.append((c.enc_total, len(self.sent)))

    def drain_recv(self, sock, c, telnet):
        """Takes what has arrived; "fin" or "reset" when the program's end came with it."""
        while True:
            try:
                data = sock.recv(1 << 16)
            except BlockingIOError:
                return None
            except OSError:
                return "reset"
            if not data:
                return "fin"
            self.take(c, telnet, data)

    def peek_and_close(self, sock, c, telnet):
        """Closes at once, after noting what had reached us. What the program
        still hands over until it learns of the end is thrown away, as a
        closed device's kernel would, and counted with what it held."""
        with self.freeze:
            gone = self.drain_recv(sock, c, telnet)
            c.held = self.kernel_share(c, sock)
            c.open = False
            if gone:
                sock.close()
            else:
                sock.shutdown(socket.SHUT_WR)
        # The program may have closed first: then the device ended nothing.
        c.end = "program-" + ("fin" if gone == "fin" else "rst") if gone else "device-close"
        c.ended = c.device_end = time.monotonic()
        if gone:
            return
        deadline = time.monotonic() + 1.0
        while time.monotonic() < deadline:
            select.select([sock], [], [], 0.05)
            try:
                data = sock.recv(1 << 16)
            except BlockingIOError:
                continue
            except OSError:
                break
            if not data:
                break
            c.held += len(data)
        with self.freeze:
            c.held += self.kernel_share(c, sock)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            sock.close()

    def half_close(self, sock, c, end):
        # A device server that has ended its side takes the next client,
        # which the program may ask for as soon as our end reaches it.
        c.open = False
        c.end = end
        c.device_end = time.monotonic()
        sock.shutdown(socket.SHUT_WR)
        self.log("connection %d: device closed its sending side" % c.k)
        return True

    def nft(self, script):
        try:
            r = subprocess.run(["nft", "-f", "-"], input=script, text=True, capture_output=True, timeout=10)
            return r.returncode == 0
        except (OSError, subprocess.TimeoutExpired):
            return False

    def silence(self, c):
        table = "fault_schedule_%d" % self.port
        ok = self.nft("table inet %s { chain in { type filter hook input priority 0; "
                      "tcp sport %d drop; tcp dport %d drop; }; }\n" % (table, self.port, self.port))
        c.silenced = (time.monotonic(), None)
        if self.nft_ok is None:
            self.nft_ok = ok
        self.log("connection %d: device silent%s" % (c.k, "" if ok else " (nft failed: it keeps answering)"))

    def unsilence(self, c, sock, telnet=None):
        """Answers again; True when the program gave the connection up meanwhile
        (asked before the first packet can pass, so that no new client
        finds this one still open)."""
        gone = c.end is None and self.program_gone(c, sock)
        if gone:
            c.open = False
        self.nft("delete table inet fault_schedule_%d\n" % self.port)
        c.silenced = (c.silenced[0], time.monotonic())
        self.mark_bad(c.silenced[0], c.silenced[1], "silent")
        if gone and self.program_gone(c, sock):
            c.open = False
            self.drain_recv(sock, c, telnet)
            c.end = "program-gone"
            c.ended = c.gone_at
            self.log("connection %d: device answers again; the program gave it up at %.2f s into the silence "
                     "(the kernel held at most %d bytes of the program's)" % (
                         c.k, c.gone_at - c.silenced[0], c.held or 0))
            return True
        self.log("connection %d: device answers again" % c.k)
        return False

    def attempts(self):
        r = subprocess.run(["nft", "list", "table", "inet", "fault_attempts_%d" % self.port], capture_output=True,
                           text=True)
        m = [line for line in r.stdout.splitlines() if "counter packets" in line]
        return int(m[0].split("counter packets")[1].split()[0]) if m else None

    def count_attempts(self):
        while not self.stopping:
            n = self.attempts()
            if n is not None:
                self.syns.append((time.monotonic(), n))
            time.sleep(0.5)

    def watch_attempts(self):
        """Attempts still unanswered, by their local port: each is given up at 7 s."""
        while not self.stopping:
            now = time.monotonic()
            seen = set(fault_kernel.syn_sent(self.port))
            for lport in seen:
                run = self.attempts_seen.get(lport)
                if run and now - run[1] < 1.0:
                    run[1] = now
                else:
                    if run and run[1] - run[0] > ATTEMPT_S + ATTEMPT_SLACK_S:
                        self.long_attempts.append((lport, run[0], run[1]))
                    self.attempts_seen[lport] = [now, now]
            time.sleep(0.25)
        for lport, run in self.attempts_seen.items():
            if run[1] - run[0] > ATTEMPT_S + ATTEMPT_SLACK_S:
                self.long_attempts.append((lport, run[0], run[1]))

    def stop(self):
        self.stopping = True
        self.stopped_at = time.monotonic()
        self.nft("delete table inet fault_schedule_%d\n" % self.port)
        self.nft("delete table inet fault_unanswered_%d\n" % self.port)
        self.thread.join(30)
        try:
            self.listener.close()
        except OSError:
            pass
        self.nft("delete table inet fault_schedule_%d\n" % self.port)
        self.nft("delete table inet fault_unanswered_%d\n" % self.port)
        if self.counting:
            self.nft("delete table inet fault_attempts_%d\n" % self.port)


def tcp_state(sock):
    """The kernel's TCP state of sock (1: established), 0 when it cannot be told."""
    try:
        return sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0] if sock is not None else 0
    except OSError:
        return 0


def established(sock):
    """When the kernel made the connection: on a loaded machine accept()
    may return well after it. Nothing has been sent on it yet, so the time
    since the last send is the time since the handshake."""
    now = time.monotonic()
    try:
        info = sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 104)
        since_ms = struct.unpack("8B24I", info[:104])[8 + 9]  # tcpi_last_data_sent
    except (OSError, struct.error):
        return now
    return now - since_ms / 1000.0 if since_ms < 10000 else now


def kernel_received(sock):
    """Bytes the device's kernel has received on sock (tcpi_bytes_received), or None."""
    try:
        info = sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 136)
        return struct.unpack_from("Q", info, 128)[0] if len(info) >= 136 else None
    except OSError:
        return None


def kernel_idle(c, a, b):
    """The longest stretch within [a, b] in which the device's kernel
    received nothing new on c: what the program could take for a device
    that had stopped taking data."""
    times = [t for t, _ in c.kernel_rx if a < t < b]
    longest, last = 0.0, a
    for t in times + [b]:
        longest = max(longest, t - last)
        last = t
    return longest


def decoded_prefix(dec, n):
    """How many bytes of dec are wholly inside the first n bytes of its Telnet encoding."""
    count = 0
    for byte in dec:
        size = 2 if byte == IAC else 1
        if n < size:
            break
        n -= size
        count += 1
    return count


def brief(c, protocol):
    """The device ended c within the brief bound, before it sent anything or with a reset."""
    if c.end not in ("device-close", "device-reset", "device-half") or c.device_end is None:
        return False
    since = c.agreed_at if protocol == 1 and c.agreed_at is not None else c.accepted
    return c.device_end - since < BRIEF_S


# ---------------------------------------------------------------------------
# The application


class Session:
    def __init__(self, index):
        self.index = index
        self.opened = None
        self.closed = None
        self.e_start = 0  # its data in the application's whole stream
        self.e_end = 0
        self.read = bytearray()
        self.read_marks = []  # (bytes read so far, when)
        self.cut = None  # when the program was ended while this held the port
        self.writes = []  # [start, end or None]
        self.events = []  # (time, what, value, bytes written by then)


class App:
    def __init__(self, schedule, path, log):
        self.s = schedule
        self.path = path
        self.log = log
        self.stream = bytearray()  # everything written, in order
        self.rng = random.Random(schedule["seed"] * 104729 + 2)
        self.seq = 0
        self.sessions = []
        self.failure = None

    def open_port(self):
        fd = os.open(self.path, os.O_RDWR | os.O_NOCTTY)
        self.set_speed(fd, self.s["strict"] or 115200)
        return fd

    @staticmethod
    def set_speed(fd, bps):
        attrs = termios.tcgetattr(fd)
        # Raw, as a serial program sets its port.
        attrs[0] = 0
        attrs[1] = 0
        attrs[2] = termios.CS8 | termios.CREAD | termios.CLOCAL
        attrs[3] = 0
        speed = getattr(termios, "B%d" % bps)
        attrs[4] = attrs[5] = speed
        attrs[6][termios.VMIN] = 1
        attrs[6][termios.VTIME] = 0
        termios.tcsetattr(fd, termios.TCSANOW, attrs)

    def run_session(self, w, index, hard_end, cut=None):
        """One session; with cut, the program is ended (cut()) while the
        application still holds the port."""
        ses = Session(index)
        self.sessions.append(ses)
        # Taken before the open: the program may act on it before it returns.
        ses.opened = time.monotonic()
        fd = self.open_port()
        ses.e_start = len(self.stream)
        self.log("application %d opens the port" % index)
        stop_writing = threading.Event()
        stop_reading = threading.Event()

        def writer():
            t0 = time.monotonic()
            sent = 0
            while not stop_writing.is_set():
                if not w["write_rate"]:
                    stop_writing.wait(0.05)
                    continue
                due = (time.monotonic() - t0) * w["write_rate"]
                if sent > due:
                    time.sleep(min(0.05, (sent - due) / w["write_rate"]))
                    continue
                rec = record(APP_MAGIC, self.seq, self.rng, max(1, w["record"] + self.rng.randint(-8, 8)),
                             w.get("ff", False))
                self.seq += 1
                entry = [time.monotonic(), None]
                ses.writes.append(entry)
                view = memoryview(rec)
                try:
                    while view:
                        n = os.write(fd, view)
                        self.stream += view[:n]
                        view = view[n:]
                except OSError:  # the program has ended: the pty is hung up
                    entry[1] = time.monotonic()
                    entry.append(len(self.stream))
                    return
                entry[1] = time.monotonic()
                entry.append(len(self.stream))
                sent += len(rec)

        def reader():
            bucket, bt = 0.0, time.monotonic()
            rate = w["read_rate"]
            while not stop_reading.is_set():
                limit = 1 << 16
                if rate:
                    now = time.monotonic()
                    bucket = min(bucket + (now - bt) * rate, max(rate / 4.0, 64))
                    bt = now
                    if bucket < 1:
                        time.sleep(0.02)
                        continue
                    limit = int(bucket)
                r, _, _ = select.select([fd], [], [], 0.05)
                if r:
                    try:
                        data = os.read(fd, limit)
                    except OSError:
                        return
                    ses.read += data
                    ses.read_marks.append((len(ses.read), time.monotonic()))
                    bucket -= len(data)

        def act():
            """What the application does to the port meanwhile."""
            for at, what, value in w.get("events", []):
                if stop_reading.wait(max(0.0, ses.opened + at - time.monotonic())):
                    return
                try:
                    if what == "speed":
                        self.set_speed(fd, value)
                    elif what == "flush":
                        termios.tcflush(fd, {"in": termios.TCIFLUSH, "out": termios.TCOFLUSH,
                                             "both": termios.TCIOFLUSH}[value])
                    else:
                        second = os.open(self.path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
                        self.log("application %d opens the port a second time" % index)
                        stop_reading.wait(value)
                        os.close(second)
                except OSError as e:
                    self.log("application %d: %s %s failed: %s" % (index, what, value, e))
                    continue
                ses.events.append((time.monotonic(), what, value, len(self.stream)))
                self.log("application %d %s" % (index, "closes its second open" if what == "second"
                                                 else EVENT_TEXT[what] % value))

        wt = threading.Thread(target=writer, daemon=True)
        rt = threading.Thread(target=reader, daemon=True)
        at = threading.Thread(target=act, daemon=True)
        wt.start()
        rt.start()
        at.start()
        time.sleep(w["open_for"])
        if cut:
            ses.cut = time.monotonic()
            self.log("the program is ended while application %d holds the port" % index)
            cut()
        stop_writing.set()
        # A blocked write is waited for: the application closes between writes.
        while wt.is_alive() and time.monotonic() < hard_end:
            wt.join(0.1)
        stop_reading.set()
        rt.join(5)
        at.join(5)
        if wt.is_alive():
            self.failure = "application %d: a write has been blocked for %.1f s" % (
                index, time.monotonic() - ses.writes[-1][0])
            return False
        ses.e_end = len(self.stream)
        ses.closed = time.monotonic()
        os.close(fd)
        self.log("application %d closed the port: %d bytes written, %d read" % (
            index, ses.e_end - ses.e_start, len(ses.read)))
        return True


# ---------------------------------------------------------------------------
# A run


class Memory:
    def __init__(self, pid):
        self.pid = pid
        self.first = None
        self.hwm = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.watch, daemon=True)
        self.thread.start()

    def read(self):
        try:
            with open("/proc/%d/status" % self.pid) as f:
                v = {}
                for line in f:
                    key, _, rest = line.partition(":")
                    if key in ("VmRSS", "VmHWM"):
                        v[key] = int(rest.split()[0]) * 1024
                return v
        except OSError:
            return {}

    def watch(self):
        while not self.stop.wait(0.25):
            v = self.read()
            if "VmRSS" in v:
                if self.first is None:
                    self.first = v["VmRSS"]
                self.hwm = max(self.hwm, v["VmHWM"])


class TracedRun(QuietTolvane):
    """The program under strace, its sockets' calls written to trace."""

    trace = None

    def command(self):
        return ["strace", "-f", "-tt", "-o", self.trace, "-e", "trace=network,write,writev,read,close,ioctl",
                self.exe]


def sanitized():
    with open(EXE, "rb") as f:
        return b"__asan_init" in f.read()


def run(schedule, verbose=False, trace=None):
    """Runs one schedule; returns (problems, log lines). With trace, the
    program runs under strace, its calls written there."""
    t_start = time.monotonic()
    lines = []

    log_lock = threading.Lock()

    def log(msg):
        with log_lock:
            lines.append("%7.3f %s" % (time.monotonic() - t_start, msg))
            if verbose:
                print(lines[-1], flush=True)

    port = free_tcp_port()
    s = schedule
    settings = ("AutoCreatePort=1\nAllwaysConnected=%d\nIdleDisconnect=%d\nDisconnectTimeout=%d\n"
                "StrictBaudrate=%d\nProtocol=%d\nPort=%d\n" % (
                    s["allways"], 1 if s["idle"] else 0, s["idle"] or 5, 1 if s["strict"] else 0,
                    s["protocol"], port))
    t = TracedRun(settings) if trace else QuietTolvane(settings)
    t.trace = trace
    t.extra_env["QT_QPA_PLATFORM"] = "offscreen"
    device = Device(s, port, log)
    problems = []
    memory = None
    app = None
    try:
        t.start()
        if not wait_until(t.port_exists, 30):
            return ["the port did not appear"], lines
        device.freeze.pid = fault_kernel.program_pid(t.proc.pid)
        memory = Memory(t.proc.pid)
        wait_until(lambda: memory.first is not None, 10)
        app = App(s, t.port_path, log)
        hard_end = time.monotonic() + 30 * len(s["sessions"]) + 60 + steps_bound(s)
        ended = []

        def cut():
            device.program_ended_at = time.monotonic()
            v_cut = memory.read()
            ended.append((end_session(t), v_cut))
        for i, w in enumerate(s["sessions"]):
            time.sleep(w["closed_for"])
            last = i == len(s["sessions"]) - 1
            if not app.run_session(w, i, hard_end, cut if last and s.get("end_open") else None):
                problems.append(app.failure)
                break
            if t.proc.poll() is not None:
                break
        if ended:
            code, v = ended[0]
            if code != 0:
                problems.append("the program did not end cleanly at the end of the session: %s" % code)
        else:
            time.sleep(DRAIN_S + 1.0)
            v = memory.read()
        if ended:
            pass
        elif t.proc.poll() is not None:
            problems.append("the program ended by itself (status %s): %s" % (t.proc.returncode, t.stderr_text()[-2000:]))
        else:
            device.program_ended_at = time.monotonic()
            code = end_session(t)
            if code != 0:
                problems.append("the program did not end cleanly at the end of the session: %s" % code)
        # A sanitizer's own heap (its quarantine keeps freed blocks) says
        # nothing about the program's queues.
        if memory.first and v.get("VmHWM", 0) > memory.first + MEMORY_GROWTH_MAX and not sanitized():
            problems.append("memory: VmHWM %d KiB, %d KiB at the start" % (v["VmHWM"] >> 10, memory.first >> 10))
        log("program's memory: VmHWM %d KiB (VmRSS %d KiB at the start)" % (
            v.get("VmHWM", 0) >> 10, (memory.first or 0) >> 10))
    finally:
        if memory:
            memory.stop.set()
        device.stop()
        t.stop()
    if device.nft_ok is False:
        log("note: nft could not silence the device (not root in the namespace?)")
    if app:
        problems += check(s, app, device, t_start)
        if problems and os.environ.get("FAULT_SCHEDULE_KEEP"):
            keep = os.path.join(os.environ["FAULT_SCHEDULE_KEEP"], "seed-%d" % s["seed"])
            os.makedirs(keep, exist_ok=True)
            files = [("written", app.stream), ("device-sent", device.sent)]
            files += [("connection-%d%s" % (c.k, "-turned-away" if c.rejected else ""), c.received)
                      for c in device.conns]
            files += [("read-%d" % ses.index, ses.read) for ses in app.sessions]
            for name, data in files:
                with open(os.path.join(keep, name), "wb") as f:
                    f.write(data)
            log("bytes kept in %s" % keep)
        log("summary: %s attempts, %d connections (%s); application wrote %d bytes, the device got %d; the device sent %d, "
            "the application read %d" % (
                device.syns[-1][1] if device.syns else "?", len(device.conns),
                ", ".join("%d %s" % (c.k, c.end) for c in device.conns), len(app.stream),
                sum(len(c.received) for c in device.conns), len(device.sent),
                sum(len(ses.read) for ses in app.sessions)))
    return problems, lines


# ---------------------------------------------------------------------------
# The checks


def common_prefix(a, i, b, j, lb):
    """Length of the common run of a[i:] and b[j:lb]."""
    n = 0
    step = 4096
    la = len(a)
    while step:
        while i + n + step <= la and j + n + step <= lb and a[i + n:i + n + step] == b[j + n:j + n + step]:
            n += step
        step //= 8
    while i + n < la and j + n < lb and a[i + n] == b[j + n]:
        n += 1
    return n


def match(expected, received, start=0, pieces=()):
    """Lays received over expected, in order: a list of runs (where in
    expected, where in received, length) and the first problem, if any.
    pieces: where in received each piece (a connection's bytes) begins; no
    run goes on across one."""
    runs = []
    p, i = start, 0
    piece_starts = set(pieces)
    ends = sorted(piece_starts | {len(received)})
    while i < len(received):
        stop = ends[bisect.bisect_right(ends, i)]
        n = common_prefix(expected, p, received, i, stop) if p < len(expected) else 0
        # A long run is taken; a short one only when no gap could follow it.
        q = -1 if n >= 8 or i + n == stop else expected.find(bytes(received[i:i + 32]), p + 1)
        if q < 0 and not n:
            key = bytes(received[i:i + 12])
            q = expected.find(key, p + 1)
        if q >= 0:
            p = q
            # The run before a gap may have taken bytes that match by
            # chance (a record's header): they belong after the gap.
            if runs and runs[-1][1] + runs[-1][2] == i and i not in piece_starts:
                k = 0
                while k < min(16, runs[-1][2] - 1, q) and expected[q - k - 1] == received[i - k - 1]:
                    k += 1
                if k:
                    last = runs.pop()
                    runs.append((last[0], last[1], last[2] - k))
                    i -= k
                    p -= k
        elif n:
            runs.append((p, i, n))
            p += n
            i += n
        else:
            q = expected.find(key)
            if q >= 0:
                return runs, "bytes %d.. arrived again or out of order (they were at %d, %d had arrived)" % (i, q, p)
            return runs, "bytes %d.. were never sent: corrupted (%r)" % (i, key)
    return runs, None


def show(data, n=16):
    """The first bytes of a piece, in hex."""
    return " ".join("%02x" % b for b in data[:n]) + (" ..." if len(data) > n else "")


def subtract(lo, hi, covered):
    """The parts of [lo, hi) outside the sorted, disjoint intervals covered."""
    parts = []
    starts = [a for a, _ in covered]
    j = max(0, bisect.bisect_right(starts, lo) - 1)
    pos = lo
    while pos < hi and j < len(covered):
        a, b = covered[j]
        if b <= pos:
            j += 1
            continue
        if a >= hi:
            break
        if a > pos:
            parts.append((pos, a))
        pos = max(pos, b)
        j += 1
    if pos < hi:
        parts.append((pos, hi))
    return parts


def check(s, app, device, t0=0.0):
    problems = []
    proto = s["protocol"]
    conns = device.conns
    served = [c for c in conns if not c.rejected]
    sessions = app.sessions
    E = bytes(app.stream)
    inf = float("inf")

    def session_of(offset):
        for ses in sessions:
            if ses.e_start <= offset < ses.e_end:
                return ses
        return None

    def holding(tm):
        return any(ses.opened <= tm <= (ses.closed or inf) for ses in sessions)

    def after_close(tm, c=None):
        """In the drain after an application closed the port, or after the
        program was ended. The drain goes on while the device takes data:
        its end on c counts as the drain's too once the device's kernel had
        taken nothing for the drain's bound before it."""
        return any(ses.closed is not None and ses.closed - SLACK_S <= tm
                   and (tm <= ses.closed + DRAIN_S + 1.0
                        or c is not None and kernel_idle(c, ses.closed, tm) >= DRAIN_S - 2 * SLACK_S)
                   or ses.cut and tm >= ses.cut - SLACK_S for ses in sessions)

    def broken(c):
        return c.end in ("device-close", "device-reset", "device-error") or bool(c.silenced)

    def held(c):
        """What a broken connection may have taken with it."""
        if c.held is None:
            return IN_FLIGHT_MAX
        return c.held + (SILENT_MARGIN if c.silenced else 0)

    def device_bad(t0, t1, kinds=None):
        return any(b0 < t1 and b1 > t0 for b0, b1, why in device.bad if kinds is None or why in kinds)

    def before(c):
        i = served.index(c)
        return served[i - 1] if i else None

    def taking(c, t):
        """The device would take data on c at t, and the program may send it."""
        begin = c.accepted if proto == 0 else c.agreed_at
        if begin is None:
            return False
        prev = before(c)
        if prev and brief(prev, proto):
            begin += BRIEF_S
        end = c.device_end if c.end in ("device-close", "device-reset") else c.ended
        # One that fails its probation gets nothing from its end on, if it
        # reads on or not: the device turned it away.
        if brief(c, proto) and c.device_end is not None:
            end = min(end if end is not None else inf, c.device_end)
        if not begin <= t < (end if end is not None else inf):
            return False
        if any(a - 0.05 <= t <= b + 0.05 for a, b in c.not_reading):
            return False
        for iv in (c.silenced, c.suspended):
            if iv and iv[0] <= t <= (iv[1] or inf):
                return False
        return True

    def drain_conns(ses):
        """The connections that may carry the drain after ses closed: up at
        the close, or an attempt under way then that completed before the
        next application opened."""
        closed = ses.closed
        later = min([x.opened for x in sessions if x.opened > closed] + [inf])
        return [c for c in served if c.accepted <= closed + DRAIN_S and c.accepted < later
                and (c.ended is None or c.ended > closed)]

    def would_take(c, t):
        """Whether the device would have taken data on c at t, had the
        program not let the connection go."""
        b = c.behaviour
        start = c.accepted
        if proto == 1:
            agree = b.get("agree", True)
            if c.agreed_at is not None:
                start = c.agreed_at
            elif agree in ("never", "refuse"):
                return False
            elif agree is not True:
                start = c.accepted + agree
            if t < start:
                return False
        rel = t - start
        if b.get("kind") in ("stall", "silent") and b["at"] <= rel < b["at"] + b["for"]:
            return False
        sus = b.get("suspend")
        if proto == 1 and sus and sus[0] <= rel < sus[0] + sus[1]:
            return False
        return b.get("kind") not in ("accept-close", "agree-close", "in-use")

    def tail_excuse(ses):
        """Why the tail of what ses wrote may be missing after its close, or
        None: the drain ends only once the device has taken no data for
        DRAIN_S (it stalled, went silent or away, held the flow, never
        agreed), or when no connection could carry it."""
        if ses.cut:
            return "the program was ended under it"
        closed = ses.closed
        drains = drain_conns(ses)
        if not drains:
            return "no connection could carry it"
        ended = device.program_ended_at
        if ended and any(c.last_data and c.last_data >= ended - 1.0 for c in drains):
            return "still on its way to the device when the program was ended"

        def takes(c, t):
            end = c.device_end if c.end in ("device-close", "device-reset") else c.ended
            if end is not None and t >= end and c.end in ("program-fin", "program-rst", "program-gone"):
                return would_take(c, t)
            return taking(c, t)

        # A device that reads its own full buffer slowly takes data the
        # program cannot see: its kernel takes nothing meanwhile. The
        # program lets the tail go once the kernel took nothing for the
        # drain's bound.
        for c in drains:
            if c.end in ("program-fin", "program-rst", "program-gone") and c.ended:
                idle = kernel_idle(c, closed, c.ended)
                if idle >= DRAIN_S - 2 * SLACK_S:
                    return "the device's kernel took nothing on connection %d for %.1f s" % (c.k, idle)

        horizon = min(max((c.ended or inf) for c in drains) + DRAIN_S, device.stopped_at or inf)
        run, t = 0.0, closed + SLACK_S
        while t <= horizon:
            if any(takes(c, t) for c in drains):
                run = 0.0
            else:
                run += 0.02
                if run >= DRAIN_S - 2 * SLACK_S:
                    return "the device took no data for %.1f s from %.2f s" % (DRAIN_S, t - run - t0)
            t += 0.02
        return None

    def tail_fault(ses):
        closed = ses.closed
        drains = drain_conns(ses)
        got = max([c.last_data for c in drains if c.last_data] + [-inf])
        return "the device went on taking data on connection %s, but got %s" % (
            ", ".join("%d (%s %.2f s after the close)" % (c.k, c.end, (c.ended or inf) - closed) for c in drains) or "-",
            "nothing after the close" if got < closed else "none after %.2f s" % (got - t0))

    def flushed_out(ses, lo, hi):
        """How much of [lo, hi) the application's own output flushes may have dropped."""
        n = 0
        for tm, what, value, offset in ses.events:
            if what == "flush" and value in ("out", "both"):
                a, b = max(lo, offset - FLUSH_MAX), min(hi, offset + 8192)
                n += max(0, b - a)
        return min(n, hi - lo)

    # 1. Application -> device.
    stream = bytearray()
    owner = []  # (offset in stream, conn)
    for c in served:
        if c.received:
            owner.append((len(stream), c))
            stream += c.received
    runs, problem = match(E, stream, 0, [o for o, _ in owner])
    runs_ad = runs
    if problem:
        problems.append("application -> device: " + problem)

    def conn_at(i):
        j = bisect.bisect_right([o for o, _ in owner], i) - 1
        return owner[j][1]

    edges = [(0, None)] + [(r[0] + r[2], conn_at(r[1] + r[2] - 1)) for r in runs]
    starts = [(r[0], conn_at(r[1])) for r in runs] + [(len(E), None)]
    for (gap_from, before_c), (gap_to, after_c) in zip(edges, starts):
        if gap_to <= gap_from:
            continue
        k0 = before_c.k if before_c else 0
        k1 = after_c.k if after_c else len(conns)
        between = [c for c in served if k0 <= c.k < k1] if before_c is not after_c else []
        away = [c for c in conns if c.rejected and c.received and k0 <= c.k < k1]
        # What the broken connections between took with them: what the
        # kernel held for the program when each broke.
        budget = sum(held(c) for c in between if broken(c))
        allowed = budget
        pos = gap_from
        unexplained = 0
        why = []
        while pos < gap_to:
            ses = session_of(pos)
            if ses is None:
                break
            piece_end = min(gap_to, ses.e_end)
            n = piece_end - pos - flushed_out(ses, pos, piece_end)
            tail = piece_end == ses.e_end and ses.closed is not None
            if n <= 0 or tail and tail_excuse(ses):
                pass
            elif n <= budget:
                budget -= n
            else:
                unexplained += n - budget
                budget = 0
                if tail:
                    why.append("application %d closed the port at %.2f s: %s" % (
                        ses.index, ses.closed - t0, tail_fault(ses)))
            pos = piece_end
        if unexplained:
            problems.append("application -> device: bytes %d..%d missing (%d not explained; broken connections "
                            "between may have taken %d, what the kernel held for the program as they broke) between "
                            "connection %s and %s; connections between: %s%s; first bytes missing: %s" % (
                                gap_from, gap_to, unexplained, allowed, before_c.k if before_c else "-",
                                after_c.k if after_c else "-",
                                ", ".join("%d %s" % (c.k, c.end) for c in between) or "none",
                                ("; %d bytes went to connection%s %s, which the device server turned away" % (
                                    sum(len(c.received) for c in away), "s" if len(away) > 1 else "",
                                    ", ".join(str(c.k) for c in away[:5]) + (" ..." if len(away) > 5 else ""))
                                 if away else "")
                                + "".join("; " + w for w in why), show(E[gap_from:gap_to])))

    # Only what the device agreed to, and nothing while it held the flow.
    for c in served:
        if c.early:
            problems.append("connection %d: %d bytes of application data came before the server agreed to the "
                            "COM-port option (first bytes %s)" % (c.k, c.early, show(c.received)))
        if c.suspend_check and c.suspended and c.suspended[1] and c.suspend_got is not None:
            got, kernel = c.suspend_check
            extra = c.suspend_got - got
            if extra > kernel + 512:
                problems.append("connection %d: %d bytes came while the server had suspended the flow (%.2f..%.2f s); "
                                "the kernel held only %d once the program had read the request and had had %.1f s "
                                "to stop" % (c.k, extra, c.suspended[0] - t0, c.suspended[1] - t0, kernel, 0.3))
    two = [c for c in conns if c.overlaps]
    if two:
        c = two[0]
        problems.append("connection %d was made at %.2f s while the program still held connection %s: two "
                        "connections to the device at once%s" % (
                            c.k, c.accepted - t0, ", ".join(str(k) for k in c.overlaps),
                            " (and %d more such)" % (len(two) - 1) if len(two) > 1 else ""))
    turned = [c for c in conns if c.rejected]
    if turned:
        lost = sum(len(c.received) for c in turned)
        if lost and not any(p.startswith("application -> device") for p in problems):
            problems.append("%d bytes of application data went to %d connections the one-client device server "
                            "turned away" % (lost, len([c for c in turned if c.received])))

    # 2. Probation.
    for prev, c in zip(served, served[1:]):
        if not brief(prev, proto):
            continue
        if brief(c, proto) and c.received:
            problems.append("connection %d failed its probation (ended by the device after %.2f s) but got %d bytes "
                            "of application data" % (c.k, c.ended - c.accepted, len(c.received)))
        elif c.first_data is not None and c.first_data - c.accepted < BRIEF_S - 0.5 and not any(
                ses.closed and ses.closed <= c.first_data and c.accepted <= ses.closed + DRAIN_S for ses in sessions):
            # (The drain at a close may hand its bytes over at once: should
            # the device turn the connection away, the check above fails.)
            problems.append("connection %d on probation got application data %.2f s after it was made" % (
                c.k, c.first_data - c.accepted))

    # 3. Device -> application.
    sent = bytes(device.sent)
    marks = device.sent_marks
    mark_offsets = [m[0] for m in marks]
    by_k = {c.k: c for c in conns}
    ack_g = {c.k: [g for _, g in c.acks] for c in conns}

    def piece_end(j):
        return marks[j + 1][0] if j + 1 < len(marks) else len(sent)

    def handed(j):
        """(after, by): the program's kernel had taken piece j by `by`, not yet at `after`; None if never seen."""
        off, k, tm = marks[j]
        c = by_k[k]
        i = bisect.bisect_left(ack_g[k], piece_end(j))
        if i >= len(c.acks):
            return None
        return (c.acks[i - 1][0] if i else tm), c.acks[i][0]

    p = 0
    for idx, ses in enumerate(sessions):
        if ses.closed is None:
            continue
        runs, problem = match(sent, ses.read, p)
        if problem:
            problems.append("device -> application %d: %s" % (ses.index, problem))
        if IN_USE.strip() in ses.read:
            problems.append("device -> application %d: the one-client server's %r reached the application" % (
                ses.index, IN_USE))
        covered = sorted((a, a + n) for a, i, n in runs)
        prev = sessions[idx - 1] if idx else None
        # Stale data: what the program had in hand before the previous
        # application closed the port is that application's, or nobody's.
        if prev is not None and prev.closed is not None:
            for a, i, n in runs:
                j = bisect.bisect_right(mark_offsets, a) - 1
                found = None
                while j < len(marks) and marks[j][0] < a + n:
                    h = handed(j) if j >= 0 else None
                    if h and h[1] <= prev.closed - SLACK_S:
                        found = j
                        break
                    j += 1
                if found is not None:
                    lo, hi = max(a, marks[found][0]), min(a + n, piece_end(found))
                    problems.append("device -> application %d: bytes %d..%d (stale data) the device sent on connection "
                                    "%d at %.2f s, in the program's kernel by %.2f s, before application %d closed "
                                    "the port at %.2f s; first bytes %s" % (
                                        ses.index, lo, hi, marks[found][1], marks[found][2] - t0,
                                        handed(found)[1] - t0, prev.index, prev.closed - t0, show(sent[lo:hi])))
                    break
        # Missing: what reached the program on a good connection from
        # OPEN_GRACE_S after the open until the close.
        end_t = ses.cut or ses.closed
        last_read = covered[-1][1] if covered else p
        busy = any(end_t - TAIL_GAP_S <= tm for _, tm in ses.read_marks)
        flush_in = [e[0] for e in ses.events if e[1] == "flush" and e[2] in ("in", "both")]
        missing = []
        for j, (off, k, tm) in enumerate(marks):
            c = by_k[k]
            if c.rejected or c.end == "device-reset" or c.silenced:
                continue
            h = handed(j)
            if h and any(x.closed and c.accepted < x.closed <= h[1] and c.end in ("program-fin", "program-rst")
                         and after_close(c.ended, c) for x in sessions):
                continue  # the drain after an earlier close, at whose end it may be lost
            if h is None or h[0] < ses.opened + OPEN_GRACE_S or h[1] > end_t - SLACK_S:
                continue
            if any(h[1] <= tf + SLACK_S for tf in flush_in):
                continue
            for lo, hi in subtract(off, piece_end(j), covered):
                if lo >= last_read and busy:
                    continue  # still on its way to a busy reader at the close
                if missing and missing[-1][1] == lo and missing[-1][2] == k:
                    missing[-1][1] = hi
                else:
                    missing.append([lo, hi, k, tm, h[1]])
        for lo, hi, k, tm, by in missing[:3]:
            problems.append("device -> application %d: bytes %d..%d missing, sent on connection %d (%s) at %.2f s and "
                            "in the program's kernel by %.2f s, while the application held the port (%.2f..%.2f s); "
                            "first bytes %s" % (ses.index, lo, hi, k, by_k[k].end, tm - t0, by - t0,
                                                ses.opened - t0, end_t - t0, show(sent[lo:hi])))
        if len(missing) > 3:
            problems.append("device -> application %d: %d more pieces missing" % (ses.index, len(missing) - 3))
        if runs:
            p = max(p, runs[-1][0] + runs[-1][2])

    # A reset from the program while an application holds the port: it
    # closed with the device's data unread, or at the drain's bound.
    for c in served:
        if c.end != "program-rst" or c.silenced:
            continue
        if holding(c.ended) and not after_close(c.ended, c):
            problems.append("connection %d: the program reset it at %.2f s while an application held the port "
                            "(what the device sent and the program had not read is lost)%s" % (
                                c.k, c.ended - t0, alive(c)))
    for c in served:
        if c.end == "program-gone" and not c.silenced and c.last_sendq and holding(c.gone_at) \
                and not after_close(c.gone_at):
            problems.append("connection %d: the program gave it up by %.2f s with %d bytes on their way, while an "
                            "application held the port%s" % (c.k, c.gone_at - t0, c.last_sendq, alive(c)))
        elif c.released_at and not c.silenced and c.released_sendq and holding(c.released_at) \
                and not after_close(c.released_at) and (c.device_end is None or c.released_at < c.device_end):
            problems.append("connection %d: the program closed it by %.2f s with %d bytes on their way, while an "
                            "application held the port%s" % (c.k, c.released_at - t0, c.released_sendq, alive(c)))

    # 4. Pacing.
    times = [c.accepted for c in conns]
    for i in range(len(times)):
        n = bisect.bisect_right(times, times[i] + RATE_WINDOW_S) - i
        if n > RATE_MAX:
            problems.append("%d connections within %.0f s from %.2f" % (n, RATE_WINDOW_S, times[i] - t0))
            break
    # Attempts, refused ones too (SYNs sent; the kernel's own retransmits of
    # a SYN count as well, so the bound is looser).
    for i, (ti, ni) in enumerate(device.syns):
        later = [n for tj, n in device.syns[i:] if tj <= ti + RATE_WINDOW_S]
        if later and later[-1] - ni > 2 * RATE_MAX:
            problems.append("%d connection attempts within %.0f s from %.2f" % (
                later[-1] - ni, RATE_WINDOW_S, ti - t0))
            break
    for lport, a, b in device.long_attempts:
        problems.append("an attempt from port %d went unanswered for %.1f s (%.2f..%.2f s): not given up at %.0f s" % (
            lport, b - a, a - t0, b - t0, ATTEMPT_S))

    def written_by(tm):
        return max([w[2] for ses in sessions for w in ses.writes if w[1] is not None and w[1] <= tm] + [0])

    def reached_by(k):
        return max([r[0] + r[2] for r in runs_ad if conn_at(r[1] + r[2] - 1).k <= k] + [0])

    for prev, c in zip(served, served[1:]):
        if brief(prev, proto):
            # A fresh open, or a write when nothing was left waiting, asks
            # for a connection of its own.
            opened = any(prev.ended - SLACK_S <= ses.opened <= c.accepted + SLACK_S for ses in sessions)
            fresh = reached_by(prev.k) >= written_by(prev.device_end - SLACK_S) and any(
                prev.device_end <= w[0] <= c.accepted for ses in sessions for w in ses.writes)
            if not opened and not fresh and c.accepted - prev.device_end < 2.0 - 0.5:
                problems.append("connection %d came %.2f s after the brief connection %d" % (
                    c.k, c.accepted - prev.device_end, prev.k))
    # The retry pauses end at 16 s while data waits.
    for prev in served:
        if prev.end not in ("device-close", "device-reset") or prev.device_end is None:
            continue
        t1 = prev.device_end + RETRY_MAX_S + RETRY_SLACK_S
        nxt = [c for c in conns if c.k > prev.k]
        if nxt and nxt[0].accepted <= t1:
            continue
        waiting = [ses for ses in sessions if ses.opened <= prev.device_end and ses.closed and ses.closed >= t1
                   and s["sessions"][ses.index]["write_rate"]]
        if waiting and not device_bad(prev.device_end, t1, ("refusing", "unanswered", "silent")):
            problems.append("no attempt for %.1f s after connection %d ended at %.2f s, while application %d had data "
                            "waiting: the retry pause is 16 s at most" % (
                                (nxt[0].accepted if nxt else t1) - prev.device_end, prev.k,
                                prev.device_end - t0, waiting[0].index))

    # Line settings reach the server.
    for ses in sessions:
        if proto != 1:
            break
        speed = s["strict"] or 115200
        for tm, what, value, _ in ses.events:
            if what != "speed":
                continue
            if value == speed:
                continue
            speed = value
            # A connection the program still uses, to a device reading freely.
            live = [c for c in served if c.agreed_at and c.agreed_at < tm - SLACK_S
                    and (c.ended is None or c.ended > tm + 2.0) and not c.silenced
                    and (c.device_end is None or c.device_end > tm + 2.0)
                    and c.behaviour.get("kind") in ("echo", "sink")
                    and not any(a < tm + 1.5 and b > tm for a, b in c.not_reading)]
            if not live or device_bad(tm, tm + 1.5, ("suspended",)):
                continue
            c = live[-1]
            told = [st for st, sub in c.subs if sub[:2] == bytes([COM_PORT, SET_BAUDRATE])
                    and int.from_bytes(sub[2:6], "big") == value and tm - SLACK_S <= st <= tm + 1.5]
            if not told:
                problems.append("application %d set %d bps at %.2f s; connection %d was not told within 1.5 s" % (
                    ses.index, value, tm - t0, c.k))

    # 6. Blocked writes.
    bad = sorted(device.bad)
    for ses in sessions:
        for ws, we, *_ in ses.writes:
            we = we if we is not None else time.monotonic()
            if we - ws < WRITE_BOUND_S:
                continue
            last_bad = max([b1 for b0, b1, _ in bad if b0 < we] + [ws])
            if we - max(ws, last_bad) > WRITE_BOUND_S:
                problems.append("application %d: a write was blocked %.1f s, %.1f s of it with a good device" % (
                    ses.index, we - ws, we - max(ws, last_bad)))
    if problems:
        problems += detail(app, device, runs_ad, owner, t0)
    return problems


def alive(c):
    """What the device was doing, when it was alive and only slow."""
    b = c.behaviour
    if b.get("kind") in ("slow", "stall"):
        return "; the device was alive, %s" % (
            "reading %d B/s" % b["rate"] if b["kind"] == "slow" else "not reading for %.1f s from %.1f s" % (
                b["for"], b["at"]))
    return ""


def detail(app, device, runs, owner, t0):
    """Where each connection's and each session's bytes lie in the application's stream."""
    lines = ["  application %d: bytes %d..%d, open %.2f..%.2f s" % (
        ses.index, ses.e_start, ses.e_end, ses.opened - t0, (ses.closed or t0) - t0) for ses in app.sessions]
    bounds = [o for o, _ in owner] + [sum(len(c.received) for _, c in owner)]
    for j, (o, c) in enumerate(owner):
        got = []
        for p, i, n in runs:
            lo, hi = max(i, o), min(i + n, bounds[j + 1])
            if lo < hi:
                got.append("%d..%d" % (p + lo - i, p + hi - i))
        lines.append("  connection %d (%.2f..%s s, %s, last data at %s s) got bytes %s" % (
            c.k, c.accepted - t0, "%.2f" % (c.ended - t0) if c.ended else "-", c.end,
            "%.2f" % (c.last_data - t0) if c.last_data else "-", ", ".join(got)))
    away = [c for c in device.conns if c.rejected]
    if away:
        lines.append("  turned away by the device server: %s" % ", ".join(
            "%d at %.2f s (%d bytes thrown away)" % (c.k, c.accepted - t0, len(c.received)) for c in away[:10])
            + (" and %d more" % (len(away) - 10) if len(away) > 10 else ""))
    return ["where the bytes went:"] + lines


def report(schedule, problems, lines):
    out = [describe(schedule)]
    if problems:
        out.append("FAILED:")
        out += ["  " + p for p in problems]
        out.append("steps:")
        out += ["  " + line for line in lines]
        out.append("replay: %s --seed %d" % (os.path.relpath(__file__), schedule["seed"]))
    return "\n".join(out)


# About a minute together, each a fault these schedules found. 381: RFC
# 2217, a server that agrees and closes, three times (pacing, probation);
# 30603: raw, pacing at 921600, an application that only reads while the
# device sends 3 MiB at once, idle close after 3 s; 1356746390: RFC 2217,
# idle close after 1 s racing a device that talks about once a second;
# 434704032: RFC 2217, a server that agrees, answers the other options,
# reads a little and closes (pacing).
SUITE_SEEDS = [381, 30603, 1356746390, 434704032]

# Schedules that the program failed when these checks came, each with what
# it showed, all mended since (`--known` runs them; so does the suite's
# e2e.fault_schedules_found, beside the others). 649909384: a device reading
# 1440 B/s cut off by the kernel's user timeout.
KNOWN_FAULT_SEEDS = {
    649909384: "a slow but living device cut off by the user timeout, the application's data lost",
    3725783568: "a new session's connection made while the old one still drains",
    3008916143: "the same to a server for one client: its 'Port already in use' reaches the application",
    2921559034: "the same, retried at once again and again, each turned-away connection losing what it took",
    3053430881: "the drain given up at 2 s while a slow device still takes data: the tail lost",
    4002335577: "a close while the server has suspended the flow ends the connection at once: the tail lost",
    2225406208: "a close before the server agreed ends the connection at once, though it agrees 0.2 s later",
    3619699437: "the drain at a close hands its bytes at once to a connection on probation, which the device turns away",
    2170889444: "an input flush made while no link takes the application's writes, learnt once one does: "
                "the device's first bytes on it dropped",
}


class FaultScheduleTest(unittest.TestCase):
    seeds = SUITE_SEEDS

    def test_fixed_schedules_keep_the_promise(self):
        for seed in self.seeds:
            with self.subTest(seed=seed):
                schedule = draw(seed)
                problems, lines = run(schedule)
                self.assertFalse(problems, "\n" + report(schedule, problems, lines))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seed", type=int, action="append")
    ap.add_argument("--minutes", type=float)
    ap.add_argument("--suite", action="store_true")
    ap.add_argument("--known", action="store_true", help="run the schedules of KNOWN_FAULT_SEEDS")
    ap.add_argument("--verbose", action="store_true")
    ap.add_argument("--trace", metavar="FILE", help="run the program under strace, writing FILE")
    ap.add_argument("--show", action="store_true", help="print the schedule of each seed and stop")
    args = ap.parse_args()
    if args.suite:
        # With --known, the schedules of the faults found instead.
        if args.known:
            FaultScheduleTest.seeds = list(KNOWN_FAULT_SEEDS)
        unittest.main(argv=[sys.argv[0], "-v"])
    if args.show:
        for seed in args.seed or SUITE_SEEDS:
            print(describe(draw(seed)))
        return 0
    seeds = args.seed or (list(KNOWN_FAULT_SEEDS) if args.known else None if args.minutes else list(SUITE_SEEDS))
    passed, failed = [], []
    end = time.monotonic() + (args.minutes or 0) * 60
    rng = random.SystemRandom()
    # A run stopped by SIGTERM or Ctrl+C cleans up and still reports.
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    try:
        loop(args, seeds, end, rng, passed, failed)
    except KeyboardInterrupt:
        print("stopped", flush=True)
    print("%d schedules passed, %d failed%s" % (len(passed), len(failed), ": seeds %s" % failed if failed else ""))
    return 1 if failed else 0


def loop(args, seeds, end, rng, passed, failed):
    while True:
        if seeds is not None:
            if not seeds:
                break
            seed = seeds.pop(0)
        else:
            if time.monotonic() >= end:
                break
            seed = rng.randrange(LAYERED_SEEDS, 2 * LAYERED_SEEDS)
        schedule = draw(seed)
        t0 = time.monotonic()
        problems, lines = run(schedule, args.verbose, args.trace and os.path.abspath(args.trace))
        print(report(schedule, problems, lines), flush=True)
        print("seed %d: %s in %.1f s" % (seed, "FAILED" if problems else "passed", time.monotonic() - t0),
              flush=True)
        (failed if problems else passed).append(seed)


if __name__ == "__main__":
    sys.exit(main())
