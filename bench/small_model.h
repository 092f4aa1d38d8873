// The seeded bundle of the small model's shape that the session benchmarks load: written once under
// the build tree by a child process (so that the writer's memory is not the benchmark's) and reused.
// Text hidden 1024, 28 layers, 16 query and 8 KV heads of 128, ffn 3072, tied TQ6 head over 151936
// ids; audio tower of 128 mel bins, 480 conv channels, d_model 896, 18 layers of 14 heads, ffn 3584,
// output 1024 (TQ4).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include <benchmark/benchmark.h>

#include <memory>

#include "tools/bundle_writer/src/tiny_model.h"
#include "vorel-metal/src/session/model.h"

namespace zov_bench {

inline zov_bundle_writer::TinyModelOptions small_model_options() {
  zov_bundle_writer::TinyModelOptions o =
      zov_bundle_writer::demo_options(ZOV_SOURCE_DIR "/fixtures/tokenizer-qwen3/tokenizer.json");
  o.seed = 41;
  return o;
}

// The bundle's directory; it holds ".complete" only when it was written whole.
inline std::filesystem::path small_bundle() {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(ZOV_BINARY_DIR) / "bench" / "small-model-bundle";
  if (fs::exists(dir / ".complete")) return dir;
  const pid_t child = fork();
  if (child == 0) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    const bool written = zov_bundle_writer::write_tiny_model_bundle(dir, small_model_options()).has_value();
    if (written) std::ofstream(dir / ".complete") << "seed 41\n";
    std::_Exit(written ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return dir;
}

// The loaded bundle, or null after marking the benchmark skipped.
inline std::shared_ptr<const vorel_metal::session::Model> load_small_model(benchmark::State& state) {
  const std::filesystem::path dir = small_bundle();
  if (!std::filesystem::exists(dir / ".complete")) {
    state.SkipWithError("the small-model bundle could not be written");
    return nullptr;
  }
  vorel_config::ModelLoadOptions options;
  options.weights_dir = dir;
  auto loaded = vorel_metal::session::Model::load(dir, options);
  if (!loaded) {
    state.SkipWithError(loaded.error().what().c_str());
    return nullptr;
  }
  return *loaded;
}

// `n` samples at 16 kHz of syllable-like bursts: a tone stepping through five pitches, its loudness
// swinging four times a second, over faint noise.
inline std::vector<float> syllable_signal(std::uint64_t n) {
  std::vector<float> samples(n);
  std::uint32_t noise = 1;
  for (std::uint64_t i = 0; i < n; ++i) {
    noise = noise * 1664525u + 1013904223u;
    const float t = static_cast<float>(i % 16000) / 16000.0f;
    const float syllable = 0.5f + 0.5f * std::sin(6.2831853f * 4.0f * static_cast<float>(i) / 16000.0f);
    samples[i] = syllable * 0.3f * std::sin(6.2831853f * (180.0f + 40.0f * static_cast<float>((i / 4000) % 5)) * t) +
                 0.02f * (static_cast<float>(noise >> 8) / 16777216.0f - 0.5f);
  }
  return samples;
}

}  // namespace zov_bench
