#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need.
# Idempotent: does nothing when everything is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libboost-json1.81-dev
  libsqlite3-dev sqlite3
  libcurl4-openssl-dev libnghttp2-dev ca-certificates
  libmodest-dev
  liburing-dev   # the event loops' io_uring backend
  zlib1g-dev libbrotli-dev libexpat1-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  openssl curl
  clang libclang-rt-14-dev   # fuzzing and sanitizer runtimes
  chromium   # the cross-origin test drives a real browser
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# Node.js runs the JWT interoperability and browser tests; the machine image
# usually ships its own, which Debian's package must not replace.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  missing+=(nodejs npm)
fi
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
