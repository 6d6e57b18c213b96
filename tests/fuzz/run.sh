#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a bounded time, each from the
# seeds of tests/fuzz/seeds, and fails when any of them finds a crash. Prints
# the executions and the result of each target.
#   run.sh BUILD_DIR SECONDS TARGET...
set -uo pipefail
build=$1
seconds=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
work=$build/fuzz-runs
mkdir -p "$work"
failed=0
printf '%-22s %12s %10s  %s\n' target executions 'exec/s' result
for target in "$@"; do
  corpus=$work/corpus-$target
  mkdir -p "$corpus" "$work/crashes-$target"
  cp -n "$here/seeds/$target/"* "$corpus/" 2>/dev/null || true
  log=$work/$target.log
  "$build/tests/fuzz/fuzz_$target" "$corpus" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$work/crashes-$target/" -timeout=10 -rss_limit_mb=4096 >"$log" 2>&1
  status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  if [ "$status" -eq 0 ]; then
    result=ok
  else
    result="FAILED (exit $status; see $log and $work/crashes-$target/)"
    failed=1
  fi
  printf '%-22s %12s %10s  %s\n' "$target" "${runs:-?}" "${speed:-?}" "$result"
done
exit $failed
