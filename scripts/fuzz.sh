#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a bounded time each and prints
# one summary line per target. New inputs collect in <build>/corpus/<target>;
# the committed seeds in fuzz/<target>/corpus are read, never written.
# Usage: scripts/fuzz.sh <build dir> <seconds per target> [target...]
set -uo pipefail
build=$1
seconds=$2
shift 2
root=$(cd "$(dirname "$0")/.." && pwd)

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for bin in "$build"/fuzz/fuzz_*; do targets+=("$(basename "$bin" | sed 's/^fuzz_//')"); done
fi

failed=0
for t in "${targets[@]}"; do
  corpus="$build/corpus/$t"
  artifacts="$build/artifacts/$t/"
  mkdir -p "$corpus" "$artifacts"
  log="$build/artifacts/$t.log"
  "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts" "$corpus" "$root/fuzz/$t/corpus" >"$log" 2>&1
  rc=$?
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$')
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*')
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*')
  crashes=$(find "$artifacts" -type f | wc -l)
  echo "$t: exit $rc, executions ${execs:-?}, coverage ${cov:-?} edges, ${ft:-?} features, artifacts $crashes (log $log)"
  [ "$rc" -ne 0 ] && failed=1
done
exit $failed
