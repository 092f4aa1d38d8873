// Shared pieces of the tests that load a whole model: the layer-sized bundle with its audio tower
// (32 mel bins, chunks of 100 frames of 13 rows, text hidden 128, two layers, intermediate 1024), the model loaded from
// it once per process, and the session configuration the engine service gives its sessions.
#pragma once

#include <memory>

#include "tools/bundle_writer/src/tiny_model.h"
#include "vorel-config/src/session_config.h"
#include "vorel-metal/src/session/model.h"
#include "vorel-metal/tests/gpu_support.h"

namespace vorel_metal::session::test {

// Intermediate 1024: the MLP weights' scales and codes are then whole 16384-byte pages, which load
// without a copy (aliasing the mapped file).
inline zov_bundle_writer::TinyModelOptions layer_sized_bundle() {
  zov_bundle_writer::TinyModelOptions o =
      zov_bundle_writer::layer_sized_options(ZOV_SOURCE_DIR "/fixtures/tokenizer-qwen3/tokenizer.json");
  o.config["thinker_config"]["text_config"]["intermediate_size"] = 1024;
  return o;
}

// Loaded once and never destroyed; its files are removed once it is loaded.
inline std::shared_ptr<const Model> session_model() {
  static const std::shared_ptr<const Model> model = [] {
    const zov_bundle_writer::TempDir dir;
    model::tq1s_metal::test::ok(zov_bundle_writer::write_tiny_model_bundle(dir.path(), layer_sized_bundle()));
    vorel_config::ModelLoadOptions options;
    options.weights_dir = dir.path();
    return model::tq1s_metal::test::ok(Model::load(dir.path(), options));
  }();
  return model;
}

// The defaults with the fixed values of the engine service's sessions.
inline vorel_config::SessionConfig service_config() {
  vorel_config::SessionConfig c = vorel_config::SessionConfig::defaults();
  c.scheduler_pulse_ms = 480;
  c.scheduler_ar_step_cap = 24;
  c.revisable_tail = 16;
  c.rewind = 16;
  c.stream_max_append_text_tokens_per_pulse = 8;
  c.vad_threshold = 0.5f;
  c.audio_encoder_window_mel_frames = 800;
  c.audio_encoder_kv_cache_enabled = vorel_config::TriState::of(true);
  c.audio_encoder_kv_overlap_mel_frames = 256;
  c.audio_encoder_kv_extra_recompute_audio_tokens = 0;
  c.decoder_audio_context_encoder_windows = 1.0f;
  c.confidence_threshold = 80000000.0f;
  c.max_age_ms = 4000000000;
  c.commit_gate_tail = 0;
  c.verify_margin = 0.0f;
  c.fused_audio_header_prefill = vorel_config::TriState::of(true);
  c.fast_metal = vorel_config::TriState::of(true);
  c.tq6_qa_mm_fp16_acc = vorel_config::TriState::of(true);
  c.tq6_qa_mm_nr1_16_fp16_acc = vorel_config::TriState::of(true);
  return c;
}

}  // namespace vorel_metal::session::test
