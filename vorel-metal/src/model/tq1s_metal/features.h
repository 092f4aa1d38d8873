// Process-wide feature switches. Each switch is a global atomic whose initial value is the default of the
// session setting that feeds it; session creation copies its configuration into them, so the most recently
// created session's settings govern every later encode in the process. Readers load the switches at the moment
// they encode work.
//
// The setters that read the session configuration are templates over the configuration type; they read the
// settings by name: flags as bool, counts as uint64_t, reals as float, optional counts as
// std::optional<uint64_t>, optional texts as std::optional<std::string>, tri-states as one byte
// (0 false, 1 true, 2 unset).
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "vorel-config/src/session_config.h"

namespace vorel_metal::model::tq1s_metal::features {

using FlagSwitch = std::atomic<std::uint8_t>;     // 0 or 1
using CountSwitch = std::atomic<std::uint64_t>;   // counts, optional counts and pulse indexes
using RealSwitch = std::atomic<float>;

// Absent optional count; also "off" for a pulse index (as is 0).
inline constexpr std::uint64_t ABSENT = std::numeric_limits<std::uint64_t>::max();

// ---- Set by set_strict_metal_feature_runtime_config ----
inline FlagSwitch STRICT_METAL_PREFILL_DISABLE_QKV_PREROT{0};
inline FlagSwitch STRICT_METAL_ENABLE_QKV_RMS_ROTATE_FUSION{1};
inline FlagSwitch STRICT_METAL_ENABLE_QK_NORM_Q_ROPE_FUSION{1};
inline FlagSwitch STRICT_METAL_SKIP_ATTENTION_K_ROPE{0};
inline CountSwitch STRICT_METAL_SKIP_ATTENTION_K_ROPE_PULSE{ABSENT};
inline FlagSwitch STRICT_METAL_PRECOMPUTE_ATTENTION_K_ROPE{0};
inline CountSwitch STRICT_METAL_PRECOMPUTE_ATTENTION_K_ROPE_PULSE{ABSENT};
inline FlagSwitch STRICT_METAL_PRECOMPUTE_ATTENTION_KV{0};
inline CountSwitch STRICT_METAL_PRECOMPUTE_ATTENTION_KV_PULSE{ABSENT};
inline FlagSwitch STRICT_METAL_PRECOMPUTE_ATTENTION_KV_F16{0};
inline CountSwitch STRICT_METAL_PRECOMPUTE_ATTENTION_KV_F16_PULSE{ABSENT};
inline FlagSwitch STRICT_METAL_FUSE_ATTENTION_GQA_GROUP{0};
inline CountSwitch STRICT_METAL_FUSE_ATTENTION_GQA_GROUP_PULSE{ABSENT};
inline FlagSwitch STRICT_METAL_FUSE_ATTENTION_GQA_GROUP2{0};
inline CountSwitch STRICT_METAL_FUSE_ATTENTION_GQA_GROUP2_PULSE{ABSENT};
inline FlagSwitch STRICT_METAL_DENSE_PREFILL_HOT_GATE_UP{0};
inline FlagSwitch STRICT_METAL_DENSE_PREFILL_HOT_O_PROJ{0};
inline FlagSwitch STRICT_METAL_DENSE_HALF_DLOAD{0};
inline FlagSwitch STRICT_METAL_DENSE_HALF_NR1_64{0};
inline FlagSwitch STRICT_METAL_DENSE_HALF_NR1_64_HYBRID{0};
inline FlagSwitch STRICT_METAL_DENSE_INT8{0};
inline FlagSwitch STRICT_METAL_DENSE_INT8_STAGED{0};
inline FlagSwitch STRICT_METAL_FORCE_NO_MUL_MM{0};
inline FlagSwitch STRICT_METAL_FORCE_NO_TILE2{0};
inline FlagSwitch STRICT_METAL_ENABLE_MUL_MM2_NR1_16{1};
inline FlagSwitch STRICT_METAL_ENABLE_MUL_MM2_NR1_32{0};
inline FlagSwitch STRICT_METAL_ENABLE_MM_PREROT_PIPELINED{0};
inline FlagSwitch STRICT_METAL_SIMULATE_FP4_WEIGHT_DECODE{0};
inline CountSwitch STRICT_METAL_SIMULATE_FP4_WEIGHT_DECODE_PULSE{ABSENT};
inline FlagSwitch STRICT_METAL_FAKE_TQ4_MATMUL_DEQUANT{0};
inline CountSwitch STRICT_METAL_FAKE_TQ4_MATMUL_DEQUANT_PULSE{ABSENT};
inline FlagSwitch STRICT_METAL_ENABLE_TQ4_HALF_DEQUANT{0};
inline CountSwitch STRICT_METAL_ENABLE_TQ4_HALF_DEQUANT_PULSE{ABSENT};
inline FlagSwitch STRICT_METAL_ENABLE_TQ4_NR1_64_FP16ACC{0};
inline CountSwitch STRICT_METAL_ENABLE_TQ4_NR1_64_FP16ACC_PULSE{ABSENT};
inline FlagSwitch STRICT_METAL_TQ4_MATMUL_ABLATE_SKIP_MMA{0};
inline CountSwitch STRICT_METAL_TQ4_MATMUL_ABLATE_SKIP_MMA_PULSE{ABSENT};
inline FlagSwitch STRICT_METAL_TQ4_MATMUL_ABLATE_FAKE_A_STAGE{0};
inline CountSwitch STRICT_METAL_TQ4_MATMUL_ABLATE_FAKE_A_STAGE_PULSE{ABSENT};
inline FlagSwitch STRICT_METAL_TQ4_MATMUL_ABLATE_FAKE_B_STAGE{0};
inline CountSwitch STRICT_METAL_TQ4_MATMUL_ABLATE_FAKE_B_STAGE_PULSE{ABSENT};
inline FlagSwitch STRICT_METAL_FORCE_TQ4_MUL_MM_NR1_16{0};
inline CountSwitch STRICT_METAL_FORCE_TQ4_MUL_MM_NR1_16_PULSE{ABSENT};
inline FlagSwitch STRICT_METAL_ENABLE_NR1_16_FP16_ACC{0};
inline FlagSwitch STRICT_METAL_ENABLE_BF16_HIDDEN_STREAM{0};
inline FlagSwitch STRICT_METAL_ENABLE_TQ8_FUSEDROT_NR1_16{1};
inline FlagSwitch STRICT_METAL_ENABLE_TQ8_PREFILL_STACK_FUSEDROT_NR1_16{0};
inline FlagSwitch STRICT_METAL_ENABLE_PACKED_TQ1S_MUL_MM{0};
inline FlagSwitch STRICT_METAL_ENABLE_FP16_SCALE_TQ1S_MUL_MM{1};
inline FlagSwitch STRICT_METAL_ENABLE_FP16_SCALE_TQ8_MUL_MM{1};
inline FlagSwitch STRICT_METAL_ENABLE_FP16_SCALE_TQ8_MUL_MM2{0};
inline FlagSwitch TEXT_DECODER_LAYER_TIMING{0};
inline FlagSwitch TEXT_DECODER_LAYER_TIMING_STEPS{0};
inline FlagSwitch TEXT_DECODER_SUBSTEP_TIMING{0};
inline CountSwitch TEXT_DECODER_SUBSTEP_TIMING_LAYER{ABSENT};
inline FlagSwitch TEXT_PROJECTION_DISPATCH_TRACE{0};
inline CountSwitch TEXT_PROJECTION_DISPATCH_TRACE_LIMIT{50000};

// ---- Set by set_audio_kv_runtime_config ----
inline CountSwitch AUDIO_KV_REFRESH_MIDDLE_TOKENS{ABSENT};
inline CountSwitch AUDIO_KV_REFRESH_DEEP_LEADING{1};
inline CountSwitch AUDIO_KV_REFRESH_DEEP_TRAILING{1};
inline CountSwitch AUDIO_KV_REFRESH_SLOPE_STEP{0};
inline FlagSwitch AUDIO_KV_REFRESH_REQUIRE{0};
inline CountSwitch AUDIO_KV_LAYER_STRIDE{1};
inline FlagSwitch AUDIO_KV_SPARSE_EXACT_ENABLED{0};
inline FlagSwitch AUDIO_KV_SPARSE_DYNAMIC_ENABLED{0};
inline CountSwitch AUDIO_KV_SPARSE_DYNAMIC_KEEP{16};
inline RealSwitch AUDIO_KV_SPARSE_DYNAMIC_MIN_SCORE{0.0f};
inline CountSwitch AUDIO_KV_SPARSE_DYNAMIC_LATTICE{16};
inline CountSwitch AUDIO_KV_SPARSE_DENSE_TAIL{ABSENT};
inline CountSwitch AUDIO_KV_SPARSE_PROTECT_RECENT_AUDIO_ROWS{ABSENT};
inline CountSwitch AUDIO_KV_SPARSE_OLD_STRIDE{1};
inline CountSwitch AUDIO_KV_SPARSE_PLAN_LIMIT{256};  // 0 counts as 256 for its reader
// AUDIO_KV_SPARSE_PLAN_OUT: see audio_kv_sparse_plan_out_runtime().
inline CountSwitch AUDIO_FRONTIER_RIGHT_EDGE_TOKENS{2};
inline FlagSwitch AUDIO_FRONTIER_TAIL_STOP_OUT_ENABLED{0};
inline FlagSwitch DEBUG_PREFILL_LEDGER{0};
inline FlagSwitch TQ6_QA_MATVEC_TILE_WIDE_ENABLED{0};
inline FlagSwitch TQ6_QA_FORCE_SCALAR_MATMUL{0};
inline FlagSwitch TQ6_QA_MM_NR1_64_ENABLED{1};
inline FlagSwitch TQ6_QA_MM_NR1_16_ENABLED{1};
inline FlagSwitch TQ6_FUSED_LM_HEAD_ARGMAX{0};
inline FlagSwitch NR1_64_DIAG{0};
inline FlagSwitch TQ_WEIGHT_DISABLE_NO_COPY{0};

// ---- Set directly by session creation (set_session_runtime_switches) ----
inline FlagSwitch TQ6_QA_DISABLE{0};
inline FlagSwitch TQ6_QA_MM_FP16_ACC{0};
inline FlagSwitch TQ6_QA_MM_NR1_16_FP16_ACC{0};
inline FlagSwitch TQ6_QA_SILU_QUANT_SPLIT{0};
inline FlagSwitch TQ6_QA_SILU_QUANT_FORCE_NARROW{0};
inline FlagSwitch TQ6_QA_DISABLE_PAIRED_MM2{0};
inline FlagSwitch STRICT_METAL_INLINE_RANGE_MASK{0};
inline FlagSwitch TQ6_QA_DISPATCH_TRACE{0};
inline FlagSwitch DEBUG_FORCE_HOST_LOGITS_ARGMAX{0};
inline FlagSwitch BF16_TRUNCATE_HIDDEN_ENABLED{0};
inline FlagSwitch BF16_TRUNCATE_LOGITS_ENABLED{0};
inline FlagSwitch FUSED_HANDOFF_K_NORM_ENABLED{0};
inline FlagSwitch FUSED_HANDOFF_V_QA_ENABLED{0};
inline FlagSwitch AUDIO_TEXT_QUEUE_OVERLAP_ENABLED{0};
inline FlagSwitch BLIND_AR_PREFILL_OVERLAP_ENABLED{0};
inline FlagSwitch AUDIO_ENCODER_LAYER_TRACE{0};
inline CountSwitch AUDIO_ENCODER_SUBSTEP_TRACE_LAYER{ABSENT};
// Flavour switches: stored with release ordering by set_fast_metal_flavours, read sequentially consistent.
inline FlagSwitch FAST_TEXT_METAL_ENABLED{1};
inline FlagSwitch FAST_AUDIO_METAL_ENABLED{1};
inline FlagSwitch GENERIC_TQ1S_MUL_MM_NR1_64_ENABLED{1};
inline FlagSwitch GENERIC_TQ1S_MUL_MM_FP16_ACC_ENABLED{1};

// ---- Set by the audio encoder from its own runtime options when a session hands them over ----
// A whole-window audio layer refuses plain attention.
inline FlagSwitch AUDIO_ENCODER_SLICED_REQUIRE{0};
// Every fallback of the audio encoder's cached paths is an error.
inline FlagSwitch AUDIO_ENCODER_KV_CACHE_REQUIRE{0};
// Timing and hash trace lines of the audio encoder.
inline FlagSwitch AUDIO_TIMING_ENABLED{0};

// Index of the pulse in progress (ABSENT before the first pulse). The pulse pipeline stores it with release
// ordering at the start of every pulse; nothing resets it, so work after a pulse runs under its index.
inline CountSwitch CURRENT_CAPTURE_PULSE{ABSENT};

// ---- Readers ----

inline bool is_set(const FlagSwitch& flag) { return flag.load(std::memory_order_relaxed) != 0; }

// A count setting is set when it is neither 0 nor ABSENT.
inline bool count_set(std::uint64_t v) { return v != 0 && v != ABSENT; }

// A pulse index selects the current pulse when it is set and equals CURRENT_CAPTURE_PULSE.
inline bool pulse_selected(const CountSwitch& pulse) {
  const std::uint64_t p = pulse.load(std::memory_order_relaxed);
  return count_set(p) && p == CURRENT_CAPTURE_PULSE.load(std::memory_order_acquire);
}

// A pulse-scoped experiment is active when its flag is set or its `_PULSE` companion selects the current pulse.
inline bool experiment_active(const FlagSwitch& flag, const CountSwitch& pulse) {
  return is_set(flag) || pulse_selected(pulse);
}

// A copy of the sparse-plan output path (AUDIO_KV_SPARSE_PLAN_OUT).
std::optional<std::string> audio_kv_sparse_plan_out_runtime();
// Replaces the sparse-plan output path.
void set_audio_kv_sparse_plan_out(std::optional<std::string> path);

// Stores the flavour flags: FAST_TEXT_METAL_ENABLED and both GENERIC_TQ1S_MUL_MM_* switches from `text_fast`,
// FAST_AUDIO_METAL_ENABLED from `audio_fast` (release stores), then logs "metal: library flavours active".
void set_fast_metal_flavours(bool text_fast, bool audio_fast);

// Info events of the fused-handoff and bf16-truncation switches; each stores its switch (release) and logs.
void set_fused_handoff_k_norm_enabled(bool on);
void set_fused_handoff_v_qa_enabled(bool on);
void set_bf16_truncate_hidden_enabled(bool on);
void set_bf16_truncate_logits_enabled(bool on);

// ---- Per-thread audio-KV layer bookkeeping of the layer stack ----

struct AudioKvLayerCacheDims {
  std::uint64_t layers = 0;
  std::uint64_t dim_a = 0;
  std::uint64_t dim_b = 0;
  std::uint64_t cache = 0;  // identity of the KV cache whose passes stored the layer outputs
  bool operator==(const AudioKvLayerCacheDims&) const = default;
};
struct AudioKvLayerBookkeeping {
  AudioKvLayerCacheDims cache_dims;       // the last triple passed to audio_kv_cache_reconfigure
  std::vector<std::uint64_t> last_pulse;  // per layer
  std::uint64_t pulse_counter = 0;
};

// This thread's bookkeeping.
AudioKvLayerBookkeeping& audio_kv_layer_bookkeeping();

// Same shape and cache as last time on this thread: grows `last_pulse` with zeros to at least
// `layers` entries. Another shape or another cache (`cache` is the cache's identity, so that one
// session never reuses the layer outputs of another session's passes on the same thread; 0 is no
// cache, as when a test resets the marks): records it and refills `last_pulse` with exactly
// `layers` zeros.
void audio_kv_cache_reconfigure(std::uint64_t layers, std::uint64_t dim_a, std::uint64_t dim_b, std::uint64_t cache = 0);

// ---- Setters from the session configuration ----

namespace detail {

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

inline constexpr std::uint8_t TRI_STATE_UNSET = 2;

// Bit 0 of a tri-state setting: unset (2) reads as 0.
template <class T>
std::uint8_t low_bit(const T& tri) {
  if constexpr (is_optional_v<T>) {
    return tri.value_or(false) ? 1 : 0;
  } else {
    return static_cast<std::uint8_t>(static_cast<std::uint8_t>(tri) & 1u);
  }
}

// A tri-state setting as present/absent.
template <class T>
std::optional<bool> tri_state(const T& tri) {
  if constexpr (is_optional_v<T>) {
    return tri;
  } else {
    const auto byte = static_cast<std::uint8_t>(tri);
    if (byte == TRI_STATE_UNSET) return std::nullopt;
    return (byte & 1u) != 0;
  }
}

inline void copy(FlagSwitch& s, bool v) { s.store(v ? 1 : 0, std::memory_order_relaxed); }
inline void copy(CountSwitch& s, std::uint64_t v) { s.store(v, std::memory_order_relaxed); }
inline void copy(RealSwitch& s, float v) { s.store(v, std::memory_order_relaxed); }
inline void option(CountSwitch& s, const std::optional<std::uint64_t>& v) {
  s.store(v.value_or(ABSENT), std::memory_order_relaxed);
}

}  // namespace detail

struct FastMetalFlavours {
  bool text = true;
  bool audio = true;
  bool operator==(const FastMetalFlavours&) const = default;
};

// Each flavour's own setting, else `fast_metal`, else fast: the session configuration's one rule.
inline FastMetalFlavours resolve_fast_metal_flavours(const vorel_config::SessionConfig& config) {
  return {vorel_config::fast_text_metal(config), vorel_config::fast_audio_metal(config)};
}

template <class Config>
void set_strict_metal_feature_runtime_config(const Config& c) {
  using namespace detail;
  copy(STRICT_METAL_PREFILL_DISABLE_QKV_PREROT, c.strict_metal_prefill_disable_qkv_prerot);
  copy(STRICT_METAL_ENABLE_QKV_RMS_ROTATE_FUSION, c.strict_metal_enable_qkv_rms_rotate_fusion);
  copy(STRICT_METAL_ENABLE_QK_NORM_Q_ROPE_FUSION, c.strict_metal_enable_qk_norm_q_rope_fusion);
  copy(STRICT_METAL_SKIP_ATTENTION_K_ROPE, c.strict_metal_skip_attention_k_rope);
  option(STRICT_METAL_SKIP_ATTENTION_K_ROPE_PULSE, c.strict_metal_skip_attention_k_rope_pulse);
  copy(STRICT_METAL_PRECOMPUTE_ATTENTION_K_ROPE, c.strict_metal_precompute_attention_k_rope);
  option(STRICT_METAL_PRECOMPUTE_ATTENTION_K_ROPE_PULSE, c.strict_metal_precompute_attention_k_rope_pulse);
  copy(STRICT_METAL_PRECOMPUTE_ATTENTION_KV, c.strict_metal_precompute_attention_kv);
  option(STRICT_METAL_PRECOMPUTE_ATTENTION_KV_PULSE, c.strict_metal_precompute_attention_kv_pulse);
  copy(STRICT_METAL_PRECOMPUTE_ATTENTION_KV_F16, c.strict_metal_precompute_attention_kv_f16);
  option(STRICT_METAL_PRECOMPUTE_ATTENTION_KV_F16_PULSE, c.strict_metal_precompute_attention_kv_f16_pulse);
  copy(STRICT_METAL_FUSE_ATTENTION_GQA_GROUP, c.strict_metal_fuse_attention_gqa_group);
  option(STRICT_METAL_FUSE_ATTENTION_GQA_GROUP_PULSE, c.strict_metal_fuse_attention_gqa_group_pulse);
  copy(STRICT_METAL_FUSE_ATTENTION_GQA_GROUP2, c.strict_metal_fuse_attention_gqa_group2);
  option(STRICT_METAL_FUSE_ATTENTION_GQA_GROUP2_PULSE, c.strict_metal_fuse_attention_gqa_group2_pulse);
  copy(STRICT_METAL_DENSE_PREFILL_HOT_GATE_UP, c.strict_metal_dense_prefill_hot_gate_up);
  copy(STRICT_METAL_DENSE_PREFILL_HOT_O_PROJ, c.strict_metal_dense_prefill_hot_o_proj);
  copy(STRICT_METAL_DENSE_HALF_DLOAD, c.strict_metal_dense_half_dload);
  copy(STRICT_METAL_DENSE_HALF_NR1_64, c.strict_metal_dense_half_nr1_64);
  copy(STRICT_METAL_DENSE_HALF_NR1_64_HYBRID, c.strict_metal_dense_half_nr1_64_hybrid);
  copy(STRICT_METAL_DENSE_INT8, c.strict_metal_dense_int8);
  copy(STRICT_METAL_DENSE_INT8_STAGED, c.strict_metal_dense_int8_staged);
  copy(STRICT_METAL_FORCE_NO_MUL_MM, c.strict_metal_force_no_mul_mm);
  copy(STRICT_METAL_FORCE_NO_TILE2, c.strict_metal_force_no_tile2);
  copy(STRICT_METAL_ENABLE_MUL_MM2_NR1_16, c.strict_metal_enable_mul_mm2_nr1_16);
  copy(STRICT_METAL_ENABLE_MUL_MM2_NR1_32, c.strict_metal_enable_mul_mm2_nr1_32);
  copy(STRICT_METAL_ENABLE_MM_PREROT_PIPELINED, c.strict_metal_enable_mm_prerot_pipelined);
  copy(STRICT_METAL_SIMULATE_FP4_WEIGHT_DECODE, c.strict_metal_simulate_fp4_weight_decode);
  option(STRICT_METAL_SIMULATE_FP4_WEIGHT_DECODE_PULSE, c.strict_metal_simulate_fp4_weight_decode_pulse);
  copy(STRICT_METAL_FAKE_TQ4_MATMUL_DEQUANT, c.strict_metal_fake_tq4_matmul_dequant);
  option(STRICT_METAL_FAKE_TQ4_MATMUL_DEQUANT_PULSE, c.strict_metal_fake_tq4_matmul_dequant_pulse);
  copy(STRICT_METAL_ENABLE_TQ4_HALF_DEQUANT, c.strict_metal_enable_tq4_half_dequant);
  option(STRICT_METAL_ENABLE_TQ4_HALF_DEQUANT_PULSE, c.strict_metal_enable_tq4_half_dequant_pulse);
  copy(STRICT_METAL_ENABLE_TQ4_NR1_64_FP16ACC, c.strict_metal_enable_tq4_nr1_64_fp16acc);
  option(STRICT_METAL_ENABLE_TQ4_NR1_64_FP16ACC_PULSE, c.strict_metal_enable_tq4_nr1_64_fp16acc_pulse);
  copy(STRICT_METAL_TQ4_MATMUL_ABLATE_SKIP_MMA, c.strict_metal_tq4_matmul_ablate_skip_mma);
  option(STRICT_METAL_TQ4_MATMUL_ABLATE_SKIP_MMA_PULSE, c.strict_metal_tq4_matmul_ablate_skip_mma_pulse);
  copy(STRICT_METAL_TQ4_MATMUL_ABLATE_FAKE_A_STAGE, c.strict_metal_tq4_matmul_ablate_fake_a_stage);
  option(STRICT_METAL_TQ4_MATMUL_ABLATE_FAKE_A_STAGE_PULSE, c.strict_metal_tq4_matmul_ablate_fake_a_stage_pulse);
  copy(STRICT_METAL_TQ4_MATMUL_ABLATE_FAKE_B_STAGE, c.strict_metal_tq4_matmul_ablate_fake_b_stage);
  option(STRICT_METAL_TQ4_MATMUL_ABLATE_FAKE_B_STAGE_PULSE, c.strict_metal_tq4_matmul_ablate_fake_b_stage_pulse);
  copy(STRICT_METAL_FORCE_TQ4_MUL_MM_NR1_16, c.strict_metal_force_tq4_mul_mm_nr1_16);
  option(STRICT_METAL_FORCE_TQ4_MUL_MM_NR1_16_PULSE, c.strict_metal_force_tq4_mul_mm_nr1_16_pulse);
  copy(STRICT_METAL_ENABLE_NR1_16_FP16_ACC, c.strict_metal_enable_nr1_16_fp16_acc);
  copy(STRICT_METAL_ENABLE_BF16_HIDDEN_STREAM, c.strict_metal_enable_bf16_hidden_stream);
  copy(STRICT_METAL_ENABLE_TQ8_FUSEDROT_NR1_16, c.strict_metal_enable_tq8_fusedrot_nr1_16);
  copy(STRICT_METAL_ENABLE_TQ8_PREFILL_STACK_FUSEDROT_NR1_16, c.strict_metal_enable_tq8_prefill_stack_fusedrot_nr1_16);
  copy(STRICT_METAL_ENABLE_PACKED_TQ1S_MUL_MM, c.strict_metal_enable_packed_tq1s_mul_mm);
  copy(STRICT_METAL_ENABLE_FP16_SCALE_TQ1S_MUL_MM, c.strict_metal_enable_fp16_scale_tq1s_mul_mm);
  copy(STRICT_METAL_ENABLE_FP16_SCALE_TQ8_MUL_MM, c.strict_metal_enable_fp16_scale_tq8_mul_mm);
  copy(STRICT_METAL_ENABLE_FP16_SCALE_TQ8_MUL_MM2, c.strict_metal_enable_fp16_scale_tq8_mul_mm2);
  copy(TEXT_DECODER_LAYER_TIMING, c.text_decoder_layer_timing);
  copy(TEXT_DECODER_LAYER_TIMING_STEPS, c.text_decoder_layer_timing_steps);
  copy(TEXT_DECODER_SUBSTEP_TIMING, c.text_decoder_substep_timing);
  option(TEXT_DECODER_SUBSTEP_TIMING_LAYER, c.text_decoder_substep_timing_layer);
  copy(TEXT_PROJECTION_DISPATCH_TRACE, c.text_projection_dispatch_trace);
  copy(TEXT_PROJECTION_DISPATCH_TRACE_LIMIT, c.text_projection_dispatch_trace_limit);
}

// Table order, except that NR1_64_DIAG and TQ_WEIGHT_DISABLE_NO_COPY come last, after the plan path.
template <class Config>
void set_audio_kv_runtime_config(const Config& c) {
  using namespace detail;
  option(AUDIO_KV_REFRESH_MIDDLE_TOKENS, c.audio_kv_refresh_middle_tokens);
  copy(AUDIO_KV_REFRESH_DEEP_LEADING, c.audio_kv_refresh_deep_leading);
  copy(AUDIO_KV_REFRESH_DEEP_TRAILING, c.audio_kv_refresh_deep_trailing);
  copy(AUDIO_KV_REFRESH_SLOPE_STEP, c.audio_kv_refresh_slope_step);
  copy(AUDIO_KV_REFRESH_REQUIRE, c.audio_kv_refresh_require);
  copy(AUDIO_KV_LAYER_STRIDE, c.audio_kv_layer_stride);
  copy(AUDIO_KV_SPARSE_EXACT_ENABLED, c.audio_kv_sparse_exact_enabled);
  copy(AUDIO_KV_SPARSE_DYNAMIC_ENABLED, c.audio_kv_sparse_dynamic_enabled);
  copy(AUDIO_KV_SPARSE_DYNAMIC_KEEP, c.audio_kv_sparse_dynamic_keep);
  copy(AUDIO_KV_SPARSE_DYNAMIC_MIN_SCORE, c.audio_kv_sparse_dynamic_min_score);
  copy(AUDIO_KV_SPARSE_DYNAMIC_LATTICE, c.audio_kv_sparse_dynamic_lattice);
  option(AUDIO_KV_SPARSE_DENSE_TAIL, c.audio_kv_sparse_dense_tail);
  option(AUDIO_KV_SPARSE_PROTECT_RECENT_AUDIO_ROWS, c.audio_kv_sparse_protect_recent_audio_rows);
  copy(AUDIO_KV_SPARSE_OLD_STRIDE, c.audio_kv_sparse_old_stride);
  copy(AUDIO_KV_SPARSE_PLAN_LIMIT, c.audio_kv_sparse_plan_limit);
  copy(AUDIO_FRONTIER_RIGHT_EDGE_TOKENS, c.audio_frontier_right_edge_tokens);
  copy(AUDIO_FRONTIER_TAIL_STOP_OUT_ENABLED, c.audio_frontier_tail_stop_out.has_value());
  copy(DEBUG_PREFILL_LEDGER, c.debug_prefill_ledger);
  copy(TQ6_QA_MATVEC_TILE_WIDE_ENABLED, c.tq6_qa_matvec_tile_wide_enabled);
  copy(TQ6_QA_FORCE_SCALAR_MATMUL, c.tq6_qa_force_scalar_matmul);
  copy(TQ6_QA_MM_NR1_64_ENABLED, c.tq6_qa_mm_nr1_64_enabled);
  copy(TQ6_QA_MM_NR1_16_ENABLED, c.tq6_qa_mm_nr1_16_enabled);
  copy(TQ6_FUSED_LM_HEAD_ARGMAX, c.tq6_fused_lm_head_argmax);
  set_audio_kv_sparse_plan_out(c.audio_kv_sparse_plan_out);
  copy(NR1_64_DIAG, c.nr1_64_diag);
  copy(TQ_WEIGHT_DISABLE_NO_COPY, c.tq_weight_disable_no_copy);
}

// Every switch session creation sets, in its order: flavours, the four logged handoff and truncation switches,
// the audio-KV group, the strict group, the two overlap switches, then `set_capture(config)` (the GPU-capture
// setter), then the remaining tri-state switches. Nothing here validates the configuration.
template <class Config, class SetCapture>
void set_session_runtime_switches(const Config& c, SetCapture&& set_capture) {
  using namespace detail;
  const FastMetalFlavours flavours = resolve_fast_metal_flavours(c);
  set_fast_metal_flavours(flavours.text, flavours.audio);
  set_fused_handoff_k_norm_enabled(low_bit(c.fused_handoff_k_norm_enabled) != 0);
  set_fused_handoff_v_qa_enabled(low_bit(c.fused_handoff_v_qa_enabled) != 0);
  set_bf16_truncate_hidden_enabled(low_bit(c.bf16_truncate_hidden_enabled) != 0);
  set_bf16_truncate_logits_enabled(low_bit(c.bf16_truncate_logits_enabled) != 0);
  set_audio_kv_runtime_config(c);
  set_strict_metal_feature_runtime_config(c);
  AUDIO_TEXT_QUEUE_OVERLAP_ENABLED.store(c.audio_text_queue_overlap_enabled ? 1 : 0, std::memory_order_release);
  BLIND_AR_PREFILL_OVERLAP_ENABLED.store(c.blind_ar_prefill_overlap_enabled ? 1 : 0, std::memory_order_release);
  set_capture(c);
  const auto store = [](FlagSwitch& s, std::uint8_t v) { s.store(v, std::memory_order_relaxed); };
  store(TQ6_QA_DISABLE, low_bit(c.tq6_qa_disable));
  store(TQ6_QA_MM_FP16_ACC, low_bit(c.tq6_qa_mm_fp16_acc));
  store(TQ6_QA_MM_NR1_16_FP16_ACC, low_bit(c.tq6_qa_mm_nr1_16_fp16_acc));
  store(TQ6_QA_SILU_QUANT_SPLIT, low_bit(c.tq6_qa_silu_quant_split));
  store(TQ6_QA_SILU_QUANT_FORCE_NARROW, low_bit(c.tq6_qa_silu_quant_force_narrow));
  store(TQ6_QA_DISABLE_PAIRED_MM2, low_bit(c.tq6_qa_disable_paired_mm2));
  store(STRICT_METAL_INLINE_RANGE_MASK, low_bit(c.strict_metal_inline_range_mask));
  store(TQ6_QA_DISPATCH_TRACE, low_bit(c.tq6_qa_dispatch_trace));
  store(DEBUG_FORCE_HOST_LOGITS_ARGMAX, low_bit(c.debug_force_host_logits_argmax));
  store(AUDIO_ENCODER_LAYER_TRACE, low_bit(c.tq6_qa_dispatch_trace));
  option(AUDIO_ENCODER_SUBSTEP_TRACE_LAYER, c.audio_encoder_substep_trace_layer);
}

}  // namespace vorel_metal::model::tq1s_metal::features
