#!/bin/sh
# Runs a test program as the unprivileged user the test set-up made, when the tests run as root:
# the engines refuse root, and a real user never runs the program as root either.
set -e
if [ "$(id -u)" -ne 0 ]; then exec "$@"; fi
user=quorvel-test
if ! id "$user" >/dev/null 2>&1; then
  echo "The user $user does not exist; scripts/setup.sh test makes it." >&2
  exit 1
fi
as_user() {
  setpriv --reuid="$user" --regid="$user" --init-groups -- "$@"
}
# A checkout in a private folder (root's home, a temporary folder) is out of the user's reach: it
# is given the right to pass through each folder above the checkout (an ACL for this user alone;
# nothing becomes readable to it that was not, and no one else gains anything).
checkout=$(cd "$(dirname "$0")/.." && pwd)
program_folder=$(cd "$(dirname "$1")" && pwd)
newline='
'
for target in "$checkout" "$program_folder"; do
  folder=$target
  ancestors=""
  while [ "$folder" != "/" ]; do
    ancestors="$folder$newline$ancestors"
    folder=$(dirname "$folder")
  done
  # From the top down: a folder is tried only once the ones above it let the user through.
  old_ifs=$IFS
  IFS=$newline
  for folder in $ancestors; do
    as_user test -x "$folder" 2>/dev/null || setfacl -m "u:$user:x" "$folder"
  done
  IFS=$old_ifs
done
home=$(getent passwd "$user" | cut -d: -f6)
exec env HOME="$home" USER="$user" LOGNAME="$user" setpriv --reuid="$user" --regid="$user" --init-groups -- "$@"
