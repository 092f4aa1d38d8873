#!/usr/bin/env bash
# Sets up a fresh machine, builds and runs every test:
#   release (g++ 12): all tests;  asan (ASan+UBSan, g++ 12): all tests but the slow ones;
#   fuzz (clang 14 + libFuzzer + ASan): builds every fuzz target and runs each briefly.
# ZOV_TEST_PRESETS="release asan fuzz" picks the builds; ZOV_FUZZ_SECONDS sets the fuzz time.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
passed=0
failed=0
# run_ctest DIR ARGS...: runs ctest and adds its counts to the totals.
run_ctest() {
  local dir=$1; shift
  local log rc=0
  log=$(mktemp)
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure "$@" 2>&1 | tee "$log" || rc=$?
  local line total bad
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1 || true)
  rm -f "$log"
  if [ -z "$line" ]; then echo "test: no ctest summary for $dir" >&2; exit 1; fi
  bad=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
  total=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$line")
  passed=$((passed + total - bad))
  failed=$((failed + bad))
  [ "$rc" -eq 0 ] || { echo "test: $passed passed, $failed failed"; exit "$rc"; }
}
presets=${ZOV_TEST_PRESETS:-release asan fuzz}
for preset in $presets; do
  echo "== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  case "$preset" in
    release)
      run_ctest "build/$preset" ;;
    asan|tsan|debug)
      run_ctest "build/$preset" -LE slow ;;
    fuzz)
      bash scripts/fuzz.sh "build/$preset" "${ZOV_FUZZ_SECONDS:-5}" ;;
  esac
done
echo "test: $passed passed, $failed failed"
