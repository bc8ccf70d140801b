#!/usr/bin/env python3
"""Turns the rows bench/smtp/run.sh collected (results.tsv) into Markdown tables: messages per
second accepted and delivered, Quorvel beside Postfix (median of the rounds, and the median of
each round's own ratio quorvel/postfix), then Quorvel's memory with messages waiting.

Usage: report.py RESULTS.tsv MESSAGES CLIENTS SIZE
"""
import json
import statistics
import sys

MODES = {"per-message": "new connection per message", "session": "one session per client"}


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(str(cell) for cell in row) + " |" for row in rows]
    return "\n".join(lines)


def rate(result, key):
    seconds = result.get(key)
    return result["messages"] / seconds if seconds else None


def main():
    path, messages, clients, size = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    runs, notes, queue, postfix = {}, [], None, "?"
    for line in open(path):
        kind, *fields = line.rstrip("\n").split("\t")
        if kind == "rate":
            server, mode, round_number, result = fields[0], fields[1], int(fields[2]), json.loads(fields[3])
            runs.setdefault((mode, round_number), {})[server] = result
            expected = result["messages"] - result["failures"]
            sink = result.get("sink", [0, 0, 0])
            if result["failures"] or result.get("deliver_s") is None or sink[0] != expected or sink[1] != expected:
                notes.append("%s, %s, round %d: %d refused, sink counted %s (messages, distinct, recipients)%s"
                             % (server, mode, round_number, result["failures"], sink,
                                ": " + result.get("first_failure", "") if result["failures"] else ""))
        elif kind == "queue":
            queue = fields
        elif kind == "postfix":
            postfix = fields[0]
        elif kind == "load":
            notes.append("load average (1, 5, 15 min) at the start: %s" % fields[0])

    rows = []
    for mode, label in MODES.items():
        rounds = [results for (m, _), results in sorted(runs.items()) if m == mode]
        if not rounds:
            continue
        row = [label]
        for key in ("accept_s", "deliver_s"):
            figures = {server: [rate(r[server], key) for r in rounds if server in r] for server in ("quorvel", "postfix")}
            medians = {server: statistics.median([f for f in values if f] or [0]) for server, values in figures.items()}
            ratios = [rate(r["quorvel"], key) / rate(r["postfix"], key) for r in rounds
                      if "quorvel" in r and "postfix" in r and rate(r["quorvel"], key) and rate(r["postfix"], key)]
            row += ["%.0f" % medians["quorvel"], "%.0f" % medians["postfix"],
                    "%.2f" % statistics.median(ratios) if ratios else "-"]
        rows.append(row)
    print("## Mail: %d messages of %s bytes from %s concurrent clients, to a local smart host\n"
          % (messages, size, clients))
    print(table(["clients", "accepted/s quorvel", "accepted/s postfix " + postfix, "ratio",
                 "delivered/s quorvel", "delivered/s postfix", "ratio"], rows))
    print("\nAccepted: until the server had answered 250 to every message's data. Delivered: until the "
          "smart host held every message, each once (from the first connection). Median of the rounds; the "
          "ratio is quorvel/postfix (above 1 = Quorvel faster), the median of each round's own ratio.")

    if queue:
        count, sent, waiting, rss_idle, rss_queued, hwm, drained, left = queue
        sent, drained = json.loads(sent), json.loads(drained)
        print("\n## Quorvel with %s messages waiting (smart host down)\n" % count)
        print(table(["", "value"], [
            ["accepted", "%d of %s in %.1f s" % (sent["messages"] - sent["failures"], count, sent["accept_s"])],
            ["waiting in the store after one attempt each", waiting],
            ["RSS before / with the messages waiting", "%.1f MiB / %.1f MiB" % (int(rss_idle) / 1024, int(rss_queued) / 1024)],
            ["peak RSS (VmHWM)", "%.1f MiB" % (int(hwm) / 1024)],
            ["smart host up: all delivered after", "-" if drained["wait_s"] is None else "%.1f s" % drained["wait_s"]],
            ["the smart host counted (messages, distinct, recipients)", tuple(drained["sink"])],
            ["left in the store afterwards", left],
        ]))
        print("\nRetries start at 2 s and double, so the time to deliver after the smart host came up is "
              "mostly the wait for each message's next attempt.")
    if notes:
        print("\n" + "\n".join("- " + note for note in notes))


if __name__ == "__main__":
    main()
