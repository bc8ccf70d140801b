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

# Lays out FOLDER to run $QUORVEL from (the program and the demo's catalogue), a private home in
# HOME_FOLDER (run, config, data, tmp, home), and FOLDER/http.ini: its PID file in FOLDER, ROOT as
# the document root, a web server on 127.0.0.1 whose other [WebServer] keys are LINES.
prepare_quorvel() {  # folder home_folder project-id root lines
  local folder=$1 home=$2 project=$3 root=$4 lines=$5
  mkdir -p "$folder" "$home"/{run,config,data,tmp,home}
  chmod 700 "$home/run"
  cp "$QUORVEL" "$folder/quorvel"
  cp "$REPO/examples/demo/messages.ini" "$folder/messages.ini"
  cat >"$folder/http.ini" <<EOF
[Main]
ProjectID=$project
DocumentRoot=$root
PIDFile=$folder/quorvel.pid
[WebServer]
Start=1
IP=127.0.0.1
$lines
EOF
}

# Waits up to 10 s until URL answers (extra arguments go to curl); ends the script when the
# server PIDS[NAME] has died or never answers.
wait_until_serving() {  # name url [curl options]
  local name=$1 url=$2 tries=0
  shift 2
  until curl -s -o /dev/null "$@" "$url"; do
    tries=$((tries + 1))
    if (( tries > 100 )) || ! kill -0 "${PIDS[$name]}" 2>/dev/null; then
      echo "$(basename "$0"): $name did not start on $url" >&2
      exit 1
    fi
    sleep 0.1
  done
}

# Writes FOLDER/nginx.conf for a private nginx: WORKERS worker processes, access log off,
# sendfile, long keep-alive, every temporary folder under FOLDER/tmp, the worker user dropped to
# $WORKER_USER when run as root. EXTRA_HTTP lines go into the http block, SERVER is the server
# block's body (listen, root, TLS).
write_nginx_conf() {  # folder workers extra_http server
  local folder=$1 workers=$2 extra_http=$3 server=$4 user_line=""
  mkdir -p "$folder/tmp"
  if [[ $(id -u) == 0 ]]; then user_line="user $WORKER_USER;"; fi
  cat >"$folder/nginx.conf" <<CONF
$user_line
worker_processes $workers;
daemon off;
master_process on;
pid $folder/nginx.pid;
error_log $folder/error.log warn;
worker_rlimit_nofile 65536;
events { worker_connections 4096; }
http {
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  access_log off;
  sendfile on;
  keepalive_timeout 60s;
  keepalive_requests 1000000;
$extra_http
  client_body_temp_path $folder/tmp/body;
  proxy_temp_path $folder/tmp/proxy;
  fastcgi_temp_path $folder/tmp/fastcgi;
  uwsgi_temp_path $folder/tmp/uwsgi;
  scgi_temp_path $folder/tmp/scgi;
  server {
$server
  }
}
CONF
}

# Writes FOLDER/lighttpd.conf for a private lighttpd on 127.0.0.1:PORT serving ROOT with sendfile,
# its error log in FOLDER and, as root, its worker user $WORKER_USER (who must be able to write
# FOLDER). EXTRA lines (limits, time-outs, types) follow.
write_lighttpd_conf() {  # folder port root extra
  local folder=$1 port=$2 root=$3 extra=$4 user_lines=""
  mkdir -p "$folder"
  if [[ $(id -u) == 0 ]]; then
    chown "$WORKER_USER" "$folder"  # lighttpd opens its error log after dropping to the worker user
    user_lines="server.username = \"$WORKER_USER\"
server.groupname = \"$WORKER_USER\""
  fi
  cat >"$folder/lighttpd.conf" <<CONF
server.document-root = "$root"
server.bind = "127.0.0.1"
server.port = $port
server.errorlog = "$folder/error.log"
$user_lines
server.network-backend = "sendfile"
$extra
CONF
}
