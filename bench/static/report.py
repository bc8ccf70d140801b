#!/usr/bin/env python3
"""Turns the rows run.sh collected (results.tsv) into Markdown tables with the ratios
quorvel/nginx and quorvel/lighttpd. Each figure of a wrk row is the median of its rounds; each
ratio of a wrk row is the median of its rounds' own ratios (the servers of one round ran back to
back, so a stretch of slower machine touches both sides of such a ratio alike).

Usage: report.py RESULTS.tsv BIG_BYTES IDLE_COUNT RUN_DESCRIPTION
"""
import statistics
import sys

QUORVEL = [("quorvel-log0", "quorvel (log off)"), ("quorvel-log1", "quorvel (log 1)")]
PEERS = ["nginx", "lighttpd"]
SERVERS = [name for name, _ in QUORVEL] + PEERS
LABEL = dict(QUORVEL + [(peer, peer) for peer in PEERS])
MODE_LABEL = {"close": "new per request", "keepalive": "keep-alive"}
IDLE_KINDS = ("keepalive", "bare")


def ratio(ours, theirs):
    return "%.2f" % (ours / theirs) if theirs else "-"


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(str(cell) for cell in row) + " |" for row in rows]
    return "\n".join(lines)


def read(path):
    runs, rounds, big, idle, notes = {}, {}, {}, {}, []
    for line in open(path):
        kind, *fields = line.rstrip("\n").split("\t")
        if kind == "rps":
            server, mode, file, connections, round_number, rps, p50, p99, errors = fields
            runs.setdefault((server, mode, file, int(connections)), []).append(
                (float(rps), float(p50), float(p99), int(errors)))
            rounds.setdefault((mode, file, int(connections), int(round_number)), {})[server] = float(rps)
        elif kind == "big":
            big[fields[0]] = float(fields[1]) / 1e6
        elif kind == "idle":
            (server, mode, opened, still_open, rss_before, rss_after, threads_before, threads_after,
             served_before, served) = fields
            idle[(server, mode)] = dict(opened=opened, still_open=still_open, rss_before=int(rss_before),
                                        rss_after=int(rss_after), threads_before=threads_before,
                                        threads_after=threads_after, served_before=float(served_before),
                                        served=float(served))
        elif kind == "load":
            notes.append("load average (1, 5, 15 min) at the %s: %s" % (fields[0], fields[1]))
        elif kind == "loglines":
            notes.append("the level-1 logs received %s lines" % fields[0])
    rows = {}
    for key, values in runs.items():
        rows[key] = tuple(statistics.median(v[i] for v in values) for i in range(3)) + (sum(v[3] for v in values),)
        if rows[key][3]:
            notes.append("%s, %s, %s, %d connections: %d socket errors or non-2xx answers"
                         % (LABEL[key[0]], MODE_LABEL[key[1]], key[2], key[3], rows[key][3]))
    return rows, paired_ratios(rounds), big, idle, notes


def paired_ratios(rounds):
    """(ours, peer, mode, file, connections) -> median over the rounds of ours/peer in that round."""
    per_round = {}
    for (mode, file, connections, _), figures in rounds.items():
        for ours, _ in QUORVEL:
            for peer in PEERS:
                if figures.get(ours) and figures.get(peer):
                    per_round.setdefault((ours, peer, mode, file, connections), []).append(
                        figures[ours] / figures[peer])
    return {key: statistics.median(values) for key, values in per_round.items()}


def row_keys(rows):
    return sorted({key[1:] for key in rows}, key=lambda k: (k[0] != "close", k[1] != "1k", k[2]))


def main():
    path, big_bytes, idle_count, description = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    rows, ratios, big, idle, notes = read(path)
    missing = (0.0, 0.0, 0.0, 0)

    print("### Requests per second (wrk, median of %s per server and row; ratios: median of the"
          " rounds' own ratios)\n" % description)
    header = ["connection", "file", "conns"] + [LABEL[s] for s in SERVERS]
    header += ["%s / %s" % (LABEL[q], peer) for q, _ in QUORVEL for peer in PEERS]
    lines = []
    for mode, file, connections in row_keys(rows):
        values = [rows.get((server, mode, file, connections), missing)[0] for server in SERVERS]
        line = [MODE_LABEL[mode], file, connections] + ["%.0f" % value for value in values]
        line += ["%.2f" % ratios[(q, peer, mode, file, connections)]
                 if (q, peer, mode, file, connections) in ratios else "-" for q, _ in QUORVEL for peer in PEERS]
        lines.append(line)
    print(table(header, lines))

    print("\n### Latency p50 / p99 (ms)\n")
    lines = []
    for mode, file, connections in row_keys(rows):
        line = [MODE_LABEL[mode], file, connections]
        for server in SERVERS:
            _, p50, p99, _ = rows.get((server, mode, file, connections), missing)
            line.append("%.2f / %.2f" % (p50, p99))
        lines.append(line)
    print(table(["connection", "file", "conns"] + [LABEL[s] for s in SERVERS], lines))

    print("\n### Throughput of one %d MiB file (curl, median of 3, MB/s)\n" % (big_bytes // 1048576))
    header = [LABEL[s] for s in SERVERS] + ["%s / %s" % (LABEL[q], peer) for q, _ in QUORVEL for peer in PEERS]
    line = ["%.0f" % big.get(s, 0) for s in SERVERS]
    line += [ratio(big.get(q, 0), big.get(peer, 0)) for q, _ in QUORVEL for peer in PEERS]
    print(table(header, [line]))

    print("\n### %d idle connections held\n" % idle_count)
    print("keep-alive: each connection had one request answered and stays open; bare: opened, nothing")
    print("sent. RSS summed over the server's processes. rps: keep-alive 1 KiB at 8 connections (median")
    print("of 3 runs), just before the idle connections were opened and while they are held.\n")
    header = ["server", "idle kind", "held / still open", "RSS before (KiB)", "RSS held (KiB)",
              "KiB per connection", "threads before / held", "rps before", "rps while held", "ratio"]
    lines = []
    per_connection = {}
    for server in SERVERS:
        for kind in IDLE_KINDS:
            entry = idle.get((server, kind))
            if not entry:
                continue
            per = (entry["rss_after"] - entry["rss_before"]) / idle_count
            per_connection[(server, kind)] = per
            lines.append([LABEL[server], kind, "%s / %s" % (entry["opened"], entry["still_open"]),
                          entry["rss_before"], entry["rss_after"], "%.1f" % per,
                          "%s / %s" % (entry["threads_before"], entry["threads_after"]),
                          "%.0f" % entry["served_before"], "%.0f" % entry["served"],
                          ratio(entry["served"], entry["served_before"])])
    print(table(header, lines))
    lines = [[LABEL[q], kind] + [ratio(per_connection.get((q, kind), 0), per_connection.get((peer, kind), 0))
                                 for peer in PEERS]
             for q, _ in QUORVEL for kind in IDLE_KINDS]
    print("\nMemory per idle connection, quorvel / peer (\"-\": the peer's RSS did not grow):\n")
    print(table(["", "idle kind"] + ["/ " + peer for peer in PEERS], lines))

    if notes:
        print("\nNotes:\n" + "\n".join("- " + note for note in notes))


if __name__ == "__main__":
    main()
