#!/usr/bin/env bash
# Hostile-client benchmark: Quorvel beside lighttpd, the same attack on each, in one run.
#
# Usage:  bench/slow_clients/run.sh [PATH/TO/quorvel]
#   The program defaults to $QUORVEL_BINARY, else the newest build*/quorvel of this checkout.
#   Needs: lighttpd, curl, python3 (Debian: lighttpd curl python3). Run it on an otherwise idle
#   machine; it is not part of ctest. Takes about 2 minutes. Each server gets the descriptors the
#   hard limit allows (up to 65536); where that is fewer than the attack needs, Quorvel reaches
#   its connection cap and makes room by closing the connections that waited longest, and
#   lighttpd stops accepting at its own. The attack runs in holder processes of 8,000
#   connections each.
#
# Settings (environment):
#   PARTIAL=10000 SILENT=10000 SLOW=1000   attacking connections of each kind
#   RATE=1024      bytes per second each slow reader takes
#   PROBES=100     small-file requests from new connections, timed while the attack is held
#   ROUNDS=1       attacks per server (each round starts the servers afresh)
#   REPORT=file.md also write the table to this file
#
# The attack (bench/slow_clients/attack.py): PARTIAL connections that each send part of a request
# head and stop, SILENT connections that send nothing, SLOW readers that ask for a 256 MiB file
# and read it at RATE bytes per second with a 4 KiB receive buffer. Then PROBES requests of a
# 1 KiB file, each on a new connection, one every 20 ms. The table shows the probes' latency,
# the server's threads and memory before and during the attack, and the attacking connections
# the server still held at the end (both servers keep a request head for 40 s or more and an
# idle connection for 30 s or more, longer than the attack lasts).
# lighttpd gets a private configuration: loopback only, the same descriptors, three quarters of
# them as its connection cap (as Quorvel sizes its own), sendfile, access log off. As root it runs
# as www-data.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$HERE/../.." && pwd)
PARTIAL=${PARTIAL:-10000}
SILENT=${SILENT:-10000}
SLOW=${SLOW:-1000}
RATE=${RATE:-1024}
PROBES=${PROBES:-100}
ROUNDS=${ROUNDS:-1}
REPORT=${REPORT:-}
WORKER_USER=www-data
DESCRIPTORS=65536

source "$REPO/bench/common.sh"
find_quorvel "${1:-}"
require_tools lighttpd curl python3
ulimit -n "$DESCRIPTORS" 2>/dev/null || DESCRIPTORS=$(ulimit -Hn)
ulimit -n "$DESCRIPTORS"
make_work_folder quorvel-slow-bench

mkdir -p "$WORK/www"
head -c 1024 /dev/urandom >"$WORK/www/1k.bin"
head -c $((256 * 1024 * 1024)) /dev/zero >"$WORK/www/big.bin"
chmod -R a+rX "$WORK/www"

start_quorvel() {
  local folder=$WORK/quorvel home=$WORK/home port
  port=$(free_port)
  prepare_quorvel "$folder" "$home" "quorvel-slow-bench-$$" "$WORK/www" "Port=$port
FindFreePort=0
Disconnect=0
LogLevel=0"
  (cd "$folder" && exec env -i PATH="$PATH" LANG=C.UTF-8 \
    HOME="$home/home" XDG_RUNTIME_DIR="$home/run" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" \
    TMPDIR="$home/tmp" ./quorvel >"$folder/stdout.txt" 2>&1) &
  PIDS[quorvel]=$!
  PORTS[quorvel]=$port
}

start_lighttpd() {
  local folder=$WORK/lighttpd port
  port=$(free_port)
  write_lighttpd_conf "$folder" "$port" "$WORK/www" "server.max-fds = $DESCRIPTORS
server.max-connections = $((DESCRIPTORS * 3 / 4))
server.max-keep-alive-idle = 60
server.max-read-idle = 60
server.max-write-idle = 360
mimetype.assign = ( \".bin\" => \"application/octet-stream\" )"
  lighttpd -D -f "$folder/lighttpd.conf" &
  PIDS[lighttpd]=$!
  PORTS[lighttpd]=$port
}

network_threads() {  # pid: threads of the connection layer (Quorvel names them), else all
  local pid=$1 named
  named=$(grep -lx 'quorvel-net' /proc/"$pid"/task/*/comm 2>/dev/null | wc -l)
  echo "$named"
}

: >"$RESULTS"
for round in $(seq 1 "$ROUNDS"); do
  for server in quorvel lighttpd; do
    "start_$server"
    wait_until_serving "$server" "http://127.0.0.1:${PORTS[$server]}/1k.bin"
    pid=${PIDS[$server]}
    log "round $round: $server (pid $pid, port ${PORTS[$server]})"
    net_before=$(network_threads "$pid")
    python3 "$HERE/attack.py" --port "${PORTS[$server]}" --pid "$pid" --partial "$PARTIAL" --silent "$SILENT" \
      --slow "$SLOW" --rate "$RATE" --probes "$PROBES" >"$WORK/attack-$server-$round.json" &
    attacker=$!
    # The connection layer's threads at their most while the probes run.
    net_most=$net_before
    while kill -0 "$attacker" 2>/dev/null; do
      now=$(network_threads "$pid")
      (( now > net_most )) && net_most=$now
      sleep 0.2
    done
    wait "$attacker"
    printf '%s\t%s\t%s\t%s\t%s\n' "$server" "$round" "$net_before" "$net_most" \
      "$(cat "$WORK/attack-$server-$round.json")" >>"$RESULTS"
    kill -TERM "$pid"; wait "$pid" 2>/dev/null || true
    unset "PIDS[$server]"
    sleep 2
  done
done

python3 - "$RESULTS" "$PARTIAL" "$SILENT" "$SLOW" "$DESCRIPTORS" <<'PY' | tee ${REPORT:+"$REPORT"}
import json, sys
rows = [line.rstrip("\n").split("\t", 4) for line in open(sys.argv[1])]
print(f"### {sys.argv[2]} partial heads + {sys.argv[3]} silent connections + {sys.argv[4]} slow readers "
      f"({sys.argv[5]} descriptors per server)\n")
print("| server | round | opened (refused) | set-up s | probes answered | p50 ms | p99 ms | max ms | threads before / during | connection-layer threads (most) | RSS before / during (KiB) | bytes per attacking connection | held at end (partial / silent / slow) | slow readers got (bytes) |")
print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
for server, rnd, net_before, net_most, blob in rows:
    r = json.loads(blob)
    p, s = r["probes"], r["server"]
    held = r["still_open_at_end"]
    net = f"{net_before} / {net_most}" if server.startswith("quorvel") else "-"
    c = r["connections"]
    print(f"| {server} | {rnd} | {c['partial'] + c['silent'] + c['slow']} ({c['failed_to_connect']}) | {c['setup_seconds']} | "
          f"{p['answered']}/{p['answered'] + p['failed']} | {p['p50_ms']} | {p['p99_ms']} | {p['max_ms']} | "
          f"{s['before']['threads']} / {s['during']['threads']} | {net} | {s['before']['rss_kib']} / {s['during']['rss_kib']} | "
          f"{r['rss_per_connection_bytes']} | {held['partial']} / {held['silent']} / {held['slow']} | {r['slow_readers_received_bytes']} |")
print(f"\nEach partial head holds {json.loads(rows[0][4])['partial_head_bytes']} bytes.")
PY
