#!/usr/bin/env bash
# Transcribes a WAV file through the shared library with the project's host program:
#   bash scripts/run.sh [MODEL_DIR] [WAV]
# Installs what is missing, fetches the fixtures, builds the library, the host and the bundle
# writer (release). Without MODEL_DIR it writes, once, a demo bundle of the small model's shape with
# seeded weights (build/release/demo-bundle); without WAV it speaks a sentence with espeak-ng and
# converts it with sox (build/release/demo-speech.wav). The host's exit status is the script's.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "${ZOV_BUILD_JOBS:-4}" --target zov_ffi_shared zov-host zov-bundle-writer

out=build/release
model_dir=${1:-}
seeded=0
if [ -z "$model_dir" ]; then
  seeded=1
  model_dir=$out/demo-bundle
  if [ ! -e "$model_dir/model.safetensors" ]; then
    echo "run: writing the demo bundle (small model's shape, seeded weights) into $model_dir; this takes a minute or two"
    rm -rf "$model_dir.part"
    "$out/tools/bundle_writer/zov-bundle-writer" --demo-model "$model_dir.part" fixtures/tokenizer-qwen3/tokenizer.json
    rm -rf "$model_dir"
    mv "$model_dir.part" "$model_dir"
  fi
fi

wav=${2:-}
if [ -z "$wav" ]; then
  wav=$out/demo-speech.wav
  if [ ! -e "$wav" ]; then
    raw=$(mktemp --suffix=.wav)
    espeak-ng -w "$raw" "The quick brown fox jumps over the lazy dog. Streaming speech recognition turns audio into text as it arrives."
    sox "$raw" -r 16000 -c 1 -b 16 -e signed-integer "$wav.part.wav"
    rm -f "$raw"
    mv "$wav.part.wav" "$wav"
  fi
fi

note="run: the demo bundle's weights are seeded random numbers, not a trained model: the engine runs every stage, but the text it prints is meaningless."
[ "$seeded" -eq 0 ] || echo "$note"
status=0
"$out/tools/zov_host/zov-host" --model-dir "$model_dir" "$wav" || status=$?
[ "$seeded" -eq 0 ] || echo "$note"
exit "$status"
