#!/usr/bin/env bash
# HTTPS benchmark: requests per second of a small file over TLS, Quorvel beside nginx, same
# certificate, same document root, in one run.
#
# Usage:  bench/tls/run.sh [PATH/TO/quorvel]
#   The program defaults to $QUORVEL_BINARY, else the newest build*/quorvel of this checkout.
#   Needs: wrk, nginx, openssl, curl, python3, taskset (Debian: wrk nginx-light openssl curl
#   util-linux). Run it by hand on an otherwise idle machine; it is not part of ctest.
#
# Settings (environment):
#   DURATION=5s        length of one wrk run
#   ROUNDS=3           runs per server and row (the table shows the median)
#   CONNECTIONS=8      wrk connections
#   FILE_SIZE=1024     bytes of the file fetched
#   KEY=ec             the certificate's key: ec (P-256) or rsa (2048 bits)
#   SERVER_CPUS=0      cores both servers are pinned to; nginx runs one worker per core in it
#   CLIENT_CPUS=1      cores wrk is pinned to (one wrk thread per core)
#
# Rows:
#   keep-alive           every wrk connection stays open (TLS handshake once per connection);
#   new per request      wrk sends "Connection: close", so each request opens a new TCP and TLS
#                        connection (wrk offers the previous session again, as browsers do, so
#                        this measures resumed handshakes where the server allows them).
# Both servers offer TLS 1.2 and 1.3 with session tickets and a session cache; nginx is given a
# shared session cache so that it resumes by session ID as Quorvel does. Access logs off on both.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$HERE/../.." && pwd)
DURATION=${DURATION:-5s}
ROUNDS=${ROUNDS:-3}
CONNECTIONS=${CONNECTIONS:-8}
FILE_SIZE=${FILE_SIZE:-1024}
KEY=${KEY:-ec}
SERVER_CPUS=${SERVER_CPUS:-0}
CLIENT_CPUS=${CLIENT_CPUS:-1}
WORKER_USER=www-data
SERVERS=(quorvel nginx)

source "$REPO/bench/common.sh"
find_quorvel "${1:-}"
require_tools wrk nginx openssl curl python3 taskset

cpu_count() {  # a taskset list such as "0" or "0-1" or "0,2" -> number of cores
  python3 -c 'import sys
count = 0
for part in sys.argv[1].split(","):
    low, _, high = part.partition("-")
    count += int(high or low) - int(low) + 1
print(count)' "$1"
}
SERVER_WORKERS=$(cpu_count "$SERVER_CPUS")
CLIENT_THREADS=$(cpu_count "$CLIENT_CPUS")

make_work_folder quorvel-tls-bench

make_site_and_certificate() {
  mkdir -p "$WORK/www" "$WORK/tls"
  head -c "$FILE_SIZE" /dev/urandom >"$WORK/www/small.bin"
  chmod -R a+rX "$WORK/www"
  local algorithm=(-newkey ec -pkeyopt ec_paramgen_curve:P-256)
  [[ $KEY == rsa ]] && algorithm=(-newkey rsa:2048)
  openssl req -x509 "${algorithm[@]}" -nodes -keyout "$WORK/tls/key.pem" -out "$WORK/tls/cert.pem" \
    -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -days 2 2>/dev/null
  # nginx's workers read nothing here after start, but its master reads the key as root.
  chmod 600 "$WORK/tls/key.pem"
}

start_quorvel() {
  local folder=$WORK/quorvel home=$WORK/home
  PORTS[quorvel]=$(free_port)
  prepare_quorvel "$folder" "$home" "quorvel-tls-bench-$$" "$WORK/www" "Port=$(free_port)
FindFreePort=1
Disconnect=0
LogLevel=0
SSL.Start=1
SSL.IP=127.0.0.1
SSL.Port=${PORTS[quorvel]}
SSL.FindFreePort=0
SSL.CertFile=$WORK/tls/cert.pem
SSL.KeyFile=$WORK/tls/key.pem"
  (cd "$folder" && exec taskset -c "$SERVER_CPUS" env -i PATH="$PATH" LANG=C.UTF-8 HOME="$home/home" \
    XDG_RUNTIME_DIR="$home/run" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" \
    TMPDIR="$home/tmp" ./quorvel >"$folder/stdout.txt" 2>&1) &
  PIDS[quorvel]=$!
}

start_nginx() {
  local folder=$WORK/nginx
  PORTS[nginx]=$(free_port)
  write_nginx_conf "$folder" "$SERVER_WORKERS" "" "    listen 127.0.0.1:${PORTS[nginx]} ssl;
    ssl_certificate $WORK/tls/cert.pem;
    ssl_certificate_key $WORK/tls/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_session_cache shared:SSL:10m;
    root $WORK/www;"
  taskset -c "$SERVER_CPUS" nginx -p "$folder/" -e "$folder/error.log" -c "$folder/nginx.conf" &
  PIDS[nginx]=$!
}

cpu_ticks() {  # server -> user+system clock ticks used so far by it and its child processes
  local total=0 pid
  for pid in "${PIDS[$1]}" $(pgrep -P "${PIDS[$1]}" || true); do
    total=$((total + $(awk '{ print $14 + $15 }' "/proc/$pid/stat" 2>/dev/null || echo 0)))
  done
  echo "$total"
}

# Prints "requests-per-second errors server-cpu-microseconds-per-request" for one wrk run. The CPU
# figure tells a server that is the bottleneck from one waiting for a busy client.
run_wrk() {  # server, mode
  local extra=() out before after
  if [[ $2 == close ]]; then extra=(-H "Connection: close"); fi
  before=$(cpu_ticks "$1")
  out=$(taskset -c "$CLIENT_CPUS" wrk -t"$CLIENT_THREADS" -c"$CONNECTIONS" -d"$DURATION" \
    -s "$REPO/bench/static/wrk_report.lua" "${extra[@]}" "https://127.0.0.1:${PORTS[$1]}/small.bin")
  after=$(cpu_ticks "$1")
  python3 - "$out" "$((after - before))" "$(getconf CLK_TCK)" <<'EOF'
import re, sys
fields = dict(re.findall(r"(\w+)=(\d+)", sys.argv[1].split("RESULT", 1)[1]))
seconds = int(fields["duration_us"]) / 1e6
requests = max(int(fields["requests"]), 1)
cpu_us = int(sys.argv[2]) / int(sys.argv[3]) * 1e6 / requests
print("%.0f %d %.1f" % (requests / seconds, int(fields["errors"]) + int(fields["non2xx"]), cpu_us))
EOF
}

measure() {
  local mode round server rps errors cpu
  for server in "${SERVERS[@]}"; do  # warm-up
    DURATION=1s run_wrk "$server" keepalive >/dev/null
  done
  for mode in keepalive close; do
    for round in $(seq "$ROUNDS"); do
      # Alternate which server goes first, so a burst of background load touches both alike.
      local order=("${SERVERS[@]}")
      (( round % 2 == 0 )) && order=(nginx quorvel)
      for server in "${order[@]}"; do
        read -r rps errors cpu < <(run_wrk "$server" "$mode")
        log "$mode round $round $server: $rps requests/s, $errors errors, $cpu us server CPU per request"
        printf '%s\t%s\t%s\t%s\t%s\n' "$server" "$mode" "$rps" "$errors" "$cpu" >>"$RESULTS"
      done
    done
  done
}

report() {
  python3 - "$RESULTS" "$ROUNDS x $DURATION, $CONNECTIONS connections, $FILE_SIZE-byte file, $KEY key" <<'EOF'
import statistics, sys
runs = {}
for line in open(sys.argv[1]):
    server, mode, rps, errors, cpu = line.split("\t")
    runs.setdefault((server, mode), []).append((float(rps), int(errors), float(cpu)))
def median(server, mode, index):
    return statistics.median(run[index] for run in runs[(server, mode)])
print("HTTPS requests/s (%s; medians of the rounds)\n" % sys.argv[2])
print("| row | quorvel req/s | nginx req/s | quorvel/nginx | server CPU us/request (quorvel, nginx) | errors |")
print("|---|---|---|---|---|---|")
for mode, label in (("keepalive", "keep-alive"), ("close", "new TLS connection per request")):
    ours, theirs = median("quorvel", mode, 0), median("nginx", mode, 0)
    errors = sum(run[1] for key in runs if key[1] == mode for run in runs[key])
    print("| %s | %.0f | %.0f | %.2f | %.1f, %.1f | %d |" % (label, ours, theirs, ours / theirs if theirs else 0,
                                                         median("quorvel", mode, 2), median("nginx", mode, 2), errors))
EOF
}

main() {
  local server
  make_site_and_certificate
  log "quorvel: $QUORVEL; servers on CPU $SERVER_CPUS ($SERVER_WORKERS nginx worker(s)), wrk on CPU $CLIENT_CPUS"
  start_quorvel
  start_nginx
  wait_until_serving quorvel "https://127.0.0.1:${PORTS[quorvel]}/small.bin" -k
  wait_until_serving nginx "https://127.0.0.1:${PORTS[nginx]}/small.bin" -k
  for server in "${SERVERS[@]}"; do
    log "$server negotiates: $(openssl s_client -connect "127.0.0.1:${PORTS[$server]}" </dev/null 2>/dev/null |
      grep -m1 -o 'New, .*' || echo '?')"
  done
  measure
  stop_all
  report
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then main; fi
