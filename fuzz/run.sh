#!/usr/bin/env bash
# Runs every libFuzzer harness of build dir $1 for $2 seconds each, all at
# once, each on a fresh work corpus seeded from fuzz/corpus/<harness>/
# (the committed seeds are only read).  Writes the logs and any crashing
# input under $3 and prints one line of figures per harness:
#   <harness>: <executions> execs, cov <edges>, ft <features>, corpus <n>, findings <k>
# Exits non-zero if any harness found anything.
set -uo pipefail
build=${1:?build dir}
seconds=${2:?seconds per harness}
out=${3:?output dir}
here=$(cd "$(dirname "$0")" && pwd)
harnesses=(likelihood logpost sampler linalg random hpd engine nuts)
mkdir -p "$out"
for h in "${harnesses[@]}"; do
  [ -x "$build/fuzz/fuzz_$h" ] || { echo "fuzz: $build/fuzz/fuzz_$h is missing" >&2; exit 1; }
done
pids=()
for h in "${harnesses[@]}"; do
  rm -rf "$out/$h"
  mkdir -p "$out/$h/corpus" "$out/$h/artifacts"
  "$build/fuzz/fuzz_$h" "$out/$h/corpus" "$here/corpus/$h" \
    -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len=4096 \
    -print_final_stats=1 -artifact_prefix="$out/$h/artifacts/" \
    >"$out/$h/log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!harnesses[@]}"; do
  wait "${pids[$i]}" || status=1
done
total_execs=0
for h in "${harnesses[@]}"; do
  log="$out/$h/log"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  corpus=$(ls "$out/$h/corpus" | wc -l)
  findings=$(ls "$out/$h/artifacts" | wc -l)
  echo "fuzz $h: ${execs:-0} execs, cov ${cov:-0}, ft ${ft:-0}, corpus $corpus, findings $findings"
  total_execs=$((total_execs + ${execs:-0}))
  if [ "$findings" -ne 0 ] || grep -q 'ERROR: \|invariant failed\|runtime error' "$log"; then
    status=1
    echo "--- $h: finding ---"
    grep -m 20 -A 25 'ERROR: \|invariant failed\|runtime error' "$log"
  fi
done
echo "fuzz: ${#harnesses[@]} harnesses, $total_execs executions, ${seconds}s each"
exit $status
