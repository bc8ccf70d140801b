#!/usr/bin/env bash
# PHP benchmark: Quorvel's FastCGI workers beside Quorvel's CGI, nginx with php-fpm and lighttpd
# with mod_fastcgi, the same pages and the same number of PHP workers, in one run.
#
# Usage:  bench/fastcgi/run.sh [PATH/TO/quorvel]
#   The program defaults to $QUORVEL_BINARY, else the newest build*/quorvel of this checkout.
#   Needs: wrk, nginx, lighttpd, curl, python3, taskset, php-cgi and dokuwiki (Debian: wrk
#   nginx-light lighttpd curl util-linux php-cgi dokuwiki). php-fpm (php8.2-fpm) is installed here
#   when it is missing, its system service held stopped; the run starts a private php-fpm of its
#   own and stops it at the end. Run it by hand on an otherwise idle machine; it is not part of
#   ctest. About 6 minutes with the defaults.
#
# Settings (environment):
#   DURATION=10s        length of one wrk run
#   ROUNDS=3            runs per server and row (the tables show the median)
#   CONNECTIONS="8"     wrk connection counts (keep-alive)
#   WORKERS=2           PHP workers of every server
#   SERVER_CPU=0 CLIENT_CPU=1   cores the servers (with their PHP workers) and wrk are pinned to
#   REPORT=file.md      also write the table to this file
#
# The pages: /hello.php (one line of HTML) and DokuWiki's start page (/doku.php?id=start, a page
# with headings, a list, a table and links, rendered from the wiki's cache after the first view).
# Every server has its own copy of the wiki (its data and cache written by its own PHP user) and
# its own session folder; every request is a visitor without a session, as a first visit is.
#   - quorvel-fastcgi: [CGI0] FastCGI=1, FastCGI.Workers=$WORKERS (php-cgi -b, its workers kept)
#   - quorvel-cgi:     [CGI0] as CGI, one php-cgi per request
#   - nginx+php-fpm:   one nginx worker, kept connections to a php-fpm pool of $WORKERS static
#                      children on a Unix socket
#   - lighttpd:        mod_fastcgi starting php-cgi itself with PHP_FCGI_CHILDREN=$WORKERS
# Each worker serves at most 500 requests before it is replaced (php-cgi's default, set for
# php-fpm too). Quorvel's log is off, the peers keep no access log. Each row measures the servers
# one after the other, ROUNDS times, starting with a different server each round, and keeps the
# median; the ratios are the medians of each round's own ratios.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$HERE/../.." && pwd)
DURATION=${DURATION:-10s}
ROUNDS=${ROUNDS:-3}
CONNECTIONS=${CONNECTIONS:-"8"}
WORKERS=${WORKERS:-2}
SERVER_CPU=${SERVER_CPU:-0}
CLIENT_CPU=${CLIENT_CPU:-1}
REPORT=${REPORT:-}
WORKER_USER=www-data
MAX_REQUESTS=500
WRK_TIMEOUT=30s  # a slow answer counts in the latency, not as an error
PHP_CGI=/usr/bin/php-cgi
PHP_FPM=php-fpm8.2
DOKUWIKI=/usr/share/dokuwiki
SERVERS=(quorvel-fastcgi quorvel-cgi nginx-fpm lighttpd)
PAGES=(hello wiki)
declare -A PAGE_PATH=([hello]=/hello.php [wiki]="/doku.php?id=start")
declare -A PAGE_MARK=([hello]="Hello from PHP" [wiki]="Quorvel benchmark page")

source "$REPO/bench/common.sh"
find_quorvel "${1:-}"
require_tools wrk nginx lighttpd curl python3 taskset "$PHP_CGI"
[[ -d $DOKUWIKI ]] || { echo "run.sh: dokuwiki is not installed" >&2; exit 2; }

# ---- php-fpm: installed for this benchmark only, never left running as a service -------------
policy=/usr/sbin/policy-rc.d
policy_marker="# quorvel bench/fastcgi: php-fpm stays stopped"
restore_policy() {
  if [[ -e $policy.quorvel-bench ]]; then mv -f "$policy.quorvel-bench" "$policy"
  elif grep -qF "$policy_marker" "$policy" 2>/dev/null; then rm -f "$policy"; fi
}
install_php_fpm() {
  command -v "$PHP_FPM" >/dev/null && return
  [[ $(id -u) == 0 ]] || { echo "run.sh: $PHP_FPM is missing; run once as root to install php8.2-fpm" >&2; exit 2; }
  log "installing php8.2-fpm (its system service held stopped)"
  [[ -e $policy ]] && cp -p "$policy" "$policy.quorvel-bench"
  printf '#!/bin/sh\n%s\nexit 101\n' "$policy_marker" >"$policy"
  chmod 755 "$policy"
  local status=0
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends php8.2-fpm >/dev/null || status=$?
  restore_policy
  [[ $status == 0 ]] || { echo "run.sh: php8.2-fpm could not be installed" >&2; exit 2; }
  # Not started at boot either, and stopped should a service manager have started it anyway.
  deb-systemd-helper disable php8.2-fpm.service >/dev/null 2>&1 || true
  update-rc.d php8.2-fpm disable >/dev/null 2>&1 || true
  if pgrep -x "$PHP_FPM" >/dev/null; then service php8.2-fpm stop >/dev/null 2>&1 || true; fi
}
install_php_fpm

make_work_folder quorvel-fastcgi-bench

# ---- the sites: a copy of the wiki per server, with hello.php beside doku.php ------------------
HELLO_PHP='<?php
header("Content-Type: text/html; charset=UTF-8");
echo "<html><body><h1>Hello from PHP ", PHP_VERSION, "</h1><p>", htmlspecialchars($_SERVER["REQUEST_URI"]),
    "</p></body></html>";
'
OPCACHE_PHP='<?php echo function_exists("opcache_get_status") && (opcache_get_status(false)["opcache_enabled"] ?? false) ? "on" : "off";'
START_PAGE='====== Quorvel benchmark page ======

This page is rendered by DokuWiki for every request of the benchmark. It has **bold**, //italic//
and __underlined__ text, a [[wiki:syntax|link to the syntax page]] and an [[https://example.org|outside link]].

===== A list =====

  * first item
  * second item with ''code''
    * a nested item
  - a numbered item

===== A table =====

^ Server ^ Workers ^ Note ^
| quorvel | 2 | FastCGI |
| nginx | 2 | php-fpm |
| lighttpd | 2 | mod_fastcgi |

<code php>
<?php echo "a code block"; ?>
</code>
'

make_site() {  # server, owner
  local folder=$WORK/site-$1 owner=$2 name
  mkdir -p "$folder"
  cp -a "$DOKUWIKI" "$folder/wiki"
  mkdir -p "$folder/conf" "$folder/sessions"
  for name in /etc/dokuwiki/*; do
    case ${name##*/} in local.php | local.protected.php | *.dist | apache.conf | lighttpd.conf) continue ;; esac
    [[ -e $name ]] && cp -L "$name" "$folder/conf/"
  done
  for name in attic cache index locks log media media_attic media_meta meta pages tmp; do mkdir -p "$folder/data/$name"; done
  printf '%s' "$START_PAGE" >"$folder/data/pages/start.txt"
  rm -f "$folder/wiki/inc/preload.php"
  printf "<?php\nif (!defined('DOKU_CONF')) define('DOKU_CONF', '%s/conf/');\n" "$folder" >"$folder/wiki/inc/preload.php"
  printf "<?php\n\$conf['title'] = 'Quorvel benchmark wiki';\n\$conf['savedir'] = '%s/data';\n\$conf['useacl'] = 0;\n\$conf['userewrite'] = 0;\n" \
    "$folder" >"$folder/conf/local.php"
  printf '%s' "$HELLO_PHP" >"$folder/wiki/hello.php"
  printf '%s' "$OPCACHE_PHP" >"$folder/wiki/opcache.php"
  # The session folder of this server's PHP (an ini file the interpreter reads after its own).
  mkdir -p "$folder/php.d"
  printf 'session.save_path = "%s/sessions"\n' "$folder" >"$folder/php.d/bench.ini"
  chmod -R a+rX "$folder"
  if [[ $(id -u) == 0 ]]; then chown -R "$owner" "$folder/data" "$folder/sessions"; fi
}

# ---- servers --------------------------------------------------------------------------------
quorvel_environment() {  # home, site
  echo PATH="$PATH" LANG=C.UTF-8 HOME="$1/home" XDG_RUNTIME_DIR="$1/run" XDG_CONFIG_HOME="$1/config" \
    XDG_DATA_HOME="$1/data" TMPDIR="$1/tmp" PHP_INI_SCAN_DIR=":$2/php.d"
}

start_quorvel() {  # instance, FastCGI lines of [CGI0]
  local name=$1 fastcgi=$2 folder=$WORK/$1 home=$WORK/home-$1 site=$WORK/site-$1 port
  port=$(free_port)
  prepare_quorvel "$folder" "$home" "quorvel-fastcgi-bench-$$-$name" "$site/wiki" "Port=$port
FindFreePort=0
Disconnect=0
LogLevel=0
Timeout=60000
[Browser]
OpenUrl=0
[CGI0]
Path=$PHP_CGI
Extensions=.php
Params=\"%s\"
$fastcgi"
  # shellcheck disable=SC2046
  (cd "$folder" && exec taskset -c "$SERVER_CPU" env -i $(quorvel_environment "$home" "$site") ./quorvel \
    >"$folder/stdout.txt" 2>&1) &
  PIDS[$name]=$!
  PORTS[$name]=$port
}

start_nginx_fpm() {
  local folder=$WORK/nginx-fpm site=$WORK/site-nginx-fpm port user_lines=""
  port=$(free_port)
  mkdir -p "$folder"
  if [[ $(id -u) == 0 ]]; then
    user_lines="user = $WORKER_USER
group = $WORKER_USER
listen.owner = $WORKER_USER
listen.group = $WORKER_USER"
  fi
  cat >"$folder/php-fpm.conf" <<CONF
[global]
pid = $folder/php-fpm.pid
error_log = $folder/php-fpm.log
daemonize = no
[bench]
$user_lines
listen = $folder/php-fpm.sock
listen.mode = 0660
pm = static
pm.max_children = $WORKERS
pm.max_requests = $MAX_REQUESTS
php_admin_value[session.save_path] = $site/sessions
CONF
  taskset -c "$SERVER_CPU" "$PHP_FPM" -F -y "$folder/php-fpm.conf" &
  PIDS[php-fpm]=$!
  write_nginx_conf "$folder" 1 "  upstream php_fpm {
    server unix:$folder/php-fpm.sock;
    keepalive $WORKERS;
  }" "    listen 127.0.0.1:$port;
    root $site/wiki;
    index doku.php;
    location ~ \\.php\$ {
      include /etc/nginx/fastcgi_params;
      fastcgi_param SCRIPT_FILENAME \$document_root\$fastcgi_script_name;
      fastcgi_keep_conn on;
      fastcgi_pass php_fpm;
    }"
  taskset -c "$SERVER_CPU" nginx -p "$folder/" -e "$folder/error.log" -c "$folder/nginx.conf" &
  PIDS[nginx-fpm]=$!
  PORTS[nginx-fpm]=$port
}

start_lighttpd() {
  local folder=$WORK/lighttpd site=$WORK/site-lighttpd port
  port=$(free_port)
  write_lighttpd_conf "$folder" "$port" "$site/wiki" "server.modules = ( \"mod_fastcgi\" )
server.max-keep-alive-requests = 65535
server.max-keep-alive-idle = 60
index-file.names = ( \"doku.php\" )
mimetype.assign = ( \".html\" => \"text/html\" )
fastcgi.server = ( \".php\" => ( (
  \"socket\" => \"$folder/php.sock\",
  \"bin-path\" => \"$PHP_CGI\",
  \"max-procs\" => 1,
  \"bin-environment\" => ( \"PHP_FCGI_CHILDREN\" => \"$WORKERS\", \"PHP_FCGI_MAX_REQUESTS\" => \"$MAX_REQUESTS\",
                         \"PHP_INI_SCAN_DIR\" => \":$site/php.d\" )
) ) )"
  taskset -c "$SERVER_CPU" lighttpd -D -f "$folder/lighttpd.conf" &
  PIDS[lighttpd]=$!
  PORTS[lighttpd]=$port
}

start_all() {
  local server page body
  for server in "${SERVERS[@]}"; do make_site "$server" "$([[ $server == quorvel-* ]] && id -un || echo "$WORKER_USER")"; done
  start_quorvel quorvel-fastcgi "FastCGI=1
FastCGI.Workers=$WORKERS
FastCGI.MaxRequests=$MAX_REQUESTS"
  start_quorvel quorvel-cgi ""
  start_nginx_fpm
  start_lighttpd
  for server in "${SERVERS[@]}"; do
    wait_until_serving "$server" "http://127.0.0.1:${PORTS[$server]}/hello.php"
    for page in "${PAGES[@]}"; do  # also fills the wiki's caches
      body=$(curl -s "http://127.0.0.1:${PORTS[$server]}${PAGE_PATH[$page]}")
      if [[ $body != *"${PAGE_MARK[$page]}"* ]]; then
        echo "run.sh: $server does not answer ${PAGE_PATH[$page]} with the page:" >&2
        echo "${body:0:600}" >&2
        exit 1
      fi
    done
  done
}

# ---- measurements ---------------------------------------------------------------------------
# Prints "requests-per-second p50-ms p99-ms errors" for one wrk run.
run_wrk() {  # server, path, connections, duration
  local out
  out=$(taskset -c "$CLIENT_CPU" wrk -t1 -c"$3" -d"$4" --timeout "$WRK_TIMEOUT" --latency -s "$REPO/bench/static/wrk_report.lua" \
    "http://127.0.0.1:${PORTS[$1]}$2")
  python3 - "$out" <<'EOF'
import re, sys
fields = dict(re.findall(r"(\w+)=(\d+)", sys.argv[1].split("RESULT", 1)[1]))
seconds = int(fields["duration_us"]) / 1e6
print("%.1f %.3f %.3f %d" % (int(fields["requests"]) / seconds, int(fields["p50_us"]) / 1000,
                             int(fields["p99_us"]) / 1000, int(fields["errors"]) + int(fields["non2xx"])))
EOF
}

measure_rows() {
  local page connections server round=0 i count=${#SERVERS[@]}
  for server in "${SERVERS[@]}"; do  # warm-up: caches, opcache, workers
    for page in "${PAGES[@]}"; do run_wrk "$server" "${PAGE_PATH[$page]}" 4 2s >/dev/null; done
  done
  for page in "${PAGES[@]}"; do
    for connections in $CONNECTIONS; do
      log "$page c=$connections"
      for _ in $(seq "$ROUNDS"); do
        for i in $(seq 0 $((count - 1))); do
          server=${SERVERS[$(( (round + i) % count ))]}
          printf 'rps\t%s\t%s\t%s\t%s\t%s\n' "$server" "$page" "$connections" "$round" \
            "$(run_wrk "$server" "${PAGE_PATH[$page]}" "$connections" "$DURATION" | tr ' ' '\t')" >>"$RESULTS"
        done
        round=$((round + 1))
      done
    done
  done
}

opcache_states() {
  local server
  for server in "${SERVERS[@]}"; do
    printf '%s %s; ' "$server" "$(curl -s "http://127.0.0.1:${PORTS[$server]}/opcache.php")"
  done
}

start_all
measure_rows
description="opcache: $(opcache_states)php-cgi $("$PHP_CGI" -v | awk 'NR == 1 { print $2 }'), $("$PHP_FPM" -v | awk 'NR == 1 { print $1, $2 }'), \
$(nginx -v 2>&1 | sed 's/.*: //'), $(lighttpd -v 2>&1 | awk 'NR == 1 { print $1 }'); $WORKERS PHP workers each; \
servers and PHP on CPU $SERVER_CPU, wrk on CPU $CLIENT_CPU; $(nproc) cores; wrk keep-alive, $DURATION per run, median of $ROUNDS"
python3 "$HERE/report.py" "$RESULTS" "$description" | tee ${REPORT:+"$REPORT"}
