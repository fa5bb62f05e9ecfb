#!/usr/bin/env bash
# Runs the browser cross-origin test against a freshly started service.
#
# Usage: tests/browser/run.sh PATH_TO_BOOKMARKS_BINARY
#
# Starts the binary in an empty temporary directory (so it creates a new
# database there) with a test account, waits for it on 127.0.0.1:3000, runs
# the node test and always stops the service. Exits with the test's status.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
port=3000
chromium_path="${CHROMIUM_PATH:-/usr/bin/chromium}"

fail() {
  echo "run.sh: $*" >&2
  exit 1
}

[ $# -eq 1 ] || fail "usage: $0 PATH_TO_BOOKMARKS_BINARY"
binary="$(realpath "$1" 2>/dev/null)" || fail "no such binary: $1"
[ -x "$binary" ] || fail "not an executable file: $binary"
[ -x "$chromium_path" ] ||
  fail "$chromium_path is missing: install the Debian package chromium (scripts/install-deps.sh)"
command -v node >/dev/null || fail "node is not installed"

if [ ! -d "$here/node_modules/playwright-core" ]; then
  (cd "$here" && npm ci --no-audit --no-fund) || fail "npm ci failed in $here"
fi

# Succeeds when something accepts TCP connections on 127.0.0.1:$1.
port_answers() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

if port_answers "$port"; then
  fail "port $port is already in use; stop whatever listens there and retry"
fi

workdir="$(mktemp -d)"
service_pid=""
cleanup() {
  if [ -n "$service_pid" ] && kill -0 "$service_pid" 2>/dev/null; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  rm -rf "$workdir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

export AUTH_ACCOUNT_EMAIL="browser.tester@example.test"
export AUTH_ACCOUNT_PASSWORD="correct horse battery staple"
export AUTH_SIGNING_KEY="browser-test-signing-key"
export BOOKMARKS_URL="http://127.0.0.1:$port"
export CHROMIUM_PATH="$chromium_path"

(cd "$workdir" && exec "$binary") >"$workdir/service.log" 2>&1 &
service_pid=$!

# The service needs well under a second to open its database and bind; give
# it ten before giving up.
for _ in $(seq 100); do
  if ! kill -0 "$service_pid" 2>/dev/null; then
    cat "$workdir/service.log" >&2
    fail "the service exited during start-up"
  fi
  port_answers "$port" && break
  sleep 0.1
done
if ! port_answers "$port"; then
  cat "$workdir/service.log" >&2
  fail "the service did not answer on 127.0.0.1:$port within 10 seconds"
fi

status=0
timeout --kill-after=5 90 node "$here/cors_browser_test.mjs" || status=$?
if [ "$status" -ne 0 ]; then
  echo "--- service output ---" >&2
  cat "$workdir/service.log" >&2
fi
exit "$status"
