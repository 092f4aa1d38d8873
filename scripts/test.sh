#!/usr/bin/env bash
# Checks docs/architecture.md against the sources, sets up a fresh machine, builds and runs every test:
#   release (g++ 12): all tests;  asan (ASan+UBSan, g++ 12): all tests but the slow ones;
#   tsan (ThreadSanitizer, g++ 12): the tests that exercise threads (ZOV_TSAN_TESTS, a ctest -R
#   filter over test names), slow ones excepted;
#   fuzz (clang 14 + libFuzzer + ASan): builds every fuzz target and runs each briefly.
# ZOV_TEST_PRESETS="release asan tsan fuzz" picks the builds; ZOV_FUZZ_SECONDS sets the fuzz time.
set -euo pipefail
cd "$(dirname "$0")/.."
# The architecture document names every source file once and its walks name existing functions.
python3 scripts/check-doc-files.py
bash scripts/setup.sh

# Queues and their executor threads, the worker pool, events, recordings, the per-thread scratch
# arena and binding cache, the runtime's creation, capture (timeout thread), the process-wide
# switches, worker-count determinism, the concurrent trace creation and the audio attention
# capture (worker counts, the per-thread frontier slot), the conv stem's and the pulse encode's
# worker-count runs, the blind-AR worker and its jobs, and the service's runtime executor, worker
# and host threads, the stats thread, and the shared library through the host and probe processes.
tsan_tests=${ZOV_TSAN_TESTS:-'^(SessionAudioCache|BlindArWorker|SessionBlindArBundle|PendingSpeculation|Ordering|Faults|WorkerPool|Determinism|KernelArith|Device|Blit|Recording|ScratchArena|BindingCache|Runtime|Capture|Features|Shim|Usdt|UtilityConcat|UtilityMoves|AudioRuntime|AudioSubmission|AudioBlits|EncodedAudioConcatScratch|AudioOverlapReadback|Link|ServiceLink|VorelBackend|VorelWorker|StatsSampler|HostE2e|LocalHub|Queues|LaunchShape|Buffers|AudioTq4Weight|AudioAttentionCapture)\.|^TraceTest\.Concurrent|^PrefillStackTest\.APassCommittedInParts|^(AudioConvStem|AudioPulseEncode)\.SameBytesForAnyWorkerCount$|Deterministic|Concurrent|^DenseTest\.FirstUse|^LayerEncoderTest\.IdenticalBytesForAnyWorkerCountAndRun$'}

jobs=$(nproc)
passed=0
failed=0
summary=()
# run_ctest NAME DIR ARGS...: runs ctest and adds its counts to the totals.
run_ctest() {
  local name=$1 dir=$2; shift 2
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
  summary+=("$name $((total - bad))/$total")
  [ "$rc" -eq 0 ] || { echo "test: $passed passed, $failed failed (${summary[*]})"; exit "$rc"; }
}
presets=${ZOV_TEST_PRESETS:-release asan tsan fuzz}
for preset in $presets; do
  echo "== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  case "$preset" in
    release)
      run_ctest "$preset" "build/$preset" ;;
    asan|debug)
      run_ctest "$preset" "build/$preset" -LE slow ;;
    tsan)
      run_ctest "$preset" "build/$preset" -LE slow -R "$tsan_tests" ;;
    fuzz)
      bash scripts/fuzz.sh "build/$preset" "${ZOV_FUZZ_SECONDS:-5}"
      summary+=("fuzz ok") ;;
  esac
done
echo "test: $passed passed, $failed failed (${summary[*]})"
