#!/usr/bin/env bash
# Installs every Debian package that building, running the demo and testing Quorvel need.
# Idempotent: packages already present are skipped and nothing is printed for them.
set -euo pipefail

packages=(
  # build
  build-essential cmake pkg-config
  libssl-dev libpcre2-dev libcurl4-openssl-dev libpugixml-dev
  libglib2.0-dev libgtk-3-dev libayatana-appindicator3-dev libblkid-dev libudev-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # tests and demo peers
  curl python3 xvfb xauth procps util-linux
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
