#!/usr/bin/env bash
# Load benchmarks of the service against references on this machine.
#
# Usage: bench/run.sh BUILD_DIR    (a Release build; `make bench` calls it)
#
# Starts the service (port 3000, its database in a temporary folder), Debian's
# nginx as the static-reply ceiling and a raw SQLite insert loop as the write
# ceiling, runs each workload with wrk in interleaved rounds and prints medians
# as a Markdown table, also written to BUILD_DIR/bench-results.md. Then it
# measures the memory of idle keep-alive connections and the latency of reads
# while a thousand bookmark creates wait on a page server that never answers.
# All traffic stays on 127.0.0.1; every wait is bounded.
#
# Knobs (environment): BENCH_ROUNDS (default 5), BENCH_SECONDS per wrk run
# (default 5), BENCH_IDLE_CONNECTIONS (default 10000).
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
BUILD=$(cd "$1" && pwd)
BENCH=$(cd "$(dirname "$0")" && pwd)
ROUNDS=${BENCH_ROUNDS:-5}
SECONDS_PER_RUN=${BENCH_SECONDS:-5}
IDLE_CONNECTIONS=${BENCH_IDLE_CONNECTIONS:-10000}
PENDING_CREATES=1000
ISOLATION_ROUNDS=3
SERVICE_PORT=3000
THREADS=2
CONNECTIONS=64
WRITE_CONNECTIONS=16

export BENCH_LUA=$BENCH/wrk
export BENCH_EMAIL=bench@localhost
export BENCH_PASSWORD=bench-password

log() { echo "bench $(date +%T): $*" >&2; }
die() { log "$*"; exit 1; }

# ---- tools ------------------------------------------------------------------

install_missing() {
  local missing=()
  command -v wrk >/dev/null || missing+=(wrk)
  command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || missing+=(nginx)
  command -v curl >/dev/null || missing+=(curl)
  command -v sqlite3 >/dev/null || missing+=(sqlite3)
  [ ${#missing[@]} -eq 0 ] && return
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  log "installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
  # Debian starts the packaged nginx on port 80; this script runs its own.
  if [[ " ${missing[*]} " == *" nginx "* ]] && command -v service >/dev/null; then
    $sudo service nginx stop >/dev/null 2>&1 || true
  fi
}

NGINX=$(command -v nginx || echo /usr/sbin/nginx)
LOOP=$BUILD/bench/sqlite_insert_loop
HOLDER=$BUILD/bench/idle_connections
SILENT=$BUILD/bench/silent_server
SERVICE=$BUILD/bookmarks

# ---- processes ----------------------------------------------------------------

PIDS=()
WORK=""
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${PIDS[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  [ -n "$WORK" ] && rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Ends a process that this script started, and forgets its id.
stop_pid() {
  kill -TERM "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  local kept=() pid
  for pid in "${PIDS[@]}"; do
    [ "$pid" = "$1" ] || kept+=("$pid")
  done
  PIDS=("${kept[@]}")
}

# Sockets on local port $1 in TCP state $2 (hex, as /proc/net/tcp writes it:
# 01 established, 0A listening); any state when $2 is empty.
sockets_on_port() {
  awk -v port="$(printf ':%04X' "$1")" -v state="$2" \
    'NR > 1 && substr($2, length($2) - 4) == port && (state == "" || $4 == state) { n++ }
     END { print n + 0 }' /proc/net/tcp
}

free_port() {
  local port tries
  for tries in $(seq 1 100); do
    port=$((20000 + RANDOM % 20000))
    [ "$(sockets_on_port "$port" "")" -eq 0 ] && { echo "$port"; return; }
  done
  die "no free port found"
}

# Waits until a listener is on port $1 (at most 10 s).
wait_listening() {
  local i
  for i in $(seq 1 100); do
    [ "$(sockets_on_port "$1" 0A)" -gt 0 ] && return 0
    sleep 0.1
  done
  die "nothing listens on port $1"
}

resident_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

# ---- figures --------------------------------------------------------------------

# Appends the BENCH line of a wrk run to $RESULTS/$1.
#   run_wrk NAME CONNECTIONS SECONDS SCRIPT URL [SCRIPT ARGS...]
run_wrk() {
  local name=$1 conns=$2 secs=$3 script=$4 url=$5
  shift 5
  local out
  out=$(wrk -t"$THREADS" -c"$conns" -d"${secs}s" --timeout 5s -s "$BENCH/wrk/$script" "$url" \
          -- "$@" 2>&1 | grep '^BENCH' || true)
  [ -n "$out" ] || out="BENCH requests=0 seconds=0 rps=0 p50_ms=0 p99_ms=0 errors=1"
  echo "$out" >> "$RESULTS/$name"
}

# Appends the line of one SQLite insert loop on a new file $1 to $RESULTS/sqlite.
run_loop() {
  local out
  out=$("$LOOP" "$1" "$SECONDS_PER_RUN" 2>&1 | grep '^BENCH' || true)
  [ -n "$out" ] || out="BENCH requests=0 seconds=0 rps=0 p50_ms=0 p99_ms=0 errors=1 journal=? synchronous=?"
  echo "$out" >> "$RESULTS/sqlite"
}

# The values of KEY in the lines of FILE, one a line.
values() { grep -o "$2=[^ ]*" "$RESULTS/$1" | cut -d= -f2; }

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Median over rounds of A's value / B's value, taken round by round so that
# the machine's drift between rounds cancels out.
paired_ratio() {
  paste <(values "$1" "$3") <(values "$2" "$3") |
    awk '$2 > 0 { print $1 / $2 }' | median
}

total_errors() { values "$1" errors | awk '{ s += $1 } END { print s + 0 }'; }

# ---- set-up ----------------------------------------------------------------------

install_missing
for bin in "$SERVICE" "$LOOP" "$HOLDER" "$SILENT"; do
  [ -x "$bin" ] || die "$bin is missing: build $BUILD first"
done
[ "$(sockets_on_port $SERVICE_PORT 0A)" -eq 0 ] ||
  die "port $SERVICE_PORT is in use; the service listens only there"

ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt $((IDLE_CONNECTIONS + 1000)) ]; then
  IDLE_CONNECTIONS=$(( $(ulimit -n) - 1000 ))
  log "open-file limit $(ulimit -n): holding $IDLE_CONNECTIONS idle connections"
fi

WORK=$(mktemp -d "$BUILD/bench-run.XXXXXX")
RESULTS=$WORK/results
mkdir -p "$WORK/service" "$WORK/nginx" "$WORK/loop" "$RESULTS"

log "starting the service"
(cd "$WORK/service" &&
  exec env AUTH_ACCOUNT_EMAIL="$BENCH_EMAIL" AUTH_ACCOUNT_PASSWORD="$BENCH_PASSWORD" \
    AUTH_SIGNING_KEY=bench-signing-key "$SERVICE" > service.log 2>&1) &
SERVICE_PID=$!
PIDS+=("$SERVICE_PID")
wait_listening $SERVICE_PORT
DB=$WORK/service/bookmarks.db
BASE=http://127.0.0.1:$SERVICE_PORT

# 10 categories, and 100 bookmarks in the first, titled out of order.
sqlite3 -cmd '.timeout 5000' "$DB" "
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10)
  INSERT INTO categories (name, alias) SELECT 'Category ' || i, 'category-' || i FROM n;
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100)
  INSERT INTO bookmarks (category_id, url, title, image)
    SELECT 1, 'https://example.com/articles/' || i, 'Article ' || ((i * 37) % 100),
           'https://example.com/images/' || i || '.png' FROM n;"

BODY=$(curl -sf "$BASE/api/categories") || die "GET /api/categories failed"
[ "$(grep -o '"id":' <<<"$BODY" | wc -l)" -eq 10 ] || die "expected 10 categories: $BODY"

log "starting nginx"
NGINX_PORT=$(free_port)
sed -e "s|@DIR@|$WORK/nginx|g" -e "s|@PORT@|$NGINX_PORT|g" -e "s|@BODY@|$BODY|g" \
  "$BENCH/nginx.conf.in" > "$WORK/nginx/nginx.conf"
"$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -e "$WORK/nginx/error.log" &
PIDS+=("$!")
wait_listening "$NGINX_PORT"
[ "$(curl -sf "http://127.0.0.1:$NGINX_PORT/")" == "$BODY" ] || die "nginx answers another body"

# ---- idle connections -----------------------------------------------------------------

log "holding $IDLE_CONNECTIONS idle connections"
sleep 1
RSS_BEFORE=$(resident_kib "$SERVICE_PID")
"$HOLDER" --port $SERVICE_PORT --connections "$IDLE_CONNECTIONS" --hold 120 \
  --ready-file "$WORK/idle.ready" > /dev/null &
HOLDER_PID=$!
PIDS+=("$HOLDER_PID")
for i in $(seq 1 1200); do
  [ -f "$WORK/idle.ready" ] && break
  sleep 0.1
done
[ -f "$WORK/idle.ready" ] || die "the idle connections were not opened within 120 s"
sleep 1
RSS_AFTER=$(resident_kib "$SERVICE_PID")
IDLE_REPLIED=$(grep -o 'replied=[0-9]*' "$WORK/idle.ready" | cut -d= -f2)
stop_pid "$HOLDER_PID"
IDLE_KIB=$(awk -v a="$RSS_AFTER" -v b="$RSS_BEFORE" -v n="$IDLE_REPLIED" \
  'BEGIN { printf "%.2f", (n > 0 ? (a - b) / n : 0) }')

# ---- throughput rounds -------------------------------------------------------------

log "warming up"
run_wrk warmup $CONNECTIONS 1 get.lua "http://127.0.0.1:$NGINX_PORT/api/categories"
run_wrk warmup $CONNECTIONS 1 get.lua "$BASE/api/categories"

for round in $(seq 1 "$ROUNDS"); do
  log "round $round of $ROUNDS"
  run_wrk nginx $CONNECTIONS "$SECONDS_PER_RUN" get.lua \
    "http://127.0.0.1:$NGINX_PORT/api/categories"
  run_wrk categories $CONNECTIONS "$SECONDS_PER_RUN" get.lua "$BASE/api/categories"
  run_wrk bookmarks $CONNECTIONS "$SECONDS_PER_RUN" get.lua \
    "$BASE/api/categories/1/bookmarks?sort=title"
  run_wrk preflight $CONNECTIONS "$SECONDS_PER_RUN" preflight.lua "$BASE/api/categories"
  run_wrk login $CONNECTIONS "$SECONDS_PER_RUN" login.lua "$BASE/api/auth/login"
  run_loop "$WORK/loop/round-$round.db"
  run_wrk create $WRITE_CONNECTIONS "$SECONDS_PER_RUN" post_categories.lua \
    "$BASE/api/categories" "r$round"
  # Back to the 10 seeded categories, so that the reads see the same rows.
  sqlite3 -cmd '.timeout 5000' "$DB" "DELETE FROM categories WHERE id > 10;"
done

# ---- isolation -----------------------------------------------------------------------

log "isolation: reads while $PENDING_CREATES creates wait on a silent page server"
SILENT_PORT=$(free_port)
"$SILENT" "$SILENT_PORT" 300 &
PIDS+=("$!")
wait_listening "$SILENT_PORT"
# Every read run must end within the page fetch's 15-second limit.
ISOLATION_SECONDS=$(( SECONDS_PER_RUN < 8 ? SECONDS_PER_RUN : 8 ))
CREATE_BODY="{\"category_id\":2,\"url\":\"http://127.0.0.1:$SILENT_PORT/page\"}"
PENDING_SEEN=()
for round in $(seq 1 "$ISOLATION_ROUNDS"); do
  run_wrk reads_alone $CONNECTIONS "$ISOLATION_SECONDS" get.lua "$BASE/api/categories"

  rm -f "$WORK/pending.ready"
  "$HOLDER" --port $SERVICE_PORT --connections $PENDING_CREATES --no-wait --hold 60 \
    --method POST --path /api/bookmarks --body "$CREATE_BODY" \
    --ready-file "$WORK/pending.ready" > /dev/null &
  HOLDER_PID=$!
  PIDS+=("$HOLDER_PID")
  pending=0
  for i in $(seq 1 100); do
    pending=$(sockets_on_port "$SILENT_PORT" 01)
    [ "$pending" -ge $PENDING_CREATES ] && break
    sleep 0.1
  done
  PENDING_SEEN+=("$pending")
  run_wrk reads_loaded $CONNECTIONS "$ISOLATION_SECONDS" get.lua "$BASE/api/categories"
  stop_pid "$HOLDER_PID"

  # The waiting creates give up on the page and insert their rows; let them
  # finish before the next measurement.
  expected=$((PENDING_CREATES * round))
  for i in $(seq 1 600); do
    # A reader can lose the lock race to the burst of writers: ask again.
    done_rows=$(sqlite3 -cmd '.timeout 1000' "$DB" \
      "SELECT count(*) FROM bookmarks WHERE category_id = 2;" 2>/dev/null || echo 0)
    [ "$done_rows" -ge "$expected" ] && break
    sleep 0.1
  done
done

# ---- table ---------------------------------------------------------------------------

figure() { values "$1" "$2" | median; }
fmt() { awk -v v="$1" -v d="$2" 'BEGIN { printf "%.*f", d, v }'; }
verdict() { awk -v v="$1" -v t="$2" -v dir="$3" \
  'BEGIN { ok = dir == "min" ? v >= t : v <= t; print ok ? "met" : "MISSED" }'; }

row() {  # NAME LABEL REFERENCE REFLABEL TARGET
  local name=$1 label=$2 ref=$3 reflabel=$4 target=$5 ratio errors note=""
  ratio=$(paired_ratio "$name" "$ref" rps)
  errors=$(total_errors "$name")
  [ "$errors" -gt 0 ] && note=" ($errors errors)"
  local target_cell="" verdict_cell=""
  if [ -n "$target" ]; then
    target_cell="≥ $target"
    verdict_cell=$(verdict "$ratio" "$target" min)
  fi
  printf '| %s%s | %s | %s | %s | %s | %s | %s | %s |\n' "$label" "$note" \
    "$(fmt "$(figure "$name" rps)" 0)" "$(fmt "$(figure "$name" p50_ms)" 2)" \
    "$(fmt "$(figure "$name" p99_ms)" 2)" "$reflabel" \
    "$(fmt "$ratio" 2)" "$target_cell" "$verdict_cell"
}

ref_row() {  # NAME LABEL
  printf '| %s | %s | %s | %s | | | | |\n' "$2" "$(fmt "$(figure "$1" rps)" 0)" \
    "$(fmt "$(figure "$1" p50_ms)" 2)" "$(fmt "$(figure "$1" p99_ms)" 2)"
}

P99_ALONE=$(figure reads_alone p99_ms)
P99_LOADED=$(figure reads_loaded p99_ms)
ISOLATION_RATIO=$(paired_ratio reads_loaded reads_alone p99_ms)
SQLITE_MODE=$(head -1 "$RESULTS/sqlite" | grep -o 'journal=.*')

{
  echo "Date: $(date -u '+%Y-%m-%d %H:%M UTC'); machine: $(nproc) cores," \
       "$(awk -F': *' '/^model name/ { print $2; exit }' /proc/cpuinfo);" \
       "$(uname -sr); wrk $THREADS threads, $CONNECTIONS connections" \
       "($WRITE_CONNECTIONS for writes), ${SECONDS_PER_RUN} s a run, $ROUNDS interleaved rounds," \
       "medians; ratios are medians of round-by-round ratios."
  echo
  echo "| workload | req/s | p50 ms | p99 ms | reference | ratio | target | |"
  echo "|---|---:|---:|---:|---|---:|---|---|"
  ref_row nginx "nginx, fixed 10-category body (reference)"
  ref_row sqlite "SQLite insert loop, $SQLITE_MODE (reference)"
  row categories "GET /api/categories (10 rows)" nginx nginx 0.5
  row bookmarks "GET /api/categories/1/bookmarks?sort=title (100 rows)" nginx nginx ""
  row preflight "CORS preflight OPTIONS /api/categories" nginx nginx 0.7
  row login "POST /api/auth/login" nginx nginx ""
  row create "POST /api/categories, unique aliases" sqlite "SQLite loop" 0.8
  echo
  echo "| figure | value | target | |"
  echo "|---|---:|---|---|"
  echo "| resident memory per idle keep-alive connection ($IDLE_REPLIED held; RSS $RSS_BEFORE → $RSS_AFTER KiB) | $IDLE_KIB KiB | ≤ 3 KiB | $(verdict "$IDLE_KIB" 3 max) |"
  echo "| GET /api/categories p99 alone | $(fmt "$P99_ALONE" 2) ms | | |"
  echo "| GET /api/categories p99 with $PENDING_CREATES creates waiting (seen waiting: ${PENDING_SEEN[*]}) | $(fmt "$P99_LOADED" 2) ms | | |"
  echo "| ratio of the two p99 | $(fmt "$ISOLATION_RATIO" 2) | ≤ 1.5 | $(verdict "$ISOLATION_RATIO" 1.5 max) |"
} | tee "$BUILD/bench-results.md"
log "table written to $BUILD/bench-results.md"
