// The engine's configuration of one streaming session: a plain value record with every
// setting's default. It validates nothing; its readers enforce the rules on its values.
// Where the session code and the settings list name one setting differently, the field carries
// the session's name and the comment gives the other (grep finds either).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vorel_config {

// One byte: 0 = false, 1 = true, 2 = unset. Assignable from its byte (`t = 1`).
struct TriState {
  uint8_t raw = 2;

  constexpr TriState(uint8_t byte = 2) : raw(byte) {}  // NOLINT(google-explicit-constructor)

  static constexpr TriState unset() { return TriState{2}; }
  static constexpr TriState of(bool v) { return TriState{static_cast<uint8_t>(v ? 1 : 0)}; }
  constexpr bool is_set() const { return raw != 2; }
  // "Low bit" reading: only bit 0 counts, so unset reads as false.
  constexpr bool low_bit() const { return (raw & 1) != 0; }
  // Set: its low bit; unset: `fallback`.
  constexpr bool or_else(bool fallback) const { return is_set() ? low_bit() : fallback; }
  constexpr explicit operator uint8_t() const { return raw; }
  bool operator==(const TriState&) const = default;
};

using OptCount = std::optional<uint64_t>;
using OptReal = std::optional<float>;
using OptText = std::optional<std::string>;

struct SessionConfig {
  // The record with every default (the same as a value-initialised record).
  static SessionConfig defaults() { return SessionConfig{}; }

  // --- Pulse scheduler and realtime feeding
  uint64_t scheduler_pulse_ms = 240;
  uint8_t scheduler_span_mode = 0;  // 0: one pulse per tick; 1: lag-adaptive spans
  uint64_t scheduler_lag_adaptive_max_pulses = 4;
  bool scheduler_text_plan_enabled = false;
  OptCount scheduler_ar_step_cap;
  OptCount scheduler_ar_steps;
  OptCount scheduler_repair_ar_steps;
  OptCount scheduler_repair_step_cap;
  OptCount scheduler_repair_debt_step_cap;
  bool scheduler_v4_session_enabled = false;
  OptCount realtime_feeder_capacity;

  // --- Pulse decoder
  std::string language;
  uint64_t revisable_tail = 12;
  uint64_t rewind = 64;
  uint64_t stream_max_append_text_tokens_per_pulse = 32;
  uint64_t resume_replay_tokens = 1;
  OptReal verify_margin;
  uint64_t no_repeat_ngram = 0;  // no_repeat_ngram_size
  OptText spec_planner_policy;
  OptCount verify_prefix_cap;             // spec_verify_prefix_cap
  bool correction_recycle_prefix = false;  // correction_recycle_enabled
  std::string correction_recycle_mode = "any";  // recycle_edit_kind
  uint64_t correction_recycle_min_tokens = 3;   // recycle_min_len
  bool disable_fused_resume_verify = false;
  bool force_skip_speculative_verify = false;
  bool keep_blind_bonus = false;
  bool forest_accept_enabled = false;
  bool trim_at_verify_enabled = false;
  bool frontier_guess_enabled = false;

  // --- Speculation (blind-AR candidates and the language-only beam)
  bool blind_ar_pending_enabled = false;  // blind_ar_enabled
  bool blind_ar_inline_on_tail_stop = false;
  uint64_t blind_ar_topk = 5;
  uint64_t blind_ar_sustain_frames = 8;  // blind_ar_sustain_rows
  float blind_ar_sustain_noise = 0.05f;
  float sustain_decay = 1.0f;
  bool sustain_use_prev_row = false;      // sustain_use_previous_row
  uint64_t blind_ar_min_live_tokens = 4;  // speculation_min_live_tokens
  bool language_beam_enabled = false;
  uint64_t language_beam_width = 2;
  uint64_t language_beam_depth = 3;  // language_beam_steps
  bool language_beam_keep_all = false;
  bool blind_ar_force_ban_draft = false;
  bool blind_ar_force_ban_speculation = false;
  bool blind_ar_candidate_hold = false;
  bool blind_ar_candidate_filter = false;
  bool blind_ar_option = false;

  // --- Commit gate and voice gate
  OptReal confidence_threshold;
  OptCount max_age_ms;
  OptCount commit_gate_tail;  // absent: 2 live tokens
  bool commit_gate_log = false;
  OptReal vad_threshold;
  OptReal mel_similarity_skip_threshold;       // mel_similarity_gate_threshold
  OptReal mel_similarity_skip_exit_threshold;  // mel_similarity_gate_exit_threshold

  // --- Log-mel front end
  std::string mel_normalization = "global-max";
  float mel_floating_avg_alpha = 0.02f;

  // --- Audio encoder and the decoder's audio context
  TriState audio_encoder_kv_cache_enabled;  // low bit
  OptCount audio_encoder_window_mel_frames;
  OptCount audio_encoder_kv_cache_capacity_mel_frames;
  OptCount audio_encoder_lookahead_mel_frames;
  OptCount audio_encoder_kv_overlap_mel_frames;  // older name of the lookahead
  OptCount audio_encoder_cache_recompute_tail_tokens;
  OptCount audio_encoder_kv_extra_recompute_audio_tokens;  // older name of the recompute tail
  OptReal audio_encoder_cache_recompute_tail_fraction;
  OptReal audio_encoder_flux_skip_threshold;
  OptText audio_encoder_sim_dump_path;
  TriState debug_audio_encoder_sliced_require;    // low bit
  TriState debug_audio_encoder_kv_cache_require;  // low bit
  TriState audio_encoder_timing;                  // low bit
  float decoder_audio_context_encoder_windows = 8.0f;
  OptCount decoder_audio_tokens;          // decoder_audio_context_rows
  OptReal decoder_audio_window_fraction;  // decoder_audio_context_window_fraction
  OptCount decoder_audio_seconds;         // decoder_audio_context_seconds
  OptCount debug_audio_token_decimate_stride;
  OptReal temporal_merge_threshold;
  uint64_t temporal_merge_keep_recent_rows = 0;
  bool audio_full_prefix_encode = false;
  uint64_t audio_rows_trim = 0;
  TriState fused_audio_header_prefill;  // low bit
  TriState audio_prefill_via_f32;       // low bit
  OptReal swiss_cheese_drop_probability;  // swiss_cheese_drop
  bool kv_shift_batched = false;

  // --- End of stream (silence cuff and final drain)
  bool silence_cuff_trim_punct = false;  // silence_cuff_trim_trailing_punct
  uint64_t silence_cuff_sustain_frames = 0;
  float silence_cuff_sustain_noise = 0.0f;
  uint64_t finalize_drain_min_steps = 0;
  bool finalize_drain_ban_end_tokens = false;      // finalize_drain_ban_stop
  bool finalize_drain_ban_punct_texts = false;     // finalize_drain_ban_punct
  bool finalize_drain_ban_special_tokens = false;  // finalize_drain_ban_special
  bool silence_cuff_probe = false;
  OptText silence_cuff_probe_dump_path;  // silence_cuff_probe_path
  OptText silence_cuff_top5_path;
  OptText silence_cuff_drain_trace_path;
  OptText silence_cuff_dump_path;
  OptText silence_cuff_dump_label;

  // --- Audio-frontier tail stop
  bool tail_stop_defer_enabled = true;             // audio_frontier_tail_stop_enabled
  bool tail_stop_defer_stop_tokens = true;         // audio_frontier_tail_stop_defer_stop_tokens
  bool tail_stop_defer_punct = true;               // audio_frontier_tail_stop_defer_punct
  float tail_stop_center_frac_threshold = 0.9f;    // audio_frontier_tail_stop_center_frac
  float tail_stop_peak_frac_threshold = 0.9f;      // audio_frontier_tail_stop_peak_frac
  float tail_stop_right_ratio_threshold = 0.12f;   // audio_frontier_tail_stop_right_edge_mass
  bool audio_frontier_tail_stop_probe = false;
  OptText audio_frontier_tail_stop_out;  // tail_stop_trace_path; also feeds AUDIO_FRONTIER_TAIL_STOP_OUT_ENABLED
  uint64_t audio_frontier_right_edge_tokens = 2;

  // --- GPU frame capture
  bool metal_capture_enabled = false;
  OptText metal_capture_dest;
  OptText metal_capture_to;
  OptCount metal_capture_pulse;
  OptText metal_capture_phase;
  OptCount metal_capture_timeout_ms;
  uint64_t metal_capture_count = 0;

  // --- Tensor trace
  OptText trace_out;
  OptCount trace_pulse;
  OptText trace_phase;  // empty counts as absent
  OptCount trace_inline_max_elems;  // absent: 4096
  bool trace_dump_large = false;
  OptText trace_run_id;  // absent or empty: "trace-" + creation time in Unix nanoseconds
  OptText trace_model_weight_id;  // absent: "unknown"
  OptText trace_dataset;
  OptText trace_utterance_id;

  // --- Diagnostic output files (optional paths; absent: not written)
  OptText chrome_trace_path;
  OptText chrome_trace_fallback_path;
  OptText scheduler_debt_trace_path;
  OptText scheduler_step_trace_path;
  OptText commit_token_trace_path;
  OptText stale_repair_trace_path;
  OptText audio_refresh_trace_path;
  OptText refresh_similarity_dump_path;  // encoded_similarity_dump_path
  OptText refresh_pre_pe_similarity_dump_path;
  OptText verify_frontier_trace_path;
  OptText tail_stop_deferral_trace_path;  // deferred_tail_stop_trace_path
  OptText blind_ar_trace_path;            // blind_ar_candidates_trace_path
  OptText pending_speculation_trace_path;
  OptText language_beam_trace_path;
  OptText spec_planner_oracle_trace_path;  // spec_planner_oracle_path
  OptText spec_planner_trace_path;
  OptText verify_repair_cost_trace_path;
  OptText bonus_trace_path;  // speculation_summary_trace_path
  OptText blind_ar_verify_debug_path;  // blind_ar_verify_dump_path
  OptText blind_ar_topk_dump_path;
  OptText correction_recycle_probe_path;
  OptText correction_recycle_trace_path;
  OptText ar_step_trace_path;
  OptText ar_step_dump_path;
  OptText step_logit_trace_path;
  OptText decode_dump_path;
  OptText decode_dump_second_path;
  OptText decode_dump_third_path;
  OptText step_topk_dump_path;
  OptText step_topk_dump_label;
  OptText audio_kv_delta_path;

  // --- Log and debug switches
  bool signposts_enabled = false;
  bool parity_digest_log = false;  // pulse_digest_log
  bool audio_prefill_refresh_log = false;
  bool blind_prefill_overlap_log = false;
  bool kv_refresh_delta_log = false;
  bool decode_dump_enabled = false;
  bool step_topk_dump_enabled = false;
  bool frontier_summary_dump = false;
  bool frontier_summary_log = false;
  bool frontier_summary_trace = false;
  bool text_prefill_timing = false;
  bool kv_cache_metal_owned = false;
  bool fused_qkv_single_row = false;           // must stay false
  bool disable_post_attention_fusion = false;  // must stay false
  bool disable_mlp_fusion = false;             // must stay false

  // --- GPU feature settings: each feeds the process-wide switch of the same name in upper case.
  // Flags, default true.
  bool strict_metal_enable_qkv_rms_rotate_fusion = true;
  bool strict_metal_enable_qk_norm_q_rope_fusion = true;
  bool strict_metal_enable_mul_mm2_nr1_16 = true;
  bool strict_metal_enable_tq8_fusedrot_nr1_16 = true;
  bool strict_metal_enable_fp16_scale_tq1s_mul_mm = true;
  bool strict_metal_enable_fp16_scale_tq8_mul_mm = true;
  bool tq6_qa_mm_nr1_64_enabled = true;
  bool tq6_qa_mm_nr1_16_enabled = true;
  // Flags, default false.
  bool strict_metal_prefill_disable_qkv_prerot = false;
  bool strict_metal_skip_attention_k_rope = false;
  bool strict_metal_precompute_attention_k_rope = false;
  bool strict_metal_precompute_attention_kv = false;
  bool strict_metal_precompute_attention_kv_f16 = false;
  bool strict_metal_fuse_attention_gqa_group = false;
  bool strict_metal_fuse_attention_gqa_group2 = false;
  bool strict_metal_dense_prefill_hot_gate_up = false;
  bool strict_metal_dense_prefill_hot_o_proj = false;
  bool strict_metal_dense_half_dload = false;
  bool strict_metal_dense_half_nr1_64 = false;
  bool strict_metal_dense_half_nr1_64_hybrid = false;
  bool strict_metal_dense_int8 = false;
  bool strict_metal_dense_int8_staged = false;
  bool strict_metal_force_no_mul_mm = false;
  bool strict_metal_force_no_tile2 = false;
  bool strict_metal_enable_mul_mm2_nr1_32 = false;
  bool strict_metal_enable_mm_prerot_pipelined = false;
  bool strict_metal_simulate_fp4_weight_decode = false;
  bool strict_metal_fake_tq4_matmul_dequant = false;
  bool strict_metal_enable_tq4_half_dequant = false;
  bool strict_metal_enable_tq4_nr1_64_fp16acc = false;
  bool strict_metal_tq4_matmul_ablate_skip_mma = false;
  bool strict_metal_tq4_matmul_ablate_fake_a_stage = false;
  bool strict_metal_tq4_matmul_ablate_fake_b_stage = false;
  bool strict_metal_force_tq4_mul_mm_nr1_16 = false;
  bool strict_metal_enable_nr1_16_fp16_acc = false;
  bool strict_metal_enable_bf16_hidden_stream = false;
  bool strict_metal_enable_tq8_prefill_stack_fusedrot_nr1_16 = false;
  bool strict_metal_enable_packed_tq1s_mul_mm = false;
  bool strict_metal_enable_fp16_scale_tq8_mul_mm2 = false;
  bool text_decoder_layer_timing = false;
  bool text_decoder_layer_timing_steps = false;
  bool text_decoder_substep_timing = false;
  bool text_projection_dispatch_trace = false;
  bool audio_kv_refresh_require = false;
  bool audio_kv_sparse_exact_enabled = false;
  bool audio_kv_sparse_dynamic_enabled = false;
  bool debug_prefill_ledger = false;
  bool tq6_qa_matvec_tile_wide_enabled = false;
  bool tq6_qa_force_scalar_matmul = false;
  bool tq6_fused_lm_head_argmax = false;
  bool nr1_64_diag = false;
  bool tq_weight_disable_no_copy = false;
  bool audio_text_queue_overlap_enabled = false;  // audio_text_queue_overlap
  bool blind_ar_prefill_overlap_enabled = false;  // blind_ar_prefill_overlap
  // Optional counts (pulse or layer indexes; absent = off).
  OptCount strict_metal_skip_attention_k_rope_pulse;
  OptCount strict_metal_precompute_attention_k_rope_pulse;
  OptCount strict_metal_precompute_attention_kv_pulse;
  OptCount strict_metal_precompute_attention_kv_f16_pulse;
  OptCount strict_metal_fuse_attention_gqa_group_pulse;
  OptCount strict_metal_fuse_attention_gqa_group2_pulse;
  OptCount strict_metal_simulate_fp4_weight_decode_pulse;
  OptCount strict_metal_fake_tq4_matmul_dequant_pulse;
  OptCount strict_metal_enable_tq4_half_dequant_pulse;
  OptCount strict_metal_enable_tq4_nr1_64_fp16acc_pulse;
  OptCount strict_metal_tq4_matmul_ablate_skip_mma_pulse;
  OptCount strict_metal_tq4_matmul_ablate_fake_a_stage_pulse;
  OptCount strict_metal_tq4_matmul_ablate_fake_b_stage_pulse;
  OptCount strict_metal_force_tq4_mul_mm_nr1_16_pulse;
  OptCount text_decoder_substep_timing_layer;
  OptCount audio_encoder_substep_trace_layer;
  OptCount audio_kv_refresh_middle_tokens;
  OptCount audio_kv_sparse_dense_tail;
  OptCount audio_kv_sparse_protect_recent_audio_rows;
  // Counts.
  uint64_t audio_kv_refresh_deep_leading = 1;
  uint64_t audio_kv_refresh_deep_trailing = 1;
  uint64_t audio_kv_refresh_slope_step = 0;
  uint64_t audio_kv_layer_stride = 1;
  uint64_t audio_kv_sparse_dynamic_keep = 16;
  uint64_t audio_kv_sparse_dynamic_lattice = 16;
  uint64_t audio_kv_sparse_old_stride = 1;
  uint64_t audio_kv_sparse_plan_limit = 256;
  uint64_t text_projection_dispatch_trace_limit = 50000;
  // Real.
  float audio_kv_sparse_dynamic_min_score = 0.0f;
  // Optional text.
  OptText audio_kv_sparse_plan_out;
  // Tri-states read by the low bit (unset = false).
  TriState tq6_qa_disable;
  TriState tq6_qa_mm_fp16_acc;
  TriState tq6_qa_mm_nr1_16_fp16_acc;
  TriState tq6_qa_silu_quant_split;
  TriState tq6_qa_silu_quant_force_narrow;
  TriState tq6_qa_disable_paired_mm2;
  TriState strict_metal_inline_range_mask;
  TriState bf16_truncate_hidden_enabled;   // bf16_truncate_hidden
  TriState bf16_truncate_logits_enabled;   // bf16_truncate_logits
  TriState fused_handoff_k_norm_enabled;   // fused_handoff_k_norm
  TriState fused_handoff_v_qa_enabled;     // fused_handoff_v_qa
  TriState debug_force_host_logits_argmax;
  TriState tq6_qa_dispatch_trace;  // also turns on the audio encoder's per-layer trace and timing
  // Kernel library flavours, resolved (see fast_text_metal / fast_audio_metal).
  TriState fast_metal;
  TriState fast_text_metal_enabled;   // fast_metal_text
  TriState fast_audio_metal_enabled;  // fast_metal_audio

  bool operator==(const SessionConfig&) const = default;
};

// Library flavour of each side (true = fast): the side's own setting when set, else `fast_metal`
// when set, else fast.
bool fast_text_metal(const SessionConfig& config);
bool fast_audio_metal(const SessionConfig& config);

}  // namespace vorel_config
