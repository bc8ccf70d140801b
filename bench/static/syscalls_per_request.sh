#!/usr/bin/env bash
# System calls a running server makes per request: strace counts every call of all its threads
# while wrk sends keep-alive requests, and each count is divided by the requests wrk completed;
# then, where perf can count the kernel's syscall tracepoint, a second run gives the total without
# the slowdown of tracing.
#
# Usage:  bench/static/syscalls_per_request.sh PID URL [CONNECTIONS] [DURATION]
#   e.g.  bench/static/syscalls_per_request.sh "$(pgrep -n quorvel)" http://127.0.0.1:8080/1k.bin 1 2s
# Needs strace and wrk, and the right to trace PID (root, or the same user with ptrace allowed).
# strace slows every call down, so run it for the counts only, never for speed; with more than one
# connection the slowdown also lets more requests wait, which lowers the per-request cost of calls
# that serve several of them at once (epoll_wait).
set -euo pipefail

PID=${1:?PID of the server}
URL=${2:?URL to request}
CONNECTIONS=${3:-1}
DURATION=${4:-2s}
for tool in strace wrk; do
  command -v "$tool" >/dev/null || { echo "syscalls_per_request.sh: $tool is not installed" >&2; exit 2; }
done

COUNTS=$(mktemp /tmp/quorvel-syscalls-XXXXXX)
trap 'rm -f "$COUNTS"' EXIT
strace -f -c -o "$COUNTS" -p "$PID" 2>/dev/null &
TRACER=$!
sleep 1  # strace attaches to every thread first
REQUESTS=$(wrk -t1 -c"$CONNECTIONS" -d"$DURATION" "$URL" | awk '/requests in/ { print $1 }')
kill -INT "$TRACER"
wait "$TRACER" 2>/dev/null || true

python3 - "$COUNTS" "$REQUESTS" <<'PY'
import sys
path, requests = sys.argv[1], int(sys.argv[2])
rows = []
for line in open(path):
    fields = line.split()
    # "% time seconds usecs/call calls [errors] syscall"; the total line and the header are skipped.
    if len(fields) < 5 or not fields[3].isdigit() or fields[-1] == "total":
        continue
    rows.append((int(fields[3]), fields[-1]))
rows.sort(reverse=True)
print("%d requests" % requests)
for calls, name in rows:
    print("%-16s %8.2f per request" % (name, calls / requests))
print("%-16s %8.2f per request" % ("all", sum(c for c, _ in rows) / requests))
PY

# strace stops the server at every call, so a client's next request is often there before the
# server looks: calls that find nothing to read are under-counted. The kernel's own counter does
# not slow the server down; where perf may read it, it gives the undisturbed total.
if command -v perf >/dev/null && perf stat -e raw_syscalls:sys_enter true >/dev/null 2>&1; then
  # The server's calls are counted for as long as wrk runs.
  REQUESTS=$(perf stat -x, -e raw_syscalls:sys_enter -p "$PID" -o "$COUNTS" -- \
    wrk -t1 -c"$CONNECTIONS" -d"$DURATION" "$URL" | awk '/requests in/ { print $1 }')
  awk -F, -v requests="$REQUESTS" '$3 == "raw_syscalls:sys_enter" {
    printf "%-16s %8.2f per request (perf, no tracing; %d requests)\n", "all", $1 / requests, requests }' "$COUNTS"
fi
