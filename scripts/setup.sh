#!/usr/bin/env bash
# Installs every Debian package that building, running the demo and testing Quorvel need.
# Idempotent: packages already present are skipped and nothing is printed for them.
set -euo pipefail

packages=(
  # build
  build-essential cmake pkg-config
  libssl-dev libpcre2-dev libcurl4-openssl-dev libpugixml-dev
  libglib2.0-dev libgtk-3-dev libayatana-appindicator3-dev libblkid-dev libudev-dev libx11-dev dbus
  libgtest-dev libgmock-dev libbenchmark-dev
  # tests and demo peers
  curl python3 xvfb xauth procps util-linux locales xdg-utils
  # engines the project starts, and peers the tests compare with
  php-cgi php-sqlite3 perl apache2 lighttpd nginx-light wrk chromium openssl
  # TLS peers, and a PHP application packaged by Debian that the CGI tests drive
  gnutls-bin testssl.sh libnss3-tools dokuwiki
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# Log lines and catalogue look-ups follow the user's locale; the tests use these two.
wanted_locales=(en_US.UTF-8 de_DE.UTF-8)
missing_locales=()
for l in "${wanted_locales[@]}"; do
  locale -a 2>/dev/null | grep -qix "${l/UTF-8/utf8}" || missing_locales+=("$l")
done
[ ${#missing[@]} -eq 0 ] && [ ${#missing_locales[@]} -eq 0 ] && exit 0

sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [ ${#missing_locales[@]} -gt 0 ]; then
  for l in "${missing_locales[@]}"; do
    "${sudo_cmd[@]}" sed -i "s/^# *\(${l} UTF-8\)/\1/" /etc/locale.gen
  done
  "${sudo_cmd[@]}" locale-gen >/dev/null
fi
