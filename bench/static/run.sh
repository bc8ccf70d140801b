#!/usr/bin/env bash
# Static-file benchmark: Quorvel beside nginx and lighttpd, on the same document root, in one run.
#
# Usage:  bench/static/run.sh [PATH/TO/quorvel]
#   The program defaults to $QUORVEL_BINARY, else the newest build*/quorvel of this checkout.
#   Needs: wrk, nginx, lighttpd, curl, python3, taskset (Debian: wrk nginx-light lighttpd curl
#   util-linux). Run it by hand on an otherwise idle machine; it is not part of ctest.
#   Takes about 7 minutes with the defaults. A quick check of a change (about 2 minutes, rows
#   too short for figures to quote):
#     DURATION=1s ROUNDS=1 CONNECTIONS="8 64" IDLE_COUNT=300 BIG_SIZE=256M bench/static/run.sh
#
# Settings (environment):
#   DURATION=2s           length of one wrk run
#   ROUNDS=3              runs per server and row (the tables show the median)
#   CONNECTIONS="1 8 64"  wrk connection counts
#   IDLE_COUNT=1000       idle connections held for the memory rows
#   BIG_SIZE=1G           size of the large file (fallocate syntax)
#   SERVER_CPU=0 CLIENT_CPU=1   cores the servers and the load generators are pinned to
#   REPORT=file.md        also write the tables to this file
#
# What it measures, for each server (Quorvel with the log off, Quorvel with the log at level 1,
# nginx, lighttpd), every server pinned to SERVER_CPU and every client to CLIENT_CPU:
#   - requests per second and p50/p99 latency (wrk --latency) for a 1 KiB and a 64 KiB file,
#     with a new connection per request ("Connection: close" sent; Quorvel with its default
#     Disconnect=1) and with keep-alive (a second Quorvel with Disconnect=0), at each count of
#     CONNECTIONS;
#   - the throughput of one BIG_SIZE file fetched with curl (median of 3, MB/s = 10^6 bytes/s);
#   - memory per idle open connection: the server's RSS (VmRSS in /proc/<pid>/status, summed
#     over its processes) before and while IDLE_COUNT connections are held, once as parked
#     keep-alive connections (one request answered on each) and once as bare connections that
#     have sent nothing; wrk (keep-alive, 1 KiB, 8 connections, median of 3 runs) runs just before
#     and again while they are held, to show whether new clients are still served at full speed.
# All servers run for the whole benchmark (an idle one costs nothing). Each row measures them one
# after the other, ROUNDS times, starting with a different server each round, and keeps the
# median: a burst of background load then touches each server's figure alike. The ratios are
# the median of each round's own ratio, whose figures were taken seconds apart, so a machine that
# runs faster or slower for a while moves both sides of a ratio together.
# nginx and lighttpd get private configuration files written here: loopback only, access logs
# off, nginx with sendfile on, one worker each (the servers share one core), and the same idle
# time-outs as Quorvel (60 s). As root their workers run as www-data.
# The tables print the ratios quorvel/nginx and quorvel/lighttpd (above 1 = Quorvel better for
# requests per second and throughput; below 1 = Quorvel better for memory).
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$HERE/../.." && pwd)
DURATION=${DURATION:-2s}
ROUNDS=${ROUNDS:-3}
CONNECTIONS=${CONNECTIONS:-"1 8 64"}
IDLE_COUNT=${IDLE_COUNT:-1000}
BIG_SIZE=${BIG_SIZE:-1G}
SERVER_CPU=${SERVER_CPU:-0}
CLIENT_CPU=${CLIENT_CPU:-1}
REPORT=${REPORT:-}
WORKER_USER=www-data
SERVERS=(quorvel-log0 quorvel-log1 nginx lighttpd)

source "$REPO/bench/common.sh"
find_quorvel "${1:-}"
require_tools wrk nginx lighttpd curl python3 taskset
# 1,000 held connections plus wrk's: the default of 1024 descriptors is too few.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

make_work_folder quorvel-bench

# ---- the document root --------------------------------------------------------------------
make_site() {
  mkdir -p "$WORK/www"
  head -c 1024 /dev/urandom >"$WORK/www/1k.bin"
  head -c 65536 /dev/urandom >"$WORK/www/64k.bin"
  echo "<html><body>bench</body></html>" >"$WORK/www/index.html"
  if ! fallocate -l "$BIG_SIZE" "$WORK/www/big.bin" 2>/dev/null; then
    local mib=$(( $(numfmt --from=iec "$BIG_SIZE") / 1048576 ))
    dd if=/dev/zero of="$WORK/www/big.bin" bs=1M count="$mib" status=none
  fi
  chmod -R a+rX "$WORK/www"
  BIG_BYTES=$(stat -c %s "$WORK/www/big.bin")
  cat "$WORK/www/big.bin" >/dev/null  # into the page cache before the first server reads it
}

# ---- servers --------------------------------------------------------------------------------
# Quorvel runs four times: log off and log level 1, each with Disconnect=1 and Disconnect=0.
INSTANCES=(quorvel-log0-close quorvel-log0-keepalive quorvel-log1-close quorvel-log1-keepalive nginx lighttpd)

instance_of() {  # server, mode -> the instance that serves that row
  case $1 in
    quorvel-*) echo "$1-$2" ;;
    *) echo "$1" ;;
  esac
}

start_quorvel() {  # instance, log level, Disconnect
  local name=$1 level=$2 disconnect=$3 folder=$WORK/$1 home=$WORK/home-$1 port
  port=$(free_port)
  prepare_quorvel "$folder" "$home" "quorvel-bench-$$-$name" "$WORK/www" "Port=$port
FindFreePort=0
Disconnect=$disconnect
LogLevel=$level
LogPath=$folder/quorvel.log"
  (cd "$folder" && exec taskset -c "$SERVER_CPU" env -i PATH="$PATH" LANG=C.UTF-8 HOME="$home/home" \
    XDG_RUNTIME_DIR="$home/run" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" \
    TMPDIR="$home/tmp" ./quorvel >"$folder/stdout.txt" 2>&1) &
  PIDS[$name]=$!
  PORTS[$name]=$port
}

start_nginx() {
  local folder=$WORK/nginx port
  port=$(free_port)
  write_nginx_conf "$folder" 1 "  tcp_nopush on;
  client_header_timeout 60s;" "    listen 127.0.0.1:$port;
    root $WORK/www;"
  taskset -c "$SERVER_CPU" nginx -p "$folder/" -e "$folder/error.log" -c "$folder/nginx.conf" &
  PIDS[nginx]=$!
  PORTS[nginx]=$port
}

start_lighttpd() {
  local folder=$WORK/lighttpd port
  port=$(free_port)
  write_lighttpd_conf "$folder" "$port" "$WORK/www" "server.max-fds = 16384
server.max-connections = 4096
server.max-keep-alive-requests = 65535
server.max-keep-alive-idle = 60
server.max-read-idle = 60
index-file.names = ( \"index.html\" )
mimetype.assign = ( \".bin\" => \"application/octet-stream\", \".html\" => \"text/html\", \".txt\" => \"text/plain\" )"
  taskset -c "$SERVER_CPU" lighttpd -D -f "$folder/lighttpd.conf" &
  PIDS[lighttpd]=$!
  PORTS[lighttpd]=$port
}

start_all() {
  local name
  start_quorvel quorvel-log0-close 0 1
  start_quorvel quorvel-log0-keepalive 0 0
  start_quorvel quorvel-log1-close 1 1
  start_quorvel quorvel-log1-keepalive 1 0
  start_nginx
  start_lighttpd
  for name in "${INSTANCES[@]}"; do wait_until_serving "$name" "http://127.0.0.1:${PORTS[$name]}/1k.bin"; done
}

status_sum() {  # field of /proc/<pid>/status, instance: summed over its processes (nginx's worker)
  local total=0 pid value
  for pid in "${PIDS[$2]}" $(pgrep -P "${PIDS[$2]}" || true); do
    value=$(awk -v f="$1:" '$1 == f { print $2 }' "/proc/$pid/status" 2>/dev/null || true)
    total=$((total + ${value:-0}))
  done
  echo "$total"
}

# ---- measurements ---------------------------------------------------------------------------
# Prints "requests-per-second p50-ms p99-ms errors" for one wrk run.
run_wrk() {  # instance, path, connections, mode
  local port=${PORTS[$1]} path=$2 connections=$3 mode=$4 extra=() out
  if [[ $mode == close ]]; then extra=(-H "Connection: close"); fi
  out=$(taskset -c "$CLIENT_CPU" wrk -t1 -c"$connections" -d"$DURATION" --latency -s "$HERE/wrk_report.lua" \
    "${extra[@]}" "http://127.0.0.1:$port$path")
  python3 - "$out" <<'EOF'
import re, sys
fields = dict(re.findall(r"(\w+)=(\d+)", sys.argv[1].split("RESULT", 1)[1]))
seconds = int(fields["duration_us"]) / 1e6
print("%.0f %.3f %.3f %d" % (int(fields["requests"]) / seconds, int(fields["p50_us"]) / 1000,
                             int(fields["p99_us"]) / 1000, int(fields["errors"]) + int(fields["non2xx"])))
EOF
}

rotated_servers() {  # round number -> the servers, starting at a different one each round
  local i
  for i in 0 1 2 3; do echo "${SERVERS[$(( ($1 + i) % 4 ))]}"; done
}

measure_rows() {
  local mode file connections server round=0 instance
  for instance in "${INSTANCES[@]}"; do  # warm-up
    DURATION=1s run_wrk "$instance" /1k.bin 8 "${instance##*-}" >/dev/null
  done
  for mode in close keepalive; do
    for file in 1k 64k; do
      for connections in $CONNECTIONS; do
        log "$mode $file c=$connections"
        for _ in $(seq "$ROUNDS"); do
          for server in $(rotated_servers "$round"); do
            printf 'rps\t%s\t%s\t%s\t%s\t%s\t%s\n' "$server" "$mode" "$file" "$connections" "$round" \
              "$(run_wrk "$(instance_of "$server" "$mode")" "/$file.bin" "$connections" "$mode" | tr ' ' '\t')" >>"$RESULTS"
          done
          round=$((round + 1))
        done
      done
    done
  done
}

measure_big_file() {  # server
  local speeds=() result port=${PORTS[$(instance_of "$1" keepalive)]}
  for _ in 1 2 3; do
    result=$(taskset -c "$CLIENT_CPU" curl -s -o /dev/null -w '%{size_download} %{speed_download}' \
      "http://127.0.0.1:$port/big.bin")
    if [[ ${result%% *} != "$BIG_BYTES" ]]; then
      echo "run.sh: $1 sent ${result%% *} of $BIG_BYTES bytes" >&2
      speeds+=(0)
    else
      speeds+=("${result#* }")
    fi
  done
  printf 'big\t%s\t%s\n' "$1" "$(printf '%s\n' "${speeds[@]}" | sort -n | sed -n 2p)" >>"$RESULTS"
}

# One wrk run swings by 10-20 % on a busy machine: the "still served" figures take the median of 3.
median_rps() {  # instance -> requests per second, keep-alive 1 KiB at 8 connections
  local i
  for i in 1 2 3; do run_wrk "$1" /1k.bin 8 keepalive | cut -d' ' -f1; done | sort -n | sed -n 2p
}

measure_idle() {  # server, idle kind (keepalive | bare)
  local instance rss_before threads_before rss_after threads_after ready open rps rps_before idle_pid
  instance=$(instance_of "$1" keepalive)
  rps_before=$(median_rps "$instance")
  sleep 0.5
  rss_before=$(status_sum VmRSS "$instance")
  threads_before=$(status_sum Threads "$instance")
  coproc IDLE { taskset -c "$CLIENT_CPU" python3 "$HERE/idle_connections.py" 127.0.0.1 "${PORTS[$instance]}" \
    "$IDLE_COUNT" "$2" /1k.bin; }
  idle_pid=$IDLE_PID
  read -r ready <&"${IDLE[0]}" || ready="READY failed"
  sleep 1
  rss_after=$(status_sum VmRSS "$instance")
  threads_after=$(status_sum Threads "$instance")
  rps=$(median_rps "$instance")
  echo >&"${IDLE[1]}"
  read -r open <&"${IDLE[0]}" || open="OPEN ?"
  wait "$idle_pid" 2>/dev/null || true
  printf 'idle\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "${ready#READY }" "${open#OPEN }" \
    "$rss_before" "$rss_after" "$threads_before" "$threads_after" "$rps_before" "$rps" >>"$RESULTS"
}

main() {
  local server kind
  make_site
  log "quorvel: $QUORVEL; $(nproc) cores; servers on CPU $SERVER_CPU, load on CPU $CLIENT_CPU; rows of $DURATION"
  printf 'load\tstart\t%s\n' "$(cut -d' ' -f1-3 /proc/loadavg)" >>"$RESULTS"
  start_all
  measure_rows
  for server in "${SERVERS[@]}"; do
    log "$server: big file"
    measure_big_file "$server"
  done
  for server in "${SERVERS[@]}"; do
    for kind in keepalive bare; do
      log "$server: $IDLE_COUNT idle connections ($kind)"
      measure_idle "$server" "$kind"
    done
  done
  printf 'load\tend\t%s\n' "$(cut -d' ' -f1-3 /proc/loadavg)" >>"$RESULTS"
  printf 'loglines\t%s\n' "$(cat "$WORK"/quorvel-log1-*/quorvel.log | wc -l)" >>"$RESULTS"
  stop_all
  python3 "$HERE/report.py" "$RESULTS" "$BIG_BYTES" "$IDLE_COUNT" "$ROUNDS x $DURATION" | tee ${REPORT:+"$REPORT"}
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then main; fi
