"""What the kernel holds for the program's connections, seen from outside
the program (tests/e2e/fault_schedules.py).

The program's socket is found with ss by its two ports; the device's own
socket is asked directly. Nothing here touches the program's descriptors.
"""

import fcntl
import os
import signal
import struct
import subprocess
import termios
import threading
import time

TIOCOUTQ = termios.TIOCOUTQ
FIONREAD = termios.FIONREAD


def ss(*filters):
    """Lines of `ss -tnH` for the given state/filter words ([] when ss fails)."""
    try:
        r = subprocess.run(["ss", "-tnH", *filters], capture_output=True, text=True, timeout=5)
    except (OSError, subprocess.TimeoutExpired):
        return []
    return [line for line in r.stdout.splitlines() if line.strip()]


def program_socket(local_port, device_port):
    """(state, Recv-Q, Send-Q, inode) of the program's socket local_port ->
    device_port, or None when the kernel has none. Send-Q is what the
    program handed the kernel that the device has not acknowledged: unsent
    and in flight. Inode 0: no process holds the socket any more (an orphan
    the kernel finishes alone)."""
    for line in ss("-e", "state", "all", "( sport = :%d and dport = :%d )" % (local_port, device_port)):
        f = line.split()
        try:
            ino = next((int(x[4:]) for x in f if x.startswith("ino:")), 0)
            return f[0], int(f[1]), int(f[2]), ino
        except (IndexError, ValueError):
            continue
    return None


def program_holds(local_port, device_port):
    """The program still holds its socket of this connection open."""
    q = program_socket(local_port, device_port)
    return q is not None and q[3] != 0 and q[0] not in ("TIME-WAIT", "CLOSE", "UNCONN")


def syn_sent(device_port):
    """Local ports of the attempts toward device_port still waiting for an answer."""
    ports = []
    for line in ss("state", "syn-sent", "( dport = :%d )" % device_port):
        f = line.split()
        try:
            ports.append(int(f[2].rsplit(":", 1)[1]))
        except (IndexError, ValueError):
            continue
    return ports


def own_queue(sock, which):
    """Bytes in the device socket's own send queue (TIOCOUTQ: sent and not
    acknowledged) or receive queue (FIONREAD); None when it cannot be told."""
    try:
        return struct.unpack("i", fcntl.ioctl(sock.fileno(), which, b"\0\0\0\0"))[0]
    except (OSError, ValueError):  # ValueError: closed already
        return None


def program_pid(pid):
    """The program itself: pid, or the child strace started."""
    try:
        with open("/proc/%d/comm" % pid) as f:
            if f.read().strip() != "strace":
                return pid
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            kids = f.read().split()
        return int(kids[0]) if kids else pid
    except (OSError, ValueError):
        return pid


class Freeze:
    """Holds the program still (SIGSTOP, every thread stopped) for a
    measurement whose answer its next write would change; nests across the
    device's threads. A program that is gone is not waited for."""

    def __init__(self):
        self.pid = None
        self.lock = threading.Lock()
        self.depth = 0

    def stopped(self):
        try:
            for task in os.listdir("/proc/%d/task" % self.pid):
                with open("/proc/%d/task/%s/stat" % (self.pid, task)) as f:
                    state = f.read().rsplit(")", 1)[1].split()[0]
                if state not in ("T", "t", "Z", "X"):
                    return False
        except OSError:
            return True
        return True

    def __enter__(self):
        with self.lock:
            self.depth += 1
            if self.depth == 1 and self.pid:
                try:
                    os.kill(self.pid, signal.SIGSTOP)
                except OSError:
                    return self
                end = time.monotonic() + 0.5
                while not self.stopped() and time.monotonic() < end:
                    time.sleep(0.0005)
        return self

    def __exit__(self, *exc):
        with self.lock:
            self.depth -= 1
            if self.depth == 0 and self.pid:
                try:
                    os.kill(self.pid, signal.SIGCONT)
                except OSError:
                    pass
        return False
