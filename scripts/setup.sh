#!/usr/bin/env bash
# Installs the Debian packages Quorvel needs, in one of two groups:
#   scripts/setup.sh demo   building the program and running the demo project (scripts/demo.sh)
#   scripts/setup.sh test   all of that, plus the tests and the peers they compare with
#                           (scripts/test.sh; also what runs without an argument)
# Idempotent: packages already present are skipped and nothing is printed for them.
# The web servers among the test peers (apache2, nginx-light, lighttpd), PostgreSQL and Firebird
# are installed without starting their system services: the tests start them on free ports of
# their own, and a system server left on port 80, 5432 or 3050 would only get in the user's way.
# (Debian's postgresql-15 still makes its "main" cluster; it stays down until someone starts it.
# Firebird's system service is also disabled, so it does not come up at the next boot.) A server
# already running from an earlier install is left alone; nothing here uses port 80.
set -euo pipefail

group=${1:-test}

# Building the program and running the demo.
demo_packages=(
  # compiler, build tools and the libraries the build links
  build-essential cmake pkg-config
  libssl-dev libpcre2-dev libglib2.0-dev libblkid-dev
  libgtk-3-dev libayatana-appindicator3-dev libudev-dev libx11-dev
  # the Java servers' configuration files and the update check's version file are XML; the
  # scheduler's URL jobs and the update check fetch over HTTP(S)
  libpugixml-dev libcurl4-openssl-dev
  # what the demo project runs: its PHP pages (the notes application keeps its data in SQLite),
  # its per-copy HTTPS certificate, and the desktop side (home page in the default browser,
  # notification-area icon on the session bus)
  php-cgi php-sqlite3 openssl xdg-utils dbus
  # the sendmail program PHP's mail() runs: msmtp passes each message to the program's own SMTP
  # server (msmtp alone, not msmtp-mta: no system mail service, /usr/sbin/sendmail is untouched)
  msmtp
  # the database server a project may carry (MySQL sections run MariaDB's server, without the
  # system service of mariadb-server), and PHP's driver for it
  mariadb-server-core mariadb-client php-mysql
)

# The tests, on top of the demo group.
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev
  curl python3 xvfb xauth procps util-linux locales perl
  # the engine tests run as an unprivileged user, who is let through the folders above the
  # checkout (tests/run-as-test-user.sh)
  acl
  # peers the tests compare with, and a PHP application packaged by Debian that the CGI tests drive
  apache2 lighttpd nginx-light wrk chromium dokuwiki
  # TLS peers
  gnutls-bin testssl.sh libnss3-tools
  # running a program as another account (the run-as tests use both sudo and su)
  sudo
  # the Java engines: HSQLDB 1.8 (the 2.x jar has no ShutdownServer), Tomcat 10 as a user
  # instance (tomcat10 itself installs a system service) and the compiler its JSP pages need
  default-jre-headless libhsqldb1.8.0-java tomcat10-user libeclipse-jdt-core-java
  # mail peers: clients, a smart host and mail exchangers, a DNS server for MX records (dnsmasq-base
  # has no system service)
  swaks python3-aiosmtpd dnsmasq-base
  # the PostgreSQL server the [PostgreSQL] tests start, its client, and PHP's driver for it
  # (its system cluster stays stopped, see below); the SQLite tool for the file-database tests
  postgresql-15 postgresql-client-15 php-pgsql sqlite3
  # the times a cron expression fires, as a second opinion on the scheduler's matcher
  python3-croniter
  # the Firebird server the [Firebird] tests start (its system service stays stopped and disabled,
  # see below), its isql-fb, and PHP's driver for it
  firebird3.0-server firebird3.0-utils php8.2-interbase
)

case $group in
  demo) packages=("${demo_packages[@]}"); wanted_locales=() ;;
  # Log lines and catalogue look-ups follow the user's locale; the tests use these two.
  test) packages=("${demo_packages[@]}" "${test_packages[@]}"); wanted_locales=(en_US.UTF-8 de_DE.UTF-8) ;;
  *) echo "usage: $0 [demo|test]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

missing_locales=()
for l in "${wanted_locales[@]}"; do
  locale -a 2>/dev/null | grep -qix "${l/UTF-8/utf8}" || missing_locales+=("$l")
done
# The engines refuse to run as root, and so the tests that start them run as this user when they
# are run as root (tests/run-as-test-user.sh).
test_user=quorvel-test
need_test_user=0
[ "$group" = test ] && ! id "$test_user" >/dev/null 2>&1 && need_test_user=1
# The run-as tests start a program as a second unprivileged account that has a password. The
# password is random, made here, and kept where only root and quorvel-test read it. The sudoers
# drop-in lets quorvel-test run programs as quorvel-runas and as nobody else (nothing as root),
# and only after giving quorvel-runas's own password (targetpw): what su would ask for anyway.
runas_user=quorvel-runas
runas_password_file=/home/$test_user/runas-password
runas_sudoers=/etc/sudoers.d/quorvel-runas-test
runas_rules="# Written by Quorvel's scripts/setup.sh test for the run-as tests.
Defaults:$test_user targetpw
$test_user ALL=($runas_user) ALL"
need_runas=0
if [ "$group" = test ]; then
  { ! id "$runas_user" >/dev/null 2>&1 || [ ! -s "$runas_password_file" ] ||
    [ "$(cat "$runas_sudoers" 2>/dev/null)" != "$runas_rules" ]; } && need_runas=1
fi
[ ${#missing[@]} -eq 0 ] && [ ${#missing_locales[@]} -eq 0 ] && [ $need_test_user -eq 0 ] && [ $need_runas -eq 0 ] && exit 0

sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive

# While apt-get installs, /usr/sbin/policy-rc.d tells the maintainer scripts not to start the web
# servers, PostgreSQL and Firebird (exit 101); every other service is left to the policy that was there before, if any,
# else allowed. The previous file is put back, or ours removed, however this script ends.
policy=/usr/sbin/policy-rc.d
saved_policy=/usr/sbin/policy-rc.d.quorvel-saved
policy_marker="# quorvel setup.sh: web servers stay stopped"

restore_policy() {
  if [ -e "$policy" ] && grep -qF "$policy_marker" "$policy" 2>/dev/null; then
    if [ -e "$saved_policy" ]; then
      "${sudo_cmd[@]}" mv -f "$saved_policy" "$policy"
    else
      "${sudo_cmd[@]}" rm -f "$policy"
    fi
  fi
}

hold_web_servers() {
  restore_policy  # a copy of ours left behind by an interrupted run
  [ -e "$policy" ] && "${sudo_cmd[@]}" cp -p "$policy" "$saved_policy"
  trap restore_policy EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  local tmp
  tmp=$(mktemp)
  cat >"$tmp" <<EOF
#!/bin/sh
$policy_marker
# Written by Quorvel's scripts/setup.sh for the length of one apt-get install, removed after it.
for arg in "\$@"; do
  case \$arg in
    --*) continue ;;
    apache2|apache2.service|apache2@*) exit 101 ;;
    apache-htcacheclean|apache-htcacheclean.service|apache-htcacheclean@*) exit 101 ;;
    nginx|nginx.service|lighttpd|lighttpd.service) exit 101 ;;
    postgresql|postgresql.service|postgresql@*) exit 101 ;;
    firebird3.0|firebird3.0.service) exit 101 ;;
  esac
  break
done
[ -x "$saved_policy" ] && exec "$saved_policy" "\$@"
exit 0
EOF
  "${sudo_cmd[@]}" install -m 0755 "$tmp" "$policy"
  rm -f "$tmp"
}

# Firebird's package enables its system service for the next boot, and starts it where no policy
# holds it back: it is stopped and disabled (systemd unit and init script links alike), so no
# system Firebird runs now or after a reboot. The tests start servers of their own.
stop_system_firebird() {
  if [ -d /run/systemd/system ]; then
    "${sudo_cmd[@]}" systemctl disable --now firebird3.0.service >/dev/null 2>&1 || true
  else
    # Without a running systemd, systemctl still removes the unit's links.
    if command -v systemctl >/dev/null; then
      "${sudo_cmd[@]}" systemctl disable firebird3.0.service >/dev/null 2>&1 || true
    fi
    if pgrep -u firebird -x firebird >/dev/null || pgrep -u firebird -x fbguard >/dev/null; then
      "${sudo_cmd[@]}" /etc/init.d/firebird3.0 stop >/dev/null || true
    fi
  fi
  "${sudo_cmd[@]}" update-rc.d firebird3.0 disable >/dev/null 2>&1 || true
}

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  hold_web_servers
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  restore_policy
  trap - EXIT INT TERM
  [[ " ${missing[*]} " == *" firebird3.0-server "* ]] && stop_system_firebird
  if command -v ss >/dev/null && ss -Hltn 'sport = :80' 2>/dev/null | grep -q .; then
    echo "Note: something already listens on port 80 (not started by this install);" \
      "Quorvel and its tests do not use that port."
  fi
fi

if [ ${#missing_locales[@]} -gt 0 ]; then
  for l in "${missing_locales[@]}"; do
    "${sudo_cmd[@]}" sed -i "s/^# *\(${l} UTF-8\)/\1/" /etc/locale.gen
  done
  "${sudo_cmd[@]}" locale-gen >/dev/null
fi

if [ $need_test_user -eq 1 ]; then
  "${sudo_cmd[@]}" useradd --system --create-home --shell /usr/sbin/nologin "$test_user"
fi

if [ $need_runas -eq 1 ]; then
  if ! id "$runas_user" >/dev/null 2>&1; then
    # su runs the program through the account's shell, so it has one; it has no home.
    "${sudo_cmd[@]}" useradd --system --no-create-home --home-dir /nonexistent --shell /bin/sh "$runas_user"
  fi
  if [ ! -s "$runas_password_file" ] || ! id "$runas_user" >/dev/null 2>&1; then
    password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
    # Through pipes only: the password never stands on a command line.
    "${sudo_cmd[@]}" install -m 0600 -o "$test_user" -g "$test_user" /dev/null "$runas_password_file"
    printf '%s\n' "$password" | "${sudo_cmd[@]}" tee "$runas_password_file" >/dev/null
    printf '%s:%s\n' "$runas_user" "$password" | "${sudo_cmd[@]}" chpasswd
    unset password
  fi
  rules_tmp=$(mktemp)
  printf '%s\n' "$runas_rules" >"$rules_tmp"
  visudo -cqf "$rules_tmp" >/dev/null
  "${sudo_cmd[@]}" install -m 0440 -o root -g root "$rules_tmp" "$runas_sudoers"
  rm -f "$rules_tmp"
fi
