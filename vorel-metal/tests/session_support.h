// Shared pieces of the session tests that run passes: the layer-sized bundle (vocabulary 151936,
// two layers, no audio tower) loaded once per process, caches, random ids and audio rows, K/V bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "tools/bundle_writer/src/tiny_model.h"
#include "vorel-metal/src/audio_metal/encoder/features.h"
#include "vorel-metal/src/model/checkpoint.h"
#include "vorel-metal/src/text/model.h"
#include "vorel-metal/tests/gpu_support.h"
#include "zov-numeric/src/half.h"

namespace vorel_metal::session::test {

using model::tq1s_metal::test::ok;

inline constexpr std::uint64_t kVocab = 151936, kHidden = 128, kCapacity = 48;

// The model lives for the whole run (never destroyed); its files are removed once it is loaded.
inline const text::TextModel& layer_sized_model() {
  struct Loaded {
    std::unique_ptr<model::Checkpoint> checkpoint;
    std::unique_ptr<text::TextModel> model;
  };
  static const Loaded* loaded = [] {
    const zov_bundle_writer::TempDir dir;
    zov_bundle_writer::TinyModelOptions options =
        zov_bundle_writer::layer_sized_options(ZOV_SOURCE_DIR "/fixtures/tokenizer-qwen3/tokenizer.json");
    options.config["thinker_config"]["text_config"]["num_hidden_layers"] = 2;
    options.audio_tower = false;
    ok(zov_bundle_writer::write_tiny_model_bundle(dir.path(), options));
    model::CheckpointLoadOptions load;
    load.skip_audio_tower = true;
    auto* out = new Loaded;
    out->checkpoint = std::make_unique<model::Checkpoint>(ok(model::Checkpoint::load_dir_with_options(dir.path(), load)));
    out->model = std::make_unique<text::TextModel>(ok(out->checkpoint->build_text_model_strict_metal()));
    return out;
  }();
  return *loaded->model;
}

inline text::StreamingKvCache new_cache(const text::TextModel& m, std::uint64_t capacity = kCapacity) {
  text::StreamingKvCache cache(m.decoder.layers.size());
  ok(cache.reserve_metal_decode(m.decoder.config.num_key_value_heads, m.decoder.config.head_dim, capacity));
  return cache;
}

inline std::vector<std::uint32_t> random_ids(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint32_t> ids(n);
  for (auto& id : ids) id = static_cast<std::uint32_t>(rng() % kVocab);
  return ids;
}

// `rows` audio rows of the model's width as GPU bf16 at a non-zero element offset.
inline audio_metal::encoder::EncodedAudioFeatures audio_rows(std::uint64_t rows, std::uint32_t seed) {
  constexpr std::uint64_t offset = 6;
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<std::uint16_t> bits(offset + rows * kHidden, 0);
  for (std::uint64_t i = offset; i < bits.size(); ++i) bits[i] = zov_numeric::f32_to_bf16_bits(dist(rng));
  return ok(audio_metal::encoder::EncodedAudioFeatures::from_metal_bf16(
      rows, kHidden, model::tq1s_metal::test::buffer_of(bits), offset));
}

// Key and value bytes (scales and codes) of slots [start, end) of every layer.
inline std::vector<std::vector<std::uint8_t>> kv_bytes(const text::StreamingKvCache& cache, std::uint64_t start,
                                                       std::uint64_t end) {
  const std::optional<text::KvRawRegionSnapshot> snap = ok(cache.raw_region_snapshot(start, end));
  std::vector<std::vector<std::uint8_t>> out;
  if (!snap) return out;
  for (const text::KvRawLayerSnapshot& l : snap->layers) {
    out.push_back(l.key_scales);
    out.push_back(l.key_qs);
    out.push_back(l.value_scales);
    out.push_back(l.value_qs);
  }
  return out;
}

}  // namespace vorel_metal::session::test
