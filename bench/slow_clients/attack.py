#!/usr/bin/env python3
"""Hostile clients against one HTTP server, and probes that time how a new client fares meanwhile.

Opens PARTIAL connections that each send part of a request head and stop, SILENT connections that
send nothing, and SLOW readers that ask for a large file and then read it at RATE bytes per second
each (with a small receive buffer, so the server's socket buffer fills). While they are held it
times PROBES requests of a small file, each from a new connection, one after the other. Prints one
JSON object: probe latencies, the server's threads and memory before and during the attack, and
how many attacking connections were still open at the end.

Run as root or with a descriptor limit above the connection count (it raises its own limit).
"""
import argparse
import json
import resource
import select
import socket
import statistics
import threading
import time

IP_BIND_ADDRESS_NO_PORT = 24  # Linux: pick the source port at connect time (more tuples per source)


def raise_descriptor_limit(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft >= wanted:
        return
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, max(hard, wanted)))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def proc_status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields


def server_figures(pid):
    status = proc_status(pid)
    return {"threads": int(status["Threads"]), "rss_kib": int(status["VmRSS"].split()[0])}


def open_connections(host, port, count, sources, receive_buffer=None, batch=500):
    """Non-blocking connects in batches (the listen queue is finite); returns the connected sockets."""
    connected = []
    failed = 0
    for start in range(0, count, batch):
        pending = {}
        poller = select.poll()
        for i in range(start, min(count, start + batch)):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_IP, IP_BIND_ADDRESS_NO_PORT, 1)
            if receive_buffer:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
            s.bind((sources[i % len(sources)], 0))
            s.setblocking(False)
            s.connect_ex((host, port))
            pending[s.fileno()] = s
            poller.register(s, select.POLLOUT)
        deadline = time.monotonic() + 10
        while pending and time.monotonic() < deadline:
            for fd, _ in poller.poll(200):
                s = pending.pop(fd, None)
                if s is None:
                    continue
                poller.unregister(fd)
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                    connected.append(s)
                else:
                    failed += 1
                    s.close()
        failed += len(pending)
        for s in pending.values():
            s.close()
    return connected, failed


def send_all(sockets, data):
    for s in sockets:
        try:
            s.send(data)
        except OSError:
            pass


class SlowReaders(threading.Thread):
    """Reads RATE bytes per second from each socket, a quarter second's share at a time."""

    def __init__(self, sockets, rate):
        super().__init__(daemon=True)
        self.sockets = sockets
        self.share = max(1, rate // 4)
        self.received = 0
        self.running = True

    def run(self):
        while self.running:
            started = time.monotonic()
            for s in self.sockets:
                try:
                    self.received += len(s.recv(self.share))
                except (BlockingIOError, OSError):
                    pass
            time.sleep(max(0.0, 0.25 - (time.monotonic() - started)))


def probe(host, port, path, timeout):
    request = f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\nConnection: close\r\n\r\n".encode()
    started = time.monotonic()
    try:
        with socket.create_connection((host, port), timeout=timeout) as s:
            s.sendall(request)
            answer = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                answer += chunk
    except OSError:
        return None
    elapsed = (time.monotonic() - started) * 1000
    return elapsed if answer.startswith(b"HTTP/1.1 200") else None


def still_open(sockets):
    """Sockets the server has not closed: nothing to read, or data without an end."""
    count = 0
    for s in sockets:
        try:
            data = s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT)
            count += 1 if data else 0
        except BlockingIOError:
            count += 1
        except OSError:
            pass
    return count


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(share * (len(ordered) - 1))))]


def hold(args):
    """One holder process: opens its share of the attack, says "ready", and on any input line
    reports what is still open and exits (a process may hold fewer descriptors than the attack)."""
    import sys
    raise_descriptor_limit(args.partial + args.silent + args.slow + 100)
    sources = [f"127.0.1.{i + 1}" for i in range(args.first_source, args.first_source + args.sources)]
    started = time.monotonic()
    slow, slow_failed = open_connections(args.host, args.port, args.slow, sources, receive_buffer=4096)
    send_all(slow, f"GET {args.slow_path} HTTP/1.1\r\nHost: {args.host}\r\n\r\n".encode())
    for s in slow:
        s.setblocking(False)
    readers = SlowReaders(slow, args.rate)
    readers.start()
    partial_head = f"GET {args.probe_path} HTTP/1.1\r\nHost: {args.host}\r\nX-Slow: ".encode()
    partial, partial_failed = open_connections(args.host, args.port, args.partial, sources)
    send_all(partial, partial_head)
    silent, silent_failed = open_connections(args.host, args.port, args.silent, sources)
    print(json.dumps({"ready": True, "setup_seconds": round(time.monotonic() - started, 1)}), flush=True)
    sys.stdin.readline()
    readers.running = False
    readers.join()
    print(json.dumps({
        "opened": {"partial": len(partial), "silent": len(silent), "slow": len(slow)},
        "failed_to_connect": partial_failed + silent_failed + slow_failed,
        "still_open": {"partial": still_open(partial), "silent": still_open(silent), "slow": still_open(slow)},
        "slow_received": readers.received,
        "partial_head_bytes": len(partial_head),
    }), flush=True)


def attack(args):
    import subprocess
    import sys
    before = server_figures(args.pid)
    # Shares of at most HOLDER_SIZE connections, each holder on its own source addresses.
    total = args.partial + args.silent + args.slow
    holders_needed = max(1, -(-total // args.holder_size))
    holders = []
    for i in range(holders_needed):
        share = lambda n: n // holders_needed + (1 if i < n % holders_needed else 0)
        command = [sys.executable, __file__, "--hold", "--port", str(args.port), "--pid", str(args.pid),
                   "--host", args.host, "--partial", str(share(args.partial)), "--silent", str(share(args.silent)),
                   "--slow", str(share(args.slow)), "--rate", str(args.rate), "--slow-path", args.slow_path,
                   "--probe-path", args.probe_path, "--sources", str(args.sources),
                   "--first-source", str(i * args.sources)]
        holders.append(subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True))
    setup = [json.loads(h.stdout.readline())["setup_seconds"] for h in holders]
    time.sleep(args.settle)
    during = server_figures(args.pid)

    latencies, failures = [], 0
    for _ in range(args.probes):
        elapsed = probe(args.host, args.port, args.probe_path, timeout=10)
        if elapsed is None:
            failures += 1
        else:
            latencies.append(elapsed)
        time.sleep(args.interval)
    after = server_figures(args.pid)
    reports = []
    for h in holders:
        h.stdin.write("report\n")
        h.stdin.flush()
    for h in holders:
        reports.append(json.loads(h.stdout.readline()))
        h.wait()
    opened = {k: sum(r["opened"][k] for r in reports) for k in ("partial", "silent", "slow")}
    attacked = sum(opened.values())
    result = {
        "connections": dict(opened, failed_to_connect=sum(r["failed_to_connect"] for r in reports),
                            setup_seconds=max(setup)),
        "still_open_at_end": {k: sum(r["still_open"][k] for r in reports) for k in ("partial", "silent", "slow")},
        "slow_readers_received_bytes": sum(r["slow_received"] for r in reports),
        "probes": {"answered": len(latencies), "failed": failures,
                   "p50_ms": round(statistics.median(latencies), 2) if latencies else None,
                   "p99_ms": round(percentile(latencies, 0.99), 2) if latencies else None,
                   "max_ms": round(max(latencies), 2) if latencies else None},
        "server": {"before": before, "during": during, "after_probes": after},
        "rss_per_connection_bytes": round((during["rss_kib"] - before["rss_kib"]) * 1024 / max(attacked, 1), 1),
        "partial_head_bytes": reports[0]["partial_head_bytes"],
    }
    print(json.dumps(result))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--pid", type=int, required=True, help="the server process, for threads and memory")
    parser.add_argument("--partial", type=int, default=10000)
    parser.add_argument("--silent", type=int, default=10000)
    parser.add_argument("--slow", type=int, default=1000)
    parser.add_argument("--rate", type=int, default=1024, help="bytes per second per slow reader")
    parser.add_argument("--slow-path", default="/big.bin")
    parser.add_argument("--probe-path", default="/1k.bin")
    parser.add_argument("--probes", type=int, default=100)
    parser.add_argument("--interval", type=float, default=0.02)
    parser.add_argument("--settle", type=float, default=2.0)
    parser.add_argument("--sources", type=int, default=4, help="loopback source addresses per holder")
    parser.add_argument("--holder-size", type=int, default=8000, help="connections per holder process")
    parser.add_argument("--hold", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--first-source", type=int, default=0, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.hold:
        hold(args)
    else:
        attack(args)


if __name__ == "__main__":
    main()
