/*
 * Runs one block of rows through all decoder layers as a single Metal pass that reads and extends
 * the streaming cache. The pass takes one set of dimensions and one mask for the whole stack, so
 * the code first proves that the layers agree on head shape and on their append plans, and then
 * lets the first layer and first plan speak for all. The kind of input and the presence of a final
 * projection decide which stack function runs and whether hidden rows or logits come back. The
 * cache is the shared state: plans are prepared before the pass and committed after it, and every
 * error return lies before the commits.
 */
#include "vorel-metal/src/text/layer.h"

#include <fmt/format.h>

#include <algorithm>

#include "vorel-metal/src/model/tq1s_metal/runtime.h"
#include "vorel-metal/src/text/host_logits.h"

namespace vorel_metal::text {

using model::tq1s_metal::Tq1sFinalProjection;
using model::tq1s_metal::Tq1sPrefillLayerDims;
using model::tq1s_metal::Tq1sPrefillLayerRefs;
using model::tq1s_metal::Tq1sPrefillRopeTables;
using model::tq1s_metal::Tq1sPrefillStackLayer;
using model::tq1s_metal::Tq1sPrefillStackLogits;
using vorel_core::fail;

namespace {

// Compares the fields that place a pass in the cache. The buffers are left out, since each layer
// has its own.
bool same_plan(const MetalKvCacheAppendPlan& a, const MetalKvCacheAppendPlan& b) {
  return a.lane_idx == b.lane_idx && a.cache_token_offset == b.cache_token_offset && a.valid_len == b.valid_len &&
         a.capacity == b.capacity && a.layout.lane_count == b.layout.lane_count &&
         a.input_token_offset == b.input_token_offset && a.token_count == b.token_count;
}

// Range masks are checked against their own stride, and they need at least one KV range and one
// non-empty audio half. An explicit "none" mask has no shape to check. Other masks must have one
// row per pass row and one column per valid cache slot, so 4 new rows after 96 valid ones need a
// mask of 4 by 100.
Result<void> check_mask(const StrictMetalMaskPlan& m, std::uint64_t token_count, std::uint64_t valid_len) {
  if (const auto* r = std::get_if<Tq1sStrictMetalMask::Ranges>(&m.mask.kind)) {
    if (m.query_len != token_count)
      return fail(fmt::format("v4 strict-Metal prefill query_len {} does not match token_count {}", m.query_len,
                              token_count));
    if (m.key_len != r->mask_stride)
      return fail(fmt::format("v4 strict-Metal prefill key_len {} does not match mask_stride {}", m.key_len,
                              r->mask_stride));
    if (r->kv_ranges.empty()) return fail("v4 strict-Metal prefill requires at least one KV range");
    if (r->audio_a.length == 0 && r->audio_b.length == 0)
      return fail("v4 strict-Metal prefill with required provenance requires at least one non-empty audio ring half");
    return {};
  }
  if (std::holds_alternative<Tq1sStrictMetalMask::None>(m.mask.kind)) return {};
  if (m.query_len != token_count || m.key_len != valid_len)
    return fail(fmt::format("strict-Metal prefill mask shape [{}, {}] does not match token_count={} valid_len={}",
                            m.query_len, m.key_len, token_count, valid_len));
  return {};
}

Result<MetalBufferHandle> table_buffer(const std::vector<float>& values, std::string_view label) {
  // A table of no rows still gets a buffer to bind.
  if (values.empty()) return model::tq1s_metal::new_shared_f32_buffer_from_slice(std::vector<float>(1, 0.0f), label);
  return model::tq1s_metal::new_shared_f32_buffer_from_slice(values, label);
}

}  // namespace

Result<StrictMetalStackOutput> strict_metal_virtual_rope_prefill_stack_from_buffers_metal_only_impl(
    const vorel_config::SessionConfig& config, std::uint64_t intermediate_dim, std::span<const TextDecoderLayer> layers,
    const Tq1sPrefillStackInput& input, std::uint64_t token_count, std::uint64_t hidden_dim, std::uint64_t rope_start,
    std::uint64_t rope_end, const std::optional<StrictMetalMaskPlan>& mask,
    const std::optional<StrictMetalRopeBuffers>& rope, StreamingKvCache& cache,
    const vorel_core::text::mrope::InterleavedMRoPE& rotary, const AudioAttentionCaptureRequest& capture,
    const std::optional<StrictMetalFinalProjectionRequest>& final_projection, bool skip_kv_store) {
  if (layers.empty()) return fail("strict-Metal prefill stack: no layers");
  if (token_count == 0) return fail("strict-Metal prefill stack: token_count must be non-zero");
  if (config.fused_qkv_single_row) return fail("strict-Metal prefill stack: fused QKV not supported for batch size 1");
  if (config.disable_post_attention_fusion || config.disable_mlp_fusion)
    return fail("strict-Metal prefill stack: post-attn or MLP fusion disabled via config");
  // Proves that the projection weights are present, because building `refs` dereferences them
  // without a test.
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const TextDecoderLayer& l = layers[i];
    if (!l.q_proj || !l.k_proj || !l.v_proj || !l.o_proj || !l.gate_proj || !l.up_proj || !l.down_proj)
      return fail(fmt::format("strict-Metal prefill stack: layer {} missing TurboQuant weights", i));
  }
  const TextDecoderLayer& first = layers[0];
  // The pass receives a single `dims` filled from layer 0, so a layer with another head shape
  // would be run with the wrong sizes.
  for (std::size_t i = 1; i < layers.size(); ++i) {
    const TextDecoderLayer& l = layers[i];
    if (l.num_heads != first.num_heads || l.num_kv_heads != first.num_kv_heads || l.head_dim != first.head_dim)
      return fail(fmt::format("strict-Metal prefill stack: layer {} head shape mismatch", i));
  }

  // Valid lengths before the pass: the slots below them were written by earlier passes.
  std::vector<std::uint64_t> prior_valid;
  std::vector<MetalKvCacheAppendPlan> plans;
  plans.reserve(layers.size());
  for (std::size_t i = 0; i < layers.size(); ++i) {
    // Read before the plan for the same layer is prepared, so that it holds the length from before
    // this pass. A layer the cache does not have yet counts as 0.
    prior_valid.push_back(i < cache.num_layers() ? cache.valid_lens[i] : 0);
    plans.push_back(ZOV_TRY(cache.prepare_metal_decode_append(i, layers[i].num_kv_heads, layers[i].head_dim, token_count)));
  }
  // Offsets, valid length and mask columns are taken from `plans[0]` from here on, which is
  // correct only if all layers append at the same place.
  for (std::size_t i = 1; i < plans.size(); ++i)
    if (!same_plan(plans[i], plans[0]))
      return fail(fmt::format("strict-Metal prefill stack: layer {} KV cache plan mismatch", i));
  const std::uint64_t valid_len = plans[0].valid_len;
  if (mask) ZOV_TRY(check_mask(*mask, token_count, valid_len));

  // The fields are filled by position and share a type, so their order matters and the compiler
  // will not catch a swap. The casts widen the head products to 64 bits before multiplying.
  const Tq1sPrefillLayerDims dims{token_count,
                                  plans[0].input_token_offset,
                                  hidden_dim,
                                  std::uint64_t{first.num_heads} * first.head_dim,
                                  std::uint64_t{first.num_kv_heads} * first.head_dim,
                                  intermediate_dim,
                                  first.head_dim,
                                  first.num_heads,
                                  first.num_kv_heads};

  // Without a mask every key the lane holds would be visible; one row sees only the slots up to its
  // own (later slots may hold stale rows of an earlier, longer pass).
  const bool own_prefix_only = !mask && token_count == 1;
  std::vector<Tq1sPrefillStackLayer> refs;
  refs.reserve(plans.size());
  for (std::size_t i = 0; i < plans.size(); ++i) {
    const TextDecoderLayer& l = layers[i];
    const MetalKvCacheAppendPlan& p = plans[i];
    if (!l.input_layernorm || !l.q_norm || !l.k_norm || !l.post_attention_layernorm)
      return fail("strict-Metal prefill stack: layer missing persistent norm weight buffer");
    model::tq1s_metal::runtime::Tq1sDecodeLaneLayout lane{p.lane_idx, p.layout.lane_count, p.valid_len, p.capacity};
    // With a write offset of 40 and a valid length of 100, the row sees slots 0..40, its own
    // included. The plan keeps 100, so the commit does not shorten the cache.
    if (own_prefix_only) lane.valid_len = std::min(p.valid_len, p.cache_token_offset + 1);
    refs.push_back(Tq1sPrefillStackLayer{
        Tq1sPrefillLayerRefs{*l.q_proj, *l.k_proj, *l.v_proj, *l.o_proj, *l.gate_proj, *l.up_proj, *l.down_proj,
                             *l.input_layernorm, *l.q_norm, *l.k_norm, *l.post_attention_layernorm, p.keys, p.values,
                             p.cache_token_offset, lane, l.input_layernorm_eps, l.q_norm_eps, l.k_norm_eps,
                             l.post_attention_layernorm_eps},
        prior_valid[i], cache.identity()});
  }

  // Tables staged by the decoder are used as given. Otherwise the query rows cover `rope_start` to
  // `rope_end`, while the cache rows run from position 0 to the valid length, so that a slot's
  // index is also its rotary position.
  auto build_tables = [&]() -> Result<Tq1sPrefillRopeTables> {
    if (rope) return Tq1sPrefillRopeTables{rope->query_cos, rope->query_sin, rope->cache_cos, rope->cache_sin};
    const auto [qcos, qsin] = rotary.forward_range_f32(rope_start, rope_end);
    const auto [ccos, csin] = rotary.forward_range_f32(0, valid_len);
    return Tq1sPrefillRopeTables{ZOV_TRY(table_buffer(qcos, "rope.query_cos")), ZOV_TRY(table_buffer(qsin, "rope.query_sin")),
                                 ZOV_TRY(table_buffer(ccos, "rope.cache_cos")), ZOV_TRY(table_buffer(csin, "rope.cache_sin"))};
  };
  const Tq1sPrefillRopeTables tables = ZOV_TRY(build_tables());

  std::optional<Tq1sFinalProjection> projection;
  if (final_projection) {
    const StrictMetalFinalProjectionRequest& f = *final_projection;
    if (f.lm_head == nullptr) return fail("strict-Metal stack final projection requires an LM-head weight");
    // Also filled by position. The second dimension of the weight is passed in blocks of 32
    // columns, so 1024 columns become 32. Logits are written if either the caller or the session
    // config asks for them.
    projection = Tq1sFinalProjection{f.final_norm_out,    f.final_norm_weight,         f.lm_head->buffers,
                                     f.first_row,         f.lm_head->shape[0],         f.lm_head->shape[1] / 32,
                                     f.lm_head->format.code_bytes(), f.eps,            f.lm_head->format,
                                     f.logits_wanted || host_logits_forced(config)};
  }
  std::optional<Tq1sStrictMetalMask> stack_mask;
  if (mask) stack_mask = mask->mask;

  using Input = Tq1sPrefillStackInput;
  const std::span<const Tq1sPrefillStackLayer> stack(refs);
  // Becomes true only on the path that passes `skip_kv_store` on. Passes of other kinds store
  // their rows whatever the flag says, so their lengths still have to be committed.
  bool skipped_store = false;
  std::optional<StrictMetalStackOutput> output;
  auto hidden = [&](model::tq1s_metal::Tq1sPrefillStackResult::Hidden h) {
    output = MetalStrictHiddenOutput{std::move(h.buffer), h.rows, hidden_dim};
  };
  // Dereferences `projection`, so it may be called only from branches that have checked it. With
  // 10 tokens and `first_row` 9 it reports one row of logits.
  auto logits = [&](Tq1sPrefillStackLogits l) {
    const std::uint64_t rows = token_count - projection->first_row;
    output = MetalStrictLogitsOutput{std::move(l.argmax), std::move(l.logits), rows, projection->out_rows,
                                     std::move(l.audio_attention), l.logits_written};
  };
  if (const auto* b = std::get_if<Input::Bf16>(&input.kind)) {
    if (projection) return fail("strict-Metal fused final projection currently requires token-row input");
    hidden(ZOV_TRY(model::tq1s_metal::strict_metal_virtual_rope_prefill_stack_from_bf16(stack, b->buffer, b->offset,
                                                                                         dims, tables, stack_mask)));
  } else if (const auto* v = std::get_if<Input::Bf16ViaF32>(&input.kind)) {
    if (projection) return fail("strict-Metal fused final projection currently requires token-row input");
    hidden(ZOV_TRY(model::tq1s_metal::strict_metal_virtual_rope_prefill_stack_from_bf16_via_f32(
        stack, v->buffer, v->offset, dims, tables, stack_mask)));
  } else if (const auto* r = std::get_if<Input::Rows>(&input.kind)) {
    if (projection) {
      logits(ZOV_TRY(model::tq1s_metal::strict_metal_virtual_rope_prefill_stack_from_rows_with_final_projection(
          stack, r->rows, dims, tables, stack_mask, capture, *projection, skip_kv_store)));
      skipped_store = skip_kv_store;
    } else {
      hidden(ZOV_TRY(model::tq1s_metal::strict_metal_virtual_rope_prefill_stack_from_rows(stack, r->rows, dims, tables,
                                                                                          stack_mask)));
    }
  } else {
    // Handles the one remaining input kind. If a further kind were added without its own branch,
    // `std::get` would throw here.
    const auto& h = std::get<Input::Bf16PrefixRowsSuffix>(input.kind);
    if (!projection) return fail("strict-Metal bf16-prefix/token-row prefill requires fused final projection");
    logits(ZOV_TRY(
        model::tq1s_metal::strict_metal_virtual_rope_prefill_stack_from_bf16_prefix_rows_suffix_with_final_projection(
            stack, h.buffer, h.offset, h.prefix_rows, h.suffix, dims, tables, stack_mask, capture, *projection)));
  }

  // Lengths advance only after the pass has succeeded, so that no slot counts as valid before it
  // is written. If the store was skipped the slots were not written, and committing would expose
  // stale rows.
  if (!skipped_store)
    for (const MetalKvCacheAppendPlan& p : plans) cache.commit_metal_decode_append(p);
  // Each branch above has either returned an error or filled `output`, so the dereference always
  // finds a value.
  return std::move(*output);
}

}  // namespace vorel_metal::text
