#!/bin/sh
# Runs a test program as the unprivileged user the test set-up made, when the tests run as root:
# the engines refuse root, and a real user never runs the program as root either.
set -e
if [ "$(id -u)" -ne 0 ]; then exec "$@"; fi
if ! id quorvel-test >/dev/null 2>&1; then
  echo "The user quorvel-test does not exist; scripts/setup.sh test makes it." >&2
  exit 1
fi
exec runuser -u quorvel-test -- "$@"
