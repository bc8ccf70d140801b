#!/usr/bin/env bash
# Installs what is needed, builds Quorvel and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test
# The README lists the services this version builds; it must say what the source says.
python3 tools/list-services.py --check
# The tests are built even where scripts/demo.sh made the build folder without them.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_BUILD_TESTS=ON >/dev/null
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure -j"$(nproc)"
