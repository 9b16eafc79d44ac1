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
# The targets keep registry files in scratch folders; libFuzzer may exit past their cleanup.
trap 'rm -rf /tmp/bc_fuzz_sandbox_* /tmp/bc_fuzz_registry_*' EXIT
targets=$(tr -d '()' < fuzz/targets.cmake | sed 's/set *BC_FUZZ_TARGETS//' | xargs)
failed=0
passed=0
for t in $targets; do
  work=build-fuzz/corpus/$t
  mkdir -p "$work"
  echo "== fuzz_$t for ${seconds}s"
  if ! ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
      build-fuzz/fuzz/fuzz_$t -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="build-fuzz/artifacts/$t-" "$work" "tests/fuzz_corpus/$t" >"build-fuzz/fuzz_$t.log" 2>&1; then
    echo "fuzz_$t FOUND A PROBLEM:"; tail -n 40 "build-fuzz/fuzz_$t.log"; failed=$((failed + 1))
  else
    grep -E '^stat::number_of_executed_units|^#[0-9]+ *DONE' "build-fuzz/fuzz_$t.log" | tail -n 2
    passed=$((passed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
