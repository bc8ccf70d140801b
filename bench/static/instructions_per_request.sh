#!/usr/bin/env bash
# Instructions Quorvel executes per request for a 1 KiB static file, counted by callgrind: unlike
# requests per second, the count hardly moves with what else the machine is doing, so two builds
# can be compared on a busy machine. Each build runs twice under callgrind, once answering no
# request and once answering REQUESTS keep-alive requests on one connection; the difference over
# REQUESTS is the cost of one request (start-up and shutdown cancel out).
#
# Usage:  bench/static/instructions_per_request.sh QUORVEL [QUORVEL ...]
#   e.g.  bench/static/instructions_per_request.sh /tmp/quorvel-main build/quorvel
# Needs valgrind and python3. Settings: REQUESTS=3000, ROUNDS=2 (each build measured this
# many times; every round is printed). Takes about 10 s per build and round.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$HERE/../.." && pwd)
REQUESTS=${REQUESTS:-3000}
ROUNDS=${ROUNDS:-2}
[[ $# -ge 1 ]] || { echo "usage: $0 QUORVEL [QUORVEL ...]" >&2; exit 2; }
source "$REPO/bench/common.sh"
require_tools valgrind python3
make_work_folder quorvel-instructions
mkdir -p "$WORK/www"
head -c 1024 /dev/zero >"$WORK/www/1k.bin"
chmod -R a+rX "$WORK/www"

# Total instructions of one run of program under callgrind that answers count requests.
instructions_for() {  # program count
  local program=$1 count=$2 folder home port pid
  folder=$(mktemp -d "$WORK/run-XXXXXX")
  home=$folder/home
  port=$(free_port)
  QUORVEL=$program prepare_quorvel "$folder" "$home" "quorvel-instructions-$$-${folder##*-}" "$WORK/www" \
    "Port=$port
FindFreePort=0
Disconnect=0
LogLevel=0"
  (cd "$folder" && exec env -i PATH="$PATH" LANG=C.UTF-8 HOME="$home/home" XDG_RUNTIME_DIR="$home/run" \
    XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" TMPDIR="$home/tmp" \
    valgrind --tool=callgrind --callgrind-out-file="$folder/callgrind.out" ./quorvel >"$folder/stdout.txt" 2>&1) &
  pid=$!
  PIDS[callgrind]=$pid  # ended by the common clean-up should this script be stopped
  python3 - "$port" "$count" <<'PY'
import socket, sys, time
port, count = int(sys.argv[1]), int(sys.argv[2])
deadline = time.monotonic() + 60
while True:
    try:
        connection = socket.create_connection(("127.0.0.1", port))
        break
    except OSError:
        if time.monotonic() > deadline:
            sys.exit("the program did not listen within 60 s")
        time.sleep(0.1)
request = b"GET /1k.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
for _ in range(count):
    connection.sendall(request)
    data, needed = b"", None
    while needed is None or len(data) < needed:
        chunk = connection.recv(65536)
        if not chunk:
            sys.exit("the connection closed before the answer was whole")
        data += chunk
        if needed is None and b"\r\n\r\n" in data:
            head = data.split(b"\r\n\r\n", 1)[0]
            length = [line.split(b":", 1)[1] for line in head.split(b"\r\n") if line.lower().startswith(b"content-length:")]
            needed = len(head) + 4 + int(length[0])
connection.close()
PY
  sleep 1
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null || true
  unset 'PIDS[callgrind]'
  awk '/^(summary|totals):/ { print $2; exit }' "$folder/callgrind.out"
}

printf '%-40s %s\n' "program" "instructions per request (one line a round)"
for program in "$@"; do
  for _ in $(seq "$ROUNDS"); do
    idle=$(instructions_for "$program" 0)
    busy=$(instructions_for "$program" "$REQUESTS")
    printf '%-40s %d\n' "$program" $(((busy - idle) / REQUESTS))
  done
done
