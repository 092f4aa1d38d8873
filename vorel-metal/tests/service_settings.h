// The session configuration the engine service gives its sessions, for the tests and benchmarks.
#pragma once

#include "vorel-config/src/session_config.h"

namespace vorel_metal::session::test {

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
