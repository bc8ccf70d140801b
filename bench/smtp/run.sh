#!/usr/bin/env bash
# Mail benchmark: Quorvel's SMTP server beside a private Postfix instance, in one run.
#
# Usage:  bench/smtp/run.sh [PATH/TO/quorvel]
#   The program defaults to $QUORVEL_BINARY, else the newest build*/quorvel of this checkout.
#   Run it as root (Postfix's master runs as root), by hand, on an otherwise idle machine; it is
#   not part of ctest. Needs python3, taskset, apt-get. Takes about 10 minutes with the defaults
#   on an idle machine.
#
# Postfix is the reference. When it is not installed, this script installs Debian's package with
# the answer "No configuration" (no /etc/postfix/main.cf: the machine gets no mail server) and
# keeps the package's system service from starting while it installs; afterwards that service is
# disabled, so it does not start at the next boot either. The package stays installed, unused
# (it would replace another mail server, so the script stops instead when one is installed). A
# Postfix the machine already had is left alone, running or not. The benchmark's own instance
# runs from a configuration folder of its own (postfix -c): its queue in the work folder, its
# listener on a loopback port, its log in the work folder; it is stopped and removed at the end.
#
# Settings (environment):
#   MESSAGES=1000      messages per measurement
#   CLIENTS=16         concurrent clients
#   SIZE=2048          bytes per message
#   ROUNDS=3           measurements per server and row (the table shows the median)
#   QUEUED=1000        messages left waiting for the memory row
#   SERVER_CPU=0 CLIENT_CPU=1   cores the servers and the clients are pinned to; the smart host
#                      (sink.py) is not pinned: pinned beside the clients, every reply it owes
#                      waits for that core, and a server that delivers one message after the
#                      other, a reply at a time, measures that wait rather than itself
#   REPORT=file.md     also write the tables to this file
#
# What it measures (bench/smtp/load.py drives the clients, bench/smtp/sink.py is the smart host
# both servers deliver to; every message is tagged, and the sink counts distinct tags):
#   - messages per second accepted (the server's 250 after the data) from CLIENTS concurrent
#     clients, and delivered (until the sink holds every message, each once), in two rows: a new
#     connection per message (what an application's mail() does through msmtp) and one session
#     per client with its messages in sequence. Both servers keep each message on disk, synced,
#     before they answer 250, and both log every message (Quorvel at LogLevel 2, Postfix to a
#     file through postlogd);
#   - Quorvel's memory while QUEUED messages wait (the smart host down): its RSS before, and
#     after they were accepted and each was tried once; then the smart host comes up and every
#     message must arrive, each once, and the store must end empty.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$HERE/../.." && pwd)
MESSAGES=${MESSAGES:-1000}
CLIENTS=${CLIENTS:-16}
SIZE=${SIZE:-2048}
ROUNDS=${ROUNDS:-3}
QUEUED=${QUEUED:-1000}
SERVER_CPU=${SERVER_CPU:-0}
CLIENT_CPU=${CLIENT_CPU:-1}
REPORT=${REPORT:-}
SERVERS=(quorvel postfix)

source "$REPO/bench/common.sh"
find_quorvel "${1:-}"
require_tools python3 taskset apt-get
[[ $(id -u) == 0 ]] || { echo "run.sh: run this as root (Postfix's master runs as root)" >&2; exit 2; }

POSTFIX_DIR=""
stop_postfix() {
  [[ -n $POSTFIX_DIR && -f $POSTFIX_DIR/spool/pid/master.pid ]] || return 0
  postfix -c "$POSTFIX_DIR/etc" stop >/dev/null 2>&1 || true
  local pid
  pid=$(tr -dc 0-9 <"$POSTFIX_DIR/spool/pid/master.pid")
  for _ in $(seq 1 100); do
    [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
}
trap 'stop_postfix; cleanup' EXIT

# ---- Postfix, installed without a system instance -----------------------------------------------
install_postfix() {
  [[ -x /usr/sbin/postfix ]] && return 0
  if apt-get install -s --no-install-recommends postfix 2>/dev/null | grep -q '^Remv'; then
    echo "run.sh: installing postfix would remove the mail server this machine has; install postfix yourself" >&2
    exit 2
  fi
  log "installing postfix (no configuration, its system service disabled)"
  echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections
  # While apt-get installs, no maintainer script may start Postfix's system service.
  # Every other service is left to the policy that was there before, if any; that one is put
  # back right after.
  local policy=/usr/sbin/policy-rc.d saved=/usr/sbin/policy-rc.d.quorvel-bench-saved had_policy=0
  if [[ -e $policy ]]; then had_policy=1; cp -p "$policy" "$saved"; fi
  cat >"$policy" <<POLICY
#!/bin/sh
# Written by Quorvel's bench/smtp/run.sh while it installs postfix; removed right after.
for arg in "\$@"; do
  case \$arg in --*) continue ;; postfix|postfix.service|postfix@*) exit 101 ;; esac
  break
done
[ -x $saved ] && exec $saved "\$@"
exit 0
POLICY
  chmod 755 "$policy"
  local status=0
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends postfix >/dev/null || status=$?
  if (( had_policy )); then mv -f "$saved" "$policy"; else rm -f "$policy"; fi
  [[ $status == 0 ]] || { echo "run.sh: apt-get install postfix failed" >&2; exit 2; }
  # The system service stays off at the next boot too.
  if command -v systemctl >/dev/null; then systemctl disable postfix.service >/dev/null 2>&1 || true; fi
  if command -v update-rc.d >/dev/null; then update-rc.d postfix disable >/dev/null 2>&1 || true; fi
}

# A private instance: configuration, queue and log under $WORK/postfix, listening on 127.0.0.1
# only, relaying everything from this machine to the sink. No chroot (it would need copies of
# /etc files), no TLS, no DNS, no local delivery.
start_postfix() {
  local port sink_port=$1
  POSTFIX_DIR=$WORK/postfix
  port=$(free_port)
  mkdir -p "$POSTFIX_DIR/etc" "$POSTFIX_DIR/spool" "$POSTFIX_DIR/data"
  chown postfix "$POSTFIX_DIR/data"
  cat >"$POSTFIX_DIR/etc/main.cf" <<EOF
compatibility_level = 3.6
queue_directory = $POSTFIX_DIR/spool
data_directory = $POSTFIX_DIR/data
maillog_file = $POSTFIX_DIR/maillog
maillog_file_prefixes = $POSTFIX_DIR
myhostname = bench.localdomain
mydestination =
local_recipient_maps =
alias_maps =
alias_database =
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
relayhost = [127.0.0.1]:$sink_port
smtpd_relay_restrictions = permit_mynetworks, reject
smtp_dns_support_level = disabled
smtp_tls_security_level = none
smtpd_tls_security_level = none
smtputf8_enable = no
biff = no
EOF
  # Debian's service table with every chroot off, its SMTP listener moved to the loopback port.
  awk -v listen="127.0.0.1:$port" '
    /^[^#[:space:]]/ && NF >= 8 { if ($1 == "smtp" && $2 == "inet") $1 = listen; $5 = "n" }
    { print }' /usr/share/postfix/master.cf.dist >"$POSTFIX_DIR/etc/master.cf"
  grep -q '^postlog' "$POSTFIX_DIR/etc/master.cf" ||
    echo "postlog unix-dgram n - n - 1 postlogd" >>"$POSTFIX_DIR/etc/master.cf"
  if ! taskset -c "$SERVER_CPU" postfix -c "$POSTFIX_DIR/etc" start >/dev/null 2>&1; then
    # Without a terminal, postfix tells its reasons to syslog only: ask again on a terminal.
    script -qc "postfix -c $POSTFIX_DIR/etc check" /dev/null >&2 || true
    echo "run.sh: the private postfix did not start" >&2
    exit 1
  fi
  PORTS[postfix]=$port
}

# ---- Quorvel ------------------------------------------------------------------------------------
start_quorvel() {  # instance, smart host port, log level
  local name=$1 sink_port=$2 level=$3 folder=$WORK/$1 home=$WORK/home-$1 port
  port=$(free_port)
  # prepare_quorvel writes the [WebServer] section; its web server idles on a free port.
  prepare_quorvel "$folder" "$home" "quorvel-smtp-bench-$$-$name" "$WORK" "Port=$(free_port)
LogLevel=$level
LogPath=$folder/quorvel.log
[SMTP]
Start=1
IP=127.0.0.1
Port=$port
FindFreePort=0
ServerViaSMTP.Host=127.0.0.1
ServerViaSMTP.Port=$sink_port
ServerViaSMTP.StartTLS=0
StorageDir=$folder/mail
RetryInterval=2000
[Warnings]
SMTPServerService=0"
  (cd "$folder" && exec taskset -c "$SERVER_CPU" env -i PATH="$PATH" LANG=C.UTF-8 HOME="$home/home" \
    XDG_RUNTIME_DIR="$home/run" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" \
    TMPDIR="$home/tmp" ./quorvel >"$folder/stdout.txt" 2>&1) &
  PIDS[$name]=$!
  PORTS[$name]=$port
}

wait_for_smtp() {  # name
  local name=$1
  for _ in $(seq 1 100); do
    python3 -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1).close()' \
      "${PORTS[$name]}" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "run.sh: $name does not listen on ${PORTS[$name]}" >&2
  exit 1
}

status_kib() {  # pid, field of /proc/<pid>/status -> KiB
  awk -v field="$2:" '$1 == field { print $2 }' "/proc/$1/status"
}

stored_count() {  # folder -> messages waiting in a Quorvel store
  find "$1" -maxdepth 1 -name 'smtp_*.tmp' | wc -l
}

load() {  # arguments of load.py
  taskset -c "$CLIENT_CPU" python3 "$HERE/load.py" "$@"
}

# ---- the run ------------------------------------------------------------------------------------
install_postfix
make_work_folder quorvel-smtp-bench
SINK_PORT=$(free_port)
python3 "$HERE/sink.py" "$SINK_PORT" &
PIDS[sink]=$!
start_quorvel quorvel "$SINK_PORT" 2
start_postfix "$SINK_PORT"
wait_for_smtp quorvel
wait_for_smtp postfix
echo "load	$(cut -d' ' -f1-3 /proc/loadavg)" >>"$RESULTS"

for mode in per-message session; do
  for round in $(seq 1 "$ROUNDS"); do
    # Each round starts with the other server, so a stretch of busy machine touches both alike.
    order=("${SERVERS[@]}")
    (( round % 2 == 0 )) && order=(postfix quorvel)
    for server in "${order[@]}"; do
      log "$mode, round $round: $server"
      out=$(load send --port "${PORTS[$server]}" --sink "$SINK_PORT" --messages "$MESSAGES" --clients "$CLIENTS" \
        --mode "$mode" --size "$SIZE" --tag "$server-$mode-$round")
      printf 'rate\t%s\t%s\t%s\t%s\n' "$server" "$mode" "$round" "$out" >>"$RESULTS"
    done
  done
done
echo "postfix	$(postconf -c "$POSTFIX_DIR/etc" -h mail_version)" >>"$RESULTS"

# Memory while QUEUED messages wait: a second Quorvel whose smart host is down at first.
QUEUE_SINK_PORT=$(free_port)
start_quorvel quorvel-queue "$QUEUE_SINK_PORT" 2
wait_for_smtp quorvel-queue
queue_pid=${PIDS[quorvel-queue]}
rss_idle=$(status_kib "$queue_pid" VmRSS)
log "queue: $QUEUED messages while the smart host is down"
out=$(load send --port "${PORTS[quorvel-queue]}" --sink "$QUEUE_SINK_PORT" --messages "$QUEUED" --clients "$CLIENTS" \
  --size "$SIZE" --tag queued --no-wait)
# Every message tried once: as many retry lines in the log as messages.
for _ in $(seq 1 600); do
  (( $(grep -c 'It is tried again in' "$WORK/quorvel-queue/quorvel.log" || true) >= QUEUED )) && break
  sleep 0.1
done
waiting=$(stored_count "$WORK/quorvel-queue/mail")
rss_queued=$(status_kib "$queue_pid" VmRSS)
hwm_queued=$(status_kib "$queue_pid" VmHWM)
log "queue: the smart host comes up"
python3 "$HERE/sink.py" "$QUEUE_SINK_PORT" &
PIDS[queue-sink]=$!
drained=$(load wait --sink "$QUEUE_SINK_PORT" --messages "$QUEUED" --timeout 300)
for _ in $(seq 1 100); do
  (( $(stored_count "$WORK/quorvel-queue/mail") == 0 )) && break
  sleep 0.1
done
printf 'queue\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$QUEUED" "$out" "$waiting" "$rss_idle" "$rss_queued" "$hwm_queued" \
  "$drained" "$(stored_count "$WORK/quorvel-queue/mail")" >>"$RESULTS"

python3 "$HERE/report.py" "$RESULTS" "$MESSAGES" "$CLIENTS" "$SIZE" | tee ${REPORT:+"$REPORT"}
