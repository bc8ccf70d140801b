#!/usr/bin/env python3
"""Turns the rows run.sh collected (results.tsv) into Markdown tables with the ratios
quorvel/nginx and quorvel/lighttpd.

Usage: report.py RESULTS.tsv BIG_BYTES IDLE_COUNT DURATION
"""
import sys

QUORVEL = [("quorvel-log0", "quorvel (log off)"), ("quorvel-log1", "quorvel (log 1)")]
PEERS = ["nginx", "lighttpd"]
SERVERS = [name for name, _ in QUORVEL] + PEERS
LABEL = dict(QUORVEL + [(peer, peer) for peer in PEERS])


def ratio(ours, theirs):
    return "%.2f" % (ours / theirs) if theirs else "-"


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(str(cell) for cell in row) + " |" for row in rows]
    return "\n".join(lines)


def main():
    path, big_bytes, idle_count, duration = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    rps, big, idle, notes = {}, {}, {}, []
    for line in open(path):
        kind, *fields = line.rstrip("\n").split("\t")
        if kind == "rps":
            server, mode, file, connections, value, p50, p99, errors = fields
            rps[(server, mode, file, int(connections))] = (float(value), float(p50), float(p99), int(errors))
            if int(errors):
                notes.append("%s, %s, %s, %s connections: %s socket errors or non-2xx answers"
                             % (LABEL[server], mode, file, connections, errors))
        elif kind == "big":
            big[fields[0]] = float(fields[1]) / 1e6
        elif kind == "idle":
            server, mode, opened, still_open, rss_before, rss_after, threads_before, threads_after, served = fields
            idle[(server, mode)] = dict(opened=opened, still_open=still_open, rss_before=int(rss_before),
                                        rss_after=int(rss_after), threads_before=threads_before,
                                        threads_after=threads_after, served=float(served))
        elif kind == "load":
            notes.append("load average (1, 5, 15 min) at the %s: %s" % (fields[0], fields[1]))
        elif kind == "loglines":
            notes.append("the level-1 log received %s lines" % fields[0])

    print("### Requests per second (wrk, %s per row)\n" % duration)
    header = ["connection", "file", "conns"] + [LABEL[s] for s in SERVERS]
    header += ["%s / %s" % (LABEL[q], peer) for q, _ in QUORVEL for peer in PEERS]
    rows = []
    for mode, file, connections in sorted({key[1:] for key in rps}, key=lambda k: (k[0] != "close", k[1] != "1k", k[2])):
        values = [rps.get((server, mode, file, connections), (0, 0, 0, 0))[0] for server in SERVERS]
        row = ["new per request" if mode == "close" else "keep-alive", file, connections]
        row += ["%.0f" % value for value in values]
        row += [ratio(values[SERVERS.index(q)], values[SERVERS.index(peer)]) for q, _ in QUORVEL for peer in PEERS]
        rows.append(row)
    print(table(header, rows))

    print("\n### Latency p50 / p99 (ms)\n")
    header = ["connection", "file", "conns"] + [LABEL[s] for s in SERVERS]
    rows = []
    for mode, file, connections in sorted({key[1:] for key in rps}, key=lambda k: (k[0] != "close", k[1] != "1k", k[2])):
        row = ["new per request" if mode == "close" else "keep-alive", file, connections]
        for server in SERVERS:
            _, p50, p99, _ = rps.get((server, mode, file, connections), (0, 0, 0, 0))
            row.append("%.2f / %.2f" % (p50, p99))
        rows.append(row)
    print(table(header, rows))

    print("\n### Throughput of one %d MiB file (curl, median of 3, MB/s)\n" % (big_bytes // 1048576))
    header = [LABEL[s] for s in SERVERS] + ["%s / %s" % (LABEL[q], peer) for q, _ in QUORVEL for peer in PEERS]
    row = ["%.0f" % big.get(s, 0) for s in SERVERS]
    row += [ratio(big.get(q, 0), big.get(peer, 0)) for q, _ in QUORVEL for peer in PEERS]
    print(table(header, [row]))

    print("\n### %d idle connections held\n" % idle_count)
    print("keep-alive: each connection had one request answered and stays open; bare: opened, nothing sent.")
    print("RSS summed over the server's processes; 'served' = keep-alive 1k rps at 8 connections while they")
    print("are held, against the same row without them.\n")
    header = ["server", "idle kind", "held / still open", "RSS before (KiB)", "RSS held (KiB)",
              "KiB per connection", "threads before / held", "rps while held", "vs without"]
    rows = []
    per_connection = {}
    for server in SERVERS:
        for mode in ("keepalive", "bare"):
            entry = idle.get((server, mode))
            if not entry:
                continue
            per = (entry["rss_after"] - entry["rss_before"]) / idle_count
            per_connection[(server, mode)] = per
            baseline = rps.get((server, "keepalive", "1k", 8), (0,))[0]
            rows.append([LABEL[server], mode, "%s / %s" % (entry["opened"], entry["still_open"]), entry["rss_before"],
                         entry["rss_after"], "%.1f" % per, "%s / %s" % (entry["threads_before"], entry["threads_after"]),
                         "%.0f" % entry["served"], ratio(entry["served"], baseline)])
    print(table(header, rows))
    rows = []
    for q, _ in QUORVEL:
        for mode in ("keepalive", "bare"):
            rows.append([LABEL[q], mode] + [ratio(per_connection.get((q, mode), 0), per_connection.get((peer, mode), 0))
                                            for peer in PEERS])
    print("\nMemory per idle connection, ratios:\n")
    print(table(["", "idle kind"] + ["/ " + peer for peer in PEERS], rows))

    if notes:
        print("\nNotes:\n" + "\n".join("- " + note for note in notes))


if __name__ == "__main__":
    main()
