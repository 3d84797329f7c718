#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a bounded time each and prints
# one summary line per target. New inputs collect in <build>/corpus/<target>;
# the committed seeds in fuzz/<target>/corpus are read, never written.
# FUZZ_JOBS targets run at once (default 1). Exits non-zero when a target
# found a crash, a leak, a timeout or ran out of memory.
# Usage: [FUZZ_JOBS=n] scripts/fuzz.sh <build dir> <seconds per target> [target...]
set -uo pipefail
build=$1
seconds=$2
shift 2
jobs=${FUZZ_JOBS:-1}
root=$(cd "$(dirname "$0")/.." && pwd)

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for bin in "$build"/fuzz/fuzz_*; do targets+=("$(basename "$bin" | sed 's/^fuzz_//')"); done
fi

# One target's run; its exit status lands in <build>/artifacts/<target>.rc.
run_one() {
  local t=$1
  local corpus="$build/corpus/$t" artifacts="$build/artifacts/$t/"
  mkdir -p "$corpus" "$artifacts"
  "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts" "$corpus" "$root/fuzz/$t/corpus" >"$build/artifacts/$t.log" 2>&1
  echo $? >"$build/artifacts/$t.rc"
}

summary() {
  local t=$1 log="$build/artifacts/$t.log"
  local rc execs cov ft crashes units
  rc=$(cat "$build/artifacts/$t.rc" 2>/dev/null || echo '?')
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$')
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*')
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*')
  units=$(grep -o 'corp: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*')
  crashes=$(find "$build/artifacts/$t/" -type f | wc -l)
  echo "$t: exit $rc, executions ${execs:-?}, coverage ${cov:-?} edges, ${ft:-?} features," \
    "corpus ${units:-?} inputs, artifacts $crashes (log $log)"
}

mkdir -p "$build/artifacts"
for t in "${targets[@]}"; do
  rm -f "$build/artifacts/$t.rc"
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  run_one "$t" &
done
wait

failed=0
for t in "${targets[@]}"; do
  summary "$t"
  if [ "$(cat "$build/artifacts/$t.rc" 2>/dev/null)" != 0 ]; then
    failed=1
    # The reason and the stack of a failing run, so that CI's output shows them.
    grep -m1 -A30 '^==[0-9]*==ERROR\|^SUMMARY\|ERROR: libFuzzer' "$build/artifacts/$t.log" | sed "s/^/  $t| /"
  fi
done
exit $failed
