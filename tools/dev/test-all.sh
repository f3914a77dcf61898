#!/usr/bin/env bash
# Runs every test stage in turn, each stage's output to the console and to
# build/logs/<stage>.log, then repeats each stage's summary lines at the end.
# Exits non-zero when any stage failed; later stages still run.
set -uo pipefail
cd "$(dirname "$0")/../.."
mkdir -p build/logs
stages=(native-test asan-test clang-asan-test alt-fp-test aarch64-test windows-test configure-test fuzz-short r-test check demo)
# Lines that summarise a stage: ctest's, the fuzz runner's, the R runner's,
# the Windows stage's checks, the configure test's, R CMD check's status,
# the demo's last line.
pattern='tests passed|tests failed out of|^fuzz: |^fuzz [a-z]+: |^windows: |^configure-test: |^R tests: |^Status: |^demo: ran'
failed=()
for stage in "${stages[@]}"; do
  echo "=== make $stage"
  if make --no-print-directory "$stage" 2>&1 | tee "build/logs/$stage.log"; then :; else failed+=("$stage"); fi
done
echo
echo "=== summary"
for stage in "${stages[@]}"; do
  status=ok
  for f in "${failed[@]:-}"; do [ "$f" = "$stage" ] && status=FAILED; done
  printf '%-16s %s\n' "$stage" "$status"
  grep -E "$pattern" "build/logs/$stage.log" | sed 's/^/    /'
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "failed stages: ${failed[*]}"
  exit 1
fi
echo "all stages passed"
