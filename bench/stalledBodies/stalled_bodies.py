#!/usr/bin/env python3
"""Resident memory of brindle while peers stall in the middle of large request bodies.

Starts the given brindle binary on a free loopback port with a configuration of its
own, opens N connections at once that each declare a 10 MiB body, send all of it
but the last byte and then stall, and prints brindle's VmRSS before, once every
body has been sent, and every 5 s after that. Two targets:

  open     POST /nothing: a path any peer may use; the body is read
  guarded  POST /api from a peer that nodeAllowHosts does not list

Not a test: it prints figures, e.g.

  python3 bench/stalledBodies/stalled_bodies.py build/release/bin/brindle --target open
"""
import argparse
import concurrent.futures
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

DECLARED = 10 * 1024 * 1024


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def wait_listening(port, bound=30):
    deadline = time.time() + bound
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.1)
    return False


def stall(port, path, sent):
    """A connection that declares DECLARED bytes, sends `sent` of them, then nothing."""
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {DECLARED}\r\n\r\n".encode())
    s.settimeout(10)
    chunk = b"x" * 65536
    left = sent
    try:
        while left > 0:
            n = s.send(chunk[: min(left, len(chunk))])
            left -= n
    except OSError:
        pass  # refused and closed by the server
    return s


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("brindle")
    ap.add_argument("--target", choices=["open", "guarded"], default="open")
    ap.add_argument("--connections", type=int, default=50)
    ap.add_argument("--watch", type=int, default=40, help="seconds to watch after the bodies stalled")
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="brindle-stalled-")
    port = free_port()
    conf = os.path.join(work, "redudev.conf")
    with open(conf, "w") as f:
        f.write(f"nodePort={port}\nLogDir={work}/log\n")
        # The loopback peer is refused on /api unless the allow list names it.
        f.write("nodeAllowHosts=10.9.9.9\n" if args.target == "guarded" else "nodeAllowHosts=localhost\n")
    proc = subprocess.Popen([args.brindle, "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if not wait_listening(port):
            sys.exit("brindle did not start listening")
        time.sleep(1)
        print(f"target {args.target}, {args.connections} connections, {DECLARED - 1} of {DECLARED} bytes each")
        print(f"before: {rss_mib(proc.pid):.0f} MiB")
        path = "/api" if args.target == "guarded" else "/nothing"
        start = time.time()
        with concurrent.futures.ThreadPoolExecutor(max_workers=args.connections) as pool:
            peers = list(pool.map(lambda _: stall(port, path, DECLARED - 1), range(args.connections)))
        sent = time.time()
        open_peers = sum(1 for p in peers if not closed(p))
        print(f"all sent after {sent - start:.1f} s: {rss_mib(proc.pid):.0f} MiB, {open_peers} connections open")
        for t in range(5, args.watch + 1, 5):
            time.sleep(max(0, sent + t - time.time()))
            open_peers = sum(1 for p in peers if not closed(p))
            print(f"{t:>3} s later: {rss_mib(proc.pid):.0f} MiB, {open_peers} connections open")
        for p in peers:
            p.close()
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=10)


def closed(sock):
    """True when the server has closed the connection (EOF or reset)."""
    sock.setblocking(False)
    try:
        while True:
            data = sock.recv(65536)
            if not data:
                return True
    except BlockingIOError:
        return False
    except OSError:
        return True


if __name__ == "__main__":
    main()
