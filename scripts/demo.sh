#!/usr/bin/env bash
# Installs what is needed, builds Quorvel, places the program into the demo project folder as a
# packager would, and starts it from there. Ctrl-C (or "examples/demo/quorvel -q") stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_BUILD_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)" --target quorvel
install -m 0755 build/quorvel examples/demo/quorvel
# The packager step for HTTPS: this copy of the demo gets its own certificate and key.
bash tools/make-demo-certificate.sh examples/demo
exec examples/demo/quorvel "$@"
