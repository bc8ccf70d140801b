# Shared by the benchmark scripts (sourced after their settings): the program to measure, the
# tools, a work folder removed at exit with every server started, logging and free ports.
# Expects REPO (the checkout); sets QUORVEL, WORK, RESULTS, PIDS and PORTS.

# The program: the first argument, else $QUORVEL_BINARY, else the newest build*/quorvel.
find_quorvel() {
  QUORVEL=${1:-${QUORVEL_BINARY:-}}
  if [[ -z $QUORVEL ]]; then
    QUORVEL=$(ls -t "$REPO"/build*/quorvel 2>/dev/null | head -n 1 || true)
  fi
  [[ -x $QUORVEL ]] || { echo "run.sh: no quorvel program (give its path as the first argument)" >&2; exit 2; }
}

require_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "run.sh: $tool is not installed" >&2; exit 2; }
  done
}

# The servers' work folder (readable by the unprivileged workers of the peers).
make_work_folder() {  # name prefix
  WORK=$(mktemp -d "/tmp/$1-XXXXXX")
  chmod 755 "$WORK"
  RESULTS=$WORK/results.tsv
}
declare -gA PIDS PORTS

stop_all() {
  local name
  for name in "${!PIDS[@]}"; do kill -TERM "${PIDS[$name]}" 2>/dev/null || true; done
  for name in "${!PIDS[@]}"; do wait "${PIDS[$name]}" 2>/dev/null || true; done
  PIDS=()
}
cleanup() {
  stop_all
  [[ -z ${WORK:-} ]] || rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

log() { printf '[%(%H:%M:%S)T] %s\n' -1 "$*" >&2; }

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
