#!/usr/bin/env python3
"""Tolvane against socat on the same job: a serial application on a pty link,
a TCP device server on loopback, and the program in between. Figures for the
bare pty pair and bare loopback TCP are the floor. Run by bench/run inside a
loopback-only network namespace.

Each repetition runs two sessions of each program: one with the Python ends
(peer.py), one with the C ends (peer.c, built by bench/run), which cost so
little per byte that the program in between is what limits the transfer."""

import argparse
import copy
import json
import os
import pty
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PEER = os.path.join(HERE, "peer.py")
MiB = 1 << 20


def wait_until(pred, timeout=15.0, step=0.01):
    end = time.monotonic() + timeout
    while True:
        v = pred()
        if v or time.monotonic() > end:
            return v
        time.sleep(step)


class Peer:
    """One end, peer.py or (with cpeer, the built peer.c) the C one."""

    def __init__(self, args, data, pass_fds=(), cpeer=None, wrap=(), env=None):
        argv = [cpeer] if cpeer else [sys.executable, PEER]
        self.p = subprocess.Popen([*wrap, *argv, "--data", data, *args], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True, pass_fds=pass_fds, env=env)

    def wait_ready(self):
        line = self.p.stdout.readline()
        if line.strip() != "ready":
            raise RuntimeError("peer did not start: %r" % line)

    def send(self, cmd):
        self.p.stdin.write(cmd + "\n")
        self.p.stdin.flush()

    def result(self):
        line = self.p.stdout.readline()
        if not line:
            raise RuntimeError("peer ended early")
        return json.loads(line)

    def close(self):
        try:
            self.p.stdin.close()
        except OSError:
            pass
        try:
            self.p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()


def listener():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    s.listen(1)
    return s


def cpu_ns(pid):
    """CPU time of all the program's threads (ns, kernel and user: schedstat
    counts in ns where utime and stime count 10 ms ticks)."""
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                total += int(f.read().split()[0])
        except FileNotFoundError:
            pass
    return total


def ctx_switches(pid):
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass
    return total


def vm_hwm_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


# Tolvane's runs: by its own name (raw mode), and through ser2net in each mode.
TOLVANE_RUNS = {"tolvane": "", "raw": "Protocol=0\n", "rfc2217": "Protocol=1\n", "mon_closed": "", "mon_open": "",
                "lines_off": "", "lines_on": "", "tls_off": "", "tls_on": ""}
# The idle states whose wakeups are counted, with Tolvane's settings for
# each (socat and the relay have no such settings: their connection is up
# in all three): the port created and nothing open, no link; an application
# holding the port, its link closed by "Disconnect after" (5 s, as by
# default); and the link connected and idle, "Disconnect after" off.
WAKE_STATES = {
    "wake_port": ({"AllwaysConnected": "0"}, False),
    "wake_held": ({"AllwaysConnected": "0", "IdleDisconnect": "1"}, True),
    "wake_link": ({"AllwaysConnected": "1"}, True),
}
WAKE_SETTLE_S = 8.0  # connections made, "Disconnect after" done, start-up over
# Sizes of each write of the sending end, and of each round trip's request.
WSIZES = (1, 16, 256, 4096, 65536)
WSIZE_PHASES = ("wsize_a2d", "wsize_d2a")
RTT_SIZES = (1, 64, 1024)


class Program:
    """The program under test: started fresh for one session, port at self.link."""

    def __init__(self, name, port, exe, scratch, wrap=(), relay=None, settings=None):
        self.name = name
        self.dir = tempfile.mkdtemp(prefix="bench-%s-" % name, dir=scratch)
        env = dict(os.environ)
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        if name in TOLVANE_RUNS:
            run = os.path.join(self.dir, "run")
            os.makedirs(run, mode=0o700)
            os.makedirs(os.path.join(self.dir, "config"))
            shutil.copy2(exe, os.path.join(self.dir, "tolvane"))
            values = {"AllwaysConnected": "1", "IdleDisconnect": "0", "DisconnectTimeout": "5", **(settings or {})}
            with open(os.path.join(self.dir, "settings.ini"), "w") as f:
                f.write("[Settings]\nIP=127.0.0.1\nPort=%d\nCOM=BENCH\nAutoCreatePort=1\nHide on Start=1\n"
                        "StrictBaudrate=0\n%s%s" % (port, "".join("%s=%s\n" % kv for kv in values.items()),
                                                    TOLVANE_RUNS[name]))
            env.update(XDG_RUNTIME_DIR=run, XDG_CONFIG_HOME=os.path.join(self.dir, "config"), HOME=self.dir,
                       QT_QPA_PLATFORM="offscreen")
            self.link = os.path.join(run, "tolvane", "BENCH")
            self.env = env
            argv = [os.path.join(self.dir, "tolvane")]
        elif name == "relay":
            self.link = os.path.join(self.dir, "BENCH")
            argv = [relay, self.link, str(port)]
        else:
            self.link = os.path.join(self.dir, "BENCH")
            argv = ["socat", "pty,link=%s,raw,echo=0" % self.link, "tcp:127.0.0.1:%d" % port]
        self.log = os.path.join(self.dir, "stderr.log")
        with open(self.log, "wb") as err:
            self.p = subprocess.Popen([*wrap, *argv], env=env, cwd=self.dir, stdout=subprocess.DEVNULL, stderr=err)
        if not wait_until(lambda: os.path.islink(self.link) or self.p.poll() is not None, timeout=120):
            raise RuntimeError("%s made no port" % name)
        if self.p.poll() is not None:
            with open(self.log, errors="replace") as f:
                raise RuntimeError("%s ended: %s" % (name, f.read()))

    def stop(self):
        if self.p.poll() is None:
            self.p.terminate()
            try:
                self.p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class PtyServers:
    """Device servers in front of one pty per Tolvane run, each reached on a
    TCP port of 127.0.0.1 that socat listens on."""

    def __init__(self):
        self.ptys, self.ports, self.procs = {}, {}, []
        self.settings = {}  # Tolvane's settings for the run of a name, beside TOLVANE_RUNS

    def carry(self, name, argv):
        """socat on a free port (argv(port)), until it listens."""
        lsock = listener()
        self.ports[name] = lsock.getsockname()[1]
        lsock.close()
        self.procs.append(subprocess.Popen(argv(self.ports[name]), stderr=subprocess.DEVNULL))
        if not wait_until(lambda: subprocess.run(["ss", "-Htln", "sport", "=", ":%d" % self.ports[name]],
                                                 capture_output=True, text=True).stdout.strip()):
            raise RuntimeError("socat does not listen")

    def path(self, name):
        """The TCP port the run of that name connects to, and its device's pty master."""
        return self.ports[name], self.ptys[name][0]

    def stop(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()  # ser2net does not end on SIGTERM
                p.wait()
        for fds in self.ptys.values():
            for fd in fds:
                os.close(fd)
        self.ptys = {}


class Ser2net(PtyServers):
    """ser2net serving one pty per Tolvane run through it: a raw accepter
    and an RFC 2217 one. gensio finds no address for a TCP accepter in a
    namespace with only loopback, so each accepter is a unix socket and
    socat carries 127.0.0.1's TCP to it, the same for both."""

    ACCEPTERS = {"raw": "unix,%s", "rfc2217": "telnet(rfc2217),unix,%s"}

    def __init__(self, scratch):
        super().__init__()
        self.dir = tempfile.mkdtemp(prefix="bench-ser2net-", dir=scratch)
        conf = ["%YAML 1.1", "---"]
        socks = {}
        for name, accepter in self.ACCEPTERS.items():
            master, slave = pty.openpty()
            self.ptys[name] = (master, slave)
            socks[name] = os.path.join(self.dir, name + ".sock")
            conf += ["connection: &%s" % name, "  accepter: " + accepter % socks[name],
                     "  connector: serialdev,%s,115200n81,local" % os.ttyname(slave)]
        path = os.path.join(self.dir, "ser2net.yaml")
        with open(path, "w") as f:
            f.write("\n".join(conf) + "\n")
        try:
            self.procs.append(subprocess.Popen(["ser2net", "-n", "-u", "-P", os.path.join(self.dir, "pid"),
                                                "-c", path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            if not wait_until(lambda: all(os.path.exists(p) for p in socks.values())):
                raise RuntimeError("ser2net does not listen")
            for name, sock in socks.items():
                self.carry(name, lambda port: ["socat", "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr,fork" % port,
                                               "UNIX-CONNECT:%s" % sock])
        except BaseException:
            self.stop()
            raise


def throughput(dev, cli, size, to_device):
    """MiB/s of one transfer, checked byte for byte on arrival."""
    if to_device:
        dev.send("sink %d" % size)
        cli.send("source %d" % size)
        start, end = cli.result(), dev.result()
    else:
        dev.send("source %d marker" % size)
        cli.send("sink %d marker" % size)
        end, start = cli.result(), dev.result()
    if not end.get("ok"):
        raise RuntimeError("data arrived changed or incomplete")
    return size / MiB / (end["t_end"] - start["t_start"])


def percentiles(ns, scale, points=(0.5, 0.99)):
    t = sorted(ns)
    return tuple(t[min(len(t) - 1, int(len(t) * p))] / scale for p in points)


def median_p99(ns, scale):
    return percentiles(ns, scale)


class Busy:
    """While in use (with on), a spinning process on every core the
    benchmark may run on: the program competes for the CPU with them."""

    def __init__(self, on=True):
        self.on = on
        self.procs = []

    def __enter__(self):
        if self.on:
            self.procs = [subprocess.Popen([sys.executable, "-c", "while True: pass"])
                          for _ in range(len(os.sched_getaffinity(0)))]
            time.sleep(0.3)  # let them take the cores
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            p.kill()
            p.wait()
        self.procs = []


def busy_key(key):
    return key.endswith("_busy")


def rtt(dev, cli, count, cends=False, size=8, points=(0.5, 0.99)):
    """Round trips of size bytes the device echoes (the C device answers each
    request of that size; the Python ends use 8): percentiles in us."""
    dev.send("answer %d %d" % (count, size) if cends else "echo %d" % (8 * count))
    cli.send("rtt %d %d" % (count, size) if cends else "rtt %d" % count)
    r = cli.result()
    dev.result()
    if not r.get("ok", cends):  # the C client ends with an error instead
        raise RuntimeError("echo came back changed")
    return percentiles(r["rtt_ns"], 1000.0, points)


def split(dev, cli, count, gap_ms):
    """Requests written as 4 bytes, then 4 more gap_ms later, answered once
    all 8 are there: median and p99 in ms from the first write to the answer."""
    dev.send("answer %d" % count)
    cli.send("split %d %d" % (count, gap_ms * 1000))
    r = cli.result()
    dev.result()
    return median_p99(r["rtt_ns"], 1e6)


def in_flight(dev, cli, rate, seconds):
    """MiB written by the application and not yet read by a device reading
    rate bytes/s, after seconds of writing as fast as the path takes it."""
    deadline = time.monotonic() + seconds
    dev.send("slowsink %d %.6f" % (rate, deadline))
    cli.send("flood %.6f" % deadline)
    written, read = cli.result(), dev.result()
    if not read.get("ok"):
        raise RuntimeError("data arrived changed")
    return (written["written"] - read["read"]) / MiB


class Opts:
    """What one session runs: sizes, counts and the phases chosen."""

    def __init__(self, a):
        self.size = a.mib * MiB
        self.count = a.count
        self.idle = a.idle
        self.split_count = a.split_count
        self.gap_ms = a.gap_ms
        self.rate = a.rate
        self.flight_s = a.flight_s
        self.turns = a.turns
        self.phases = a.phases.split(",")
        self.wrap = a.wrap.split()
        self.wake_s = a.wake_s
        self.pty_churn = a.pty_churn
        self.wsize_turns = a.wsize_turns
        self.attach = a.attach
        self.cpeer = a.cpeer
        self.relay = os.path.abspath(a.relay)
        self.lines = os.path.abspath(a.lines) if a.lines else None
        self.lines_ioctl = os.path.abspath(a.lines_ioctl) if a.lines_ioctl else None


def timed_transfer(dev, cli, pid, size, key, r, wsize=None):
    """One checked transfer (key holds a2d or d2a): MiB/s and the program's
    CPU per MiB; with wsize (C ends), each write of the sending end is of
    that many bytes."""
    to_device = "a2d" in key
    if wsize:
        sender = cli if to_device else dev
        sender.send("wsize %d" % wsize)
        sender.result()
    c0 = cpu_ns(pid)
    r[key] = throughput(dev, cli, size, to_device)
    r[key + "_cpu_ms_per_mib"] = (cpu_ns(pid) - c0) / 1e6 / (size / MiB)
    if wsize:
        sender.send("wsize 0")
        sender.result()


def python_phases(dev, cli, pid, o, r):
    """Latency and idle wakeups with the Python ends."""
    if "rtt" in o.phases:
        r["rtt_med_us"], r["rtt_p99_us"] = rtt(dev, cli, o.count)
    if "idle" in o.phases:
        time.sleep(1.0)  # let the last activity settle
        s0 = ctx_switches(pid)
        time.sleep(o.idle)
        r["idle_wakeups_per_s"] = (ctx_switches(pid) - s0) / o.idle


def c_latency(dev, cli, o, r):
    """With the C ends: round trips quiet and with every core busy, by request
    size, and the split request."""
    for key in ("c_rtt", "c_rtt_busy"):
        if key in o.phases:
            with Busy(busy_key(key)):
                r[key + "_med_us"], r[key + "_p99_us"] = rtt(dev, cli, o.count, cends=True)
    if "rtt_size" in o.phases:
        for size in RTT_SIZES:
            k = "rtts_%d" % size
            r[k + "_med_us"], r[k + "_p90_us"], r[k + "_p99_us"] = rtt(dev, cli, o.count, True, size, (0.5, 0.9, 0.99))
    if "split" in o.phases:
        r["split_med_ms"], r["split_p99_ms"] = split(dev, cli, o.split_count, o.gap_ms)


def c_phases(dev, cli, pid, o, r):
    c_latency(dev, cli, o, r)


def flight_phase(dev, cli, pid, o, r):
    """The bytes in flight toward a slow device, on a connection of its own:
    one that carried bulk data before has a device receive buffer the
    kernel has grown to megabytes, which would count here."""
    r["flight_mib"] = in_flight(dev, cli, o.rate, o.flight_s)


def wsize_keys(o):
    """The transfers by write size: fewer bytes for the small writes, each of
    which costs the sender a system call."""
    return [(phase, "%s_%d" % (phase, w), min(o.size, max(256 << 10, w << 18)), w)
            for phase in WSIZE_PHASES for w in WSIZES]


def wake_phase(names, exe, data, scratch, o):
    """Wakeups per minute in each idle state chosen: every program in every
    state at once, each a fresh copy between its own C ends (with no
    application in wake_port), counted over one window of o.wake_s seconds
    as the idle row counts them (context switches of all the program's
    threads)."""
    states = [k for k in WAKE_STATES if k in o.phases]
    setups = []
    try:
        for n in names:
            for key in states:
                settings, client = WAKE_STATES[key]
                s = Setup(n, exe, data, scratch, o, "c", settings=settings, client=client)
                s.state = key
                setups.append(s)
        time.sleep(WAKE_SETTLE_S)
        # Another program's terminals coming and going, as --pty-churn asks.
        churn = subprocess.Popen([sys.executable, "-c", "import os, time\nwhile True:\n    m, s = os.openpty()\n"
                                  "    os.close(s)\n    os.close(m)\n    time.sleep(%r)" % (1.0 / o.pty_churn)]) \
            if o.pty_churn > 0 else None
        try:
            s0 = [ctx_switches(s.pid) for s in setups]
            time.sleep(o.wake_s)
            s1 = [ctx_switches(s.pid) for s in setups]
        finally:
            if churn:
                churn.kill()
                churn.wait()
        res = {n: {} for n in names}
        for s, c0, c1 in zip(setups, s0, s1):
            s.check()
            res[s.name][s.state + "_per_min"] = (c1 - c0) * 60.0 / o.wake_s
        return res
    finally:
        for s in setups:
            s.close()


# The sessions of one repetition: the ends they use, what they run, and the
# phases that call for them.
SESSIONS = [
    ("python", python_phases, ("rtt", "idle")),
    ("c", c_phases, ("c_rtt", "c_rtt_busy", "rtt_size", "split")),
    ("c", flight_phase, ("flight",)),
]


class Setup:
    """A fresh program between its own two ends, its link connected: the
    device end a TCP server, or, with via (a Ser2net), the pty that serves
    the program's connection of via."""

    def __init__(self, name, exe, data, scratch, o, ends, via=None, settings=None, client=True):
        self.name = name
        cpeer = o.cpeer if ends == "c" else None
        if via:
            port, master = via.path(name)
            settings = {**(settings or {}), **via.settings.get(name, {})}
            self.dev = Peer(["--fd", str(master)], data, pass_fds=(master,), cpeer=cpeer)
            lsock = None
        else:
            lsock = listener()
            port = lsock.getsockname()[1]
            self.dev = Peer(["--listen-fd", str(lsock.fileno())], data, pass_fds=(lsock.fileno(),), cpeer=cpeer)
        self.cli = None
        try:
            self.prog = Program(name, port, exe, scratch, o.wrap, o.relay, settings)
        except BaseException:
            self.dev.close()
            raise
        finally:
            if lsock:
                lsock.close()
        # A Tolvane that connects only once an application opens the port
        # gets its device's "ready" after the client's.
        self.connects = client or name not in TOLVANE_RUNS or (settings or {}).get("AllwaysConnected", "1") == "1"
        try:
            if client:
                wrap, env = (), None
                if name == "lines_on":
                    # The application runs under tolvane-lines, which needs Tolvane's lines socket.
                    env = self.prog.env
                    wait_lines_socket(self.prog)
                    wrap = (o.lines, "--port", self.prog.link, "--")
                self.cli = Peer(["--tty", self.prog.link], data, cpeer=cpeer, wrap=wrap, env=env)
            if self.connects:
                self.dev.wait_ready()
            if client:
                self.cli.wait_ready()
        except BaseException:
            self.close()
            raise
        self.pid = self.prog.p.pid

    def check(self):
        if self.prog.p.poll() is not None:
            raise RuntimeError("%s ended during the run" % self.name)

    def close(self):
        if self.cli:
            self.cli.close()
        if not self.connects:
            self.dev.p.kill()  # still waiting for the connection
        self.dev.close()
        self.prog.stop()


def wait_lines_socket(prog):
    """Until Tolvane serves the lines socket for the program's port."""
    sockets = os.path.join(os.path.dirname(prog.link), ".lines")
    end = time.monotonic() + 10
    while not (os.path.isdir(sockets) and os.listdir(sockets)):
        if time.monotonic() > end:
            raise RuntimeError("Tolvane serves no lines socket for %s" % prog.link)
        time.sleep(0.05)


class Attached:
    """While in use, --attach's command line runs on each program's pid
    (ended by SIGINT)."""

    def __init__(self, o, setups):
        self.cmds = [o.attach.replace("{pid}", str(s.pid)).split() for s in setups] if o.attach else []
        self.watchers = []

    def __enter__(self):
        self.watchers = [subprocess.Popen(c) for c in self.cmds]
        if self.watchers:
            time.sleep(1.0)  # let them attach
        return self

    def __exit__(self, *exc):
        for w in self.watchers:
            w.send_signal(signal.SIGINT)
            w.wait()


def session(name, exe, data, scratch, o, ends, run):
    """One fresh program instance between one kind of ends."""
    s = Setup(name, exe, data, scratch, o, ends)
    try:
        r = {}
        with Attached(o, [s]):
            run(s.dev, s.cli, s.pid, o, r)
        s.check()
        return r
    finally:
        s.close()


# The transfers' rows of each kind of ends.
TRANSFERS = [("python", ("a2d", "d2a")), ("c", ("c_a2d", "c_d2a", "c_a2d_busy", "c_d2a_busy"))]
# Tolvane's two modes through ser2net, with the C ends.
SER2NET_KEYS = ("s2n_a2d", "s2n_d2a")


def transfers(names, exe, data, scratch, o, ends, keys, via=None, ready=None, turns=None):
    """Both throughputs: every program open at once, each between its own
    ends, and the transfers taking turns among them, so that a slow spell
    of the shared machine falls on all of them alike. One result per
    program and turn; with the Python ends, peak memory after the last.
    A key is a phase name, or (phase, key, bytes, write size) for a
    transfer of its own size and writes."""
    setups = []
    res = {n: [] for n in names}
    plan = [k if isinstance(k, tuple) else (k, k, o.size, None) for k in keys]
    try:
        for n in names:
            setups.append(Setup(n, exe, data, scratch, o, ends, via))
        if ready:
            ready(setups)
        with Attached(o, setups):
            for turn in range(turns or o.turns):
                r = {s.name: {} for s in setups}
                for phase, key, size, wsize in plan:
                    if phase not in o.phases:
                        continue
                    with Busy(busy_key(phase)):
                        for s in setups if turn % 2 == 0 else setups[::-1]:
                            timed_transfer(s.dev, s.cli, s.pid, size, key, r[s.name], wsize)
                            s.check()
                for n in names:
                    res[n].append(r[n])
        if ends == "python":
            for s in setups:
                res[s.name][-1]["vmhwm_mib"] = vm_hwm_kib(s.pid) / 1024.0
        return res
    finally:
        for s in setups:
            s.close()


def floor(kind, data, o, cpeer=None):
    if kind == "pty":
        master, slave = pty.openpty()
        # writer on the slave, reader on the master, as the application and the program
        dev = Peer(["--fd", str(master)], data, pass_fds=(master,), cpeer=cpeer)
        cli = Peer(["--fd", str(slave)], data, pass_fds=(slave,), cpeer=cpeer)
        os.close(master)
        os.close(slave)
    else:
        lsock = listener()
        dev = Peer(["--listen-fd", str(lsock.fileno())], data, pass_fds=(lsock.fileno(),), cpeer=cpeer)
        cli = Peer(["--connect", str(lsock.getsockname()[1])], data, cpeer=cpeer)
        lsock.close()
    try:
        dev.wait_ready()
        cli.wait_ready()
        r = {}
        if cpeer:
            for key in ("c_a2d", "c_d2a", "c_a2d_busy", "c_d2a_busy"):
                if key in o.phases:
                    with Busy(busy_key(key)):
                        r[key] = throughput(dev, cli, o.size, "a2d" in key)
            c_latency(dev, cli, o, r)
        else:
            r["a2d"] = throughput(dev, cli, o.size, True)
            r["d2a"] = throughput(dev, cli, o.size, False)
            r["rtt_med_us"], r["rtt_p99_us"] = rtt(dev, cli, o.count)
        return r
    finally:
        cli.close()
        dev.close()


ROWS = [
    ("a2d", "application->device", "MiB/s", "higher"),
    ("d2a", "device->application", "MiB/s", "higher"),
    ("rtt_med_us", "round trip, median", "us", "lower"),
    ("rtt_p99_us", "round trip, p99", "us", "lower"),
    ("a2d_cpu_ms_per_mib", "CPU, app->device", "ms/MiB", "lower"),
    ("d2a_cpu_ms_per_mib", "CPU, device->app", "ms/MiB", "lower"),
    ("idle_wakeups_per_s", "idle wakeups", "1/s", "lower"),
    ("vmhwm_mib", "peak memory (VmHWM)", "MiB", "lower"),
    ("c_a2d", "C ends: app->device", "MiB/s", "higher"),
    ("c_d2a", "C ends: device->app", "MiB/s", "higher"),
    ("c_a2d_cpu_ms_per_mib", "C ends: CPU, app->dev", "ms/MiB", "lower"),
    ("c_d2a_cpu_ms_per_mib", "C ends: CPU, dev->app", "ms/MiB", "lower"),
    ("c_rtt_med_us", "C ends: round trip, med", "us", "lower"),
    ("c_rtt_p99_us", "C ends: round trip, p99", "us", "lower"),
    ("c_a2d_busy", "busy: app->device", "MiB/s", "higher"),
    ("c_d2a_busy", "busy: device->app", "MiB/s", "higher"),
    ("c_a2d_busy_cpu_ms_per_mib", "busy: CPU, app->dev", "ms/MiB", "lower"),
    ("c_d2a_busy_cpu_ms_per_mib", "busy: CPU, dev->app", "ms/MiB", "lower"),
    ("c_rtt_busy_med_us", "busy: round trip, med", "us", "lower"),
    ("c_rtt_busy_p99_us", "busy: round trip, p99", "us", "lower"),
    ("split_med_ms", "split request, median", "ms", "lower"),
    ("split_p99_ms", "split request, p99", "ms", "lower"),
    ("flight_mib", "in flight, slow device", "MiB", "lower"),
    ("wake_port_per_min", "wakeups: port, none open", "1/min", "lower"),
    ("wake_held_per_min", "wakeups: app holds port", "1/min", "lower"),
    ("wake_link_per_min", "wakeups: link idle", "1/min", "lower"),
    *[("%s_%d" % (phase, w), "%d-byte writes: %s" % (w, "app->dev" if phase.endswith("a2d") else "dev->app"),
       "MiB/s", "higher") for phase in WSIZE_PHASES for w in WSIZES],
    *[("%s_%d_cpu_ms_per_mib" % (phase, w), "%d-byte: CPU, %s" % (w, "app->dev" if phase.endswith("a2d")
                                                                   else "dev->app"), "ms/MiB", "lower")
      for phase in WSIZE_PHASES for w in WSIZES],
    *[("rtts_%d_%s_us" % (size, p), "%d-byte round trip, %s" % (size, p), "us", "lower")
      for size in RTT_SIZES for p in ("med", "p90", "p99")],
]


# Tolvane through ser2net: raw mode beside RFC 2217 mode.
SER2NET_ROWS = [
    ("s2n_a2d", "app->device", "MiB/s"),
    ("s2n_d2a", "device->app", "MiB/s"),
    ("s2n_a2d_cpu_ms_per_mib", "CPU, app->device", "ms/MiB"),
    ("s2n_d2a_cpu_ms_per_mib", "CPU, device->app", "ms/MiB"),
]


MONITOR_KEYS = ("mon_a2d", "mon_d2a")
MONITOR_ROWS = [(k.replace("s2n_", "mon_"), label, unit) for k, label, unit in SER2NET_ROWS]


def monitor_phase(exe, data, scratch, o, rep):
    """Tolvane with its traffic monitor open against closed: two copies on an
    Xvfb of their own (so that the monitor draws as on a desktop), main
    windows shown, the monitor opened from the context menu as a user does,
    C ends, the two taking turns."""
    r, w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-nolisten", "tcp", "-screen", "0", "1280x800x24"],
                            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    with os.fdopen(r) as f:
        display = ":" + f.readline().strip()
    env = dict(os.environ, DISPLAY=display)
    x = lambda *args: subprocess.run(["xdotool", *args], env=env, capture_output=True, text=True).stdout.split()

    def open_monitor(setups):
        pid = str(next(s for s in setups if s.name == "mon_open").pid)
        main = wait_until(lambda: x("search", "--onlyvisible", "--pid", pid, "--name", "^Brenmoor Tolvane$"), 30)
        if not main:
            raise RuntimeError("no main window to open the monitor from")
        geo = dict(v.split("=") for v in x("getwindowgeometry", "--shell", main[0]))
        x("mousemove", "--sync", str(int(geo["X"]) + 100), str(int(geo["Y"]) + 105), "click", "3")
        time.sleep(0.5)
        x("key", "m")
        if not wait_until(lambda: x("search", "--onlyvisible", "--pid", pid, "--name", "^Monitor$"), 30):
            raise RuntimeError("the monitor did not open")

    o2 = copy.copy(o)
    # The main window shown (the settings say hidden), on that display.
    o2.wrap = ["sh", "-c", 'sed -i "s/^Hide on Start=1/Hide on Start=0/" settings.ini && '
               'exec env DISPLAY=%s QT_QPA_PLATFORM=xcb "$0"' % display]
    names = ["mon_closed", "mon_open"]
    try:
        return transfers(names if rep % 2 == 0 else names[::-1], exe, data, scratch, o2, "c", MONITOR_KEYS,
                         ready=open_monitor)
    finally:
        xvfb.terminate()
        xvfb.wait()


LINES_KEYS = ("lines_a2d", "lines_d2a")
LINES_ROWS = [(k.replace("s2n_", "lines_"), label, unit) for k, label, unit in SER2NET_ROWS] + [
    ("tiocmget_us", "one TIOCMGET", "us"),
    ("other_fd_us", "a trapped ioctl, other fd", "us"),
    ("untrapped_us", "an untrapped ioctl", "us"),
]


def lines_phase(exe, data, scratch, o, rep):
    """The application under tolvane-lines against without it, through two
    Tolvanes at once taking turns (C ends); and what one ioctl costs under
    it (bench/lines_ioctl.c)."""
    def costs(setups):
        for s in setups:
            wrap = [o.lines, "--port", s.prog.link, "--"] if s.name == "lines_on" else []
            r = subprocess.run([*wrap, o.lines_ioctl, s.prog.link, "20000"], capture_output=True, text=True,
                               env=s.prog.env)
            if r.returncode != 0:
                raise RuntimeError("lines_ioctl: %s" % r.stderr)
            found = json.loads(r.stdout)
            if s.name == "lines_on" and not found["tiocmget_ok"]:
                raise RuntimeError("TIOCMGET failed under tolvane-lines")
            if s.name == "lines_off":
                found.pop("tiocmget_us")  # ENOTTY: no figure to compare
            cost[s.name] = found

    cost = {}
    names = ["lines_off", "lines_on"]
    res = transfers(names if rep % 2 == 0 else names[::-1], exe, data, scratch, o, "c", LINES_KEYS, ready=costs)
    for n in names:
        for k, v in cost.get(n, {}).items():
            if k.endswith("_us"):
                res[n][-1][k] = v
    return res


TLS_KEYS = ("tls_a2d", "tls_d2a")
TLS_ROWS = [(k.replace("s2n_", "tls_"), label, unit) for k, label, unit in SER2NET_ROWS] + [
    ("tls_rtt_med_us", "8-byte round trip, med", "us"),
    ("tls_rtt_p99_us", "8-byte round trip, p99", "us"),
]


class SocatFronts(PtyServers):
    """socat in front of one pty per Tolvane run, as Ser2net serves them:
    each listens on 127.0.0.1 as its address says and carries the bytes to
    its pty, raw."""

    def __init__(self, fronts):
        super().__init__()
        try:
            for name, front in fronts.items():
                master, slave = pty.openpty()
                self.ptys[name] = (master, slave)
                self.carry(name, lambda port: ["socat", front % port, "%s,raw,echo=0" % os.ttyname(slave)])
        except BaseException:
            self.stop()
            raise


def tls_phase(exe, data, scratch, o, rep):
    """Tolvane over TLS against plain, through the same kind of device
    server (socat's openssl-listen with a certificate of its own making,
    pinned, beside its tcp-listen, each in front of a pty), C ends, taking
    turns; and the round trip of each."""
    d = tempfile.mkdtemp(prefix="bench-tls-", dir=scratch)
    cert, key = os.path.join(d, "cert.pem"), os.path.join(d, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=bench"],
                   check=True, capture_output=True)
    pin = subprocess.run(["openssl", "x509", "-in", cert, "-noout", "-fingerprint", "-sha256"],
                         check=True, capture_output=True, text=True).stdout.strip().split("=", 1)[1]
    via = SocatFronts({"tls_off": "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr,fork",
                       "tls_on": "OPENSSL-LISTEN:%%d,bind=127.0.0.1,reuseaddr,fork,cert=%s,key=%s,verify=0"
                                 % (cert, key)})
    via.settings["tls_on"] = {"TLS": "1", "TLSPin": pin}

    def round_trips(setups):
        for s in setups:
            med_us, p99_us = rtt(s.dev, s.cli, o.count, cends=True)
            latency[s.name] = {"tls_rtt_med_us": med_us, "tls_rtt_p99_us": p99_us}

    latency = {}
    names = ["tls_off", "tls_on"]
    try:
        res = transfers(names if rep % 2 == 0 else names[::-1], exe, data, scratch, o, "c", TLS_KEYS, via,
                        ready=round_trips)
    finally:
        via.stop()
    for n in names:
        res[n][-1].update(latency.get(n, {}))
    return res


def print_turns(rep, name, turns):
    print("rep %d %-7s %s" % (rep + 1, name, " ".join(
        "%s=%s" % (k, "/".join(fmt(t[k]) for t in turns if k in t)) for k in turns[-1])), flush=True)


def med(runs, key):
    vals = [r[key] for r in runs if key in r]
    return statistics.median(vals) if vals else None


def fmt(v):
    if v is None:
        return "-"
    return "%.3f" % v if abs(v) < 10 else "%.1f" % v


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--cpeer", required=True, help="the built peer.c")
    ap.add_argument("--relay", required=True, help="the built relay.c")
    ap.add_argument("--mib", type=int, default=64)
    ap.add_argument("--count", type=int, default=2000)
    ap.add_argument("--idle", type=float, default=10.0)
    ap.add_argument("--split-count", type=int, default=200, help="split requests")
    ap.add_argument("--gap-ms", type=int, default=2, help="the application's gap inside a split request")
    ap.add_argument("--rate", type=int, default=100000, help="bytes/s the slow device reads")
    ap.add_argument("--flight-s", type=float, default=8.0, help="seconds of writing toward the slow device")
    ap.add_argument("--turns", type=int, default=5, help="transfers each way of each program per repetition")
    ap.add_argument("--wsize-turns", type=int, default=2, help="turns of the transfers by write size")
    ap.add_argument("--wake-s", type=float, default=60.0, help="seconds over which the idle states' wakeups are counted")
    ap.add_argument("--pty-churn", type=float, default=0.0,
                    help="meanwhile another program makes and ends this many ptys a second")
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--json", help="also write all runs here")
    ap.add_argument("--only", choices=["tolvane", "socat", "relay"], help="one program, no floor (for profiling)")
    ap.add_argument("--phases", default="a2d,d2a,rtt,idle,c_a2d,c_d2a,c_a2d_busy,c_d2a_busy,c_rtt,c_rtt_busy,split,"
                    "flight,s2n_a2d,s2n_d2a,mon_a2d,mon_d2a,wake_port,wake_held,wake_link,wsize_a2d,wsize_d2a,rtt_size,"
                    "lines_a2d,lines_d2a,tls_a2d,tls_d2a",
                    help="comma-separated subset (for profiling)")
    ap.add_argument("--lines", help="the built tolvane-lines (lines phases)")
    ap.add_argument("--lines-ioctl", help="the built bench/lines_ioctl.c")
    ap.add_argument("--wrap", default="", help="command line the program runs under, e.g. a profiler")
    ap.add_argument("--attach", default="", help="command line run on {pid} during each session and the transfers,"
                    " ended by SIGINT")
    a = ap.parse_args()
    o = Opts(a)

    scratch = tempfile.mkdtemp(prefix="tolvane-bench-")
    data = os.path.join(scratch, "data.bin")
    with open(data, "wb") as f:
        f.write(os.urandom(o.size))
    names = [a.only] if a.only else ["tolvane", "socat", "relay"]
    sessions = [(ends, run) for ends, run, phases in SESSIONS if set(phases) & set(o.phases)]
    runs = {n: [] for n in names + ["pty", "tcp", *Ser2net.ACCEPTERS, "mon_closed", "mon_open", "lines_off",
                                    "lines_on", "tls_off", "tls_on"]}
    def keep(rep, res):
        """Adds one repetition's turns to the runs, and prints them."""
        for n, turns in res.items():
            runs[n] += turns
            print_turns(rep, n, turns)

    try:
        for rep in range(a.reps):
            order = names if rep % 2 == 0 else names[::-1]
            for n in order:
                r = {}
                for ends, run in sessions:
                    r.update(session(n, a.exe, data, scratch, o, ends, run))
                runs[n].append(r)
                print("rep %d %-7s %s" % (rep + 1, n, " ".join("%s=%s" % (k, fmt(v)) for k, v in r.items())),
                      flush=True)
            for ends, keys in TRANSFERS:
                if not set(keys) & set(o.phases):
                    continue
                keep(rep, transfers(order, a.exe, data, scratch, o, ends, keys))
            if set(WSIZE_PHASES) & set(o.phases):
                keep(rep, transfers(order, a.exe, data, scratch, o, "c", wsize_keys(o),
                                    turns=o.wsize_turns))
            if set(WAKE_STATES) & set(o.phases):
                for n, r in wake_phase(order, a.exe, data, scratch, o).items():
                    runs[n].append(r)
                    print("rep %d %-7s %s" % (rep + 1, n, " ".join("%s=%s" % (k, fmt(v)) for k, v in r.items())),
                          flush=True)
            if set(SER2NET_KEYS) & set(o.phases) and a.only in (None, "tolvane"):
                modes = list(Ser2net.ACCEPTERS)
                via = Ser2net(scratch)
                try:
                    res = transfers(modes if rep % 2 == 0 else modes[::-1], a.exe, data, scratch, o, "c",
                                    SER2NET_KEYS, via)
                finally:
                    via.stop()
                keep(rep, res)
            if set(MONITOR_KEYS) & set(o.phases) and a.only in (None, "tolvane"):
                keep(rep, monitor_phase(a.exe, data, scratch, o, rep))
            if set(LINES_KEYS) & set(o.phases) and a.only in (None, "tolvane") and o.lines:
                keep(rep, lines_phase(a.exe, data, scratch, o, rep))
            if set(TLS_KEYS) & set(o.phases) and a.only in (None, "tolvane"):
                keep(rep, tls_phase(a.exe, data, scratch, o, rep))
            if not a.only:
                for n in ("pty", "tcp"):
                    r = {}
                    for ends in sorted({ends for ends, _ in sessions} | {ends for ends, keys in TRANSFERS
                                                                         if set(keys) & set(o.phases)}):
                        r.update(floor(n, data, o, o.cpeer if ends == "c" else None))
                    runs[n].append(r)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    if a.json:
        with open(a.json, "w") as f:
            json.dump(runs, f, indent=1)

    print()
    print("Medians of %d runs (transfers: of %d turns each), %d MiB checked transfers, %d round trips of 8 bytes,"
          " %.0f s idle, idle states' wakeups over %.0f s;" % (a.reps, a.turns, a.mib, a.count, a.idle, a.wake_s))
    print("%d split requests (4 bytes, %d ms, 4 bytes); %.0f s of writing toward a device reading %d B/s" %
          (o.split_count, o.gap_ms, o.flight_s, o.rate))
    cols = "%-24s %-7s %10s %10s %9s %10s %9s %10s %10s %8s"
    head = cols % ("figure", "unit", "tolvane", "socat", "ratio", "relay", "relay/s", "pty pair", "tcp", "/pty")
    print(head)
    print("-" * len(head))
    ratio = lambda x, y: "%.2f" % (x / y) if x is not None and y else "-"
    for key, label, unit, _ in ROWS:
        t, s, r = (med(runs.get(n, []), key) for n in ("tolvane", "socat", "relay"))
        p, tcp = med(runs["pty"], key), med(runs["tcp"], key)
        if (t, s, r, p, tcp) == (None,) * 5:
            continue  # a phase not run
        print(cols % (label, unit, fmt(t), fmt(s), ratio(t, s), fmt(r), ratio(r, s), fmt(p), fmt(tcp), ratio(t, p)))
    print("ratio = tolvane/socat, relay/s = relay/socat, /pty = tolvane/pty pair; throughput: higher is better, "
          "the rest: lower is better.")
    print("relay: the least a pty<->TCP relay can do (bench/relay.c, one poll loop in C), as a floor.")
    print("busy: a spinning process on every core during that phase.")
    print("pty pair: application->device = writer on slave, reader on master; tcp: bare loopback.")
    print("Transfers: the programs open at once, taking turns. C ends: the C application and device (peer.c).")
    pair_table(runs, "Tolvane through ser2net (its device a pty, C ends; raw and telnet(rfc2217) accepters):",
               SER2NET_ROWS, ("raw", "rfc2217"), ("raw", "rfc2217"), "rfc2217/raw")
    pair_table(runs, "Tolvane with its monitor open against closed (C ends, an Xvfb of their own):",
               MONITOR_ROWS, ("mon_closed", "mon_open"), ("closed", "open"), "open/closed")
    pair_table(runs, "The application under tolvane-lines against without it (C ends; CPU is Tolvane's):",
               LINES_ROWS, ("lines_off", "lines_on"), ("without", "under"), "under/without")
    pair_table(runs, "Tolvane over TLS against plain, through socat in front of a pty (C ends; a pinned certificate):",
               TLS_ROWS, ("tls_off", "tls_on"), ("plain", "TLS"), "TLS/plain")


def pair_table(runs, title, rows, names, heads, ratio):
    """Two Tolvanes' medians side by side, the second over the first; nothing when neither ran."""
    if not (runs[names[0]] or runs[names[1]]):
        return
    print()
    print(title)
    head = "%-24s %-7s %10s %10s %9s" % ("figure", "unit", *heads, "ratio")
    print(head)
    print("-" * len(head))
    for key, label, unit in rows:
        a, b = med(runs[names[0]], key), med(runs[names[1]], key)
        print("%-24s %-7s %10s %10s %9s" % (label, unit, fmt(a), fmt(b), "%.2f" % (b / a) if a and b else "-"))
    print("ratio = %s; the two Tolvanes open at once, taking turns." % ratio)

if __name__ == "__main__":
    main()
