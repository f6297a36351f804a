#!/usr/bin/env python3
"""Tolvane against socat on the same job: a serial application on a pty link,
a TCP device server on loopback, and the program in between. Figures for the
bare pty pair and bare loopback TCP are the floor. Run by bench/run inside a
loopback-only network namespace."""

import argparse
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
TICK = os.sysconf("SC_CLK_TCK")


def wait_until(pred, timeout=15.0, step=0.01):
    end = time.monotonic() + timeout
    while True:
        v = pred()
        if v or time.monotonic() > end:
            return v
        time.sleep(step)


class Peer:
    def __init__(self, args, data, pass_fds=()):
        self.p = subprocess.Popen([sys.executable, PEER, "--data", data, *args], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True, pass_fds=pass_fds)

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


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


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


class Program:
    """The program under test: started fresh for one session, port at self.link."""

    def __init__(self, name, port, exe, scratch, wrap=()):
        self.name = name
        self.dir = tempfile.mkdtemp(prefix="bench-%s-" % name, dir=scratch)
        env = dict(os.environ)
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        if name == "tolvane":
            run = os.path.join(self.dir, "run")
            os.makedirs(run, mode=0o700)
            os.makedirs(os.path.join(self.dir, "config"))
            shutil.copy2(exe, os.path.join(self.dir, "tolvane"))
            with open(os.path.join(self.dir, "settings.ini"), "w") as f:
                f.write("[Settings]\nIP=127.0.0.1\nPort=%d\nCOM=BENCH\nAutoCreatePort=1\nHide on Start=1\n"
                        "AllwaysConnected=1\nIdleDisconnect=0\nDisconnectTimeout=5\nStrictBaudrate=0\n" % port)
            env.update(XDG_RUNTIME_DIR=run, XDG_CONFIG_HOME=os.path.join(self.dir, "config"), HOME=self.dir,
                       QT_QPA_PLATFORM="offscreen")
            self.link = os.path.join(run, "tolvane", "BENCH")
            argv = [os.path.join(self.dir, "tolvane")]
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


def rtt(dev, cli, count):
    dev.send("echo %d" % (8 * count))
    cli.send("rtt %d" % count)
    r = cli.result()
    dev.result()
    if not r.get("ok"):
        raise RuntimeError("echo came back changed")
    t = sorted(r["rtt_ns"])
    return t[len(t) // 2] / 1000.0, t[min(len(t) - 1, int(len(t) * 0.99))] / 1000.0


def session(name, exe, data, size, count, idle_s, scratch, phases, wrap=(), attach=""):
    """One fresh program instance: both throughputs, latency, idle wakeups, peak memory."""
    lsock = listener()
    port = lsock.getsockname()[1]
    dev = Peer(["--listen-fd", str(lsock.fileno())], data, pass_fds=(lsock.fileno(),))
    prog = Program(name, port, exe, scratch, wrap)
    lsock.close()
    cli = None
    try:
        dev.wait_ready()  # the program's link is connected
        cli = Peer(["--tty", prog.link], data)
        cli.wait_ready()
        pid = prog.p.pid
        watcher = None
        if attach:
            watcher = subprocess.Popen(attach.replace("{pid}", str(pid)).split())
            time.sleep(1.0)  # let it attach
        r = {}
        for key, to_dev in (("a2d", True), ("d2a", False)):
            if key not in phases:
                continue
            c0 = cpu_ticks(pid)
            r[key] = throughput(dev, cli, size, to_dev)
            r[key + "_cpu_ms_per_mib"] = (cpu_ticks(pid) - c0) / TICK * 1000.0 / (size / MiB)
        if "rtt" in phases:
            r["rtt_med_us"], r["rtt_p99_us"] = rtt(dev, cli, count)
        if "idle" in phases:
            time.sleep(1.0)  # let the last activity settle
            s0 = ctx_switches(pid)
            time.sleep(idle_s)
            r["idle_wakeups_per_s"] = (ctx_switches(pid) - s0) / idle_s
        r["vmhwm_mib"] = vm_hwm_kib(pid) / 1024.0
        if watcher:
            watcher.send_signal(signal.SIGINT)
            watcher.wait()
        if prog.p.poll() is not None:
            raise RuntimeError("%s ended during the run" % name)
        return r
    finally:
        if cli:
            cli.close()
        dev.close()
        prog.stop()


def floor(kind, data, size, count):
    if kind == "pty":
        master, slave = pty.openpty()
        # writer on the slave, reader on the master, as the application and the program
        dev = Peer(["--fd", str(master)], data, pass_fds=(master,))
        cli = Peer(["--fd", str(slave)], data, pass_fds=(slave,))
        os.close(master)
        os.close(slave)
    else:
        lsock = listener()
        dev = Peer(["--listen-fd", str(lsock.fileno())], data, pass_fds=(lsock.fileno(),))
        cli = Peer(["--connect", str(lsock.getsockname()[1])], data)
        lsock.close()
    try:
        dev.wait_ready()
        cli.wait_ready()
        r = {"a2d": throughput(dev, cli, size, True), "d2a": throughput(dev, cli, size, False)}
        r["rtt_med_us"], r["rtt_p99_us"] = rtt(dev, cli, count)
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
]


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
    ap.add_argument("--mib", type=int, default=64)
    ap.add_argument("--count", type=int, default=2000)
    ap.add_argument("--idle", type=float, default=10.0)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--json", help="also write all runs here")
    ap.add_argument("--only", choices=["tolvane", "socat"], help="one program, no floor (for profiling)")
    ap.add_argument("--phases", default="a2d,d2a,rtt,idle", help="comma-separated subset (for profiling)")
    ap.add_argument("--wrap", default="", help="command line the program runs under, e.g. a profiler")
    ap.add_argument("--attach", default="", help="command line run on {pid} during the phases, ended by SIGINT")
    a = ap.parse_args()

    size = a.mib * MiB
    scratch = tempfile.mkdtemp(prefix="tolvane-bench-")
    data = os.path.join(scratch, "data.bin")
    with open(data, "wb") as f:
        f.write(os.urandom(size))
    names = [a.only] if a.only else ["tolvane", "socat"]
    runs = {n: [] for n in names + ["pty", "tcp"]}
    try:
        for rep in range(a.reps):
            order = names if rep % 2 == 0 else names[::-1]
            for n in order:
                r = session(n, a.exe, data, size, a.count, a.idle, scratch, a.phases.split(","), a.wrap.split(),
                            a.attach)
                runs[n].append(r)
                print("rep %d %-7s %s" % (rep + 1, n, " ".join("%s=%s" % (k, fmt(v)) for k, v in r.items())),
                      flush=True)
            if not a.only:
                for n in ("pty", "tcp"):
                    runs[n].append(floor(n, data, size, a.count))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    if a.json:
        with open(a.json, "w") as f:
            json.dump(runs, f, indent=1)

    print()
    print("Medians of %d runs, %d MiB checked transfers, %d round trips of 8 bytes, %.0f s idle" %
          (a.reps, a.mib, a.count, a.idle))
    head = "%-24s %-7s %10s %10s %9s %10s %10s" % ("figure", "unit", "tolvane", "socat", "ratio", "pty pair", "tcp")
    print(head)
    print("-" * len(head))
    for key, label, unit, _ in ROWS:
        t, s = med(runs.get("tolvane", []), key), med(runs.get("socat", []), key)
        ratio = "%.2f" % (t / s) if t is not None and s else "-"
        print("%-24s %-7s %10s %10s %9s %10s %10s" % (label, unit, fmt(t), fmt(s), ratio,
                                                    fmt(med(runs["pty"], key)), fmt(med(runs["tcp"], key))))
    print("ratio = tolvane/socat; throughput: higher is better, the rest: lower is better.")
    print("pty pair: application->device = writer on slave, reader on master; tcp: bare loopback.")


if __name__ == "__main__":
    main()
