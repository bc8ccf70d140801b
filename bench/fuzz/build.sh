#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz/ through CMake (QUORVEL_BUILD_FUZZERS: clang with
# -fsanitize=fuzzer,address,undefined; the libraries the targets link are instrumented too), and
# runs them.
#
# Usage:  bench/fuzz/build.sh            build every tests/fuzz/fuzz_*.cpp
#         bench/fuzz/build.sh --run [S]  build, then run each target S seconds (default 60)
# Settings (environment): BUILD=folder (default <checkout>/build-fuzz), CXX=clang++, JOBS=2.
# Output: $BUILD/<target> executables. --run starts from the committed seed corpus and the inputs
# that once failed (tests/fuzz/corpus/<target>, tests/fuzz/regressions/<target>), keeps what it
# finds in $BUILD/corpus/<target>, and writes any crashing input to
# $BUILD/crashes/<target>-crash-<sha1> (reproduce with "$BUILD/<target> <that file>"; commit it to
# tests/fuzz/regressions/<target>/ with the fix, where every build replays it). The exit status of
# --run is 1 when a target found a crash.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$HERE/../.." && pwd)
BUILD=${BUILD:-$REPO/build-fuzz}
CXX=${CXX:-clang++}
JOBS=${JOBS:-2}
RUN_SECONDS=60
# Fast enough to fuzz, with asserts and debug information for reading a report.
OPTIMISATION="-g -O1"

command -v "$CXX" >/dev/null || { echo "build.sh: $CXX is not installed" >&2; exit 2; }

targets() {
  local source
  for source in "$REPO"/tests/fuzz/fuzz_*.cpp; do basename "$source" .cpp; done
}

build_targets() {
  local names
  mapfile -t names < <(targets)
  cmake -S "$REPO" -B "$BUILD" -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS_DEBUG="$OPTIMISATION" -DQUORVEL_BUILD_FUZZERS=ON >/dev/null
  cmake --build "$BUILD" -j "$JOBS" --target "${names[@]}"
}

run_target() {  # name, seconds
  local name=$1 seconds=$2 status=0
  mkdir -p "$BUILD/corpus/$name" "$BUILD/crashes"
  echo "== $name for $seconds s" >&2
  # New inputs go to the first folder only; the committed ones are read, never written.
  "$BUILD/$name" "$BUILD/corpus/$name" "$REPO/tests/fuzz/corpus/$name" "$REPO/tests/fuzz/regressions/$name" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -dict="$HERE/http.dict" \
    -artifact_prefix="$BUILD/crashes/$name-" -print_final_stats=1 >"$BUILD/$name.log" 2>&1 || status=$?
  grep -E '^#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units|stat::peak_rss_mb|ERROR: |SUMMARY: |Test unit written' \
    "$BUILD/$name.log" >&2 || true
  return "$status"
}

main() {
  local name failed=0
  build_targets
  [[ ${1:-} == --run ]] || return 0
  for name in $(targets); do
    run_target "$name" "${2:-$RUN_SECONDS}" || failed=1
  done
  return "$failed"
}

main "$@"
