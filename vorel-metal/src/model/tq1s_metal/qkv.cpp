/*
 * Encodes the GPU work that turns hidden rows into queries, keys and values. Both forward entry
 * points check their buffers, pick a path, project, and end in encode_head_norms, which reads what
 * the projections wrote to q_proj and k_proj. The f32 entry point decides through choose_route;
 * the bf16-prefix one has two paths, since it refuses to run without the fused norm-and-rotate.
 * Steps hand data on through the caller's buffers and scratch slots, so the order of encoding is
 * also the order of data dependency. The returned bool says where the values are: true for the
 * value cache, false for v_out.
 */
#include "vorel-metal/src/model/tq1s_metal/qkv.h"

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "vorel-metal/src/model/metal/tq_params.h"
#include "vorel-metal/src/model/tq1s_metal/activation_quant.h"
#include "vorel-metal/src/model/tq1s_metal/dispatch.h"
#include "vorel-metal/src/model/tq1s_metal/features.h"
#include "vorel-metal/src/model/tq1s_metal/norm_rope.h"
#include "vorel-metal/src/model/tq1s_metal/qa_projection.h"
#include "vorel-metal/src/model/tq1s_metal/scratch.h"
#include "vorel-metal/src/model/tq1s_metal/utility.h"

namespace vorel_metal::model::tq1s_metal {

using metal::Tq1sBf16PrefixRmsNormParams;
using metal::Tq1sRmsNormParams;
using runtime::MetalBufferBinding;
using runtime::Tq1sDenseStageLayout;
using scratch::Tq1sScratchSlot;
using vorel_core::fail;
using Format = vorel_core::text::turboquant::TurboQuantWeightFormat;

namespace {

constexpr std::uint64_t kThreads = 256;
// Bound for bf16 element offsets, which are doubled into byte offsets when bound. The largest
// accepted offset, 2^63 - 1, doubles to 2^64 - 2 and still fits 64 bits; 2^63 would wrap to 0 and
// bind the start of the buffer.
constexpr std::uint64_t k2Pow63 = std::uint64_t{1} << 63;

// Any value but 0 counts as on. Relaxed order is enough because callers use only the flag's own
// value and read no other data on the strength of it.
bool on(const features::FlagSwitch& flag) { return flag.load(std::memory_order_relaxed) != 0; }

// ---- Fused norm and rotate ----

Result<Tq1sRmsNormParams> row_norm_params(std::string_view stage, std::uint64_t row_width, float eps) {
  // The width fills both size fields, so each row is normalised as a single unit and not head by
  // head. A width that does not fit 32 bits is an error here, not a truncated parameter.
  const std::uint32_t width = ZOV_TRY(checked_u32(row_width, stage, "row_width"));
  return Tq1sRmsNormParams{width, width, eps};
}

// Runs a kernel with one group of kThreads threads per row, the rows laid out along the second
// axis: 6 rows give a grid of 1 x 6 x 1. The row count must fit 32 bits. Buffer sizes are not
// checked here, so callers must do that first.
Result<void> dispatch_rows(Tq1sCommandBufferRecording& recording, std::string_view stage, std::string_view kernel,
                           std::span<const MetalBufferBinding> bindings, std::uint64_t rows) {
  const std::uint64_t groups = ZOV_TRY(checked_u32(rows, stage, "rows"));
  return recording.runtime().encode_dispatch_with_offsets(recording.encoder(), kernel, bindings, {1, groups, 1},
                                                          {kThreads, 1, 1});
}

// Both buffers hold one value per column, so their length depends on row_width and not on the
// number of rows. A null awq means no scales and is not an error.
Result<void> check_weight_and_awq(std::string_view stage, const MetalBufferHandle& weight,
                                  const MetalBufferHandle* awq, std::uint64_t row_width) {
  ZOV_TRY(ensure_f32_buffer_len(weight, row_width, fmt::format("{} weight", stage)));
  if (awq) ZOV_TRY(ensure_f32_buffer_len(*awq, row_width, fmt::format("{} AWQ inverse scales", stage)));
  return {};
}

// ---- The stage ----

enum class Route { QuantizedActivations, Unrotated, RotateThenProject };

// Used with all_tq6 to tell three cases apart. With q and k in Tq6_1s and v in another format,
// this is true and all_tq6 is false, which is the mix that the quantised path rejects.
bool any_tq6(const Tq1sQkvWeights& w) {
  return w.q.format == Format::Tq6_1s || w.k.format == Format::Tq6_1s || w.v.format == Format::Tq6_1s;
}
bool all_tq6(const Tq1sQkvWeights& w) {
  return w.q.format == Format::Tq6_1s && w.k.format == Format::Tq6_1s && w.v.format == Format::Tq6_1s;
}

// The order of the tests matters. One Tq6_1s weight is enough to select quantised activations,
// even when un-rotated prefill is also requested, and a mixed set then fails in the caller and
// does not fall back. Turning TQ6_QA_DISABLE on sends the same mixed set to one of the other two
// routes, which take a format per weight.
Route choose_route(const Tq1sQkvWeights& weights) {
  if (any_tq6(weights) && !on(features::TQ6_QA_DISABLE)) return Route::QuantizedActivations;
  if (on(features::STRICT_METAL_PREFILL_DISABLE_QKV_PREROT)) return Route::Unrotated;
  return Route::RotateThenProject;
}

std::string mixed_format_message(std::string_view stage, const Tq1sQkvWeights& w) {
  return (fmt::format("{} formats q={} k={} v={}: all three must be TQ6 when quantised activations are enabled",
                          stage, w.q.format, w.k.format, w.v.format));
}

// The K and V layouts that one paired dispatch can serve.
bool same_kv_layout(const Tq1sQkvWeights& w) {
  // A paired dispatch receives only K's layout and applies it to V as well, so a difference in
  // these fields would make it walk V's weight wrongly. Formats are not compared here: the rotated
  // path tests them itself, and the quantised path is entered only after all_tq6.
  const Tq1sProjectionLayout &k = w.k.layout, &v = w.v.layout;
  return k.out_rows == v.out_rows && k.blocks_per_row == v.blocks_per_row && k.qbytes == v.qbytes;
}

// The output checks shared by both entry points (Q/K projection outputs, Q output, Q rotated output).
Result<void> check_outputs(const Tq1sQkvShape& s, const Tq1sQkvBuffers& b) {
  // One count serves q_proj, q_out and q_rot: 4 rows with q_hidden 2048 need 8192 floats in each.
  // q_out must have full size even when a fused head norm later leaves it unwritten.
  const std::uint64_t q_elems =
      ZOV_TRY((Tq1sDenseStageLayout{s.rows, s.q_hidden}.elem_count("Q projection output")));
  ZOV_TRY(ensure_f32_buffer_len(b.q_proj, q_elems, "Q projection output"));
  const std::uint64_t kv_elems =
      ZOV_TRY((Tq1sDenseStageLayout{s.rows, s.kv_hidden}.elem_count("K projection output")));
  ZOV_TRY(ensure_f32_buffer_len(b.k_proj, kv_elems, "K projection output"));
  ZOV_TRY(ensure_f32_buffer_len(b.q_out, q_elems, "Q output"));
  return ensure_f32_buffer_len(b.q_rot, q_elems, "Q rotated output");
}

// The weights span one head and are shared by all heads of a row: with q_hidden 2048 and head_dim
// 128, the same 128 values serve 16 heads.
Result<void> check_head_norms(const Tq1sQkvNorms& n, std::uint64_t head_dim) {
  ZOV_TRY(ensure_f32_buffer_len(n.q_norm, head_dim, "Q norm weight"));
  return ensure_f32_buffer_len(n.k_norm, head_dim, "K norm weight");
}

// Projects plain, un-rotated rows with three independent dispatches that read the same input.
// There is no path into the value cache here, so values land in v_out.
Result<void> encode_qkv_project_stage_from_buffer_to_buffers_inner(Tq1sCommandBufferRecording& recording,
                                                                   const Tq1sQkvWeights& w,
                                                                   const MetalBufferHandle& input,
                                                                   const Tq1sQkvBuffers& b) {
  ZOV_TRY(dispatch::encode_project_hidden_dispatch_from_buffer_to_buffer(recording, w.q.format, w.q.buffers, input,
                                                                        w.q.layout, b.q_proj));
  ZOV_TRY(dispatch::encode_project_hidden_dispatch_from_buffer_to_buffer(recording, w.k.format, w.k.buffers, input,
                                                                        w.k.layout, b.k_proj));
  return dispatch::encode_project_hidden_dispatch_from_buffer_to_buffer(recording, w.v.format, w.v.buffers, input,
                                                                        w.v.layout, b.v_out);
}

// Expects rows that have already been rotated; passing plain hidden rows would give wrong products
// without any error. Like the un-rotated variant it knows no cache handoff and writes values to
// v_out.
Result<void> encode_qkv_project_from_rotated_stage_from_buffer_to_buffers_inner(Tq1sCommandBufferRecording& recording,
                                                                                const Tq1sQkvWeights& w,
                                                                                const MetalBufferHandle& rotated,
                                                                                const Tq1sQkvBuffers& b) {
  ZOV_TRY(dispatch::encode_project_hidden_prerot_auto_dispatch_from_buffer_to_buffer(recording, w.q.format, w.q.buffers,
                                                                                    rotated, w.q.layout, b.q_proj));
  // K and V share one dispatch only when both format and layout agree, because the paired call
  // takes a single format and a single layout for the two weights. Otherwise each gets its own
  // dispatch with its own layout, and the results go to the same buffers either way.
  if (w.k.format == w.v.format && same_kv_layout(w))
    return dispatch::encode_project_hidden_pair_prerot_auto_dispatch_from_buffer_to_buffers(
        recording, w.k.format, w.k.buffers, w.v.buffers, rotated, w.k.layout, b.k_proj, b.v_out);
  ZOV_TRY(dispatch::encode_project_hidden_prerot_auto_dispatch_from_buffer_to_buffer(recording, w.k.format, w.k.buffers,
                                                                                    rotated, w.k.layout, b.k_proj));
  return dispatch::encode_project_hidden_prerot_auto_dispatch_from_buffer_to_buffer(recording, w.v.format, w.v.buffers,
                                                                                    rotated, w.v.layout, b.v_out);
}

Result<Tq1sQaWeight> qa_weight(const Tq1sQkvWeight& w, std::string_view prefix, std::string_view name) {
  return qa_weight_of(w.buffers, fmt::format("{} {}", prefix, name));
}

// The QA projections after `quantize` has filled the activation buffers; true when the values went
// into the cache.
Result<bool> encode_qkv_project_qa(Tq1sCommandBufferRecording& recording, const Tq1sQkvWeights& w,
                                   const Tq1sQkvShape& s, const Tq1sQkvBuffers& b,
                                   const Tq1sValueCacheHandoff* handoff, std::string_view prefix,
                                   const std::function<Result<void>(const Tq1sQuantizedActivationBuffers&)>& quantize) {
  // All three weights are resolved before quantize encodes anything, so an unsuitable weight is
  // reported while the recording is still untouched by this step.
  const Tq1sQaWeight q = ZOV_TRY(qa_weight(w.q, prefix, "Q proj"));
  const Tq1sQaWeight k = ZOV_TRY(qa_weight(w.k, prefix, "K proj"));
  const Tq1sQaWeight v = ZOV_TRY(qa_weight(w.v, prefix, "V proj"));
  // The rows are quantised once into scratch and then read by the Q, K and V projections. quantize
  // must therefore be encoded before any of them.
  const Tq1sQuantizedActivationBuffers act =
      ZOV_TRY(Tq1sQuantizedActivationBuffers::from_scratch(recording, s.rows, s.hidden_dim));
  ZOV_TRY(quantize(act));

  // Conditions for running K and V as one matrix product: whole 32-value blocks, at least two
  // rows, and a layout that fits both weights. A single row is never pairable.
  const bool pairable = s.hidden_dim % 32 == 0 && s.rows >= 2 && same_kv_layout(w);
  // The cache write adds conditions on the value shape. With 8 heads of 128, K's 1024 output rows
  // match 8 * 128 and both 1024 and 128 divide by 64, so it is usable. With 8 heads of 96, the 768
  // rows divide by 64 but 96 does not, so the values go to v_out.
  const bool usable = handoff && pairable && w.v.layout.out_rows % 64 == 0 && handoff->head_dim % 64 == 0 &&
                      w.k.layout.out_rows == handoff->num_kv_heads * handoff->head_dim;
  // For one row pairable is false, and usable with it, so every single-row call ends here, handoff
  // or not. The three products are encoded as one matrix-vector group and the values go to v_out,
  // hence false.
  if (!((!handoff && pairable) || usable) && s.rows == 1) {
    const Tq1sQaMatvecPart parts[] = {{q, w.q.layout, b.q_proj}, {k, w.k.layout, b.k_proj}, {v, w.v.layout, b.v_out}};
    ZOV_TRY(encode_project_hidden_prerot_qa_matvec_group_dispatch(recording, parts, act));
    return false;
  }
  ZOV_TRY(encode_project_hidden_prerot_qa_matmul_dispatch(recording, q, act, w.q.layout, b.q_proj));
  const bool paired = !on(features::TQ6_QA_DISABLE_PAIRED_MM2);
  // Keys still go to k_proj as f32, because the head norm needs them, while values go straight
  // into the cache at the handoff's lane and offset. v_out is not written on this branch, so a
  // caller that gets true must not read it.
  if (usable && paired) {
    ZOV_TRY(encode_project_hidden_prerot_qa_mul_mm2_kf32_v_to_quantized_cache_dispatch(
        recording, k, v, act, w.k.layout, b.k_proj, handoff->value_cache, handoff->lane_idx, handoff->lane_count,
        handoff->cache_write_offset, handoff->input_token_offset, s.rows, handoff->lane_capacity,
        handoff->num_kv_heads, handoff->head_dim));
    return true;
  }
  // Pairing into v_out is used only without a handoff. When a handoff was given but its shape does
  // not qualify, K and V fall through to the two separate dispatches below.
  if (!handoff && pairable && paired) {
    ZOV_TRY(encode_project_hidden_prerot_qa_mul_mm2_dispatch(recording, k, v, act, w.k.layout, b.k_proj, b.v_out));
    return false;
  }
  // Fallback for unpaired layouts, an unusable handoff or pairing switched off. The values are in
  // v_out even if the caller supplied a handoff, which the false result reports.
  ZOV_TRY(encode_project_hidden_prerot_qa_matmul_dispatch(recording, k, act, w.k.layout, b.k_proj));
  ZOV_TRY(encode_project_hidden_prerot_qa_matmul_dispatch(recording, v, act, w.v.layout, b.v_out));
  return false;
}

Result<bool> encode_qkv_project_qa_from_normed_to_buffers_inner(Tq1sCommandBufferRecording& recording,
                                                                const Tq1sQkvWeights& w,
                                                                const MetalBufferHandle& input,
                                                                const Tq1sQkvNorms& n, const Tq1sQkvShape& s,
                                                                const Tq1sQkvBuffers& b,
                                                                const Tq1sValueCacheHandoff* handoff) {
  return encode_qkv_project_qa(recording, w, s, b, handoff, "TQ6 QA", [&](const Tq1sQuantizedActivationBuffers& act) -> Result<void> {
    // Without a pre-norm weight the rows are quantised as they stand, with no normalisation. With
    // one, the norm happens inside the quantising kernel, so pre_norm_hidden is neither needed nor
    // written on this route.
    if (!n.pre_norm_weight) return encode_quantize_activations_to_buffers(recording, input, act, s.rows, s.hidden_dim);
    if (s.hidden_dim % 32 != 0)
      return fail(fmt::format("fused rmsnorm+quant: hidden_dim {} not multiple of 32", s.hidden_dim));
    return encode_fused_rmsnorm_quantize_activations_to_buffers(recording, input, *n.pre_norm_weight, act, s.rows,
                                                                s.hidden_dim, n.input_norm_eps);
  });
}

Result<bool> encode_qkv_project_qa_from_bf16_prefix_to_buffers_inner(Tq1sCommandBufferRecording& recording,
                                                                     const Tq1sQkvWeights& w,
                                                                     const Tq1sQkvBf16PrefixInput& input,
                                                                     const Tq1sQkvNorms& n, const Tq1sQkvShape& s,
                                                                     const Tq1sQkvBuffers& b,
                                                                     const Tq1sValueCacheHandoff* handoff) {
  return encode_qkv_project_qa(
      recording, w, s, b, handoff, "TQ6 QA bf16-prefix", [&](const Tq1sQuantizedActivationBuffers& act) -> Result<void> {
        if (input.bf16_rows > s.rows)
          return fail(fmt::format("fused bf16-prefix rmsnorm+quant: bf16_rows {} > batch_rows {}", input.bf16_rows,
                                  s.rows));
        if (s.hidden_dim % 32 != 0)
          return fail(fmt::format("fused bf16-prefix rmsnorm+quant: hidden_dim {} not multiple of 32", s.hidden_dim));
        // The weight is dereferenced without a test: the bf16-prefix entry point has already
        // refused a null one, and any new caller must do the same.
        return encode_fused_bf16_prefix_rmsnorm_quantize_activations_to_buffers(
            recording, input.bf16, input.bf16_offset, input.bf16_rows, input.f32, *n.pre_norm_weight, act, s.rows,
            s.hidden_dim, n.input_norm_eps);
      });
}

// The pre-rotation buffer: the given one, or the persistent scratch of slot qkv_rotated_hidden.
Result<MetalBufferHandle> pre_rotation_buffer(Tq1sCommandBufferRecording& recording, const Tq1sQkvShape& s,
                                              const Tq1sQkvBuffers& b) {
  const std::uint64_t elems =
      ZOV_TRY((Tq1sDenseStageLayout{s.rows, s.hidden_dim}.elem_count("QKV pre-rotation")));
  // A caller's buffer wins over scratch, and one that is too small is an error and not a reason to
  // fall back to scratch.
  if (b.rotated_hidden) {
    ZOV_TRY(ensure_f32_buffer_len(*b.rotated_hidden, elems, "QKV pre-rotation buffer"));
    return *b.rotated_hidden;
  }
  // Scratch is requested in bytes, while the checks count floats: 8 rows of 1024 are 8192 elements
  // and 32768 bytes.
  const std::uint64_t bytes = ZOV_TRY(checked_f32_bytes(elems, "QKV pre-rotation buffer"));
  MetalBufferHandle buffer =
      ZOV_TRY(scratch::scratch_buffer(recording.runtime(), Tq1sScratchSlot::qkv_rotated_hidden, bytes));
  ZOV_TRY(ensure_f32_buffer_len(buffer, elems, "QKV pre-rotation buffer"));
  return buffer;
}

// Step 3: head norms and the queries' rotary phase.
Result<void> encode_head_norms(Tq1sCommandBufferRecording& recording, const Tq1sQkvNorms& n, const Tq1sQkvShape& s,
                               const Tq1sQkvBuffers& b) {
  // With this switch on, only the queries are handled: q_proj is normalised and phased straight
  // into q_rot. Keys stay un-normalised in k_proj and k_out is not written, so whoever consumes
  // the keys must apply their norm. The acquire load makes visible whatever was written before a
  // release store that set the flag.
  if (features::FUSED_HANDOFF_K_NORM_ENABLED.load(std::memory_order_acquire) != 0)
    return encode_q_only_norm_q_rope_stage_to_buffer_with_buffer_weight(
        recording, b.q_proj, b.q_rot, n.q_norm, s.rows, n.q_norm_eps, s.q_hidden, s.head_dim, b.query_cos,
        b.query_sin);
  // One fused dispatch call writes q_rot and k_out and skips q_out, so q_out must not be read
  // afterwards when this switch is on.
  if (on(features::STRICT_METAL_ENABLE_QK_NORM_Q_ROPE_FUSION))
    return encode_qk_norm_pair_q_rope_stage_to_buffers_with_buffer_weights(
        recording, b.q_proj, b.q_rot, n.q_norm, s.rows, s.q_hidden, n.q_norm_eps, n.k_norm_eps, b.k_proj, b.k_out,
        n.k_norm, s.rows, s.kv_hidden, s.head_dim, b.query_cos, b.query_sin);
  // The un-fused form takes two steps, and the order is fixed: the norm fills q_out, then the
  // rotary step reads it into q_rot. Keys leave in k_out normalised but without a rotary phase;
  // only queries are phased in this stage.
  ZOV_TRY(encode_qk_norm_pair_stage_to_buffers_with_buffer_weights(recording, b.q_proj, b.q_out, n.q_norm, s.rows,
                                                                   s.q_hidden, n.q_norm_eps, n.k_norm_eps, b.k_proj,
                                                                   b.k_out, n.k_norm, s.rows, s.kv_hidden,
                                                                   s.head_dim));
  // Both offsets are 0 because q_out and q_rot hold just this batch, starting at row 0. The
  // token's absolute position has to be contained in the cos and sin tables.
  const runtime::Tq1sRotaryStageLayout layout{.input_token_offset = 0,
                                              .output_token_offset = 0,
                                              .token_count = s.rows,
                                              .total_hidden_size = s.q_hidden,
                                              .head_dim = s.head_dim};
  return encode_apply_rotary_pos_emb_stage_to_buffer_with_buffer_tables(recording, b.q_out, b.q_rot, layout,
                                                                       b.query_cos, b.query_sin);
}

}  // namespace

Result<void> encode_rms_norm_rotate_hidden_to_buffer_with_buffer_weight(Tq1sCommandBufferRecording& recording,
                                                                       const MetalBufferHandle& input,
                                                                       const MetalBufferHandle& out,
                                                                       const MetalBufferHandle& weight,
                                                                       std::uint64_t rows, std::uint64_t row_width,
                                                                       float eps, const MetalBufferHandle* awq) {
  constexpr std::string_view kStage = "RMSNorm+rotate";
  // Empty work succeeds before any buffer is looked at, so undersized or placeholder buffers are
  // accepted in that case.
  if (rows == 0 || row_width == 0) return {};
  // The rotation works on whole blocks of 32 values. A width of 1024 makes 32 blocks; 1000 would
  // leave 8 values over and is refused.
  if (row_width % 32 != 0)
    return fail(fmt::format("RMSNorm+rotate requires row_width divisible by 32, got {}", row_width));
  const std::uint64_t elems = ZOV_TRY((Tq1sDenseStageLayout{rows, row_width}.elem_count(kStage)));
  ZOV_TRY(ensure_f32_buffer_len(input, elems, "RMSNorm+rotate input"));
  ZOV_TRY(ensure_f32_buffer_len(out, elems, "RMSNorm+rotate output"));
  ZOV_TRY(check_weight_and_awq(kStage, weight, awq, row_width));
  const Tq1sRmsNormParams p = ZOV_TRY(row_norm_params(kStage, row_width, eps));
  MetalBufferHandle params = ZOV_TRY(recording.transient_params(Tq1sScratchSlot::rms_norm_params, p));
  // The scales are bound last, so the first four bindings have the same positions for both
  // kernels. The kernel name and the binding list must change together.
  if (awq) {
    const MetalBufferBinding bindings[] = {{input}, {weight}, {params}, {out}, {*awq}};
    return dispatch_rows(recording, kStage, "tq1s_rms_norm_awq_rotate_hidden_to", bindings, rows);
  }
  const MetalBufferBinding bindings[] = {{input}, {weight}, {params}, {out}};
  return dispatch_rows(recording, kStage, "tq1s_rms_norm_rotate_hidden_to", bindings, rows);
}

Result<void> encode_rms_norm_rotate_hidden_bf16_prefix_f32_suffix_to_buffer_with_buffer_weight(
    Tq1sCommandBufferRecording& recording, const MetalBufferHandle& bf16_input, std::uint64_t bf16_offset,
    std::uint64_t bf16_rows, const MetalBufferHandle& f32_rows, const MetalBufferHandle& out, float eps,
    const MetalBufferHandle& weight, std::uint64_t rows, std::uint64_t row_width, const MetalBufferHandle* awq) {
  constexpr std::string_view kStage = "BF16 RMSNorm+rotate";
  if (rows == 0 || row_width == 0) return {};
  // Equality is allowed and means that every row comes from the bf16 buffer. Even then f32_rows is
  // checked for the full batch below.
  if (rows < bf16_rows) return fail(fmt::format("BF16 prefix rows {} exceed batch rows {}", bf16_rows, rows));
  if (row_width % 32 != 0)
    return fail(fmt::format("BF16 RMSNorm+rotate requires row_width divisible by 32, got {}", row_width));
  // The product is tested for overflow because a wrapped, small count would let the range check
  // pass for a prefix far larger than the buffer.
  std::uint64_t prefix_elems;
  if (__builtin_mul_overflow(bf16_rows, row_width, &prefix_elems))
    return fail("BF16 RMSNorm+rotate prefix element overflow");
  // Checked before the prefix range so that this message, not the range check's, reports it.
  if (bf16_offset >= k2Pow63) return fail("BF16 RMSNorm+rotate byte offset overflow");
  ZOV_TRY(ensure_bf16_buffer_slice_len(bf16_input, bf16_offset, prefix_elems, "BF16 RMSNorm+rotate prefix input"));
  const std::uint64_t elems =
      ZOV_TRY((Tq1sDenseStageLayout{rows, row_width}.elem_count("BF16 RMSNorm+rotate f32 suffix")));
  // Suffix rows are read at their absolute position, so the buffer must cover the whole batch.
  // With 10 rows and 6 in the prefix, rows 6 to 9 are used but space for all 10 is required.
  ZOV_TRY(ensure_f32_buffer_len(f32_rows, elems, "BF16 RMSNorm+rotate f32 suffix"));
  ZOV_TRY(ensure_f32_buffer_len(out, elems, "BF16 RMSNorm+rotate output"));
  ZOV_TRY(check_weight_and_awq(kStage, weight, awq, row_width));
  const Tq1sRmsNormParams n = ZOV_TRY(row_norm_params(kStage, row_width, eps));
  const Tq1sBf16PrefixRmsNormParams p{n.out_rows, n.head_dim, eps,
                                      ZOV_TRY(checked_u32(bf16_rows, kStage, "bf16_rows"))};
  MetalBufferHandle params = ZOV_TRY(recording.transient_params(Tq1sScratchSlot::rms_norm_params, p));
  if (awq) {
    // The binding offset is in bytes and a bf16 value takes two, so element 4096 is bound at byte
    // 8192. A single dispatch covers all rows, and bf16_rows in the parameters tells the kernel
    // where the prefix ends.
    const MetalBufferBinding bindings[] = {{bf16_input, 2 * bf16_offset}, {f32_rows}, {weight}, {params}, {out}, {*awq}};
    return dispatch_rows(recording, kStage, "tq1s_rms_norm_awq_rotate_hidden_bf16_prefix_f32_suffix_to", bindings,
                         rows);
  }
  const MetalBufferBinding bindings[] = {{bf16_input, 2 * bf16_offset}, {f32_rows}, {weight}, {params}, {out}};
  return dispatch_rows(recording, kStage, "tq1s_rms_norm_rotate_hidden_bf16_prefix_f32_suffix_to", bindings, rows);
}

Result<bool> encode_qkv_forward_prerot_from_buffer_to_buffers(Tq1sCommandBufferRecording& recording,
                                                              const Tq1sQkvWeights& weights,
                                                              const MetalBufferHandle& input,
                                                              const Tq1sQkvNorms& norms, const Tq1sQkvShape& shape,
                                                              const Tq1sQkvBuffers& buffers,
                                                              const Tq1sValueCacheHandoff* handoff) {
  const Tq1sQkvShape& s = shape;
  // The route and the fusion switch are read once and reused. If step 2 read them again, a change
  // in between could select the un-fused norm after the check had accepted a null pre_norm_hidden,
  // which that norm dereferences.
  const Route route = choose_route(weights);
  const bool fused_norm = on(features::STRICT_METAL_ENABLE_QKV_RMS_ROTATE_FUSION);

  // 1. Checks.
  const std::uint64_t hidden_elems =
      ZOV_TRY((Tq1sDenseStageLayout{s.rows, s.hidden_dim}.elem_count("QKV prerot hidden")));
  ZOV_TRY(ensure_f32_buffer_len(input, hidden_elems, "QKV prerot hidden"));
  ZOV_TRY(check_head_norms(norms, s.head_dim));
  if (norms.awq_inverse_scales)
    ZOV_TRY(ensure_f32_buffer_len(*norms.awq_inverse_scales, s.hidden_dim, "QKV AWQ inverse scales"));
  ZOV_TRY(check_outputs(s, buffers));
  if (norms.pre_norm_weight) {
    ZOV_TRY(ensure_f32_buffer_len(*norms.pre_norm_weight, s.hidden_dim, "QKV pre-norm weight"));
    // A supplied buffer is checked on every route, but a missing one is an error only where a
    // separate norm has to write it. Quantised activations and the fused norm-and-rotate do
    // without it.
    if (buffers.pre_norm_hidden) {
      const std::uint64_t elems =
          ZOV_TRY((Tq1sDenseStageLayout{s.rows, s.hidden_dim}.elem_count("QKV pre-norm hidden")));
      ZOV_TRY(ensure_f32_buffer_len(*buffers.pre_norm_hidden, elems, "QKV pre-norm hidden"));
    } else if (route == Route::Unrotated || (route == Route::RotateThenProject && !fused_norm)) {
      // The un-fused input RMSNorm writes this buffer.
      return fail("QKV pre-norm hidden buffer missing: the un-fused input RMSNorm needs it");
    }
  }

  // 2. Route.
  bool values_in_cache = false;
  switch (route) {
    case Route::QuantizedActivations:
      if (norms.awq_inverse_scales) return fail("BF16-prefix QKV AWQ scales are not wired for the TQ6 QA path");
      // Tested before anything is encoded. A partial set of TQ6 weights reaches this case because
      // choose_route asks only whether any of the three is TQ6.
      if (!all_tq6(weights)) return fail(mixed_format_message("QKV quantised activations", weights));
      values_in_cache = ZOV_TRY(
          encode_qkv_project_qa_from_normed_to_buffers_inner(recording, weights, input, norms, s, buffers, handoff));
      break;
    case Route::Unrotated: {
      // The norm and the projections of this route take no scales, so accepting them would
      // silently drop them.
      if (norms.awq_inverse_scales) return fail("QKV AWQ scales require the prerot path");
      // Starts at the raw input and moves to pre_norm_hidden once the norm has been encoded, so
      // the projections read normalised rows when a weight is given and the input itself
      // otherwise.
      const MetalBufferHandle* source = &input;
      if (norms.pre_norm_weight) {
        ZOV_TRY(encode_rms_norm_stage_to_buffer_with_buffer_weight(recording, input, *buffers.pre_norm_hidden,
                                                                   *norms.pre_norm_weight, s.rows,
                                                                   norms.input_norm_eps, s.hidden_dim, s.hidden_dim));
        source = buffers.pre_norm_hidden;
      }
      ZOV_TRY(encode_qkv_project_stage_from_buffer_to_buffers_inner(recording, weights, *source, buffers));
      break;
    }
    case Route::RotateThenProject: {
      const MetalBufferHandle rotated = ZOV_TRY(pre_rotation_buffer(recording, s, buffers));
      // The fused kernel goes from input to rotated rows in one pass and is the only branch here
      // that applies AWQ scales. It leaves pre_norm_hidden untouched.
      if (norms.pre_norm_weight && fused_norm) {
        ZOV_TRY(encode_rms_norm_rotate_hidden_to_buffer_with_buffer_weight(recording, input, rotated,
                                                                          *norms.pre_norm_weight, s.rows,
                                                                          s.hidden_dim, norms.input_norm_eps,
                                                                          norms.awq_inverse_scales));
      } else if (norms.pre_norm_weight) {
        // The separate norm and rotate calls have no parameter for the scales, so the combination
        // is refused rather than computed without them.
        if (norms.awq_inverse_scales) return fail("QKV AWQ scales require fused RMSNorm+rotate");
        ZOV_TRY(encode_rms_norm_stage_to_buffer_with_buffer_weight(recording, input, *buffers.pre_norm_hidden,
                                                                   *norms.pre_norm_weight, s.rows,
                                                                   norms.input_norm_eps, s.hidden_dim, s.hidden_dim));
        ZOV_TRY(dispatch::encode_rotate_hidden_to_buffer(recording, *buffers.pre_norm_hidden, rotated, s.rows,
                                                         s.hidden_dim));
      } else {
        ZOV_TRY(dispatch::encode_rotate_hidden_to_buffer(recording, input, rotated, s.rows, s.hidden_dim));
      }
      ZOV_TRY(encode_qkv_project_from_rotated_stage_from_buffer_to_buffers_inner(recording, weights, rotated, buffers));
      break;
    }
  }

  // 3. Head norms and the queries' rotary phase.
  ZOV_TRY(encode_head_norms(recording, norms, s, buffers));
  return values_in_cache;
}

Result<bool> encode_qkv_forward_prerot_from_bf16_prefix_f32_suffix_to_buffers(
    Tq1sCommandBufferRecording& recording, const Tq1sQkvWeights& weights, const Tq1sQkvBf16PrefixInput& input,
    const Tq1sQkvNorms& norms, const Tq1sQkvShape& shape, const Tq1sQkvBuffers& buffers,
    const Tq1sValueCacheHandoff* handoff) {
  const Tq1sQkvShape& s = shape;
  // Tested ahead of routing, so it also applies to TQ6 weights, although their path quantises and
  // does not rotate.
  if (on(features::STRICT_METAL_PREFILL_DISABLE_QKV_PREROT) || !on(features::STRICT_METAL_ENABLE_QKV_RMS_ROTATE_FUSION))
    return fail("BF16-prefix QKV prefill requires prerot and fused RMSNorm+rotate");

  // 1. Checks.
  if (input.bf16_rows > s.rows)
    return fail(fmt::format("BF16 QKV prefix rows {} exceed batch rows {}", input.bf16_rows, s.rows));
  const std::uint64_t hidden_elems =
      ZOV_TRY((Tq1sDenseStageLayout{s.rows, s.hidden_dim}.elem_count("BF16-prefix QKV hidden")));
  std::uint64_t prefix_elems;
  if (__builtin_mul_overflow(input.bf16_rows, s.hidden_dim, &prefix_elems))
    return fail("BF16-prefix QKV prefix element overflow");
  ZOV_TRY(ensure_bf16_buffer_slice_len(input.bf16, input.bf16_offset, prefix_elems, "BF16-prefix QKV hidden prefix"));
  ZOV_TRY(ensure_f32_buffer_len(input.f32, hidden_elems, "BF16-prefix QKV f32 suffix"));
  // Both routes of this entry point normalise inside a fused kernel, which needs the weight.
  if (!norms.pre_norm_weight) return fail("BF16-prefix QKV prefill requires the QKV pre-norm weight");
  ZOV_TRY(ensure_f32_buffer_len(*norms.pre_norm_weight, s.hidden_dim, "QKV pre-norm weight"));
  ZOV_TRY(check_head_norms(norms, s.head_dim));
  if (norms.awq_inverse_scales)
    ZOV_TRY(ensure_f32_buffer_len(*norms.awq_inverse_scales, s.hidden_dim, "BF16-prefix QKV AWQ inverse scales"));
  // There is no scratch fallback as in the f32 entry point, and the buffer is required even when
  // the weights take the quantised path, which does not write it.
  if (!buffers.rotated_hidden) return fail("BF16-prefix QKV prefill requires the QKV pre-rotation buffer");
  ZOV_TRY(ensure_f32_buffer_len(*buffers.rotated_hidden, hidden_elems, "QKV pre-rotation buffer"));
  ZOV_TRY(check_outputs(s, buffers));

  // 2. Route.
  bool values_in_cache = false;
  // Same test as the first one in choose_route, inverted. The un-rotated route needs no case
  // because the switch that selects it was refused at the top. On this branch the handoff is not
  // used and the result stays false.
  if (!any_tq6(weights) || on(features::TQ6_QA_DISABLE)) {
    ZOV_TRY(encode_rms_norm_rotate_hidden_bf16_prefix_f32_suffix_to_buffer_with_buffer_weight(
        recording, input.bf16, input.bf16_offset, input.bf16_rows, input.f32, *buffers.rotated_hidden,
        norms.input_norm_eps, *norms.pre_norm_weight, s.rows, s.hidden_dim, norms.awq_inverse_scales));
    ZOV_TRY(encode_qkv_project_from_rotated_stage_from_buffer_to_buffers_inner(recording, weights,
                                                                              *buffers.rotated_hidden, buffers));
  } else {
    if (norms.awq_inverse_scales) return fail("BF16-prefix QKV AWQ scales are not wired for the TQ6 QA path");
    if (!all_tq6(weights)) return fail(mixed_format_message("BF16-prefix QKV quantised activations", weights));
    // The norm is folded into quantisation here, reading the bf16 prefix and the f32 suffix
    // directly. Only this branch can report that the values went to the cache.
    values_in_cache = ZOV_TRY(
        encode_qkv_project_qa_from_bf16_prefix_to_buffers_inner(recording, weights, input, norms, s, buffers, handoff));
  }

  // 3. Head norms and the queries' rotary phase.
  ZOV_TRY(encode_head_norms(recording, norms, s, buffers));
  return values_in_cache;
}

}  // namespace vorel_metal::model::tq1s_metal
