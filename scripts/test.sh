#!/usr/bin/env bash
# Sets up a fresh machine, builds and runs every test:
#   release (g++ 12): all tests;  asan (ASan+UBSan, g++ 12): all tests but the slow ones;
#   fuzz (clang 14 + libFuzzer + ASan): builds every fuzz target and runs each briefly.
# ZOV_TEST_PRESETS="release asan fuzz" picks the builds; ZOV_FUZZ_SECONDS sets the fuzz time.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
presets=${ZOV_TEST_PRESETS:-release asan fuzz}
for preset in $presets; do
  echo "== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  case "$preset" in
    release)
      ctest --test-dir "build/$preset" -j "$jobs" --output-on-failure ;;
    asan|tsan|debug)
      ctest --test-dir "build/$preset" -j "$jobs" --output-on-failure -LE slow ;;
    fuzz)
      bash scripts/fuzz.sh "build/$preset" "${ZOV_FUZZ_SECONDS:-5}" ;;
  esac
done
