#!/usr/bin/env bash
# Runs every fuzz target of a build for SECONDS each, one after another.
#
#   fuzz/run.sh BUILD_DIR SECONDS [NAME...]
#
# Each target fuzz_<name> starts from a scratch copy of fuzz/corpus/<name>/
# (the seeds in the tree are never written to), with the dictionary of its
# input language from fuzz/dict/ and the suppressions of fuzz/asan.supp.
# Per target it reports the executions, the corpus growth and what it found;
# any crash, leak, time-out or memory blow-up is kept, with the log, under
# BUILD_DIR/fuzz-findings/<name>/ and makes the script exit non-zero.
set -uo pipefail

if [ $# -lt 2 ]; then
  echo "usage: $0 BUILD_DIR SECONDS [NAME...]" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
seconds=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for bin in "$build"/fuzz/fuzz_*; do
    [ -x "$bin" ] && names+=("$(basename "$bin" | sed 's/^fuzz_//')")
  done
fi
if [ ${#names[@]} -eq 0 ]; then
  echo "no fuzz targets in $build/fuzz (build the fuzz_targets target first)" >&2
  exit 2
fi

scratch=$(mktemp -d /tmp/bookmarks-fuzz-XXXXXX)
trap 'rm -rf "$scratch"' EXIT

failed=0
printf '%-16s %12s %8s %8s  %s\n' target executions exec/s corpus findings
for name in "${names[@]}"; do
  bin="$build/fuzz/fuzz_$name"
  if [ ! -x "$bin" ]; then
    echo "$name: no binary $bin" >&2
    failed=1
    continue
  fi
  corpus="$scratch/$name/corpus"
  artifacts="$scratch/$name/artifacts"
  mkdir -p "$corpus" "$artifacts"
  [ -d "$here/corpus/$name" ] && cp -r "$here/corpus/$name/." "$corpus/"
  seeds=$(find "$corpus" -type f | wc -l)
  args=(-max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 -print_final_stats=1
        -artifact_prefix="$artifacts/")
  case $name in
    # Long enough to cross the 4 KiB read buffer and the header limit.
    request_parser | connection) args+=(-dict="$here/dict/http.dict" -max_len=12288) ;;
    json) args+=(-dict="$here/dict/json.dict") ;;
    read_body) args+=(-dict="$here/dict/body.dict") ;;
    html) args+=(-dict="$here/dict/html.dict") ;;
  esac
  log="$scratch/$name/log"
  ASAN_OPTIONS="detect_leaks=1:suppressions=$here/asan.supp${ASAN_OPTIONS:+:$ASAN_OPTIONS}" \
    UBSAN_OPTIONS="print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}" \
    "$bin" "${args[@]}" "$corpus" >"$log" 2>&1
  rc=$?

  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  units=$(find "$corpus" -type f | wc -l)
  findings=$(find "$artifacts" -type f -printf '%f ' 2>/dev/null)
  if [ $rc -ne 0 ] || [ -n "$findings" ]; then
    failed=1
    keep="$build/fuzz-findings/$name"
    mkdir -p "$keep"
    cp "$log" "$keep/log"
    [ -n "$findings" ] && cp "$artifacts"/* "$keep/"
    findings="${findings:-exit status $rc} (kept in $keep)"
    grep -m1 -E '^==[0-9]+==ERROR|runtime error|^SUMMARY' "$log" | sed 's/^/    /'
  else
    findings=none
  fi
  printf '%-16s %12s %8s %8s  %s\n' "$name" "${execs:-?}" "${rate:-?}" "$seeds->$units" "$findings"
done
exit $failed
