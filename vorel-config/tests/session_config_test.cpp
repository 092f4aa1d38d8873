/*
 * Pins the configuration's defaults, the independence of copies, the low-bit reading of tri-states
 * and the precedence between the library flavour settings. The tests share no state. The first
 * three need only the header's inline code, while the last calls fast_text_metal and
 * fast_audio_metal, whose definitions must be linked in.
 */
#include <gtest/gtest.h>

#include "vorel-config/src/session_config.h"

namespace vorel_config {
namespace {

// The expected values are written out, not taken from the header, so a changed default must be
// changed here too. A new field goes unchecked until a line is added for it.
TEST(SessionConfig, Defaults) {
  const SessionConfig c = SessionConfig::defaults();
  // Counts and reals with a non-zero default.
  EXPECT_EQ(c.scheduler_pulse_ms, 240u);
  EXPECT_EQ(c.scheduler_span_mode, 0u);
  EXPECT_EQ(c.scheduler_lag_adaptive_max_pulses, 4u);
  EXPECT_EQ(c.revisable_tail, 12u);
  EXPECT_EQ(c.rewind, 64u);
  EXPECT_EQ(c.stream_max_append_text_tokens_per_pulse, 32u);
  EXPECT_EQ(c.resume_replay_tokens, 1u);
  EXPECT_EQ(c.no_repeat_ngram, 0u);
  EXPECT_EQ(c.correction_recycle_mode, "any");
  EXPECT_EQ(c.correction_recycle_min_tokens, 3u);
  EXPECT_EQ(c.blind_ar_topk, 5u);
  EXPECT_EQ(c.blind_ar_sustain_frames, 8u);
  // The f suffix matters: the field holds 0.05 rounded to float, which differs from the double
  // 0.05, so an exact comparison with a plain 0.05 would fail.
  EXPECT_EQ(c.blind_ar_sustain_noise, 0.05f);
  EXPECT_EQ(c.sustain_decay, 1.0f);
  EXPECT_EQ(c.blind_ar_min_live_tokens, 4u);
  EXPECT_EQ(c.language_beam_width, 2u);
  EXPECT_EQ(c.language_beam_depth, 3u);
  EXPECT_EQ(c.mel_normalization, "global-max");
  EXPECT_EQ(c.mel_floating_avg_alpha, 0.02f);
  EXPECT_EQ(c.decoder_audio_context_encoder_windows, 8.0f);
  EXPECT_EQ(c.tail_stop_center_frac_threshold, 0.9f);
  EXPECT_EQ(c.tail_stop_peak_frac_threshold, 0.9f);
  EXPECT_EQ(c.tail_stop_right_ratio_threshold, 0.12f);
  EXPECT_EQ(c.audio_frontier_right_edge_tokens, 2u);
  EXPECT_EQ(c.metal_capture_count, 0u);
  EXPECT_EQ(c.audio_kv_refresh_deep_leading, 1u);
  EXPECT_EQ(c.audio_kv_refresh_deep_trailing, 1u);
  EXPECT_EQ(c.audio_kv_refresh_slope_step, 0u);
  EXPECT_EQ(c.audio_kv_layer_stride, 1u);
  EXPECT_EQ(c.audio_kv_sparse_dynamic_keep, 16u);
  EXPECT_EQ(c.audio_kv_sparse_dynamic_lattice, 16u);
  EXPECT_EQ(c.audio_kv_sparse_old_stride, 1u);
  EXPECT_EQ(c.audio_kv_sparse_plan_limit, 256u);
  EXPECT_EQ(c.text_projection_dispatch_trace_limit, 50000u);
  EXPECT_EQ(c.audio_kv_sparse_dynamic_min_score, 0.0f);
  // Flags that default to true.
  for (bool flag : {c.tail_stop_defer_enabled, c.tail_stop_defer_stop_tokens, c.tail_stop_defer_punct,
                    c.strict_metal_enable_qkv_rms_rotate_fusion, c.strict_metal_enable_qk_norm_q_rope_fusion,
                    c.strict_metal_enable_mul_mm2_nr1_16, c.strict_metal_enable_tq8_fusedrot_nr1_16,
                    c.strict_metal_enable_fp16_scale_tq1s_mul_mm, c.strict_metal_enable_fp16_scale_tq8_mul_mm,
                    c.tq6_qa_mm_nr1_64_enabled, c.tq6_qa_mm_nr1_16_enabled})
    EXPECT_TRUE(flag);
  // A sample of the flags, optionals and tri-states that default to false, absent and unset.
  for (bool flag : {c.scheduler_v4_session_enabled, c.blind_ar_pending_enabled, c.language_beam_enabled,
                    c.fused_qkv_single_row, c.disable_post_attention_fusion, c.disable_mlp_fusion,
                    c.audio_text_queue_overlap_enabled, c.blind_ar_prefill_overlap_enabled, c.metal_capture_enabled})
    EXPECT_FALSE(flag);
  EXPECT_TRUE(c.language.empty());
  // On an optional this checks presence, not value: a field that held 0 would count as true and
  // fail.
  EXPECT_FALSE(c.commit_gate_tail);
  EXPECT_FALSE(c.verify_margin);
  EXPECT_FALSE(c.vad_threshold);
  EXPECT_FALSE(c.trace_out);
  EXPECT_FALSE(c.scheduler_ar_step_cap);
  EXPECT_FALSE(c.strict_metal_fuse_attention_gqa_group_pulse);
  // Compares the raw byte because low_bit() is false for both 0 and 2 and could not tell an
  // explicit false from unset.
  for (TriState t : {c.audio_encoder_kv_cache_enabled, c.fused_audio_header_prefill, c.tq6_qa_disable,
                     c.tq6_qa_mm_fp16_acc, c.fast_metal, c.fast_text_metal_enabled, c.fast_audio_metal_enabled})
    EXPECT_EQ(t.raw, 2u);
}

TEST(SessionConfig, CopiesAreIndependent) {
  SessionConfig a = SessionConfig::defaults();
  a.trace_out = "/tmp/trace";
  // The copy is taken between the changes, so b must keep "/tmp/trace" and the default
  // "global-max". The later write through *a.trace_out changes the string in place and would show
  // in b if the two shared storage.
  SessionConfig b = a;
  a.mel_normalization = "floating-avg";
  *a.trace_out = "/elsewhere";
  EXPECT_EQ(b.mel_normalization, "global-max");
  EXPECT_EQ(b.trace_out, "/tmp/trace");
}

TEST(SessionConfig, TriStateLowBit) {
  EXPECT_FALSE(TriState::unset().low_bit());
  EXPECT_FALSE(TriState::unset().is_set());
  EXPECT_FALSE(TriState::of(false).low_bit());
  EXPECT_TRUE(TriState::of(true).low_bit());
  // 3 is binary 11: it is not the unset byte 2, and its bit 0 is 1, so it reads as true.
  EXPECT_TRUE(TriState{3}.low_bit());
  EXPECT_TRUE(TriState::unset().or_else(true));
  EXPECT_FALSE(TriState::of(false).or_else(true));
}

TEST(SessionConfig, FlavourResolution) {
  struct Case {
    uint8_t fast_metal, text, audio;
    bool text_fast, audio_fast;
  };
  // In the row {1, 2, 0} text is unset and takes fast_metal's 1, so it is fast, while audio's own
  // 0 wins over that 1.
  const Case cases[] = {
      {2, 2, 2, true, true},    // all unset: fast
      {0, 2, 2, false, false},  // fast_metal decides both
      {1, 2, 2, true, true},
      {0, 1, 2, true, false},   // a side's own setting overrides fast_metal
      {1, 2, 0, true, false},
      {2, 0, 1, false, true},
      {0, 1, 1, true, true},
  };
  for (const auto& c : cases) {
    SessionConfig s = SessionConfig::defaults();
    s.fast_metal = TriState{c.fast_metal};
    s.fast_text_metal_enabled = TriState{c.text};
    s.fast_audio_metal_enabled = TriState{c.audio};
    // The streamed inputs identify the failing row; the int casts print them as numbers, since a
    // uint8_t would print as a character.
    EXPECT_EQ(fast_text_metal(s), c.text_fast) << int(c.fast_metal) << int(c.text);
    EXPECT_EQ(fast_audio_metal(s), c.audio_fast) << int(c.fast_metal) << int(c.audio);
  }
}

}  // namespace
}  // namespace vorel_config
