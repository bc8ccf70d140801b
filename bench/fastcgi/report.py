#!/usr/bin/env python3
"""Turns the rows run.sh collected (results.tsv) into a Markdown table: requests per second and
latency of each server for each page, and the ratios quorvel-fastcgi / nginx+php-fpm and
quorvel-fastcgi / quorvel-cgi. Each figure is the median of its rounds; each ratio is the median of
its rounds' own ratios (the servers of one round ran back to back).

Usage: report.py RESULTS.tsv RUN_DESCRIPTION
"""
import statistics
import sys

SERVERS = ["quorvel-fastcgi", "quorvel-cgi", "nginx-fpm", "lighttpd"]
LABEL = {"quorvel-fastcgi": "quorvel FastCGI", "quorvel-cgi": "quorvel CGI", "nginx-fpm": "nginx + php-fpm",
         "lighttpd": "lighttpd mod_fastcgi"}
PAGE_LABEL = {"hello": "hello.php", "wiki": "DokuWiki start page"}


def main():
    path, description = sys.argv[1], sys.argv[2]
    runs, rounds, notes = {}, {}, []
    for line in open(path):
        kind, *fields = line.rstrip("\n").split("\t")
        if kind != "rps":
            continue
        server, page, connections, round_number, rps, p50, p99, errors = fields
        runs.setdefault((page, int(connections), server), []).append((float(rps), float(p50), float(p99), int(errors)))
        rounds.setdefault((page, int(connections), int(round_number)), {})[server] = float(rps)

    def median_ratio(page, connections, ours, theirs):
        ratios = [r[ours] / r[theirs] for (p, c, _), r in rounds.items()
                  if p == page and c == connections and r.get(theirs) and ours in r]
        return "%.2f" % statistics.median(ratios) if ratios else "-"

    header = ["page", "conns"] + ["%s rps (p50 / p99 ms)" % LABEL[s] for s in SERVERS] + \
             ["FastCGI / nginx+fpm", "FastCGI / CGI"]
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    for page, connections in sorted({(p, c) for p, c, _ in runs}, key=lambda k: (list(PAGE_LABEL).index(k[0]), k[1])):
        cells = [PAGE_LABEL.get(page, page), str(connections)]
        for server in SERVERS:
            values = runs.get((page, connections, server))
            if not values:
                cells.append("-")
                continue
            rps, p50, p99 = (statistics.median(v[i] for v in values) for i in range(3))
            errors = sum(v[3] for v in values)
            if errors:
                notes.append("%s, %s, %d connections: %d socket errors or non-2xx answers"
                             % (LABEL[server], PAGE_LABEL.get(page, page), connections, errors))
            cells.append("%.0f (%.1f / %.1f)" % (rps, p50, p99))
        cells.append(median_ratio(page, connections, "quorvel-fastcgi", "nginx-fpm"))
        cells.append(median_ratio(page, connections, "quorvel-fastcgi", "quorvel-cgi"))
        lines.append("| " + " | ".join(cells) + " |")
    lines.append("")
    lines.append(description + ".")
    lines += ["- " + note for note in notes]
    print("\n".join(lines))


if __name__ == "__main__":
    main()
