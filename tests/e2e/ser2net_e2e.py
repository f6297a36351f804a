"""ser2net on 127.0.0.1 in the loopback-only namespace.

gensio finds no usable address for a TCP accepter in a namespace that has
only loopback, so ser2net listens on a unix socket and socat puts it on
127.0.0.1.
"""

import os
import subprocess

from tolvane_e2e import free_tcp_port, wait_until


def listening(port):
    """Whether something listens on TCP port on this host."""
    out = subprocess.run(["ss", "-Htln", "sport", "=", ":%d" % port], capture_output=True, text=True).stdout
    return bool(out.strip())


def ser2net_on_loopback(case, accepter, device, line, connector=None):
    """Starts ser2net serving the serial device at path device (set to line,
    e.g. "9600n81") through accepter ("unix" for raw bytes,
    "telnet(rfc2217),unix" for RFC 2217) and socat carrying 127.0.0.1's TCP
    to it; returns the TCP port. connector, when given, replaces the serial
    device (a gensio such as "file(outfile=PATH)"). case (an AcceptanceCase)
    ends both when it is done and fails when either does not come up."""
    d = case.scratch()
    sock, conf = os.path.join(d, "ser2net.sock"), os.path.join(d, "ser2net.yaml")
    with open(conf, "w") as f:
        f.write("%%YAML 1.1\n---\nconnection: &dev\n  accepter: %s,%s\n"
                "  connector: %s\n" % (accepter, sock, connector or "serialdev,%s,%s,local" % (device, line)))
    s2n = case.process(["ser2net", "-n", "-u", "-P", os.path.join(d, "ser2net.pid"), "-c", conf],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    case.addCleanup(s2n.kill)  # it does not end on SIGTERM
    case.assertTrue(wait_until(lambda: os.path.exists(sock), 10), "ser2net does not listen")
    port = free_tcp_port()
    case.process(["socat", "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr,fork" % port, "UNIX-CONNECT:%s" % sock],
                 stderr=subprocess.DEVNULL)
    case.assertTrue(wait_until(lambda: listening(port), 10), "socat does not listen")
    return port


def pyserial_rfc2217_server(case):
    """Starts pyserial's example RFC 2217 server on a loop:// port (what is
    written comes back; RTS reads back as CTS, DTR as DSR), verbose; returns
    its TCP port and a function that reads its log."""
    example = [p for p in subprocess.run(["dpkg", "-L", "python3-serial"], capture_output=True,
                                         text=True).stdout.split() if p.endswith("/rfc2217_server.py")]
    case.assertTrue(example, "python3-serial ships no rfc2217_server.py")
    port = free_tcp_port()
    log_path = os.path.join(case.scratch(), "server.log")
    with open(log_path, "wb") as log:
        case.process(["/usr/bin/python3", example[0], "-v", "-p", str(port), "loop://"],
                     stdout=subprocess.DEVNULL, stderr=log)
    case.assertTrue(wait_until(lambda: listening(port), 20), "rfc2217_server.py does not listen")

    def server_log():
        with open(log_path, errors="replace") as f:
            return f.read()
    return port, server_log
