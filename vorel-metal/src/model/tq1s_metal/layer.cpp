/*
 * Encodes one decoder layer of a prefill into a command buffer recording: QKV projection, cache
 * store, attention, o_proj, post-attention norm, gate/up, SiLU-multiply, down_proj and final
 * residual. Shapes, cache sizes and AWQ scales are checked first, and the route switches are read
 * into one snapshot that the stages share. The stages pass data through named scratch buffers, so
 * each relies on the previous one having written the buffer it reads, and the cache store has to
 * precede attention, which reads the cache. Fused routes skip some of these buffers, and small
 * return values tell the caller which results already exist.
 */
#include "vorel-metal/src/model/tq1s_metal/layer.h"

#include <fmt/format.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vorel-metal/src/model/metal/tq_layer_params.h"
#include "vorel-metal/src/model/metal/tq_params.h"
#include "vorel-metal/src/model/tq1s_metal/activation_quant.h"
#include "vorel-metal/src/model/tq1s_metal/attention.h"
#include "vorel-metal/src/model/tq1s_metal/dense_hot.h"
#include "vorel-metal/src/model/tq1s_metal/dispatch.h"
#include "vorel-metal/src/model/tq1s_metal/dispatch_trace.h"
#include "vorel-metal/src/model/tq1s_metal/dump_inputs.h"
#include "vorel-metal/src/model/tq1s_metal/features.h"
#include "vorel-metal/src/model/tq1s_metal/norm_rope.h"
#include "vorel-metal/src/model/tq1s_metal/qa_projection.h"
#include "vorel-metal/src/model/tq1s_metal/qkv.h"
#include "vorel-metal/src/model/tq1s_metal/scratch.h"
#include "vorel-metal/src/model/tq1s_metal/utility.h"

namespace vorel_metal::model::tq1s_metal {

using metal::Tq1sAwqScaleParams;
using metal::Tq1sUnaryParams;
using runtime::MetalBufferBinding;
using scratch::Tq1sScratchSlot;
using vorel_core::fail;

namespace {

// Threadgroup width of the element-wise dispatches here. The number of groups is rounded up to
// cover the element count, so the grid can exceed it by up to 255 threads; the exact count travels
// in the parameter record.
constexpr std::uint64_t kThreads = 256;
constexpr std::string_view kPrefix = "strict-Metal virtual-rope prefill ";

// The product is computed with an overflow check because it later sizes buffers: a wrapped value
// would give a small allocation that looks valid. A zero factor is accepted and gives 0.
Result<std::uint64_t> elems(std::uint64_t rows, std::uint64_t width, std::string_view message) {
  std::uint64_t n;
  if (__builtin_mul_overflow(rows, width, &n)) return fail(std::string(message));
  return n;
}

// One f32 buffer of `count` values from the transient pool of `slot`; "{prefix}{name} byte count
// overflow" when its bytes do not fit.
Result<MetalBufferHandle> take(runtime::Tq1sDirectMetalRuntime& runtime, Tq1sScratchSlot slot, std::uint64_t count,
                               std::string_view name) {
  // The element count has been checked by the caller; this second check covers the multiplication
  // by 4 bytes, which can overflow even when the count fits.
  const std::uint64_t bytes = ZOV_TRY(checked_f32_bytes(count, fmt::format("{}{}", kPrefix, name)));
  return scratch::transient_scratch_buffer(runtime, slot, bytes);
}

std::string shape_text(const TurboQuantWeightTensor& w) { return fmt::format("[{}, {}]", w.shape[0], w.shape[1]); }

using Format = vorel_core::text::turboquant::TurboQuantWeightFormat;
using dispatch_trace::with_prefill_projection_ledger_context;

// Relaxed load: only the flag's own value is wanted, with no ordering against other memory.
// on_acquire is for switches whose setter may have published other data before the store.
bool on(const features::FlagSwitch& flag) { return flag.load(std::memory_order_relaxed) != 0; }
bool on_acquire(const features::FlagSwitch& flag) { return flag.load(std::memory_order_acquire) != 0; }

// The whole weight applied to `rows` activation rows.
runtime::Tq1sProjectionLayout layout_of(const TurboQuantWeightTensor& w, std::uint64_t rows) {
  // The fields are positional. Width is shape[1] and output rows are shape[0], so a [1024, 4096]
  // weight gives 4096 inputs, 1024 outputs and 4096 / 32 = 128 blocks per row. The division drops
  // a remainder, so a width that is no multiple of 32 is not fully described by the block count.
  return {rows, w.shape[1], 0, w.shape[0], w.shape[1] / 32, w.format.code_bytes()};
}

Tq1sQkvWeight qkv_weight(const TurboQuantWeightTensor& w, std::uint64_t rows) {
  return {w.format, w.buffers, layout_of(w, rows)};
}

// The switches one layer call reads for its route choices, taken once at its start.
struct LayerRoutes {
  bool qa_enabled = false;       // TQ6_QA_DISABLE off
  bool stack_fusedrot = false;   // STRICT_METAL_ENABLE_TQ8_PREFILL_STACK_FUSEDROT_NR1_16
  bool k_norm_in_store = false;  // FUSED_HANDOFF_K_NORM_ENABLED (acquire)
  bool v_qa_handoff = false;     // FUSED_HANDOFF_V_QA_ENABLED (acquire)
  bool qkv_unrotated = false;    // STRICT_METAL_PREFILL_DISABLE_QKV_PREROT
  bool qkv_fused_norm = false;   // STRICT_METAL_ENABLE_QKV_RMS_ROTATE_FUSION

  static LayerRoutes current() {
    // The initialisers follow the declaration order of the fields. They are all bool, so inserting
    // or moving a field without the same change here would compile and silently swap routes.
    return {!on(features::TQ6_QA_DISABLE),
            on(features::STRICT_METAL_ENABLE_TQ8_PREFILL_STACK_FUSEDROT_NR1_16),
            on_acquire(features::FUSED_HANDOFF_K_NORM_ENABLED),
            on_acquire(features::FUSED_HANDOFF_V_QA_ENABLED),
            on(features::STRICT_METAL_PREFILL_DISABLE_QKV_PREROT),
            on(features::STRICT_METAL_ENABLE_QKV_RMS_ROTATE_FUSION)};
  }
  // Decided per weight, so one layer can mix routes: a TQ6 gate/up pair can take the
  // quantised-activation route while a TQ4 down_proj in the same call takes the rotated one.
  bool qa(const TurboQuantWeightTensor& w) const { return qa_enabled && w.format == Format::Tq6_1s; }
  // One TQ6 weight among the three is enough. The answer is used to tell whether buffer 0 receives
  // the normalised input, not to choose the projection kernel.
  bool qkv_qa(const Tq1sPrefillLayerRefs& r) const { return qa(r.q_proj) || qa(r.k_proj) || qa(r.v_proj); }
};

// ---- AWQ ----

std::string awq_refusal(std::string_view role, const TurboQuantWeightTensor& w, std::string_view why) {
  return fmt::format("{}{} '{}' carries AWQ inverse scales, which {}", kPrefix, role, w.name, why);
}

// Whether two weights' inverse scales are the same values (one scaled input serves both).
bool same_awq(const MetalBufferHandle& a, const MetalBufferHandle& b) {
  // Weights that share one buffer are settled without touching its contents. Otherwise the lengths
  // are compared before memcmp, which reads a.length() bytes from both sides. The comparison is
  // bitwise, so 0.0 and -0.0 count as different scales.
  if (a.same_buffer(b)) return true;
  if (a.length() != b.length()) return false;
  return std::memcmp(a.contents(), b.contents(), a.length()) == 0;
}

// A weight that shares its input with `leader` is scaled by the leader's inverse scales; its own
// must be the leader's.
Result<void> check_follower_awq(std::string_view role, const TurboQuantWeightTensor& follower,
                                std::string_view leader_role, const TurboQuantWeightTensor& leader) {
  // A follower without scales of its own has nothing that could be lost, so it passes. One with
  // scales needs a leader that has them too, with equal bytes; a leader without scales makes the
  // call fail, since the follower's would never be applied.
  if (!follower.awq_inv_scales) return {};
  if (leader.awq_inv_scales && same_awq(*leader.awq_inv_scales, *follower.awq_inv_scales)) return {};
  return fail(awq_refusal(role, follower,
                          fmt::format("differ from {}'s: its input is scaled with {}'s only", leader_role, leader_role)));
}

// Every weight's AWQ scales are applied by the route this call takes, or the call is refused
// before anything is encoded.
Result<void> check_awq_routes(const Tq1sPrefillLayerRefs& r, const LayerRoutes& routes) {
  // q_proj leads the QKV group because encode_qkv hands only its scales to the projection. k_proj
  // and v_proj read the same scaled input.
  ZOV_TRY(check_follower_awq("k_proj", r.k_proj, "q_proj", r.q_proj));
  ZOV_TRY(check_follower_awq("v_proj", r.v_proj, "q_proj", r.q_proj));
  if (r.o_proj.awq_inv_scales) return fail(awq_refusal("o_proj", r.o_proj, "no o_proj route applies"));
  // Testing gate_proj alone also covers up_proj, because validate_prefill_layer_refs has already
  // required equal formats. On this route the normalised rows go straight to the quantiser with no
  // scaling pass between, so scales on either weight are refused.
  if (routes.qa(r.gate_proj)) {
    if (r.gate_proj.awq_inv_scales)
      return fail(awq_refusal("gate_proj", r.gate_proj, "the quantised-activation gate/up route does not apply"));
    if (r.up_proj.awq_inv_scales)
      return fail(awq_refusal("up_proj", r.up_proj, "the quantised-activation gate/up route does not apply"));
  } else {
    // Here encode_gate_up scales post_attention_normed once with gate_proj's scales, and both
    // projections then read that buffer.
    ZOV_TRY(check_follower_awq("up_proj", r.up_proj, "gate_proj", r.gate_proj));
  }
  if (routes.qa(r.down_proj) && r.down_proj.awq_inv_scales)
    return fail(awq_refusal("down_proj", r.down_proj, "the quantised-activation down route does not apply"));
  return {};
}

// ---- Projection helpers ----

// One row: the QA matvec; more: the QA matmul inside the ledger context `context`.
Result<void> qa_project(Tq1sCommandBufferRecording& recording, std::uint64_t layer, std::string_view context,
                        const Tq1sQaWeight& weight, const Tq1sQuantizedActivationBuffers& act,
                        const runtime::Tq1sProjectionLayout& layout, const MetalBufferHandle& out) {
  // A single row goes to the matvec kernel without a ledger entry from here; the context string is
  // used by the matmul branch only.
  if (layout.batch_rows == 1)
    return encode_project_hidden_prerot_qa_matvec_dispatch(recording, weight, act, layout, out);
  return with_prefill_projection_ledger_context(layer, context, [&] {
    return encode_project_hidden_prerot_qa_matmul_dispatch(recording, weight, act, layout, out);
  });
}

// The dense hot-weight copy applies: TQ4, STRICT_METAL_FORCE_NO_MUL_MM off, several rows, width a
// multiple of 32.
bool dense_hot_applies(Format format, std::uint64_t rows, std::uint64_t width) {
  // The flag is read at the time of the call and is not part of LayerRoutes. That is harmless to
  // the other stages, because both outcomes read the same rotated rows and write the same output
  // buffer.
  return format == Format::Tq4_1s && !on(features::STRICT_METAL_FORCE_NO_MUL_MM) && rows > 1 && width % 32 == 0;
}

Result<void> encode_silu_mul(Tq1sCommandBufferRecording& recording, const Tq1sPrefillLayerScratch& s,
                             std::uint64_t n) {
  // An empty batch would ask for a grid of zero threadgroups, so nothing is encoded.
  if (n == 0) return {};
  // The element count the kernel sees is the one Tq1sPrefillLayerScratch::allocate stored in
  // unary_params, rows * intermediate_dim. The argument n only sizes the grid, so it has to be
  // that same product. For n = 1000 the grid is (1000 + 255) / 256 = 4 groups, or 1024 threads.
  const MetalBufferBinding bindings[] = {{s.post_attention_gate_out}, {s.post_attention_up_out}, {s.unary_params},
                                         {s.post_attention_activated}};
  return recording.runtime().encode_dispatch_with_offsets(recording.encoder(), "tq1s_silu_mul", bindings,
                                                          {(n + kThreads - 1) / kThreads, 1, 1}, {kThreads, 1, 1});
}

// ---- Stages ----

struct LayerCall {
  // Bundles what the stages of one call share. Apart from the layer index these are references to
  // the caller's objects and to locals of the entry point, so a LayerCall must not outlive that
  // call.
  std::uint64_t layer;
  Tq1sCommandBufferRecording& recording;
  const Tq1sPrefillLayerRefs& refs;
  const Tq1sPrefillLayerDims& dims;
  const Tq1sPrefillLayerScratch& s;
  const LayerRoutes& routes;
};

// The QKV stage; true when the values went into the value cache.
Result<bool> encode_qkv(const LayerCall& c, const Tq1sPrefillLayerInput& input, const MetalBufferHandle& query_cos,
                        const MetalBufferHandle& query_sin, const Tq1sValueCacheHandoff* handoff) {
  const Tq1sPrefillLayerRefs& r = c.refs;
  const Tq1sPrefillLayerDims& d = c.dims;
  const Tq1sQkvWeights weights{qkv_weight(r.q_proj, d.rows), qkv_weight(r.k_proj, d.rows),
                               qkv_weight(r.v_proj, d.rows)};
  // The AWQ pointer refers to the value inside q_proj's optional and is null when there is none.
  // It stays valid because the weight references outlive the stage.
  const Tq1sQkvNorms norms{&r.input_layernorm, r.q_proj.awq_inv_scales ? &*r.q_proj.awq_inv_scales : nullptr,
                           r.q_norm,          r.k_norm,
                           r.input_norm_eps,  r.q_norm_eps,
                           r.k_norm_eps};
  const Tq1sQkvShape shape{d.rows, d.hidden_dim, d.q_hidden, d.kv_hidden, d.head_dim};
  const Tq1sQkvBuffers buffers{&c.s.qkv_pre_norm_hidden, &c.s.qkv_rotated_hidden, c.s.qkv_q_proj,
                               c.s.qkv_k_proj,           c.s.qkv_q_out,         c.s.qkv_k_out,
                               c.s.qkv_v_out,            c.s.prefill_stack_q_rot, query_cos,
                               query_sin};
  return with_prefill_projection_ledger_context(c.layer, "qkv", [&]() -> Result<bool> {
    // With a bf16 input the first bf16_rows rows come from the bf16 buffer, starting at
    // bf16_offset, and the remaining rows from input.f32. Both entry points receive the same
    // weights, norms, buffers and hand-off, so the later stages need not know which one ran.
    if (input.bf16)
      return encode_qkv_forward_prerot_from_bf16_prefix_f32_suffix_to_buffers(
          c.recording, weights, {*input.bf16, input.bf16_offset, input.bf16_rows, input.f32}, norms, shape, buffers,
          handoff);
    // The hand-off is an offer that the QKV encoder may decline. Its returned flag, not the
    // presence of the hand-off, decides where encode_kv_store looks for the values.
    return encode_qkv_forward_prerot_from_buffer_to_buffers(c.recording, weights, input.f32, norms, shape, buffers,
                                                            handoff);
  });
}

Result<void> encode_kv_store(const LayerCall& c, bool values_in_cache) {
  const Tq1sPrefillLayerRefs& r = c.refs;
  const Tq1sPrefillLayerDims& d = c.dims;
  const Tq1sPrefillLayerScratch& s = c.s;
  // Tested first because the values are then already in the cache and qkv_v_out is not the place
  // to read them from. The hand-off is offered only with k_norm_in_store on, so qkv_k_proj holds
  // keys that still need their norm, which this store applies.
  if (values_in_cache)
    return encode_k_norm_then_quantize_and_store_k_only_tq8(
        c.recording, s.qkv_k_proj, r.k_norm, r.key_cache, r.lane.lane_idx, r.lane.lane_count, r.cache_write_offset,
        d.input_token_offset, r.k_norm_eps, d.rows, r.lane.lane_capacity, d.num_kv_heads, d.kv_hidden, d.head_dim);
  // Reads the raw projection qkv_k_proj and normalises in the store. Passing qkv_k_out instead
  // would be wrong here, as that buffer belongs to the route with a separate norm. The position of
  // eps differs from the key-only store above, and integers convert to float implicitly, so
  // swapped arguments could go unnoticed by the compiler.
  if (c.routes.k_norm_in_store)
    return encode_k_norm_then_quantize_and_store_k_tq8_v_tq4(
        c.recording, s.qkv_k_proj, r.k_norm, s.qkv_v_out, r.key_cache, r.value_cache, r.lane.lane_idx,
        r.lane.lane_count, r.k_norm_eps, r.cache_write_offset, d.input_token_offset, d.rows, r.lane.lane_capacity,
        d.num_kv_heads, d.kv_hidden, d.head_dim);
  // The plain store does no normalising, so it takes qkv_k_out, the keys after k_norm.
  return encode_quantize_and_store_k_tq8_v_tq4(c.recording, s.qkv_k_out, s.qkv_v_out, r.key_cache, r.value_cache,
                                               r.lane.lane_idx, r.lane.lane_count, r.cache_write_offset,
                                               d.input_token_offset, d.rows, r.lane.lane_capacity, d.num_kv_heads,
                                               d.kv_hidden, d.head_dim);
}

Result<Tq1sCachedAttentionOutput> encode_layer_attention(const LayerCall& c, const Tq1sStrictMetalMask& mask,
                                                         const MetalBufferHandle& cache_cos,
                                                         const MetalBufferHandle& cache_sin,
                                                         const AudioAttentionCaptureRequest& capture) {
  const Tq1sPrefillLayerRefs& r = c.refs;
  const Tq1sPrefillLayerDims& d = c.dims;
  const MetalBufferHandle& q = c.s.prefill_stack_q_rot;
  // Queries are the rows of this call, while keys and values span the lane's valid_len cached
  // rows. The two lengths differ when the lane holds rows from earlier calls.
  const runtime::Tq1sSequenceAttentionLayout layout{d.rows, r.lane.valid_len, d.num_heads, d.num_kv_heads,
                                                    d.head_dim};
  // std::visit needs an overload for each alternative of mask.kind, so adding a mask kind without
  // a case here fails to compile instead of falling through at run time.
  struct Visitor {
    const LayerCall& c;
    const MetalBufferHandle& q;
    const MetalBufferHandle& cos;
    const MetalBufferHandle& sin;
    const runtime::Tq1sSequenceAttentionLayout& layout;
    const AudioAttentionCaptureRequest& capture;

    Result<Tq1sCachedAttentionOutput> operator()(const Tq1sStrictMetalMask::Buffer& m) const {
      return encode_attention_sequence_gqa_roped_cache_k8_v4(c.recording, q, c.refs.key_cache, c.refs.value_cache,
                                                             cos, sin, m.mask, layout, c.refs.lane, capture);
    }
    Result<Tq1sCachedAttentionOutput> operator()(const Tq1sStrictMetalMask::RangeMask& m) const {
      return encode_attention_sequence_gqa_roped_cache_k8_v4_range_mask(
          c.recording, q, c.refs.key_cache, c.refs.value_cache, cos, sin, m.plan, layout, c.refs.lane, capture);
    }
    Result<Tq1sCachedAttentionOutput> operator()(const Tq1sStrictMetalMask::Ranges& m) const {
      // The ranges encoder returns only the attention output and knows nothing of the capture
      // request. The other three overloads pass the request into the encoder and get output and
      // pending capture back together; here the pair is assembled by hand.
      MetalBufferHandle out = ZOV_TRY(encode_attention_sequence_gqa_roped_cache_k8_v4_ranges(
          c.recording, q, c.refs.key_cache, c.refs.value_cache, cos, sin, m.mask, layout.num_heads,
          layout.num_kv_heads, layout.head_dim, layout.query_len, c.refs.lane, m.kv_ranges.view(),
          m.query_logical_start, m.mask_stride));
      // With nothing to capture, the row-mass pass is not encoded. The request still travels
      // inside None, so the caller can match the empty result to what it asked for.
      if (capture.capture == 0)
        return Tq1sCachedAttentionOutput{std::move(out), {AudioAttentionRowMassPending::None{capture}}};
      AudioAttentionRowMassPending pending = ZOV_TRY(encode_audio_attention_row_mass_ranges_k8_v4(
          c.recording, q, c.refs.key_cache, cos, sin, layout, c.refs.lane, m.audio_a, m.audio_b));
      // The row-mass encoder is not given the request, so it is filled in afterwards. get_if
      // yields null when the encoder returned another alternative, which is then passed on
      // unchanged.
      if (auto* ranges = std::get_if<AudioAttentionRowMassPending::Ranges>(&pending.kind)) ranges->request = capture;
      return Tq1sCachedAttentionOutput{std::move(out), std::move(pending)};
    }
    Result<Tq1sCachedAttentionOutput> operator()(const Tq1sStrictMetalMask::None&) const {
      return encode_attention_sequence_gqa_roped_cache_k8_v4(c.recording, q, c.refs.key_cache, c.refs.value_cache,
                                                             cos, sin, std::nullopt, layout, c.refs.lane, capture);
    }
  };
  return std::visit(Visitor{c, q, cache_cos, cache_sin, layout, capture}, mask.kind);
}

// o_proj into the residual sum; with `residual` (the one-row fused route) its outputs are added to
// it in the same dispatch.
Result<void> encode_o_proj(const LayerCall& c, const MetalBufferHandle& attention, const MetalBufferHandle* residual) {
  // A non-null residual is honoured only on the QA route and must come with a single row. The
  // other routes ignore it, so the caller passes it only when it has established both conditions;
  // otherwise the layer input would be missing from the sum.
  const Tq1sPrefillLayerDims& d = c.dims;
  const TurboQuantWeightTensor& w = c.refs.o_proj;
  const runtime::Tq1sProjectionLayout layout = layout_of(w, d.rows);
  const MetalBufferHandle& out = c.s.post_attention_residual_sum;
  if (c.routes.qa(w)) {
    const Tq1sQaWeight qa = ZOV_TRY(qa_weight_of(
        w.buffers, "TQ6 QA o_proj", " (was the loader updated to mirror scales into scale_halves?)"));
    const Tq1sQuantizedActivationBuffers act =
        ZOV_TRY(Tq1sQuantizedActivationBuffers::from_scratch(c.recording, d.rows, d.q_hidden));
    // The QA kernels read quantised activations, not f32 rows, so the attention output has to be
    // quantised into act before either projection below is encoded.
    ZOV_TRY(encode_quantize_activations_to_buffers(c.recording, attention, act, d.rows, d.q_hidden));
    if (residual) {
      const Tq1sQaMatvecPart part[] = {{qa, layout, out}};
      return encode_project_hidden_prerot_qa_matvec_group_dispatch(c.recording, part, act, residual);
    }
    return qa_project(c.recording, c.layer, "o_proj", qa, act, layout, out);
  }
  // This kernel is given the attention rows as they are, so no rotation pass is encoded and
  // o_proj_rotated_hidden stays unwritten.
  if (c.routes.stack_fusedrot)
    return with_prefill_projection_ledger_context(c.layer, "o_proj", [&] {
      return dispatch::encode_project_hidden_dispatch_from_buffer_to_buffer(c.recording, w.format, w.buffers,
                                                                            attention, layout, out);
    });
  // The kernels below expect input that is already rotated, so this pass must be encoded before
  // them. It goes to a separate buffer and leaves the attention output intact.
  ZOV_TRY(dispatch::encode_rotate_hidden_to_buffer(c.recording, attention, c.s.o_proj_rotated_hidden, d.rows,
                                                   d.q_hidden));
  const MetalBufferHandle& rotated = c.s.o_proj_rotated_hidden;
  return with_prefill_projection_ledger_context(c.layer, "o_proj", [&]() -> Result<void> {
    // The dense kernels receive only w.buffers and no format, so dense_hot_applies has to confirm
    // TQ4 first. If a condition fails, the auto dispatch takes the same rotated rows and is told
    // the format.
    if (on(features::STRICT_METAL_DENSE_PREFILL_HOT_O_PROJ) && dense_hot_applies(w.format, d.rows, d.q_hidden)) {
      if (on(features::STRICT_METAL_DENSE_INT8))
        return encode_project_hidden_dense_int8_prerot_dispatch_from_buffer_to_buffer(c.recording, w.buffers,
                                                                                      rotated, layout, out);
      return encode_project_hidden_dense_half_prerot_dispatch_from_buffer_to_buffer(c.recording, w.buffers, rotated,
                                                                                    layout, out);
    }
    return dispatch::encode_project_hidden_prerot_auto_dispatch_from_buffer_to_buffer(c.recording, w.format,
                                                                                      w.buffers, rotated, layout, out);
  });
}

Result<void> encode_residual_norm(const LayerCall& c, const Tq1sPrefillLayerInput& input) {
  const Tq1sPrefillLayerRefs& r = c.refs;
  const Tq1sPrefillLayerDims& d = c.dims;
  // On entry post_attention_residual_sum holds only o_proj's outputs. After this stage it must
  // hold them plus the layer input, because the layer's final add reads it from there, while
  // gate/up reads the normalised rows from post_attention_normed. The two encoders take eps and
  // the dimensions in different orders.
  if (input.bf16)
    return encode_add_residual_post_attention_norm_bf16_prefix_f32_suffix_to_buffer_with_buffer_weight(
        c.recording, c.s.post_attention_residual_sum, *input.bf16, input.bf16_offset, input.bf16_rows, input.f32,
        c.s.post_attention_normed, r.post_attention_layernorm, r.post_attention_norm_eps, d.rows, d.hidden_dim);
  return encode_add_residual_post_attention_norm_stage_to_buffer_with_buffer_weight(
      c.recording, c.s.post_attention_residual_sum, input.f32, c.s.post_attention_normed, r.post_attention_layernorm,
      d.rows, d.hidden_dim, r.post_attention_norm_eps);
}

// How gate/up's quantised input is formed: from the normalised rows of encode_residual_norm; by the
// quantiser from the residual sum o_proj already completed (one row); or by the quantiser from
// o_proj's outputs plus the layer input, the sum written to post_attention_normed (several rows).
// The fused forms write no normalised f32 rows.
enum class GateUpInput { kNormalised, kNormInQuantiser, kAddAndNormInQuantiser };

Result<void> encode_gate_up(const LayerCall& c, GateUpInput from, const Tq1sPrefillLayerInput& input) {
  const Tq1sPrefillLayerRefs& r = c.refs;
  const Tq1sPrefillLayerDims& d = c.dims;
  const Tq1sPrefillLayerScratch& s = c.s;
  const TurboQuantWeightTensor &gate = r.gate_proj, &up = r.up_proj;
  // One layout serves both weights. This relies on validate_prefill_layer_refs, which requires
  // gate and up to have equal shapes and formats, and so equal code sizes.
  const runtime::Tq1sProjectionLayout layout = layout_of(gate, d.rows);
  if (c.routes.qa(gate)) {
    const Tq1sQaWeight g = ZOV_TRY(qa_weight_of(gate.buffers, "TQ6 QA gate_proj"));
    const Tq1sQaWeight u = ZOV_TRY(qa_weight_of(up.buffers, "TQ6 QA up_proj"));
    const Tq1sQuantizedActivationBuffers act =
        ZOV_TRY(Tq1sQuantizedActivationBuffers::from_scratch(c.recording, d.rows, d.hidden_dim));
    // All three branches leave quantised, normalised activations in act, so the projections below
    // need not know which one ran. In the add-and-norm form post_attention_normed receives the
    // un-normalised sum, so it must not be read afterwards as the MLP input.
    if (from == GateUpInput::kNormInQuantiser)
      ZOV_TRY(encode_fused_rmsnorm_quantize_activations_to_buffers(c.recording, s.post_attention_residual_sum,
                                                                   r.post_attention_layernorm, act, d.rows,
                                                                   d.hidden_dim, r.post_attention_norm_eps));
    else if (from == GateUpInput::kAddAndNormInQuantiser)
      ZOV_TRY(encode_fused_add_rmsnorm_quantize_activations_to_buffers(
          c.recording, s.post_attention_residual_sum, input.f32, r.post_attention_layernorm, s.post_attention_normed,
          act, d.rows, d.hidden_dim, r.post_attention_norm_eps));
    else
      ZOV_TRY(encode_quantize_activations_to_buffers(c.recording, s.post_attention_normed, act, d.rows, d.hidden_dim));
    // The paired kernel produces gate and up from one reading of the activations. It needs at
    // least two rows and a width that divides by 32; 1 row of 4096 goes to the matvec group below
    // instead, and several rows with pairing disabled go to the two separate matmuls.
    if (d.rows >= 2 && d.hidden_dim % 32 == 0 && !on(features::TQ6_QA_DISABLE_PAIRED_MM2))
      return encode_project_hidden_prerot_qa_mul_mm2_dispatch(c.recording, g, u, act, layout,
                                                              s.post_attention_gate_out, s.post_attention_up_out);
    if (d.rows == 1) {
      const Tq1sQaMatvecPart parts[] = {{g, layout, s.post_attention_gate_out}, {u, layout, s.post_attention_up_out}};
      return encode_project_hidden_prerot_qa_matvec_group_dispatch(c.recording, parts, act);
    }
    ZOV_TRY(encode_project_hidden_prerot_qa_matmul_dispatch(c.recording, g, act, layout, s.post_attention_gate_out));
    return encode_project_hidden_prerot_qa_matmul_dispatch(c.recording, u, act, layout, s.post_attention_up_out);
  }
  // Beyond this point from is not consulted: the fused forms are chosen only when gate_proj takes
  // the QA route, so post_attention_normed holds normalised rows. Scaling them in place does not
  // disturb the final residual, which on these routes is read from post_attention_residual_sum. It
  // must happen once and before rotation, since gate and up share the result.
  if (gate.awq_inv_scales)
    ZOV_TRY(encode_awq_scale_inplace(c.recording, s.post_attention_normed, *gate.awq_inv_scales, d.rows,
                                     d.hidden_dim));
  if (c.routes.stack_fusedrot)
    return dispatch::encode_project_hidden_pair_dispatch_from_buffer_to_buffers(
        c.recording, gate.format, gate.buffers, up.buffers, s.post_attention_normed, layout,
        s.post_attention_gate_out, s.post_attention_up_out);
  ZOV_TRY(dispatch::encode_rotate_hidden_to_buffer(c.recording, s.post_attention_normed,
                                                   s.post_attention_rotated_hidden, d.rows, d.hidden_dim));
  const MetalBufferHandle& rotated = s.post_attention_rotated_hidden;
  return with_prefill_projection_ledger_context(c.layer, "gate_up", [&]() -> Result<void> {
    // Both dense variants write the same two outputs as the auto dispatch, so encode_down works
    // unchanged whichever is chosen.
    if (on(features::STRICT_METAL_DENSE_PREFILL_HOT_GATE_UP) && up.format == Format::Tq4_1s &&
        dense_hot_applies(gate.format, d.rows, d.hidden_dim)) {
      if (on(features::STRICT_METAL_DENSE_INT8))
        return encode_project_hidden_pair_dense_int8_prerot_dispatch_from_buffer_to_buffers(
            c.recording, gate.buffers, up.buffers, rotated, layout, s.post_attention_gate_out,
            s.post_attention_up_out);
      return encode_project_hidden_pair_dense_half_prerot_dispatch_from_buffer_to_buffers(
          c.recording, gate.buffers, up.buffers, rotated, layout, s.post_attention_gate_out, s.post_attention_up_out);
    }
    return dispatch::encode_project_hidden_pair_prerot_auto_dispatch_from_buffer_to_buffers(
        c.recording, gate.format, gate.buffers, up.buffers, rotated, layout, s.post_attention_gate_out,
        s.post_attention_up_out);
  });
}

// Tells the caller what is left to do: the final add is skipped when residual is set, and the
// SiLU-multiply is encoded again for a dump when activated is not.
struct DownWritten {
  bool activated = false;  // buffer 12 holds the activations
  bool residual = false;   // `out` already holds down_proj plus the residual
};

// SiLU-multiply and down_proj into `out`; with `residual`, a one-row QA down_proj adds it to its
// outputs in the same dispatch.
Result<DownWritten> encode_down(const LayerCall& c, const MetalBufferHandle& out, const MetalBufferHandle* residual) {
  const Tq1sPrefillLayerDims& d = c.dims;
  const Tq1sPrefillLayerScratch& s = c.s;
  const TurboQuantWeightTensor& w = c.refs.down_proj;
  std::uint64_t n;
  // The product sizes the SiLU-multiply grid. It is checked here even on the fused route, which
  // lets the dump code at the end of the layer repeat the multiplication without a check.
  if (__builtin_mul_overflow(d.rows, d.intermediate_dim, &n))
    return fail(fmt::format("{}silu_mul grid overflow", kPrefix));
  const runtime::Tq1sProjectionLayout layout = layout_of(w, d.rows);
  if (c.routes.qa(w)) {
    const Tq1sQaWeight qa = ZOV_TRY(qa_weight_of(w.buffers, "TQ6 QA down_proj"));
    const Tq1sQuantizedActivationBuffers act =
        ZOV_TRY(Tq1sQuantizedActivationBuffers::from_scratch(c.recording, d.rows, d.intermediate_dim));
    // Read once into a local so that the encoding and the returned activated flag agree even if
    // the switch changes meanwhile. Both forms fill act; only the split one also leaves f32
    // activations in post_attention_activated.
    const bool split = on(features::TQ6_QA_SILU_QUANT_SPLIT);
    if (split) {
      ZOV_TRY(encode_silu_mul(c.recording, s, n));
      ZOV_TRY(encode_quantize_activations_to_buffers(c.recording, s.post_attention_activated, act, d.rows,
                                                     d.intermediate_dim));
    } else {
      ZOV_TRY(encode_fused_silu_mul_quantize_activations_to_buffers(
          c.recording, s.post_attention_gate_out, s.post_attention_up_out, act, d.rows, d.intermediate_dim));
    }
    // Unlike encode_o_proj, this stage may be given a residual it does not use: with several rows
    // or on a non-QA route it writes plain outputs and reports residual = false, and the caller
    // then encodes the add.
    if (residual && d.rows == 1) {
      const Tq1sQaMatvecPart part[] = {{qa, layout, out}};
      ZOV_TRY(encode_project_hidden_prerot_qa_matvec_group_dispatch(c.recording, part, act, residual));
      return DownWritten{split, true};
    }
    ZOV_TRY(qa_project(c.recording, c.layer, "down_proj", qa, act, layout, out));
    return DownWritten{split, false};
  }
  ZOV_TRY(encode_silu_mul(c.recording, s, n));
  // The scaling has to follow the SiLU-multiply that writes the buffer and precede the projection
  // or rotation that reads it. A later dump of post_attention_activated therefore shows scaled
  // values, which is what down_proj consumed.
  if (w.awq_inv_scales)
    ZOV_TRY(encode_awq_scale_inplace(c.recording, s.post_attention_activated, *w.awq_inv_scales, d.rows,
                                     d.intermediate_dim));
  if (c.routes.stack_fusedrot) {
    ZOV_TRY(dispatch::encode_project_hidden_dispatch_from_buffer_to_buffer(c.recording, w.format, w.buffers,
                                                                          s.post_attention_activated, layout, out));
    return DownWritten{true, false};
  }
  ZOV_TRY(dispatch::encode_rotate_hidden_to_buffer(c.recording, s.post_attention_activated,
                                                   s.post_attention_rotated_activated, d.rows, d.intermediate_dim));
  ZOV_TRY(with_prefill_projection_ledger_context(c.layer, "down_proj", [&] {
    return dispatch::encode_project_hidden_prerot_auto_dispatch_from_buffer_to_buffer(
        c.recording, w.format, w.buffers, s.post_attention_rotated_activated, layout, out);
  }));
  return DownWritten{true, false};
}

// Whether the QKV stage writes the un-rotated normalised input into buffer 0 (the un-fused norm of
// the f32 entry point).
bool qkv_writes_pre_norm(const LayerRoutes& routes, const Tq1sPrefillLayerRefs& r, const Tq1sPrefillLayerInput& in) {
  // Mirrors the route choice of the QKV stage and has to change with it; a wrong true would dump
  // stale contents of buffer 0. With qkv_unrotated on, the answer is true whatever qkv_fused_norm
  // says; with it off, only the separate norm writes the buffer.
  if (in.bf16 || routes.qkv_qa(r)) return false;
  return routes.qkv_unrotated || !routes.qkv_fused_norm;
}

}  // namespace

// Runs before anything is encoded, so a mismatch leaves the recording without a half-built layer.
// Later stages depend on it: layouts are built from the weight shapes, whereas scratch buffers are
// sized from the dims, and only these checks tie the two together.
Result<void> validate_prefill_layer_refs(const Tq1sPrefillLayerRefs& r, const Tq1sPrefillLayerDims& d) {
  // Shapes are [output rows, input width]; the weight type is two-dimensional by construction.
  const auto rows_of = [](const TurboQuantWeightTensor& w) { return w.shape[0]; };
  const auto width_of = [](const TurboQuantWeightTensor& w) { return w.shape[1]; };
  if (width_of(r.q_proj) != d.hidden_dim || width_of(r.k_proj) != d.hidden_dim || width_of(r.v_proj) != d.hidden_dim)
    return fail(fmt::format("{}QKV input dims must match hidden_dim {}", kPrefix, d.hidden_dim));
  if (rows_of(r.q_proj) != d.q_hidden)
    return fail(fmt::format("{}q hidden {} does not match expected {}", kPrefix, rows_of(r.q_proj), d.q_hidden));
  if (rows_of(r.k_proj) != d.kv_hidden || rows_of(r.v_proj) != d.kv_hidden)
    return fail(fmt::format("{}kv hidden mismatch (got k={} v={} expected {})", kPrefix, rows_of(r.k_proj),
                            rows_of(r.v_proj), d.kv_hidden));
  // The width is compared with q_proj's output rows, which an earlier check has already matched to
  // q_hidden, so the message can report q_hidden.
  if (rows_of(r.o_proj) != d.hidden_dim || width_of(r.o_proj) != rows_of(r.q_proj))
    return fail(fmt::format("{}o_proj shape {} incompatible with hidden_dim {} and q_hidden {}", kPrefix,
                            shape_text(r.o_proj), d.hidden_dim, d.q_hidden));
  if (r.gate_proj.shape != r.up_proj.shape || width_of(r.gate_proj) != d.hidden_dim)
    return fail(fmt::format("{}gate/up shapes must match hidden_dim {} (got {} and {})", kPrefix, d.hidden_dim,
                            shape_text(r.gate_proj), shape_text(r.up_proj)));
  if (r.gate_proj.format != r.up_proj.format)
    return fail(fmt::format("{}gate/up formats must match, got {} and {}", kPrefix, r.gate_proj.format.debug(),
                            r.up_proj.format.debug()));
  if (rows_of(r.gate_proj) != d.intermediate_dim)
    return fail(fmt::format("{}intermediate_dim mismatch (got {} expected {})", kPrefix, rows_of(r.gate_proj),
                            d.intermediate_dim));
  if (rows_of(r.down_proj) != d.hidden_dim || width_of(r.down_proj) != d.intermediate_dim)
    return fail(fmt::format("{}down_proj shape {} incompatible with hidden_dim {} and intermediate_dim {}", kPrefix,
                            shape_text(r.down_proj), d.hidden_dim, d.intermediate_dim));
  std::uint64_t hidden_bytes, head_bytes;
  const bool hidden_overflows = __builtin_mul_overflow(d.hidden_dim, std::uint64_t{4}, &hidden_bytes);
  // The lengths must be exact, four bytes per f32: a hidden_dim of 4096 needs 16384 bytes. The
  // overflow flag is tested first, so a wrapped byte count is never compared.
  if (hidden_overflows || r.input_layernorm.length() != hidden_bytes ||
      r.post_attention_layernorm.length() != hidden_bytes)
    return fail(fmt::format("{}norm weights must match hidden_dim {}", kPrefix, d.hidden_dim));
  const bool head_overflows = __builtin_mul_overflow(d.head_dim, std::uint64_t{4}, &head_bytes);
  if (head_overflows || r.q_norm.length() != head_bytes || r.k_norm.length() != head_bytes)
    return fail(fmt::format("{}q/k norm weights must match head_dim {}", kPrefix, d.head_dim));
  // Must come before the block count below, which divides by 32. Without it a head_dim of 48 would
  // be counted as one block per head.
  if (d.head_dim == 0 || d.head_dim % 32 != 0)
    return fail(fmt::format("{}head_dim {} must be non-zero multiple of 32", kPrefix, d.head_dim));
  std::uint64_t blocks;
  // One block holds 32 elements of one head in one slot. For 2 lanes of 4096 slots, 8 heads and a
  // head_dim of 128 the steps give 8192, 65536 and 262144 blocks: 8388608 bytes of key codes,
  // 4194304 of value codes and 1048576 of scales for each cache.
  if (__builtin_mul_overflow(r.lane.lane_count, r.lane.lane_capacity, &blocks) ||
      __builtin_mul_overflow(blocks, d.num_kv_heads, &blocks) ||
      __builtin_mul_overflow(blocks, d.head_dim / 32, &blocks))
    return fail(fmt::format("{}KV cache block count overflow", kPrefix));
  // The largest product below is blocks * 32, and 2^59 * 32 = 2^64 is the first that no longer
  // fits. This single bound therefore also covers the multiplications by 16 and 4.
  if (blocks >= (std::uint64_t{1} << 59)) return fail(fmt::format("{}key qs byte overflow", kPrefix));
  if (r.key_cache.qs_bytes < blocks * 32)
    return fail(fmt::format("{}key cache qs slice too small: need {} (K8 format), got {}", kPrefix, blocks * 32,
                            r.key_cache.qs_bytes));
  if (r.value_cache.qs_bytes < blocks * 16)
    return fail(fmt::format("{}value cache qs slice too small: need {} (TQ4 format), got {}", kPrefix, blocks * 16,
                            r.value_cache.qs_bytes));
  if (r.key_cache.scales_bytes < blocks * 4 || r.value_cache.scales_bytes < blocks * 4)
    return fail(fmt::format("{}KV scales slice too small: need {} bytes, key={} value={}", kPrefix, blocks * 4,
                            r.key_cache.scales_bytes, r.value_cache.scales_bytes));
  std::uint64_t write_end;
  // Writing up to the very end of the lane is allowed: with a capacity of 4096 and an offset of
  // 4000, 96 rows pass and 97 fail. There is no wrap-around to the start of the lane.
  if (__builtin_add_overflow(r.cache_write_offset, d.rows, &write_end) || write_end > r.lane.lane_capacity)
    return fail(fmt::format("{}cache_write_offset {} + token_count {} exceeds lane_capacity {}", kPrefix,
                            r.cache_write_offset, d.rows, r.lane.lane_capacity));
  // The count itself is discarded. Taking it here brings out an overflow before encoding starts,
  // since the entry point computes the same count again only for the final residual.
  ZOV_TRY((runtime::Tq1sDenseStageLayout{d.rows, d.hidden_dim}.elem_count(fmt::format("{}hidden", kPrefix))));
  return {};
}

Result<Tq1sPrefillLayerScratch> Tq1sPrefillLayerScratch::allocate(runtime::Tq1sDirectMetalRuntime& runtime,
                                                                  const Tq1sPrefillLayerDims& d) {
  // The messages are built once and kept in locals because the lambdas below pass them on as
  // string views. Each lambda stands for one buffer shape: rows times hidden_dim, q_hidden,
  // kv_hidden or intermediate_dim.
  const std::string hidden_message = fmt::format("{}hidden element count overflow", kPrefix);
  const std::string q_message = fmt::format("{}q_proj overflow", kPrefix);
  const std::string kv_message = fmt::format("{}k_proj overflow", kPrefix);
  const std::string ffn_message = fmt::format("{}gate_out overflow", kPrefix);
  using S = Tq1sScratchSlot;
  auto hidden = [&](S slot, std::string_view name) -> Result<MetalBufferHandle> {
    return take(runtime, slot, ZOV_TRY(elems(d.rows, d.hidden_dim, hidden_message)), name);
  };
  auto q = [&](S slot, std::string_view name) -> Result<MetalBufferHandle> {
    return take(runtime, slot, ZOV_TRY(elems(d.rows, d.q_hidden, q_message)), name);
  };
  auto kv = [&](S slot, std::string_view name) -> Result<MetalBufferHandle> {
    return take(runtime, slot, ZOV_TRY(elems(d.rows, d.kv_hidden, kv_message)), name);
  };
  auto ffn = [&](S slot, std::string_view name) -> Result<MetalBufferHandle> {
    return take(runtime, slot, ZOV_TRY(elems(d.rows, d.intermediate_dim, ffn_message)), name);
  };
  // The numbers are the field positions in the returned struct, not the order of allocation, and
  // the return statement fills the struct by position. Since the handles share one type, a swapped
  // pair would compile and send a stage to the wrong buffer.
  MetalBufferHandle b0 = ZOV_TRY(hidden(S::qkv_pre_norm_hidden, "pre-norm hidden"));
  MetalBufferHandle b2 = ZOV_TRY(q(S::qkv_q_proj, "q_proj"));
  MetalBufferHandle b1 = ZOV_TRY(hidden(S::qkv_rotated_hidden, "qkv rotated"));
  MetalBufferHandle b3 = ZOV_TRY(kv(S::qkv_k_proj, "k_proj"));
  MetalBufferHandle b4 = ZOV_TRY(q(S::qkv_q_out, "q_out"));
  MetalBufferHandle b5 = ZOV_TRY(kv(S::qkv_k_out, "k_out"));
  MetalBufferHandle b6 = ZOV_TRY(kv(S::qkv_v_out, "v_out"));
  MetalBufferHandle b7 = ZOV_TRY(q(S::prefill_stack_q_rot, "q_rot"));
  MetalBufferHandle b8 = ZOV_TRY(hidden(S::post_attention_residual_sum, "residual_sum"));
  MetalBufferHandle b9 = ZOV_TRY(hidden(S::post_attention_normed, "post_normed"));
  MetalBufferHandle b10 = ZOV_TRY(ffn(S::post_attention_gate_out, "gate_out"));
  MetalBufferHandle b11 = ZOV_TRY(ffn(S::post_attention_up_out, "up_out"));
  MetalBufferHandle b12 = ZOV_TRY(ffn(S::post_attention_activated, "activated"));
  MetalBufferHandle b14 = ZOV_TRY(q(S::o_proj_rotated_hidden, "o_proj rotated"));
  MetalBufferHandle b15 = ZOV_TRY(hidden(S::post_attention_rotated_hidden, "post_normed rotated"));
  MetalBufferHandle b16 = ZOV_TRY(ffn(S::post_attention_rotated_activated, "activated rotated"));
  const std::uint64_t len = ZOV_TRY(elems(d.rows, d.intermediate_dim, ffn_message));
  // The kernel's record holds a 32-bit count, so rows * intermediate_dim above 4294967295 is
  // refused here even where the buffers themselves could be sized.
  const Tq1sUnaryParams record{ZOV_TRY(checked_u32(len, "strict-Metal virtual-rope prefill", "silu len"))};
  MetalBufferHandle b13 = ZOV_TRY(recording::transient_params(runtime, S::unary_params, record));
  return Tq1sPrefillLayerScratch{std::move(b0),  std::move(b1),  std::move(b2),  std::move(b3),  std::move(b4),
                                 std::move(b5),  std::move(b6),  std::move(b7),  std::move(b8),  std::move(b9),
                                 std::move(b10), std::move(b11), std::move(b12), std::move(b13), std::move(b14),
                                 std::move(b15), std::move(b16)};
}

Result<void> encode_awq_scale_inplace(Tq1sCommandBufferRecording& recording, const MetalBufferHandle& x,
                                      const MetalBufferHandle& inv_scales, std::uint64_t rows, std::uint64_t cols) {
  const std::uint64_t len = ZOV_TRY(elems(rows, cols, "AWQ scale activation len overflow"));
  // The lengths are checked before the early return for len == 0, so scales of the wrong size are
  // reported even for an empty batch. There is one scale per column, shared by the rows: 3 rows of
  // 1024 need 1024 scales and give len = 3072, dispatched as 12 groups of 256.
  ZOV_TRY(ensure_f32_buffer_len(x, len, "AWQ activation"));
  ZOV_TRY(ensure_f32_buffer_len(inv_scales, cols, "AWQ inverse scales"));
  if (len == 0) return {};
  const Tq1sAwqScaleParams p{ZOV_TRY(checked_u32(len, "AWQ scale", "len")),
                             ZOV_TRY(checked_u32(cols, "AWQ scale", "cols"))};
  MetalBufferHandle params = ZOV_TRY(recording.transient_params(Tq1sScratchSlot::unary_params, p));
  const MetalBufferBinding bindings[] = {{x}, {inv_scales}, {params}};
  return recording.runtime().encode_dispatch_with_offsets(recording.encoder(), "tq1s_awq_scale_f32", bindings,
                                                          {(len + kThreads - 1) / kThreads, 1, 1}, {kThreads, 1, 1});
}

Result<AudioAttentionRowMassPending> encode_virtual_rope_prefill_layer_into_recording(
    std::uint64_t layer_index, Tq1sCommandBufferRecording& recording, const Tq1sPrefillLayerRefs& refs,
    const Tq1sPrefillLayerDims& dims, const Tq1sPrefillLayerScratch& scratch, const Tq1sStrictMetalMask& mask,
    const MetalBufferHandle& query_cos, const MetalBufferHandle& query_sin, const MetalBufferHandle& cache_cos,
    const MetalBufferHandle& cache_sin, const Tq1sPrefillLayerInput& input, const MetalBufferHandle& hidden_out,
    bool bf16_output, const AudioAttentionCaptureRequest& capture, bool skip_kv_store) {
  const Tq1sPrefillLayerRefs& r = refs;
  const Tq1sPrefillLayerDims& d = dims;
  // Validation, switch snapshot and AWQ check come in this order on purpose: the AWQ check needs
  // the routes and assumes equal gate/up formats. An error after these lines can leave earlier
  // stages already encoded in the recording.
  ZOV_TRY(validate_prefill_layer_refs(r, d));
  const LayerRoutes routes = LayerRoutes::current();
  ZOV_TRY(check_awq_routes(r, routes));
  const LayerCall c{layer_index, recording, r, d, scratch, routes};
  // Taken once because it has two effects that must agree: it turns the fused gate/up routes off
  // below, and it queues the dumps at the end, which read the buffers those routes would not fill.
  const bool dumping = dump_inputs::dump_dir().has_value();

  // 1-3. QKV (values into the cache when the paired QA projection takes the hand-off), KV store.
  std::optional<Tq1sValueCacheHandoff> handoff;
  // The hand-off needs k_norm_in_store because the store that follows it writes keys only and
  // applies the norm itself. It needs two rows because the values are written by a paired matmul.
  // With skip_kv_store nothing may be written to the cache, so it is not offered either.
  if (!skip_kv_store && routes.k_norm_in_store && d.rows >= 2 && routes.v_qa_handoff)
    handoff.emplace(Tq1sValueCacheHandoff{r.value_cache, r.lane.lane_idx, r.lane.lane_count, r.cache_write_offset,
                                          d.input_token_offset, r.lane.lane_capacity, d.num_kv_heads, d.head_dim});
  const bool values_in_cache = ZOV_TRY(encode_qkv(c, input, query_cos, query_sin, handoff ? &*handoff : nullptr));
  // Has to be encoded before attention, which takes keys and values from the cache and not from
  // the QKV outputs. With skip_kv_store attention still reads the lane, so the caller must have
  // its valid_len rows in place.
  if (!skip_kv_store) ZOV_TRY(encode_kv_store(c, values_in_cache));

  // 4-5. Attention by mask kind.
  Tq1sCachedAttentionOutput attention = ZOV_TRY(encode_layer_attention(c, mask, cache_cos, cache_sin, capture));
  if (dumping) dump_inputs::queue_dump("o_input", layer_index, d.rows, d.q_hidden, attention.out);

  // 6-9. o_proj, residual and post-attention norm, MLP.
  // One row on the QA routes: the residual goes into o_proj's outputs and the post-attention norm
  // into gate/up's quantiser (the same values; the normalised f32 row is then not written).
  // Several rows: the residual add and the norm go into gate/up's quantiser, which writes the sum
  // to post_attention_normed (the residual the layer's last add then reads).
  const bool fusable = !input.bf16 && !dumping && !dispatch_trace::qa_traces_enabled() && routes.qa(r.gate_proj) &&
                       d.hidden_dim % 32 == 0;
  // Needs o_proj on the QA route as well, because its matvec adds the residual. One row with a TQ4
  // o_proj and a TQ6 gate thus takes neither fused form and goes through encode_residual_norm.
  const bool one_row_fused = fusable && d.rows == 1 && routes.qa(r.o_proj);
  const bool rows_fused = fusable && d.rows >= 2;
  // The last add and down_proj must read the completed sum, which lies in a different buffer on
  // the several-row fused route. There post_attention_residual_sum still holds o_proj's outputs
  // without the layer input.
  const MetalBufferHandle& residual_sum =
      rows_fused ? scratch.post_attention_normed : scratch.post_attention_residual_sum;
  ZOV_TRY(encode_o_proj(c, attention.out, one_row_fused ? &input.f32 : nullptr));
  if (!one_row_fused && !rows_fused) ZOV_TRY(encode_residual_norm(c, input));
  ZOV_TRY(encode_gate_up(c,
                         one_row_fused ? GateUpInput::kNormInQuantiser
                         : rows_fused  ? GateUpInput::kAddAndNormInQuantiser
                                       : GateUpInput::kNormalised,
                         input));
  // A bf16 output buffer cannot take down_proj's f32 results, so they go to buffer 0, which the
  // QKV stage has finished with. No residual is offered to encode_down in that case, because the
  // add and the conversion to bf16 are done together below.
  const MetalBufferHandle& down_out = bf16_output ? scratch.qkv_pre_norm_hidden : hidden_out;
  const DownWritten down = ZOV_TRY(encode_down(c, down_out, bf16_output ? nullptr : &residual_sum));
  const bool activated_written = down.activated;

  // 10. Final residual (already in the down projection's outputs when it took it).
  const std::uint64_t n = ZOV_TRY((runtime::Tq1sDenseStageLayout{d.rows, d.hidden_dim}.elem_count(
      fmt::format("{}hidden", kPrefix))));
  if (bf16_output) {
    ZOV_TRY(encode_add_to_bf16(recording, scratch.qkv_pre_norm_hidden, 0, residual_sum, 0, hidden_out, 0, n));
  } else {
    // Adding again after a down projection that took the residual would count it twice.
    if (!down.residual)
      ZOV_TRY(encode_add_stage_inplace(recording, hidden_out, 0, residual_sum, 0, n));
    // Applied after the add so that the finished layer output is what gets truncated; truncating
    // earlier would let the add bring back low bits.
    if (on_acquire(features::BF16_TRUNCATE_HIDDEN_ENABLED))
      ZOV_TRY(encode_truncate_bf16_inplace(recording, hidden_out, 0, n));
  }

  // 11. Dumps of what the stages consumed. The fused routes leave buffer 0 or 12 unwritten: the
  // plain norm (f32 input) and the SiLU-multiply are encoded for the dump, or the dump says why
  // its data is absent.
  if (dumping) {
    if (!input.bf16) dump_inputs::queue_dump("qkv_input_pre_norm", layer_index, d.rows, d.hidden_dim, input.f32);
    if (bf16_output) {
      // Checked before the other cases because the earlier contents of buffer 0 have been
      // overwritten by down_proj whichever QKV route ran.
      dump_inputs::queue_unproduced_dump("qkv_input", layer_index, d.rows, d.hidden_dim,
                                         "buffer 0 holds the down projection output of a bf16-output layer");
    } else if (qkv_writes_pre_norm(routes, r, input)) {
      dump_inputs::queue_dump("qkv_input", layer_index, d.rows, d.hidden_dim, scratch.qkv_pre_norm_hidden);
    } else if (!input.bf16) {
      // Buffer 0 is free at this point, as an f32-output layer does not use it after the QKV
      // stage, so the norm can be recomputed there from the layer input. This depends on
      // hidden_out not overwriting input.f32.
      ZOV_TRY(encode_rms_norm_stage_to_buffer_with_buffer_weight(recording, input.f32, scratch.qkv_pre_norm_hidden,
                                                                 r.input_layernorm, d.rows, r.input_norm_eps,
                                                                 d.hidden_dim, d.hidden_dim));
      dump_inputs::queue_dump("qkv_input", layer_index, d.rows, d.hidden_dim, scratch.qkv_pre_norm_hidden);
    } else {
      dump_inputs::queue_unproduced_dump("qkv_input", layer_index, d.rows, d.hidden_dim,
                                         "the fused bf16-prefix input norm writes no un-rotated rows");
    }
    // Dumping has disabled the fused gate/up forms, so this buffer holds the normalised rows and
    // not the residual sum. If gate_proj has AWQ scales they have been applied in place by now.
    dump_inputs::queue_dump("mlp_input", layer_index, d.rows, d.hidden_dim, scratch.post_attention_normed);
    // Only the fused SiLU quantiser leaves the buffer unwritten. Its inputs, the gate and up
    // outputs, are still intact, and encode_down has already checked this product for overflow.
    if (!activated_written) ZOV_TRY(encode_silu_mul(recording, scratch, d.rows * d.intermediate_dim));
    dump_inputs::queue_dump("down_input", layer_index, d.rows, d.intermediate_dim, scratch.post_attention_activated);
  }
  // Only the pending capture is handed back; the layer's hidden rows are delivered through
  // hidden_out.
  return std::move(attention.capture);
}

}  // namespace vorel_metal::model::tq1s_metal
