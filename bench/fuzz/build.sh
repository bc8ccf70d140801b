#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz/ with clang (-fsanitize=fuzzer,address,undefined),
# compiling the src/ units each target needs straight from the sources: a unit is needed when a
# header it implements ("x/y.h" beside "x/y.cpp") is included, directly or through another unit.
#
# Usage:  bench/fuzz/build.sh            build every tests/fuzz/*.cpp
#         bench/fuzz/build.sh --run [S]  build, then run each target S seconds (default 60)
# Settings (environment): BUILD=folder (default <checkout>/build-fuzz), CXX=clang++, JOBS=2.
# Output: $BUILD/<target> executables; --run keeps a corpus per target in $BUILD/corpus/<target>
# and writes any crashing input to $BUILD/crashes/<target>-crash-<sha1> (reproduce with
# "$BUILD/<target> <that file>"). The exit status of --run is 1 when a target found a crash.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$HERE/../.." && pwd)
BUILD=${BUILD:-$REPO/build-fuzz}
CXX=${CXX:-clang++}
JOBS=${JOBS:-2}
SANITIZERS="address,undefined"
# UB is a finding, not a warning: stop at the first report so libFuzzer keeps the input.
COMMON_FLAGS=(-std=c++20 -g -O1 -fno-omit-frame-pointer -fno-sanitize-recover=undefined -I "$REPO/src")
RUN_SECONDS=60
# The libraries the program itself builds against (the units' headers may include theirs).
PACKAGES=(glib-2.0 gio-2.0 gio-unix-2.0 blkid libpcre2-8 openssl)

command -v "$CXX" >/dev/null || { echo "build.sh: $CXX is not installed" >&2; exit 2; }
read -r -a PACKAGE_CFLAGS <<<"$(pkg-config --cflags "${PACKAGES[@]}")"
read -r -a PACKAGE_LIBS <<<"$(pkg-config --libs "${PACKAGES[@]}")"
COMMON_FLAGS+=("${PACKAGE_CFLAGS[@]}")
mkdir -p "$BUILD/obj"

# The .cpp files a source file needs, itself included, by following its "..." includes.
needed_units() {
  local -A seen=()
  local todo=("$1") file include header unit
  while ((${#todo[@]})); do
    file=${todo[-1]}
    unset 'todo[-1]'
    [[ -n ${seen[$file]:-} || ! -f $file ]] && continue
    seen[$file]=1
    while read -r include; do
      header=$REPO/src/$include
      todo+=("$header")
      unit=${header%.h}.cpp
      [[ -f $unit ]] && todo+=("$unit")
    done < <(grep -o '^#include "[^"]*"' "$file" | sed 's/^#include "\(.*\)"$/\1/')
  done
  printf '%s\n' "${!seen[@]}" | grep '\.cpp$' | sort
}

object_of() {
  local relative=${1#"$REPO"/}
  echo "$BUILD/obj/${relative//\//_}.o"
}

compile() {  # source: rebuilt when it or any header of the checkout is newer than its object
  local object
  object=$(object_of "$1")
  if [[ ! -f $object || $1 -nt $object ]] || [[ -n $(find "$REPO/src" "$REPO/tests/fuzz" -name '*.h' -newer "$object" -print -quit) ]]; then
    "$CXX" "${COMMON_FLAGS[@]}" -fsanitize=fuzzer-no-link,$SANITIZERS -c "$1" -o "$object"
  fi
}

build_target() {  # tests/fuzz/<name>.cpp
  local name units=() unit objects=() pids=()
  name=$(basename "$1" .cpp)
  mapfile -t units < <(needed_units "$1")
  echo "$name: ${#units[@]} units" >&2
  for unit in "${units[@]}"; do
    compile "$unit" &
    pids+=($!)
    if ((${#pids[@]} >= JOBS)); then
      wait "${pids[0]}"
      pids=("${pids[@]:1}")
    fi
    objects+=("$(object_of "$unit")")
  done
  for unit in "${pids[@]}"; do wait "$unit"; done
  "$CXX" -fsanitize=fuzzer,$SANITIZERS "${objects[@]}" -o "$BUILD/$name" "${PACKAGE_LIBS[@]}" -lpthread
}

seed() {  # target, file name, content
  mkdir -p "$BUILD/corpus/$1"
  printf '%b' "$3" >"$BUILD/corpus/$1/$2"
}

seed_corpora() {
  seed fuzz_request_parser get 'GET /index.htm?a=1 HTTP/1.1\r\nHost: localhost\r\nConnection: keep-alive\r\n\r\n'
  seed fuzz_request_parser post 'POST /form.php HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 7\r\n\r\na=1&b=2'
  seed fuzz_request_parser chunked 'POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n0\r\nTrailer: t\r\n\r\n'
  seed fuzz_request_parser pipelined 'HEAD / HTTP/1.1\r\nHost: x\r\n\r\nGET /a%20b HTTP/1.0\r\nAuthorization: Basic dXNlcjpwYXNz\r\nCookie: a=1; b=2\r\n\r\n'
  seed fuzz_request_parser expect 'PUT /x HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc'
  seed fuzz_request_parser absolute 'GET http://example.com:8080/path;p?q HTTP/1.1\r\nRange: bytes=0-\r\n\r\n'
  seed fuzz_path_mapping plain '/Docs/Page.HTM'
  seed fuzz_path_mapping dots '/docs/../../www2/secret'
  seed fuzz_path_mapping encoded '/docs/%2e%2e%2f..%2fwww2%2fsecret'
  seed fuzz_path_mapping alias '/tools/../tools-x/secret'
  seed fuzz_path_mapping alias2 '/t/t.htm/extra/info'
  seed fuzz_path_mapping enc '/docs/page.txt'
  seed fuzz_path_mapping utf8 '/%C3%A9t%C3%A9/%E9'
}

run_target() {  # name, seconds
  local name=$1 seconds=$2 status=0
  mkdir -p "$BUILD/corpus/$name" "$BUILD/crashes"
  echo "== $name for $seconds s" >&2
  "$BUILD/$name" "$BUILD/corpus/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -dict="$HERE/http.dict" -artifact_prefix="$BUILD/crashes/$name-" -print_final_stats=1 \
    >"$BUILD/$name.log" 2>&1 || status=$?
  grep -E '^#[0-9]+ +DONE|stat::number_of_executed_units|stat::peak_rss_mb|ERROR: |SUMMARY: |Test unit written' \
    "$BUILD/$name.log" >&2 || true
  return "$status"
}

main() {
  local target failed=0 seconds
  for target in "$REPO"/tests/fuzz/*.cpp; do
    build_target "$target"
  done
  [[ ${1:-} == --run ]] || return 0
  seconds=${2:-$RUN_SECONDS}
  seed_corpora
  for target in "$REPO"/tests/fuzz/*.cpp; do
    run_target "$(basename "$target" .cpp)" "$seconds" || failed=1
  done
  return "$failed"
}

main "$@"
