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
"""

PROMISE = """\
What the program promises, and what every schedule is checked against:
 1. What the application wrote while it held the port reaches the device in
    order, once and unchanged. Bytes may be missing only where the program
    says they may be: bytes the kernel had taken on a connection that then
    broke (the device closed it, not only its sending side, or reset it, or
    went silent); the tail of what
    an application wrote before it closed the port, past the 2 s drain; and
    whatever was left when the program ended.
 2. No application data reaches a connection that fails its probation: after
    a connection the device ended within the brief bound (1 s), before it
    sent anything or with a reset, the next connection gets no application
    data until it has lasted that long.
 3. What the device sent while an application held the port reaches that
    application in order, once and unchanged; bytes in the middle may be
    missing only where the device reset the connection or went silent. The
    program does not close a connection while what came on it still waits
    for the application, nor reset one while an application holds the port.
 4. Connections stay paced: after a brief connection the next one waits for
    the retry pause (unless an application opens the port meanwhile), and
    no more than a handful are made in any few seconds.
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
from tolvane_e2e import EXE, QuietTolvane, end_session, free_tcp_port, wait_until  # noqa: E402

BRIEF_S = 1.0  # TClientSocket::BriefConnectionMs
DRAIN_S = 2.0  # TClientSocket::DrainBoundMs
# Ends meant to be brief come at most this long after the connection (or
# the agreement), ends meant to be long at least LONG_END_S: the program's
# view of the bound cannot differ from the device's.
BRIEF_END_S = 0.5
LONG_END_S = 1.6
# What a broken connection may take with it: the program's unsent bytes in
# the kernel (TCP_NOTSENT_LOWAT and one write beyond it) and what was on
# its way. Far above that, far below a lost queue of megabytes.
IN_FLIGHT_MAX = 1 << 20
# A write blocked once the device is good again: the longest retry pause,
# an attempt, the probation and a loaded machine's slack.
WRITE_BOUND_S = 40.0
# With strict pacing the program reads what the pty still holds after the
# close at the line's speed: the drain's bound may leave that behind.
PACED_TAIL_MAX = 128 << 10
MEMORY_GROWTH_MAX = 64 << 20
RATE_WINDOW_S, RATE_MAX = 5.0, 8
SLACK_S = 0.3

IAC, SB, SE, WILL, WONT, DO, DONT = 255, 250, 240, 251, 252, 253, 254
COM_PORT, BINARY, SGA = 44, 0, 3

APP_MAGIC = b"\xa5R"
DEV_MAGIC = b"\x5aD"


def record(magic, seq, rng, size):
    """A numbered record: magic, sequence, length, payload, CRC-32 of what precedes."""
    payload = rng.randbytes(size)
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
    return s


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
    lines = ["seed %d: Protocol=%d AllwaysConnected=%d %s %s" % (
        s["seed"], s["protocol"], s["allways"],
        "DisconnectTimeout=%d" % s["idle"] if s["idle"] else "no idle close",
        "strict pacing at %d" % s["strict"] if s["strict"] else "no pacing")]
    if s.get("end_open"):
        lines.append("  the program is ended while the last application holds the port")
    for i, w in enumerate(s["sessions"]):
        lines.append("  application %d: closed %.2f s, then open %.2f s %s, reading %s" % (
            i, w["closed_for"], w["open_for"],
            "writing %d-byte records at %d B/s" % (w["record"], w["write_rate"]) if w["write_rate"] else "writing nothing",
            "at once" if w["read_rate"] is None else "%d B/s" % w["read_rate"]))
    for i, b in enumerate(s["behaviours"]):
        lines.append("  device, step %d: %s" % (i, b))
    lines.append("  device, then: %s" % s["final"])
    return "\n".join(lines)


# ---------------------------------------------------------------------------
# The device


class TelnetServer:
    """Enough of a Telnet server with the COM-port option to agree and to
    recover the data from the stream."""

    def __init__(self):
        self.state = "data"
        self.verb = 0
        self.agreed = False
        self.answered = set()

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
                else:
                    self.state = "data"
            elif st == "verb":
                self.negotiate(self.verb, b, answers)
                self.state = "data"
            elif st == "sub":
                if b == IAC:
                    self.state = "subiac"
            elif st == "subiac":
                self.state = "data" if b == SE else "sub"
        return bytes(out), bytes(answers)

    def negotiate(self, verb, option, answers):
        if (verb, option) in self.answered:
            return
        self.answered.add((verb, option))
        if verb == WILL:
            yes = option in (COM_PORT, BINARY, SGA)
            answers += bytes([IAC, DO if yes else DONT, option])
            if option == COM_PORT:
                self.agreed = True
        elif verb == DO:
            answers += bytes([IAC, WILL if option in (BINARY, SGA) else WONT, option])

    @staticmethod
    def encode(data):
        return data.replace(b"\xff", b"\xff\xff")


class Conn:
    """What one connection saw and did."""

    def __init__(self, k, behaviour, t):
        self.k = k
        self.behaviour = behaviour
        self.accepted = t
        self.received = bytearray()  # application data, decoded
        self.first_data = None
        self.last_data = None
        self.agreed_at = None
        self.ended = None
        self.end = None  # device-close, device-reset, device-half, half-close, program-fin, program-rst
        self.device_end = None  # when the device ended its side
        self.fin_seen = None  # when the program's end of the stream came
        self.silenced = None  # (from, to)
        self.quiet = False  # a later connection was accepted: send no more


class Device:
    def __init__(self, schedule, port, log):
        self.s = schedule
        self.protocol = schedule["protocol"]
        self.port = port
        self.log = log
        self.lock = threading.Lock()
        self.conns = []
        self.sent = bytearray()  # everything sent, decoded
        self.sent_marks = []  # (offset, conn k, time) for each piece sent
        self.bad = []  # (from, to, why): times the device was not good
        self.refusing = []  # (from, to)
        self.rng = random.Random(schedule["seed"] * 7919 + 1)
        self.dev_seq = 0
        self.stopping = False
        self.nft_ok = None
        self.listener = None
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

    def listen(self):
        srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        srv.bind(("127.0.0.1", self.port))
        srv.listen(16)
        self.listener = srv

    def behaviour(self, k):
        b = self.s["behaviours"]
        return b[k] if k < len(b) else self.s["final"]

    def mark_bad(self, t0, t1, why):
        with self.lock:
            self.bad.append((t0, t1, why))

    def serve(self):
        k = 0  # index into the behaviours
        threads = []
        while not self.stopping:
            b = self.behaviour(k)
            if b["kind"] == "refuse":
                # Wait for the connections up now to end, then go away for a while.
                t0 = time.monotonic()
                self.listener.setblocking(False)
                while True:
                    # Connections the kernel completed meanwhile are reset
                    # with the listener: they count as connections.
                    try:
                        sock, _ = self.listener.accept()
                    except OSError:
                        break
                    c = Conn(len(self.conns), b, established(sock))
                    c.end, c.ended, c.device_end = "device-reset", time.monotonic(), time.monotonic()
                    self.conns.append(c)
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    sock.close()
                    self.log("connection %d reset: the device goes away" % c.k)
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
            r, _, _ = select.select([self.listener], [], [], 0.05)
            if not r:
                continue
            try:
                sock, peer = self.listener.accept()
            except OSError:
                continue
            t = established(sock)
            c = Conn(len(self.conns), b, t)
            with self.lock:
                prev = self.conns[-1] if self.conns else None
                for old in self.conns:
                    old.quiet = True
                self.conns.append(c)
            self.log("connection %d accepted from port %d: %s%s" % (
                c.k, peer[1], b, " (after a brief one)" if prev and brief(prev, self.protocol) else ""))
            th = threading.Thread(target=self.run_conn, args=(sock, c), daemon=True)
            th.start()
            threads.append(th)
            k += 1
        for th in threads:
            th.join(10)

    def run_conn(self, sock, c):
        try:
            self.conn_loop(sock, c)
        except Exception:  # a fault in the device itself must show
            self.log("device connection %d: %s" % (c.k, traceback.format_exc()))
            c.end = c.end or "device-error"
        finally:
            if c.ended is None:
                c.ended = time.monotonic()
            if c.silenced and c.silenced[1] is None:
                self.unsilence(c)
            sock.close()
            self.log("connection %d ended: %s" % (c.k, c.end))

    def take(self, c, telnet, data):
        """Received bytes: the application's data recorded, our answers returned."""
        if telnet:
            data, answers = telnet.feed(data)
            if telnet.agreed and c.agreed_at is None:
                c.agreed_at = time.monotonic()
        else:
            answers = b""
        if data:
            if c.first_data is None:
                c.first_data = time.monotonic()
            c.last_data = time.monotonic()
            c.received += data
        return data, answers

    def conn_loop(self, sock, c):
        b = c.behaviour
        kind = b["kind"]
        telnet = TelnetServer() if self.protocol == 1 else None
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
        poller = select.poll()
        poller.register(sock, 0)
        while True:
            now = time.monotonic()
            if self.stopping and kind in ("slow", "stall", "silent"):
                # The program has ended: what the kernel still holds for us is read.
                kind = "sink"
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
                    self.drain_recv(sock, c, telnet)
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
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
                    self.unsilence(c)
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
            # Talking: the device's own records.
            talk = b.get("talk", 0)
            while burst > 0 and rel is not None and not half_closed and not c.quiet and len(out) < (256 << 10):
                rec = record(DEV_MAGIC, self.dev_seq, self.rng, 4000)
                self.dev_seq += 1
                self.queue(out, pieces, rec, telnet)
                burst -= len(rec)
            if talk and rel is not None and not half_closed and not c.quiet and len(out) < (64 << 10):
                due = (now - talk_t) * talk
                while due >= 64:
                    size = self.rng.choice([20, 200, 1000])
                    rec = record(DEV_MAGIC, self.dev_seq, self.rng, size)
                    self.dev_seq += 1
                    self.queue(out, pieces, rec, telnet)
                    due -= len(rec)
                talk_t = now - due / talk
            elif talk:
                talk_t = now
            # The end is noticed while not reading too: its time matters.
            mask = (select.POLLIN if want_read else 0) | (select.POLLOUT if out and not half_closed else 0)
            poller.modify(sock, mask | (select.POLLRDHUP if c.fin_seen is None else 0))
            events = poller.poll(20)
            flags = events[0][1] if events else 0
            if flags & select.POLLRDHUP and c.fin_seen is None:
                c.fin_seen = time.monotonic()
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
                    self.queue_raw(out, pieces, answers)
                if kind == "echo" and got and not c.quiet and not half_closed:
                    self.queue(out, pieces, got, telnet)
            if w:
                if not self.flush_out(sock, c, out, pieces, block=False):
                    return

    @staticmethod
    def ended_by_program(c, e):
        if c.end not in ("half-close", "device-half"):
            c.end = "program-rst" if e.errno in (errno.ECONNRESET, errno.EPIPE) else "error %s" % e
        c.ended = c.ended or time.monotonic()

    def queue(self, out, pieces, data, telnet):
        enc = TelnetServer.encode(data) if telnet else data
        out += enc
        pieces.append((len(enc), bytes(data)))

    def queue_raw(self, out, pieces, data):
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
                    self.record_sent(c, dec, t)
                    pieces.pop(0)
                    n -= enc_len
                else:
                    # Split the piece: what has gone out, decoded, is sent.
                    done = decoded_prefix(dec, n) if len(dec) != enc_len else n
                    if dec:
                        self.record_sent(c, dec[:done], t)
                    rest = dec[done:]
                    pieces[0] = (enc_len - n, rest) if dec else (enc_len - n, b"")
                    n = 0
        return True

    def record_sent(self, c, data, t):
        if not data:
            return
        with self.lock:
            self.sent_marks.append((len(self.sent), c.k, t))
            self.sent += data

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
        """Closes at once, after noting what had reached us (data then lost with the reset)."""
        gone = self.drain_recv(sock, c, telnet)
        # The program may have closed first: then the device ended nothing.
        c.end = "program-" + ("fin" if gone == "fin" else "rst") if gone else "device-close"
        c.ended = c.device_end = time.monotonic()

    def half_close(self, sock, c, end):
        sock.shutdown(socket.SHUT_WR)
        c.end = end
        c.device_end = time.monotonic()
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

    def unsilence(self, c):
        self.nft("delete table inet fault_schedule_%d\n" % self.port)
        c.silenced = (c.silenced[0], time.monotonic())
        self.mark_bad(c.silenced[0], c.silenced[1], "silent")
        self.log("connection %d: device answers again" % c.k)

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

    def stop(self):
        self.stopping = True
        self.nft("delete table inet fault_schedule_%d\n" % self.port)
        self.thread.join(30)
        try:
            self.listener.close()
        except OSError:
            pass
        self.nft("delete table inet fault_schedule_%d\n" % self.port)
        if self.counting:
            self.nft("delete table inet fault_attempts_%d\n" % self.port)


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
        attrs = termios.tcgetattr(fd)
        # Raw, as a serial program sets its port.
        attrs[0] = 0
        attrs[1] = 0
        attrs[2] = termios.CS8 | termios.CREAD | termios.CLOCAL
        attrs[3] = 0
        speed = getattr(termios, "B%d" % (self.s["strict"] or 115200))
        attrs[4] = attrs[5] = speed
        attrs[6][termios.VMIN] = 1
        attrs[6][termios.VTIME] = 0
        termios.tcsetattr(fd, termios.TCSANOW, attrs)
        return fd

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
                rec = record(APP_MAGIC, self.seq, self.rng, max(1, w["record"] + self.rng.randint(-8, 8)))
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

        wt = threading.Thread(target=writer, daemon=True)
        rt = threading.Thread(target=reader, daemon=True)
        wt.start()
        rt.start()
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
        memory = Memory(t.proc.pid)
        wait_until(lambda: memory.first is not None, 10)
        app = App(s, t.port_path, log)
        hard_end = time.monotonic() + 30 * len(s["sessions"]) + 60
        ended = []

        def cut():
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
            files += [("connection-%d" % c.k, c.received) for c in device.conns]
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


def check(s, app, device, t0=0.0):
    problems = []
    proto = s["protocol"]
    conns = device.conns
    sessions = app.sessions
    E = bytes(app.stream)

    def session_of(offset):
        for ses in sessions:
            if ses.e_start <= offset < ses.e_end:
                return ses
        return None

    def holding(tm):
        return any(ses.opened <= tm <= (ses.closed or float("inf")) for ses in sessions)

    def broken(c):
        if c.end in ("device-close", "device-reset", "device-error"):
            return True
        if c.silenced:
            return True
        # The drain's bound ends a connection with a reset.
        return c.end == "program-rst" and not holding(c.ended - SLACK_S) and not holding(c.ended + SLACK_S)

    def device_bad(t0, t1):
        return any(b0 < t1 and b1 > t0 for b0, b1, _ in device.bad)

    def connection_at(tm):
        return [c for c in conns if c.accepted - SLACK_S <= tm and (c.ended is None or c.ended + SLACK_S >= tm)]

    # 1. Application -> device.
    stream = bytearray()
    owner = []  # (offset in stream, conn)
    for c in conns:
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
    for (gap_from, before), (gap_to, after) in zip(edges, starts):
        if gap_to <= gap_from:
            continue
        k0 = before.k if before else 0
        k1 = after.k if after else len(conns)
        between = [c for c in conns if k0 <= c.k < k1] if before is not after else []
        n_broken = sum(1 for c in between if broken(c))
        # Split by sessions: a session's tail may be dropped after the drain
        # when nothing could take it (no connection, a device that was not
        # good, pacing); any other piece needs a broken connection.
        pos = gap_from
        unexplained = 0
        while pos < gap_to:
            ses = session_of(pos)
            if ses is None:
                break
            piece_end = min(gap_to, ses.e_end)
            tail = piece_end == ses.e_end and ses.closed is not None
            if tail and ses.cut:
                pass  # the program ended under it
            elif n_broken and piece_end - pos <= IN_FLIGHT_MAX * n_broken:
                pass
            elif tail and (s["strict"] and piece_end - pos <= PACED_TAIL_MAX
                           or not [c for c in connection_at(ses.closed) if not broken(c)]
                           or device_bad(ses.closed - SLACK_S, ses.closed + DRAIN_S + SLACK_S)):
                pass
            else:
                unexplained += piece_end - pos
            pos = piece_end
        if unexplained:
            problems.append("application -> device: bytes %d..%d lost (%d not explained) between connection %s "
                            "and %s; connections between: %s" % (
                                gap_from, gap_to, unexplained, before.k if before else "-",
                                after.k if after else "-",
                                ", ".join("%d %s" % (c.k, c.end) for c in between) or "none"))

    # 2. Probation.
    for prev, c in zip(conns, conns[1:]):
        if not brief(prev, proto):
            continue
        if brief(c, proto) and c.received:
            problems.append("connection %d failed its probation (ended by the device after %.2f s) but got %d bytes "
                            "of application data" % (c.k, c.ended - c.accepted, len(c.received)))
        elif c.first_data is not None and c.first_data - c.accepted < BRIEF_S - 0.5 and not any(
                ses.closed and c.accepted <= ses.closed <= c.first_data for ses in sessions):
            # (The drain at a close may hand its bytes over at once: should
            # the device turn the connection away, the check above fails.)
            problems.append("connection %d on probation got application data %.2f s after it was made" % (
                c.k, c.first_data - c.accepted))

    # 3. Device -> application.
    sent = bytes(device.sent)
    mark_offsets = [m[0] for m in device.sent_marks]
    by_k = {c.k: c for c in conns}
    p = 0
    for ses in sessions:
        runs, problem = match(sent, ses.read, p)
        if problem:
            problems.append("device -> application %d: %s" % (ses.index, problem))
        for a, b in zip(runs, runs[1:]):
            lo, hi = a[0] + a[2], b[0]
            if hi <= lo:
                continue
            j = bisect.bisect_right(mark_offsets, lo) - 1
            bad = []
            while j < len(device.sent_marks) and device.sent_marks[j][0] < hi:
                off, k, tm = device.sent_marks[j]
                c = by_k[k]
                if not (c.end == "device-reset" or c.silenced or tm < ses.opened or tm > ses.closed):
                    bad.append(k)
                j += 1
            if bad:
                problems.append("device -> application %d: bytes %d..%d the device sent lost on connection(s) %s "
                                "(%s)" % (ses.index, lo, hi, sorted(set(bad)),
                                          ", ".join("%d %s" % (k, by_k[k].end) for k in sorted(set(bad)))))
        # The program ending a connection while what came on it still waits
        # for the application: the link was not idle.
        for c in conns:
            if c.end not in ("program-fin", "program-rst") or c.silenced or not (ses.opened < c.ended < ses.closed):
                continue
            if ses.cut and c.ended >= ses.cut - SLACK_S:
                continue
            # What the device sent before the close: the idle close reads on
            # while the device ends its side, and what it sends meanwhile
            # reaches the application later by right.
            mine = [m for m in device.sent_marks if m[1] == c.k and m[2] <= c.ended]
            if not mine:
                continue
            j = mark_offsets.index(mine[-1][0])
            c_end = mark_offsets[j + 1] if j + 1 < len(mark_offsets) else len(sent)
            read_at = None
            for a, i, n in runs:
                if a < c_end <= a + n:
                    got = i + (c_end - a)  # the application had read that much once c's last byte came
                    read_at = next((tm for count, tm in ses.read_marks if count >= got), None)
            if read_at is None and mine[-1][2] > ses.opened and ses.closed > c.ended + 0.5:
                problems.append("connection %d: the program closed it at %.2f s while what the device had sent on "
                                "it still waited for application %d (never read before it closed the port at "
                                "%.2f s)" % (c.k, c.ended - t0, ses.index, ses.closed - t0))
            elif read_at is not None and read_at > c.ended + 0.5:
                problems.append("connection %d: the program closed it at %.2f s while what the device had sent on "
                                "it still waited for application %d (read until %.2f s)" % (
                                    c.k, c.ended - t0, ses.index, read_at - t0))
        if runs:
            p = runs[-1][0] + runs[-1][2]

    # A reset from the program while an application holds the port: it
    # closed with the device's data unread, or at the drain's bound.
    for c in conns:
        if c.end != "program-rst" or c.silenced:
            continue
        after_close = any(ses.closed is not None and c.accepted < ses.closed
                          and ses.closed - SLACK_S <= c.ended <= ses.closed + DRAIN_S + 1.0
                          or ses.cut and c.ended >= ses.cut - SLACK_S for ses in sessions)
        if holding(c.ended) and not after_close:
            problems.append("connection %d: the program reset it at %.2f s while an application held the port "
                            "(what the device sent and the program had not read is lost)" % (c.k, c.ended - t0))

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
    def written_by(tm):
        return max([w[2] for ses in sessions for w in ses.writes if w[1] is not None and w[1] <= tm] + [0])

    def reached_by(k):
        return max([r[0] + r[2] for r in runs_ad if conn_at(r[1] + r[2] - 1).k <= k] + [0])

    for prev, c in zip(conns, conns[1:]):
        if brief(prev, proto):
            # A fresh open, or a write when nothing was left waiting, asks
            # for a connection of its own.
            opened = any(prev.ended - SLACK_S <= ses.opened <= c.accepted + SLACK_S for ses in sessions)
            fresh = reached_by(prev.k) >= written_by(prev.device_end - SLACK_S) and any(
                prev.device_end <= w[0] <= c.accepted for ses in sessions for w in ses.writes)
            if not opened and not fresh and c.accepted - prev.device_end < 2.0 - 0.5:
                problems.append("connection %d came %.2f s after the brief connection %d" % (
                    c.k, c.accepted - prev.device_end, prev.k))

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


class FaultScheduleTest(unittest.TestCase):
    def test_fixed_schedules_keep_the_promise(self):
        for seed in SUITE_SEEDS:
            with self.subTest(seed=seed):
                schedule = draw(seed)
                problems, lines = run(schedule)
                self.assertFalse(problems, "\n" + report(schedule, problems, lines))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seed", type=int, action="append")
    ap.add_argument("--minutes", type=float)
    ap.add_argument("--suite", action="store_true")
    ap.add_argument("--verbose", action="store_true")
    ap.add_argument("--trace", metavar="FILE", help="run the program under strace, writing FILE")
    ap.add_argument("--show", action="store_true", help="print the schedule of each seed and stop")
    args = ap.parse_args()
    if args.suite:
        unittest.main(argv=[sys.argv[0], "-v"])
    if args.show:
        for seed in args.seed or SUITE_SEEDS:
            print(describe(draw(seed)))
        return 0
    seeds = args.seed or (None if args.minutes else list(SUITE_SEEDS))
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
            seed = rng.randrange(1 << 31)
        schedule = draw(seed)
        t0 = time.monotonic()
        problems, lines = run(schedule, args.verbose, args.trace and os.path.abspath(args.trace))
        print(report(schedule, problems, lines), flush=True)
        print("seed %d: %s in %.1f s" % (seed, "FAILED" if problems else "passed", time.monotonic() - t0),
              flush=True)
        (failed if problems else passed).append(seed)


if __name__ == "__main__":
    sys.exit(main())
