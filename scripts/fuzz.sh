#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a bounded time: scripts/fuzz.sh BUILD_DIR SECONDS
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/fuzz}
seconds=${2:-5}
shopt -s nullglob
targets=("$dir"/fuzz_*)
count=0
for t in "${targets[@]}"; do
  [ -x "$t" ] || continue
  name=$(basename "$t")
  corpus="build/fuzz-corpus/$name"
  mkdir -p "$corpus"
  seeds=()
  [ -d "fuzz-seeds/$name" ] && seeds=("fuzz-seeds/$name")
  echo "fuzz: $name for ${seconds}s"
  "$t" -max_total_time="$seconds" -print_final_stats=0 "$corpus" "${seeds[@]}" >"build/fuzz-corpus/$name.log" 2>&1 || {
    tail -n 60 "build/fuzz-corpus/$name.log"; echo "fuzz: $name failed" >&2; exit 1; }
  count=$((count + 1))
done
echo "fuzz: $count targets ran without a finding"
