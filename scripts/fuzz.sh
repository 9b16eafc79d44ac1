#!/usr/bin/env bash
# Runs every libFuzzer target for a bounded time (seconds per target, default
# 60) from the seed corpora under tests/fuzz_corpus; fails on any finding.
# A finding is left in build-fuzz/artifacts; copy it into the target's folder
# under tests/fuzz_corpus so the normal test run replays it.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
scripts/install-deps.sh --clang
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"
mkdir -p build-fuzz/artifacts
# The targets keep registry files in scratch folders under TMPDIR; libFuzzer
# may exit past their own cleanup, so this run's folder goes as a whole.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/bc_fuzz_run_XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export TMPDIR=$scratch
mapfile -t targets < build-fuzz/fuzz_targets.txt
failed=0
passed=0
# Three quarters of the time with libFuzzer's default input sizes, the rest
# with inputs up to 1 MB, where a path that is not linear shows as a timeout.
large=$((seconds / 4))
small=$((seconds - large))
fuzz() {  # target, seconds, log, extra flags...
  local t=$1 secs=$2 log=$3
  shift 3
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    build-fuzz/fuzz/fuzz_$t -max_total_time="$secs" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="build-fuzz/artifacts/$t-" "$@" "build-fuzz/corpus/$t" "tests/fuzz_corpus/$t" >"$log" 2>&1
}
for t in "${targets[@]}"; do
  mkdir -p "build-fuzz/corpus/$t"
  echo "== fuzz_$t for ${small}s, then ${large}s with inputs up to 1 MB"
  log=build-fuzz/fuzz_$t.log
  rm -f "$log.large"
  if fuzz "$t" "$small" "$log" && { [[ $large -eq 0 ]] || fuzz "$t" "$large" "$log.large" -max_len=1048576; }; then
    grep -hE '^stat::number_of_executed_units' "$log" "$log.large" 2>/dev/null || true
    passed=$((passed + 1))
  else
    echo "fuzz_$t FOUND A PROBLEM:"; tail -n 40 "$log" "$log.large" 2>/dev/null; failed=$((failed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
