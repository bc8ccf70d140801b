#!/usr/bin/env bash
# Makes the HTTPS certificate of a project folder (by default the demo, examples/demo): a
# self-signed certificate for localhost and 127.0.0.1 with its private key, in the files that
# the project's http.ini names in [WebServer] SSL.CertFile and SSL.KeyFile:
#   <project>/ssl/localhost-cert.pem   the certificate (the file a browser or curl is told to trust)
#   <project>/ssl/localhost-key.pem    the private key, unencrypted, readable by its owner only
# A packager runs this once per copy of the project (never commit or ship a key made elsewhere:
# every installation gets its own). Existing files are kept while the certificate is valid for
# at least MIN_DAYS_LEFT more days; --force makes new ones anyway.
#
# Usage: tools/make-demo-certificate.sh [--force] [PROJECT_FOLDER]
# Needs: openssl.
set -euo pipefail

DAYS=${DAYS:-365}
MIN_DAYS_LEFT=${MIN_DAYS_LEFT:-7}
force=0
if [[ ${1:-} == --force ]]; then
  force=1
  shift
fi
project=${1:-"$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/examples/demo"}
[[ -d $project ]] || { echo "make-demo-certificate.sh: no project folder $project" >&2; exit 2; }
command -v openssl >/dev/null || { echo "make-demo-certificate.sh: openssl is not installed" >&2; exit 2; }

folder=$project/ssl
cert=$folder/localhost-cert.pem
key=$folder/localhost-key.pem

if (( !force )) && [[ -s $cert && -s $key ]] &&
  openssl x509 -in "$cert" -noout -checkend $((MIN_DAYS_LEFT * 86400)) >/dev/null 2>&1; then
  echo "make-demo-certificate.sh: $cert is present and valid; nothing to do"
  exit 0
fi

mkdir -p "$folder"
chmod 700 "$folder"
# Written beside the final files and renamed, so a running server never reads half a pair.
umask 077
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -sha256 -days "$DAYS" \
  -subj "/CN=localhost" \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1" \
  -addext "basicConstraints=critical,CA:FALSE" \
  -addext "keyUsage=critical,digitalSignature" \
  -addext "extendedKeyUsage=serverAuth" \
  -keyout "$key.new" -out "$cert.new" 2>/dev/null
chmod 600 "$key.new"
chmod 644 "$cert.new"
mv -f "$key.new" "$key"
mv -f "$cert.new" "$cert"
echo "make-demo-certificate.sh: made $cert (valid $DAYS days) and $key"
echo "  SHA-256 fingerprint: $(openssl x509 -in "$cert" -noout -fingerprint -sha256 | cut -d= -f2)"
