/*
 * Checks that the runtime switches of the Metal model follow the session configuration. Two tables
 * drive the main test: one gives each switch a reader and an initial value, the other gives
 * configuration changes and the switches they must move. Each change is applied alone, the whole
 * switch table is compared, and a default configuration must then bring everything back. The
 * remaining tests cover the sparse plan path, the pulse rule, the order of setters and log lines,
 * and the per-thread layer bookkeeping. The switches outlive a single test, so the fixture resets
 * them after each one.
 */
#include <gtest/gtest.h>

#include "vorel-config/src/session_config.h"
#include "vorel-core/src/log.h"
#include "vorel-metal/src/model/tq1s_metal/features.h"
#include "vorel-metal/tests/gpu_support.h"

#include <bit>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace vorel_metal::model::tq1s_metal {
namespace {

// All 64 bits set. The pulse switches start at this value, and the pulse rule tested below treats
// it as off, even when the current pulse holds the same value.
constexpr std::uint64_t MAX = ~std::uint64_t{0};

using Cfg = vorel_config::SessionConfig;

// Passes a capture setter that does nothing, so only the switches are affected; the logging test
// passes its own callback to see when it runs.
void apply(const Cfg& cfg) {
  features::set_session_runtime_switches(cfg, [](const Cfg&) {});
}

// The overloads turn each kind of switch into the same 64-bit form, so one table can hold them
// all. The lambda keeps a reference to the switch and loads it on every call, so it reports the
// value at that moment and the switch must outlive it.
std::function<std::uint64_t()> reader(const features::FlagSwitch& s) {
  return [&s] { return std::uint64_t{s.load()}; };
}
// Counts pass through unchanged, so the all-ones initial value compares equal to MAX.
std::function<std::uint64_t()> reader(const features::CountSwitch& s) {
  return [&s] { return s.load(); };
}
// Returns the float's bit pattern, zero-extended: 0.25f reads as 0x3e800000. A plain numeric
// conversion would cut 0.25 down to 0, and the change would look as if it had not happened.
std::function<std::uint64_t()> reader(const features::RealSwitch& s) {
  return [&s] { return std::uint64_t{std::bit_cast<std::uint32_t>(s.load())}; };
}

// One row of the switch table. Its name is the key that links it to the expected values in the
// change table.
struct Switch {
  const char* name;
  // Called anew for each comparison, so one table serves before and after a configuration is
  // applied.
  std::function<std::uint64_t()> read;
  // In the same 64-bit form as read returns, so a real switch needs its bit pattern here and not
  // its numeric value.
  std::uint64_t initial;
};

// The name text and the switch that is read come from the same token, so they cannot drift apart.
// The reader overload is chosen by the switch's type.
#define SW(NAME, INITIAL) Switch{#NAME, reader(features::NAME), INITIAL}

// Every switch with its initial value (reals as their bit pattern).
const std::vector<Switch>& switches() {
  // Built once, on first use. A switch that is not listed here is invisible to every test below,
  // so a new switch needs a row here and, when a session setting drives it, an entry in changes()
  // too.
  static const std::vector<Switch> table = {
      SW(STRICT_METAL_PREFILL_DISABLE_QKV_PREROT, 0),
      SW(STRICT_METAL_ENABLE_QKV_RMS_ROTATE_FUSION, 1),
      SW(STRICT_METAL_ENABLE_QK_NORM_Q_ROPE_FUSION, 1),
      SW(STRICT_METAL_SKIP_ATTENTION_K_ROPE, 0),
      SW(STRICT_METAL_SKIP_ATTENTION_K_ROPE_PULSE, MAX),
      SW(STRICT_METAL_PRECOMPUTE_ATTENTION_K_ROPE, 0),
      SW(STRICT_METAL_PRECOMPUTE_ATTENTION_K_ROPE_PULSE, MAX),
      SW(STRICT_METAL_PRECOMPUTE_ATTENTION_KV, 0),
      SW(STRICT_METAL_PRECOMPUTE_ATTENTION_KV_PULSE, MAX),
      SW(STRICT_METAL_PRECOMPUTE_ATTENTION_KV_F16, 0),
      SW(STRICT_METAL_PRECOMPUTE_ATTENTION_KV_F16_PULSE, MAX),
      SW(STRICT_METAL_FUSE_ATTENTION_GQA_GROUP, 0),
      SW(STRICT_METAL_FUSE_ATTENTION_GQA_GROUP_PULSE, MAX),
      SW(STRICT_METAL_FUSE_ATTENTION_GQA_GROUP2, 0),
      SW(STRICT_METAL_FUSE_ATTENTION_GQA_GROUP2_PULSE, MAX),
      SW(STRICT_METAL_DENSE_PREFILL_HOT_GATE_UP, 0),
      SW(STRICT_METAL_DENSE_PREFILL_HOT_O_PROJ, 0),
      SW(STRICT_METAL_DENSE_HALF_DLOAD, 0),
      SW(STRICT_METAL_DENSE_HALF_NR1_64, 0),
      SW(STRICT_METAL_DENSE_HALF_NR1_64_HYBRID, 0),
      SW(STRICT_METAL_DENSE_INT8, 0),
      SW(STRICT_METAL_DENSE_INT8_STAGED, 0),
      SW(STRICT_METAL_FORCE_NO_MUL_MM, 0),
      SW(STRICT_METAL_FORCE_NO_TILE2, 0),
      SW(STRICT_METAL_ENABLE_MUL_MM2_NR1_16, 1),
      SW(STRICT_METAL_ENABLE_MUL_MM2_NR1_32, 0),
      SW(STRICT_METAL_ENABLE_MM_PREROT_PIPELINED, 0),
      SW(STRICT_METAL_SIMULATE_FP4_WEIGHT_DECODE, 0),
      SW(STRICT_METAL_SIMULATE_FP4_WEIGHT_DECODE_PULSE, MAX),
      SW(STRICT_METAL_FAKE_TQ4_MATMUL_DEQUANT, 0),
      SW(STRICT_METAL_FAKE_TQ4_MATMUL_DEQUANT_PULSE, MAX),
      SW(STRICT_METAL_ENABLE_TQ4_HALF_DEQUANT, 0),
      SW(STRICT_METAL_ENABLE_TQ4_HALF_DEQUANT_PULSE, MAX),
      SW(STRICT_METAL_ENABLE_TQ4_NR1_64_FP16ACC, 0),
      SW(STRICT_METAL_ENABLE_TQ4_NR1_64_FP16ACC_PULSE, MAX),
      SW(STRICT_METAL_TQ4_MATMUL_ABLATE_SKIP_MMA, 0),
      SW(STRICT_METAL_TQ4_MATMUL_ABLATE_SKIP_MMA_PULSE, MAX),
      SW(STRICT_METAL_TQ4_MATMUL_ABLATE_FAKE_A_STAGE, 0),
      SW(STRICT_METAL_TQ4_MATMUL_ABLATE_FAKE_A_STAGE_PULSE, MAX),
      SW(STRICT_METAL_TQ4_MATMUL_ABLATE_FAKE_B_STAGE, 0),
      SW(STRICT_METAL_TQ4_MATMUL_ABLATE_FAKE_B_STAGE_PULSE, MAX),
      SW(STRICT_METAL_FORCE_TQ4_MUL_MM_NR1_16, 0),
      SW(STRICT_METAL_FORCE_TQ4_MUL_MM_NR1_16_PULSE, MAX),
      SW(STRICT_METAL_ENABLE_NR1_16_FP16_ACC, 0),
      SW(STRICT_METAL_ENABLE_BF16_HIDDEN_STREAM, 0),
      SW(STRICT_METAL_ENABLE_TQ8_FUSEDROT_NR1_16, 1),
      SW(STRICT_METAL_ENABLE_TQ8_PREFILL_STACK_FUSEDROT_NR1_16, 0),
      SW(STRICT_METAL_ENABLE_PACKED_TQ1S_MUL_MM, 0),
      SW(STRICT_METAL_ENABLE_FP16_SCALE_TQ1S_MUL_MM, 1),
      SW(STRICT_METAL_ENABLE_FP16_SCALE_TQ8_MUL_MM, 1),
      SW(STRICT_METAL_ENABLE_FP16_SCALE_TQ8_MUL_MM2, 0),
      SW(TEXT_DECODER_LAYER_TIMING, 0),
      SW(TEXT_DECODER_LAYER_TIMING_STEPS, 0),
      SW(TEXT_DECODER_SUBSTEP_TIMING, 0),
      SW(TEXT_DECODER_SUBSTEP_TIMING_LAYER, MAX),
      SW(TEXT_PROJECTION_DISPATCH_TRACE, 0),
      SW(TEXT_PROJECTION_DISPATCH_TRACE_LIMIT, 50000),
      SW(AUDIO_KV_REFRESH_MIDDLE_TOKENS, MAX),
      SW(AUDIO_KV_REFRESH_DEEP_LEADING, 1),
      SW(AUDIO_KV_REFRESH_DEEP_TRAILING, 1),
      SW(AUDIO_KV_REFRESH_SLOPE_STEP, 0),
      SW(AUDIO_KV_REFRESH_REQUIRE, 0),
      SW(AUDIO_KV_LAYER_STRIDE, 1),
      SW(AUDIO_KV_SPARSE_EXACT_ENABLED, 0),
      SW(AUDIO_KV_SPARSE_DYNAMIC_ENABLED, 0),
      SW(AUDIO_KV_SPARSE_DYNAMIC_KEEP, 16),
      SW(AUDIO_KV_SPARSE_DYNAMIC_MIN_SCORE, 0),
      SW(AUDIO_KV_SPARSE_DYNAMIC_LATTICE, 16),
      SW(AUDIO_KV_SPARSE_DENSE_TAIL, MAX),
      SW(AUDIO_KV_SPARSE_PROTECT_RECENT_AUDIO_ROWS, MAX),
      SW(AUDIO_KV_SPARSE_OLD_STRIDE, 1),
      SW(AUDIO_KV_SPARSE_PLAN_LIMIT, 256),
      SW(AUDIO_FRONTIER_RIGHT_EDGE_TOKENS, 2),
      SW(AUDIO_FRONTIER_TAIL_STOP_OUT_ENABLED, 0),
      SW(DEBUG_PREFILL_LEDGER, 0),
      SW(TQ6_QA_MATVEC_TILE_WIDE_ENABLED, 0),
      SW(TQ6_QA_FORCE_SCALAR_MATMUL, 0),
      SW(TQ6_QA_MM_NR1_64_ENABLED, 1),
      SW(TQ6_QA_MM_NR1_16_ENABLED, 1),
      SW(TQ6_FUSED_LM_HEAD_ARGMAX, 0),
      SW(NR1_64_DIAG, 0),
      SW(TQ_WEIGHT_DISABLE_NO_COPY, 0),
      SW(TQ6_QA_DISABLE, 0),
      SW(TQ6_QA_MM_FP16_ACC, 0),
      SW(TQ6_QA_MM_NR1_16_FP16_ACC, 0),
      SW(TQ6_QA_SILU_QUANT_SPLIT, 0),
      SW(TQ6_QA_SILU_QUANT_FORCE_NARROW, 0),
      SW(TQ6_QA_DISABLE_PAIRED_MM2, 0),
      SW(STRICT_METAL_INLINE_RANGE_MASK, 0),
      SW(TQ6_QA_DISPATCH_TRACE, 0),
      SW(DEBUG_FORCE_HOST_LOGITS_ARGMAX, 0),
      SW(BF16_TRUNCATE_HIDDEN_ENABLED, 0),
      SW(BF16_TRUNCATE_LOGITS_ENABLED, 0),
      SW(AUDIO_ENCODER_SLICED_REQUIRE, 0),
      SW(AUDIO_ENCODER_KV_CACHE_REQUIRE, 0),
      SW(AUDIO_TIMING_ENABLED, 0),
      SW(FUSED_HANDOFF_K_NORM_ENABLED, 0),
      SW(FUSED_HANDOFF_V_QA_ENABLED, 0),
      SW(AUDIO_TEXT_QUEUE_OVERLAP_ENABLED, 0),
      SW(BLIND_AR_PREFILL_OVERLAP_ENABLED, 0),
      SW(AUDIO_ENCODER_LAYER_TRACE, 0),
      SW(AUDIO_ENCODER_SUBSTEP_TRACE_LAYER, MAX),
      SW(FAST_TEXT_METAL_ENABLED, 1),
      SW(FAST_AUDIO_METAL_ENABLED, 1),
      SW(GENERIC_TQ1S_MUL_MM_NR1_64_ENABLED, 1),
      SW(GENERIC_TQ1S_MUL_MM_FP16_ACC_ENABLED, 1),
      SW(CURRENT_CAPTURE_PULSE, MAX),
  };
  return table;
}

// One change to a default configuration and the switches it must move (all others keep their initial value).
struct Change {
  // Shown in the failure trace, which identifies the entry when one pass of the loop fails.
  std::string what;
  // Receives a default configuration, so it has to set only the fields under test.
  std::function<void(Cfg&)> mutate;
  // Keyed by switch name and holding final values, not differences. An entry may repeat the
  // initial value, as the one for fast_metal=1 does, to state that nothing moves.
  std::map<std::string, std::uint64_t> expected;
};

// Negates the field's default, so V has to be the opposite of the initial value in switches(): 0
// for a switch that starts at 1 and 1 for one that starts at 0.
#define FLIP(FIELD, NAME, V) Change{#FIELD, [](Cfg& c) { c.FIELD = !c.FIELD; }, {{#NAME, V}}}
// Assigns VALUE and shows it in the label. V is given separately because what is stored can differ
// from what is set: tq6_qa_disable = 3 is stored as 1, and a float is compared by its bits. VALUE
// must not contain a top-level comma, since the preprocessor would split it into two arguments.
#define SET(FIELD, VALUE, NAME, V) Change{#FIELD "=" #VALUE, [](Cfg& c) { c.FIELD = VALUE; }, {{#NAME, V}}}

const std::vector<Change>& changes() {
  // Entries do not build on each other. Neighbouring counts use different numbers, such as 3 and 4
  // for the first two pulses, so a setting wired to its neighbour's switch fails. Zero is used
  // where it must be kept as a real value: the plan limit goes from 256 to 0, and one pulse goes
  // from MAX to 0.
  static const std::vector<Change> table = {
      FLIP(strict_metal_prefill_disable_qkv_prerot, STRICT_METAL_PREFILL_DISABLE_QKV_PREROT, 1),
      FLIP(strict_metal_enable_qkv_rms_rotate_fusion, STRICT_METAL_ENABLE_QKV_RMS_ROTATE_FUSION, 0),
      FLIP(strict_metal_enable_qk_norm_q_rope_fusion, STRICT_METAL_ENABLE_QK_NORM_Q_ROPE_FUSION, 0),
      FLIP(strict_metal_skip_attention_k_rope, STRICT_METAL_SKIP_ATTENTION_K_ROPE, 1),
      SET(strict_metal_skip_attention_k_rope_pulse, 3, STRICT_METAL_SKIP_ATTENTION_K_ROPE_PULSE, 3),
      FLIP(strict_metal_precompute_attention_k_rope, STRICT_METAL_PRECOMPUTE_ATTENTION_K_ROPE, 1),
      SET(strict_metal_precompute_attention_k_rope_pulse, 4, STRICT_METAL_PRECOMPUTE_ATTENTION_K_ROPE_PULSE, 4),
      FLIP(strict_metal_precompute_attention_kv, STRICT_METAL_PRECOMPUTE_ATTENTION_KV, 1),
      SET(strict_metal_precompute_attention_kv_pulse, 5, STRICT_METAL_PRECOMPUTE_ATTENTION_KV_PULSE, 5),
      FLIP(strict_metal_precompute_attention_kv_f16, STRICT_METAL_PRECOMPUTE_ATTENTION_KV_F16, 1),
      SET(strict_metal_precompute_attention_kv_f16_pulse, 6, STRICT_METAL_PRECOMPUTE_ATTENTION_KV_F16_PULSE, 6),
      FLIP(strict_metal_fuse_attention_gqa_group, STRICT_METAL_FUSE_ATTENTION_GQA_GROUP, 1),
      SET(strict_metal_fuse_attention_gqa_group_pulse, 0, STRICT_METAL_FUSE_ATTENTION_GQA_GROUP_PULSE, 0),
      FLIP(strict_metal_fuse_attention_gqa_group2, STRICT_METAL_FUSE_ATTENTION_GQA_GROUP2, 1),
      SET(strict_metal_fuse_attention_gqa_group2_pulse, 8, STRICT_METAL_FUSE_ATTENTION_GQA_GROUP2_PULSE, 8),
      FLIP(strict_metal_dense_prefill_hot_gate_up, STRICT_METAL_DENSE_PREFILL_HOT_GATE_UP, 1),
      FLIP(strict_metal_dense_prefill_hot_o_proj, STRICT_METAL_DENSE_PREFILL_HOT_O_PROJ, 1),
      FLIP(strict_metal_dense_half_dload, STRICT_METAL_DENSE_HALF_DLOAD, 1),
      FLIP(strict_metal_dense_half_nr1_64, STRICT_METAL_DENSE_HALF_NR1_64, 1),
      FLIP(strict_metal_dense_half_nr1_64_hybrid, STRICT_METAL_DENSE_HALF_NR1_64_HYBRID, 1),
      FLIP(strict_metal_dense_int8, STRICT_METAL_DENSE_INT8, 1),
      FLIP(strict_metal_dense_int8_staged, STRICT_METAL_DENSE_INT8_STAGED, 1),
      FLIP(strict_metal_force_no_mul_mm, STRICT_METAL_FORCE_NO_MUL_MM, 1),
      FLIP(strict_metal_force_no_tile2, STRICT_METAL_FORCE_NO_TILE2, 1),
      FLIP(strict_metal_enable_mul_mm2_nr1_16, STRICT_METAL_ENABLE_MUL_MM2_NR1_16, 0),
      FLIP(strict_metal_enable_mul_mm2_nr1_32, STRICT_METAL_ENABLE_MUL_MM2_NR1_32, 1),
      FLIP(strict_metal_enable_mm_prerot_pipelined, STRICT_METAL_ENABLE_MM_PREROT_PIPELINED, 1),
      FLIP(strict_metal_simulate_fp4_weight_decode, STRICT_METAL_SIMULATE_FP4_WEIGHT_DECODE, 1),
      SET(strict_metal_simulate_fp4_weight_decode_pulse, 9, STRICT_METAL_SIMULATE_FP4_WEIGHT_DECODE_PULSE, 9),
      FLIP(strict_metal_fake_tq4_matmul_dequant, STRICT_METAL_FAKE_TQ4_MATMUL_DEQUANT, 1),
      SET(strict_metal_fake_tq4_matmul_dequant_pulse, 10, STRICT_METAL_FAKE_TQ4_MATMUL_DEQUANT_PULSE, 10),
      FLIP(strict_metal_enable_tq4_half_dequant, STRICT_METAL_ENABLE_TQ4_HALF_DEQUANT, 1),
      SET(strict_metal_enable_tq4_half_dequant_pulse, 11, STRICT_METAL_ENABLE_TQ4_HALF_DEQUANT_PULSE, 11),
      FLIP(strict_metal_enable_tq4_nr1_64_fp16acc, STRICT_METAL_ENABLE_TQ4_NR1_64_FP16ACC, 1),
      SET(strict_metal_enable_tq4_nr1_64_fp16acc_pulse, 12, STRICT_METAL_ENABLE_TQ4_NR1_64_FP16ACC_PULSE, 12),
      FLIP(strict_metal_tq4_matmul_ablate_skip_mma, STRICT_METAL_TQ4_MATMUL_ABLATE_SKIP_MMA, 1),
      SET(strict_metal_tq4_matmul_ablate_skip_mma_pulse, 13, STRICT_METAL_TQ4_MATMUL_ABLATE_SKIP_MMA_PULSE, 13),
      FLIP(strict_metal_tq4_matmul_ablate_fake_a_stage, STRICT_METAL_TQ4_MATMUL_ABLATE_FAKE_A_STAGE, 1),
      SET(strict_metal_tq4_matmul_ablate_fake_a_stage_pulse, 14, STRICT_METAL_TQ4_MATMUL_ABLATE_FAKE_A_STAGE_PULSE,
          14),
      FLIP(strict_metal_tq4_matmul_ablate_fake_b_stage, STRICT_METAL_TQ4_MATMUL_ABLATE_FAKE_B_STAGE, 1),
      SET(strict_metal_tq4_matmul_ablate_fake_b_stage_pulse, 15, STRICT_METAL_TQ4_MATMUL_ABLATE_FAKE_B_STAGE_PULSE,
          15),
      FLIP(strict_metal_force_tq4_mul_mm_nr1_16, STRICT_METAL_FORCE_TQ4_MUL_MM_NR1_16, 1),
      SET(strict_metal_force_tq4_mul_mm_nr1_16_pulse, 16, STRICT_METAL_FORCE_TQ4_MUL_MM_NR1_16_PULSE, 16),
      FLIP(strict_metal_enable_nr1_16_fp16_acc, STRICT_METAL_ENABLE_NR1_16_FP16_ACC, 1),
      FLIP(strict_metal_enable_bf16_hidden_stream, STRICT_METAL_ENABLE_BF16_HIDDEN_STREAM, 1),
      FLIP(strict_metal_enable_tq8_fusedrot_nr1_16, STRICT_METAL_ENABLE_TQ8_FUSEDROT_NR1_16, 0),
      FLIP(strict_metal_enable_tq8_prefill_stack_fusedrot_nr1_16,
           STRICT_METAL_ENABLE_TQ8_PREFILL_STACK_FUSEDROT_NR1_16, 1),
      FLIP(strict_metal_enable_packed_tq1s_mul_mm, STRICT_METAL_ENABLE_PACKED_TQ1S_MUL_MM, 1),
      FLIP(strict_metal_enable_fp16_scale_tq1s_mul_mm, STRICT_METAL_ENABLE_FP16_SCALE_TQ1S_MUL_MM, 0),
      FLIP(strict_metal_enable_fp16_scale_tq8_mul_mm, STRICT_METAL_ENABLE_FP16_SCALE_TQ8_MUL_MM, 0),
      FLIP(strict_metal_enable_fp16_scale_tq8_mul_mm2, STRICT_METAL_ENABLE_FP16_SCALE_TQ8_MUL_MM2, 1),
      FLIP(text_decoder_layer_timing, TEXT_DECODER_LAYER_TIMING, 1),
      FLIP(text_decoder_layer_timing_steps, TEXT_DECODER_LAYER_TIMING_STEPS, 1),
      FLIP(text_decoder_substep_timing, TEXT_DECODER_SUBSTEP_TIMING, 1),
      SET(text_decoder_substep_timing_layer, 17, TEXT_DECODER_SUBSTEP_TIMING_LAYER, 17),
      FLIP(text_projection_dispatch_trace, TEXT_PROJECTION_DISPATCH_TRACE, 1),
      SET(text_projection_dispatch_trace_limit, 18, TEXT_PROJECTION_DISPATCH_TRACE_LIMIT, 18),

      SET(audio_kv_refresh_middle_tokens, 19, AUDIO_KV_REFRESH_MIDDLE_TOKENS, 19),
      SET(audio_kv_refresh_deep_leading, 20, AUDIO_KV_REFRESH_DEEP_LEADING, 20),
      SET(audio_kv_refresh_deep_trailing, 21, AUDIO_KV_REFRESH_DEEP_TRAILING, 21),
      SET(audio_kv_refresh_slope_step, 22, AUDIO_KV_REFRESH_SLOPE_STEP, 22),
      FLIP(audio_kv_refresh_require, AUDIO_KV_REFRESH_REQUIRE, 1),
      SET(audio_kv_layer_stride, 23, AUDIO_KV_LAYER_STRIDE, 23),
      FLIP(audio_kv_sparse_exact_enabled, AUDIO_KV_SPARSE_EXACT_ENABLED, 1),
      FLIP(audio_kv_sparse_dynamic_enabled, AUDIO_KV_SPARSE_DYNAMIC_ENABLED, 1),
      SET(audio_kv_sparse_dynamic_keep, 24, AUDIO_KV_SPARSE_DYNAMIC_KEEP, 24),
      SET(audio_kv_sparse_dynamic_min_score, 0.25f, AUDIO_KV_SPARSE_DYNAMIC_MIN_SCORE,
          std::bit_cast<std::uint32_t>(0.25f)),
      SET(audio_kv_sparse_dynamic_lattice, 25, AUDIO_KV_SPARSE_DYNAMIC_LATTICE, 25),
      SET(audio_kv_sparse_dense_tail, 26, AUDIO_KV_SPARSE_DENSE_TAIL, 26),
      SET(audio_kv_sparse_protect_recent_audio_rows, 27, AUDIO_KV_SPARSE_PROTECT_RECENT_AUDIO_ROWS, 27),
      SET(audio_kv_sparse_old_stride, 28, AUDIO_KV_SPARSE_OLD_STRIDE, 28),
      SET(audio_kv_sparse_plan_limit, 0, AUDIO_KV_SPARSE_PLAN_LIMIT, 0),
      SET(audio_frontier_right_edge_tokens, 29, AUDIO_FRONTIER_RIGHT_EDGE_TOKENS, 29),
      SET(audio_frontier_tail_stop_out, "", AUDIO_FRONTIER_TAIL_STOP_OUT_ENABLED, 1),
      FLIP(debug_prefill_ledger, DEBUG_PREFILL_LEDGER, 1),
      FLIP(tq6_qa_matvec_tile_wide_enabled, TQ6_QA_MATVEC_TILE_WIDE_ENABLED, 1),
      FLIP(tq6_qa_force_scalar_matmul, TQ6_QA_FORCE_SCALAR_MATMUL, 1),
      FLIP(tq6_qa_mm_nr1_64_enabled, TQ6_QA_MM_NR1_64_ENABLED, 0),
      FLIP(tq6_qa_mm_nr1_16_enabled, TQ6_QA_MM_NR1_16_ENABLED, 0),
      FLIP(tq6_fused_lm_head_argmax, TQ6_FUSED_LM_HEAD_ARGMAX, 1),
      FLIP(nr1_64_diag, NR1_64_DIAG, 1),
      FLIP(tq_weight_disable_no_copy, TQ_WEIGHT_DISABLE_NO_COPY, 1),

      SET(tq6_qa_disable, 1, TQ6_QA_DISABLE, 1),
      SET(tq6_qa_disable, 3, TQ6_QA_DISABLE, 1),  // only bit 0 counts
      SET(tq6_qa_disable, 0, TQ6_QA_DISABLE, 0),
      SET(tq6_qa_mm_fp16_acc, 1, TQ6_QA_MM_FP16_ACC, 1),
      SET(tq6_qa_mm_nr1_16_fp16_acc, 1, TQ6_QA_MM_NR1_16_FP16_ACC, 1),
      SET(tq6_qa_silu_quant_split, 1, TQ6_QA_SILU_QUANT_SPLIT, 1),
      SET(tq6_qa_silu_quant_force_narrow, 1, TQ6_QA_SILU_QUANT_FORCE_NARROW, 1),
      SET(tq6_qa_disable_paired_mm2, 1, TQ6_QA_DISABLE_PAIRED_MM2, 1),
      SET(strict_metal_inline_range_mask, 1, STRICT_METAL_INLINE_RANGE_MASK, 1),
      SET(debug_force_host_logits_argmax, 1, DEBUG_FORCE_HOST_LOGITS_ARGMAX, 1),
      SET(bf16_truncate_hidden_enabled, 1, BF16_TRUNCATE_HIDDEN_ENABLED, 1),
      SET(bf16_truncate_logits_enabled, 1, BF16_TRUNCATE_LOGITS_ENABLED, 1),
      SET(fused_handoff_k_norm_enabled, 1, FUSED_HANDOFF_K_NORM_ENABLED, 1),
      SET(fused_handoff_v_qa_enabled, 1, FUSED_HANDOFF_V_QA_ENABLED, 1),
      FLIP(audio_text_queue_overlap_enabled, AUDIO_TEXT_QUEUE_OVERLAP_ENABLED, 1),
      FLIP(blind_ar_prefill_overlap_enabled, BLIND_AR_PREFILL_OVERLAP_ENABLED, 1),
      SET(audio_encoder_substep_trace_layer, 30, AUDIO_ENCODER_SUBSTEP_TRACE_LAYER, 30),
      Change{"tq6_qa_dispatch_trace=1",
             [](Cfg& c) { c.tq6_qa_dispatch_trace = 1; },
             {{"TQ6_QA_DISPATCH_TRACE", 1}, {"AUDIO_ENCODER_LAYER_TRACE", 1}}},

      // Flavour resolution: a flavour's own setting, else fast_metal, else fast; the generic pair follows text.
      SET(fast_metal, 1, FAST_TEXT_METAL_ENABLED, 1),
      Change{"fast_metal=0",
             [](Cfg& c) { c.fast_metal = 0; },
             {{"FAST_TEXT_METAL_ENABLED", 0},
              {"FAST_AUDIO_METAL_ENABLED", 0},
              {"GENERIC_TQ1S_MUL_MM_NR1_64_ENABLED", 0},
              {"GENERIC_TQ1S_MUL_MM_FP16_ACC_ENABLED", 0}}},
      Change{"fast_metal=0 fast_text_metal_enabled=1",
             [](Cfg& c) {
               // The text flavour's own setting beats fast_metal, so text and the generic pair
               // stay at 1 and only audio falls to 0.
               c.fast_metal = 0;
               c.fast_text_metal_enabled = 1;
             },
             {{"FAST_AUDIO_METAL_ENABLED", 0}}},
      Change{"fast_metal=0 fast_audio_metal_enabled=1",
             [](Cfg& c) {
               // The mirror case: audio keeps 1 through its own setting, while text falls back to
               // fast_metal and takes the generic pair down with it.
               c.fast_metal = 0;
               c.fast_audio_metal_enabled = 1;
             },
             {{"FAST_TEXT_METAL_ENABLED", 0},
              {"GENERIC_TQ1S_MUL_MM_NR1_64_ENABLED", 0},
              {"GENERIC_TQ1S_MUL_MM_FP16_ACC_ENABLED", 0}}},
      Change{"fast_text_metal_enabled=0",
             [](Cfg& c) { c.fast_text_metal_enabled = 0; },
             {{"FAST_TEXT_METAL_ENABLED", 0},
              {"GENERIC_TQ1S_MUL_MM_NR1_64_ENABLED", 0},
              {"GENERIC_TQ1S_MUL_MM_FP16_ACC_ENABLED", 0}}},
      Change{"fast_metal=1 fast_audio_metal_enabled=0",
             [](Cfg& c) {
               // Audio is off by its own setting although fast_metal is on. The generic pair stays
               // at 1, which shows that it does not follow audio.
               c.fast_metal = 1;
               c.fast_audio_metal_enabled = 0;
             },
             {{"FAST_AUDIO_METAL_ENABLED", 0}}},
  };
  return table;
}

// Builds a new map on each call, so a test can overwrite entries in its copy without affecting
// later comparisons.
std::map<std::string, std::uint64_t> initial_values() {
  std::map<std::string, std::uint64_t> values;
  for (const Switch& s : switches()) values[s.name] = s.initial;
  return values;
}

// Reports each switch whose value differs, by name.
void expect_switches(const std::map<std::string, std::uint64_t>& expected) {
  // Compares the whole table without stopping at the first difference, so one run names every
  // wrong switch. The map must hold every name, because at() throws on a missing key; starting
  // from initial_values() ensures that.
  for (const Switch& s : switches()) EXPECT_EQ(s.read(), expected.at(s.name)) << s.name;
}

// Every test leaves the process as a default session would: switches at their initial values.
class Features : public ::testing::Test {
 protected:
  // Runs after the test body even when an ASSERT ended it early, so a failing test does not pass
  // changed switches on to the next one.
  void TearDown() override {
    apply(Cfg{});
    // Applying a configuration does not touch this switch, and the pulse test stores into it, so
    // it needs its own reset.
    features::CURRENT_CAPTURE_PULSE.store(MAX);
  }
};

// Runs first in its file; ctest runs every test in a fresh process.
TEST_F(Features, InitialValuesAndDefaultConfigChangesNothing) {
  // Has to come before any configuration is applied, because afterwards the values would show what
  // the setter wrote and not what the switches start with.
  expect_switches(initial_values());
  EXPECT_EQ(features::audio_kv_sparse_plan_out_runtime(), std::nullopt);
  apply(Cfg{});
  // Both comparisons use the same map, so the defaults of the configuration and the starting
  // values of the switches must agree; changing one without the other fails here.
  expect_switches(initial_values());
}

TEST_F(Features, EachSettingMovesExactlyItsSwitches) {
  // Collects each switch that some entry names, for the completeness check after the loop.
  std::set<std::string> covered;
  for (const Change& change : changes()) {
    SCOPED_TRACE(change.what);
    // A new default configuration for each entry, so only this entry's mutation can move a switch.
    Cfg cfg;
    change.mutate(cfg);
    apply(cfg);
    auto expected = initial_values();
    for (const auto& [name, value] : change.expected) {
      // Catches a misspelt name in the change table. Without this check the next line would add a
      // new key that expect_switches never looks at, and the entry would test nothing.
      ASSERT_TRUE(expected.count(name)) << name;
      expected[name] = value;
      covered.insert(name);
    }
    // Checks the full table and not only the named switches, so a setting that also moves an
    // unrelated switch fails.
    expect_switches(expected);
    apply(Cfg{});
    expect_switches(initial_values());  // a later default session restores every switch
  }
  // Not set from the session configuration: the pulse pipeline's index and the audio encoder's own options.
  const std::set<std::string> elsewhere = {"CURRENT_CAPTURE_PULSE", "AUDIO_ENCODER_SLICED_REQUIRE",
                                           "AUDIO_ENCODER_KV_CACHE_REQUIRE", "AUDIO_TIMING_ENABLED"};
  // Ties the two tables together: a switch listed in switches() fails here unless some change
  // names it or it belongs to the set above.
  for (const Switch& s : switches()) {
    if (!elsewhere.count(s.name)) {
      EXPECT_TRUE(covered.count(s.name)) << s.name;
    }
  }
}

TEST_F(Features, SparsePlanPathFollowsTheLatestSession) {
  Cfg cfg;
  // The configuration object is reused through this test, so each call differs from the one before
  // only in the path.
  cfg.audio_kv_sparse_plan_out = "/tmp/plans.jsonl";
  // Calls the audio setter on its own, which shows that the path is stored by this step and does
  // not depend on the full session setup.
  features::set_audio_kv_runtime_config(cfg);
  EXPECT_EQ(features::audio_kv_sparse_plan_out_runtime(), std::optional<std::string>("/tmp/plans.jsonl"));
  cfg.audio_kv_sparse_plan_out = "";
  features::set_audio_kv_runtime_config(cfg);
  EXPECT_EQ(features::audio_kv_sparse_plan_out_runtime(), std::optional<std::string>(""));
  // A configuration without a path clears the one stored before, so a later session does not go on
  // using an earlier session's file.
  features::set_audio_kv_runtime_config(Cfg{});
  EXPECT_EQ(features::audio_kv_sparse_plan_out_runtime(), std::nullopt);
}

TEST_F(Features, PulseCompanionRule) {
  // One row of the truth table for a flag, its companion pulse and the pulse now running.
  struct Case {
    bool flag;
    std::optional<std::uint64_t> pulse;  // the configuration's companion setting
    // Stored directly into CURRENT_CAPTURE_PULSE, since no configuration field sets it.
    std::uint64_t current;
    bool active;
  };
  // Taken together, the rows say that a switch is active when its flag is set, or when its
  // companion equals the current pulse and is neither 0 nor all ones. So companion 7 is active
  // during pulse 7 and inactive during pulse 8.
  const Case cases[] = {
      {true, std::nullopt, MAX, true},   // the flag alone
      {true, 7, 3, true},                // the flag wins over a non-matching pulse
      {false, std::nullopt, MAX, false}, // absent companion before the first pulse
      {false, std::nullopt, 0, false},
      {false, 0, 0, false},              // 0 is off, even for pulse 0
      {false, MAX, MAX, false},          // all-ones is off, even when it equals the current pulse
      {false, 7, 7, true},
      {false, 7, 8, false},
      {false, 7, MAX, false},            // no pulse has started
      {false, 1, 1, true},
  };
  for (const Case& c : cases) {
    // An absent companion is printed as MAX, so in the trace it looks the same as the row that
    // sets MAX explicitly.
    SCOPED_TRACE(::testing::Message() << "flag=" << c.flag << " pulse=" << c.pulse.value_or(MAX)
                                      << " current=" << c.current);
    Cfg cfg;
    cfg.strict_metal_skip_attention_k_rope = c.flag;
    cfg.strict_metal_skip_attention_k_rope_pulse = c.pulse;
    // Both the flag and the companion are set again for every row, so nothing is left over from
    // the row before.
    features::set_strict_metal_feature_runtime_config(cfg);
    features::CURRENT_CAPTURE_PULSE.store(c.current, std::memory_order_release);
    // Only the flag and its companion are passed in; the current pulse is taken from the global
    // switch, which is why it has to be stored before this call.
    EXPECT_EQ(features::experiment_active(features::STRICT_METAL_SKIP_ATTENTION_K_ROPE,
                                          features::STRICT_METAL_SKIP_ATTENTION_K_ROPE_PULSE),
              c.active);
  }
}

TEST_F(Features, SessionSwitchesLogFlavoursAndHandoffsInOrder) {
  auto sink = std::make_shared<test::LineSink>();
  // Added just before the configuration is built and removed right after the setter returns, so
  // the sink holds only the lines logged in between.
  vorel_core::log::add_sink(sink);
  Cfg cfg;
  // With text set on separately, this gives a mixed result: the first log line must say fast for
  // text and deterministic for audio.
  cfg.fast_metal = 0;
  cfg.fast_text_metal_enabled = 1;
  cfg.fused_handoff_v_qa_enabled = 1;
  // A value of 3 counts as on, as it does for tq6_qa_disable in the change table, and the log
  // prints it as true.
  cfg.bf16_truncate_logits_enabled = 3;
  cfg.audio_text_queue_overlap_enabled = true;
  cfg.tq6_qa_disable = 1;
  int capture_calls = 0;
  // The callback runs in the middle of the setter, so the checks inside it see a half-applied
  // configuration. That is how the order of the steps is tested.
  features::set_session_runtime_switches(cfg, [&](const Cfg&) {
    ++capture_calls;
    // The capture setter runs after the overlap switches and before the remaining tri-states.
    EXPECT_EQ(features::AUDIO_TEXT_QUEUE_OVERLAP_ENABLED.load(), 1);
    // The configuration asks for 1, but the switch still has its initial 0 here; the check after
    // the call sees 1. Moving the capture setter behind the tri-states would fail this line.
    EXPECT_EQ(features::TQ6_QA_DISABLE.load(), 0);
  });
  vorel_core::log::remove_sink(sink);
  // Without this count, a setter that never called back would skip the checks in the callback and
  // still pass.
  EXPECT_EQ(capture_calls, 1);
  EXPECT_EQ(features::TQ6_QA_DISABLE.load(), 1);
  const std::string t = "vorel_metal::model::tq1s_metal::runtime|info|";
  const std::vector<std::string> expected = {
      t + "metal: library flavours active text=fast audio=deterministic",
      t + "metal: fused-handoff K-norm path fused_handoff_k_norm=false",
      t + "metal: fused-handoff V QA matmul + quantize path fused_handoff_v_qa=true",
      t + "metal: bf16-truncate hidden state at layer boundaries bf16_truncate_hidden=false",
      t + "metal: bf16-truncate logits before argmax bf16_truncate_logits=true",
  };
  // Compares the complete list, so an extra line, a missing line or a changed order fails.
  // Settings left at their default are logged too, as false.
  EXPECT_EQ(sink->lines(), expected);
}

TEST_F(Features, AudioKvReconfigureKeepsOrResetsPerThread) {
  // A reference to the calling thread's own state. The reconfigure calls take no such argument,
  // yet their effects show up through b, so both work on the same object.
  features::AudioKvLayerBookkeeping& b = features::audio_kv_layer_bookkeeping();
  // The first argument is the number of layers, and with it the number of marks; the last one
  // tells apart caches of the same shape.
  features::audio_kv_cache_reconfigure(3, 10, 20, 7);
  EXPECT_EQ(b.last_pulse, (std::vector<std::uint64_t>{0, 0, 0}));
  // A non-zero mark makes the difference between keeping and resetting visible, since a reset
  // would leave only zeros.
  b.last_pulse[1] = 5;
  // Set once here and checked after all the calls below, to show that neither keeping nor
  // resetting the marks touches the counter.
  b.pulse_counter = 9;
  features::audio_kv_cache_reconfigure(3, 10, 20, 7);  // same triple: marks stay
  EXPECT_EQ(b.last_pulse, (std::vector<std::uint64_t>{0, 5, 0}));
  b.last_pulse.resize(1);
  features::audio_kv_cache_reconfigure(3, 10, 20, 7);  // same triple: grown back with zeros
  // The mark 5 was lost when the test cut the list to one entry, not through the reconfigure call,
  // which keeps what is there and adds zeros up to three.
  EXPECT_EQ(b.last_pulse, (std::vector<std::uint64_t>{0, 0, 0}));
  b.last_pulse = {4, 4, 4, 4};
  features::audio_kv_cache_reconfigure(3, 10, 20, 7);  // same triple: never shrunk
  // Four marks for three layers are left alone while the shape is unchanged, so code that reads
  // the list cannot assume its length equals the layer count.
  EXPECT_EQ(b.last_pulse.size(), 4u);
  features::audio_kv_cache_reconfigure(3, 10, 21, 7);  // another shape: exactly `layers` zeros
  // Starting from four marks of 4, the changed third argument both clears the list and brings it
  // back to three entries.
  EXPECT_EQ(b.last_pulse, (std::vector<std::uint64_t>{0, 0, 0}));
  EXPECT_EQ(b.cache_dims, (features::AudioKvLayerCacheDims{3, 10, 21, 7}));
  // Non-zero marks and a fourth entry are put back, so the next call has to both clear and shrink
  // the list for the check to pass.
  b.last_pulse = {0, 6, 6, 6};
  features::audio_kv_cache_reconfigure(3, 10, 21, 8);  // the same shape for another cache: reset too
  EXPECT_EQ(b.last_pulse, (std::vector<std::uint64_t>{0, 0, 0}));
  // The value stored near the start has survived two resets and several calls that kept the marks.
  EXPECT_EQ(b.pulse_counter, 9u);

  // A new thread must start with empty marks and a zero counter, although this thread's state is
  // filled at that moment. The join is needed both because destroying a running thread object ends
  // the program and because the last check must come after the other thread's work.
  std::thread([] {
    features::AudioKvLayerBookkeeping& other = features::audio_kv_layer_bookkeeping();
    EXPECT_TRUE(other.last_pulse.empty());
    EXPECT_EQ(other.pulse_counter, 0u);
    // Uses two layers so that the two threads' lists differ in length.
    features::audio_kv_cache_reconfigure(2, 10, 21, 8);
    EXPECT_EQ(other.last_pulse.size(), 2u);
  }).join();
  // Still three entries, so the other thread's change to two layers did not reach this thread's
  // list.
  EXPECT_EQ(b.last_pulse.size(), 3u);
}

}  // namespace
}  // namespace vorel_metal::model::tq1s_metal
