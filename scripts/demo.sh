#!/usr/bin/env bash
# Installs what is needed, builds Quorvel, places the program into the demo project folder as a
# packager would, and starts it from there in the foreground. Once it serves, the addresses it
# serves are printed; Ctrl-C (or "examples/demo/quorvel -q") stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh demo
# A build folder made here needs no test libraries; one that scripts/test.sh configured keeps its
# tests.
if [ -f build/CMakeCache.txt ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
else
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_BUILD_TESTS=OFF >/dev/null
fi
cmake --build build -j"$(nproc)" --target quorvel
install -m 0755 build/quorvel examples/demo/quorvel
# The packager step for HTTPS: this copy of the demo gets its own certificate and key.
bash tools/make-demo-certificate.sh examples/demo

# The demo's PID file ([Main] PIDFile=##QUORVEL_TEMP##\quorvel-demo.pid) holds the ports the
# program actually took (they move on when 8080 or 8085 is busy). The temporary folder is $TMPDIR
# when that is usable, else the private /tmp/quorvel-<uid>.
pid_files=()
tmpdir=${TMPDIR:-}
tmpdir=${tmpdir%/}
[ -n "$tmpdir" ] && pid_files+=("$tmpdir/quorvel-demo.pid")
pid_files+=("/tmp/quorvel-$(id -u)/quorvel-demo.pid")
started=$(mktemp)

announce() {
  local file port ssl_port
  for _ in $(seq 1 600); do
    sleep 0.1
    for file in "${pid_files[@]}"; do
      [ -f "$file" ] && [ "$file" -nt "$started" ] || continue
      port=$(sed -n 's/^QUORVEL_WEBSERVER_PORT=\([0-9]*\).*/\1/p' "$file")
      [ -n "$port" ] || continue
      ssl_port=$(sed -n 's/^QUORVEL_SSLWEBSERVER_PORT=\([0-9]*\).*/\1/p' "$file")
      if [ -n "$ssl_port" ]; then
        echo "Quorvel demo: http://127.0.0.1:$port/ and https://127.0.0.1:$ssl_port/ — stop it with Ctrl-C or examples/demo/quorvel -q"
      else
        echo "Quorvel demo: http://127.0.0.1:$port/ (no HTTPS, see examples/demo/logs/quorvel.log) — stop it with Ctrl-C or examples/demo/quorvel -q"
      fi
      return 0
    done
  done
}

announce &
announcer=$!
status=0
examples/demo/quorvel "$@" || status=$?
kill "$announcer" 2>/dev/null || true
wait "$announcer" 2>/dev/null || true
rm -f "$started"
exit "$status"
