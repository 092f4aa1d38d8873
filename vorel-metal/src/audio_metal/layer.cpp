/*
 * Encodes one transformer layer into the caller's compute encoder, so an error can leave part of
 * the layer already encoded there. Both forward functions share the same front (encode_qkv) and
 * back (encode_after_attention) and differ in the attention between them. The whole-window form
 * attends over the K and V rows just computed; the incremental form first copies them into the
 * ring buffers and attends over the rings. Intermediate rows travel through the scratch buffers,
 * so the order of the calls is the data flow, and the row count must not exceed the one the
 * scratch was created with.
 */
#include "vorel-metal/src/audio_metal/layer.h"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>

#include "vorel-metal/src/audio_metal/kernels.h"

namespace vorel_metal::audio_metal::layer {

using vorel_core::fail;
namespace k = audio_metal::kernels;

Result<void> AudioMetalEncoderConfig::validate() const {
  if (d_model == 0) return fail("audio metal layer: d_model must be > 0");
  if (n_heads == 0) return fail("audio metal layer: n_heads must be > 0");
  if (head_dim == 0) return fail("audio metal layer: head_dim must be > 0");
  if (head_dim > 128) return fail("audio metal layer: head_dim must be <= 128 for the SDPA kernel threadgroup size");
  // The quotient is tested first so that the product cannot overflow: n_heads <= d_model /
  // head_dim implies n_heads * head_dim <= d_model. The product then catches remainders. With
  // d_model 1280 and head_dim 64, 20 heads pass and 21 fail on the quotient; with d_model 100 and
  // head_dim 64, one head passes the quotient but fails because 64 != 100. The zero check on
  // head_dim has to stay ahead of this division.
  if (n_heads > d_model / head_dim || n_heads * head_dim != d_model)
    return fail("audio metal layer: n_heads * head_dim must equal d_model");
  if (ffn_dim == 0) return fail("audio metal layer: ffn_dim must be > 0");
  return {};
}

Result<AudioMetalLayerScratch> AudioMetalLayerScratch::create(const AudioMetalEncoderConfig& config, std::uint64_t n) {
  ZOV_TRY(config.validate());
  if (n == 0) return fail("audio metal layer: n_frames must be > 0");
  const std::uint64_t d = n * config.d_model, f = n * config.ffn_dim;
  const auto bf16 = [](std::uint64_t count, const char* label) { return buffers::allocate_bf16_buffer(count, label); };
  const auto f32 = [](std::uint64_t count, const char* label) { return buffers::allocate_f32_buffer(count, label); };
  AudioMetalBuffer pre_norm_1 = ZOV_TRY(bf16(d, "audio_metal.scratch.pre_norm_1"));
  AudioMetalBuffer q = ZOV_TRY(bf16(d, "audio_metal.scratch.q_proj"));
  AudioMetalBuffer kk = ZOV_TRY(bf16(d, "audio_metal.scratch.k_proj"));
  AudioMetalBuffer v = ZOV_TRY(bf16(d, "audio_metal.scratch.v_proj"));
  AudioMetalBuffer ctx = ZOV_TRY(bf16(d, "audio_metal.scratch.attn_context"));
  // The forward encoders below fuse bias, GELU and residual into the products, so they leave
  // o_proj_out, fc1_out, fc2_out and the rot, mm and ffn_mm buffers alone. The substep trace in
  // layer_trace.cpp needs them to hold each step's result separately.
  AudioMetalBuffer o = ZOV_TRY(bf16(d, "audio_metal.scratch.o_proj_out"));
  AudioMetalBuffer res = ZOV_TRY(bf16(d, "audio_metal.scratch.post_attn_residual"));
  AudioMetalBuffer pre_norm_2 = ZOV_TRY(bf16(d, "audio_metal.scratch.pre_norm_2"));
  AudioMetalBuffer fc1_out = ZOV_TRY(bf16(f, "audio_metal.scratch.fc1_out"));
  AudioMetalBuffer fc1_act = ZOV_TRY(bf16(f, "audio_metal.scratch.fc1_act"));
  AudioMetalBuffer fc2_out = ZOV_TRY(bf16(d, "audio_metal.scratch.fc2_out"));
  AudioMetalBuffer rot = ZOV_TRY(f32(d, "audio_metal.scratch.token_hidden_rot_f32"));
  AudioMetalBuffer mm = ZOV_TRY(f32(d, "audio_metal.scratch.token_mm_out_f32"));
  AudioMetalBuffer ffn_mm = ZOV_TRY(f32(f, "audio_metal.scratch.ffn_mm_out_f32"));
  // Staged rows of any row count up to n (a column's padding is under 64 rows).
  AudioMetalBuffer staged = ZOV_TRY(f32((n + 63) * std::max(config.d_model, config.ffn_dim),
                                        "audio_metal.scratch.staged_f32"));
  // One element is enough because plain attention runs without a mask; the buffer only fills the
  // mask argument of encode_sdpa.
  AudioMetalBuffer mask = ZOV_TRY(bf16(1, "audio_metal.scratch.mask_placeholder"));
  // Aggregate initialization goes by position, so this list must follow the field order of the
  // struct. The buffers share one type, and two swapped entries would still compile.
  return AudioMetalLayerScratch{std::move(pre_norm_1), std::move(q),       std::move(kk),      std::move(v),
                                std::move(ctx),        std::move(o),       std::move(res),     std::move(pre_norm_2),
                                std::move(fc1_out),    std::move(fc1_act), std::move(fc2_out), std::move(rot),
                                std::move(mm),         std::move(ffn_mm),  std::move(staged),  std::move(mask),
                                n};
}

namespace {

// Steps 1-5: layer norm, the rows staged once (rotated), then the Q, K and V products with their biases.
Result<void> encode_qkv(AudioMetalRuntime& r, Encoder& e, const AudioMetalBuffer& input,
                        const AudioMetalLayerScratch& s, const AudioMetalLayerWeights& w,
                        const AudioMetalEncoderConfig& c, std::uint64_t n) {
  const std::uint64_t d = c.d_model;
  ZOV_TRY(k::encode_layer_norm(r, e, input, w.self_attn_layer_norm_weight, w.self_attn_layer_norm_bias, s.pre_norm_1,
                               n, d, c.layer_norm_eps));
  // Q, K and V all multiply the same normalized rows, so one staging serves the three products.
  // Nothing may restage staged_f32 until the last of them is encoded.
  ZOV_TRY(tq4::encode_stage_rotated_bf16(r, e, s.pre_norm_1, s.staged_f32, n, d));
  // The tuples hold pointers, so the loop refers to the weights and scratch buffers in place
  // instead of copying them.
  for (const auto& [weight, bias, out] : {std::tuple{&w.q_proj, &w.q_proj_bias, &s.q_proj},
                                          std::tuple{&w.k_proj, &w.k_proj_bias, &s.k_proj},
                                          std::tuple{&w.v_proj, &w.v_proj_bias, &s.v_proj}})
    ZOV_TRY(tq4::encode_tq4_staged_project(r, e, s.staged_f32, *weight, *bias, *out, n, d, tq4::Tq4Epilogue::Bias));
  return {};
}

// Steps 7-14: output projection with the residual, second norm, fc1 with GELU, fc2 with the residual
// into `output`; each product reads rows staged once and writes through its epilogue.
Result<void> encode_after_attention(AudioMetalRuntime& r, Encoder& e, const AudioMetalBuffer& input,
                                    const AudioMetalBuffer& output, const AudioMetalLayerScratch& s,
                                    const AudioMetalLayerWeights& w, const AudioMetalEncoderConfig& c,
                                    std::uint64_t n) {
  const std::uint64_t d = c.d_model, f = c.ffn_dim;
  using tq4::Tq4Epilogue;
  ZOV_TRY(tq4::encode_stage_rotated_bf16(r, e, s.attn_context, s.staged_f32, n, d));
  // BiasResidual adds the layer's input to the projection, so post_attn_residual already holds the
  // sum that the second norm reads and that the last product adds again.
  ZOV_TRY(tq4::encode_tq4_staged_project(r, e, s.staged_f32, w.out_proj, w.out_proj_bias, s.post_attn_residual, n, d,
                                         Tq4Epilogue::BiasResidual, &input));
  ZOV_TRY(k::encode_layer_norm(r, e, s.post_attn_residual, w.final_layer_norm_weight, w.final_layer_norm_bias,
                               s.pre_norm_2, n, d, c.layer_norm_eps));
  ZOV_TRY(tq4::encode_stage_rotated_bf16(r, e, s.pre_norm_2, s.staged_f32, n, d));
  ZOV_TRY(tq4::encode_tq4_staged_project(r, e, s.staged_f32, w.fc1, w.fc1_bias, s.fc1_act, n, f, Tq4Epilogue::BiasGelu));
  // This staging has width f where the others in the layer have width d, which is why the staged
  // buffer is sized by the larger of the two.
  ZOV_TRY(tq4::encode_stage_rotated_bf16(r, e, s.fc1_act, s.staged_f32, n, f));
  // The caller's output is written only by this last product, with post_attn_residual, not the
  // layer input, as its residual.
  return tq4::encode_tq4_staged_project(r, e, s.staged_f32, w.fc2, w.fc2_bias, output, n, d, Tq4Epilogue::BiasResidual,
                                        &s.post_attn_residual);
}

}  // namespace

Result<void> encode_layer_forward(AudioMetalRuntime& runtime, Encoder& encoder, const AudioMetalBuffer& input,
                                  const AudioMetalBuffer& output, const AudioMetalLayerScratch& scratch,
                                  const AudioMetalLayerWeights& weights, const AudioMetalEncoderConfig& config,
                                  std::uint64_t n, const AudioLayerAttention& attention) {
  ZOV_TRY(encode_qkv(runtime, encoder, input, scratch, weights, config, n));
  // A default-constructed form holds Plain, the first alternative, so get_if returns null and the
  // else branch runs.
  if (const auto* sliced = std::get_if<AudioLayerAttention::Sliced>(&attention.form)) {
    ZOV_TRY(k::encode_sdpa_chunked_lookahead(runtime, encoder, scratch.q_proj, scratch.k_proj, scratch.v_proj,
                                             scratch.attn_context, sliced->cu_seqlens, n, config.n_heads,
                                             config.head_dim, sliced->num_windows, sliced->lookahead));
  } else {
    // The Q, K and V work is already in the encoder when this check fails, so the caller has to
    // abandon the encoder's work instead of committing it.
    if (AUDIO_ENCODER_SLICED_REQUIRE.load() != 0)
      return fail(fmt::format("debug_audio_encoder_sliced_require: audio encoder layer fell back to plain SDPA "
                              "(n_frames={}, no mask). Sliced kernel was not used.",
                              n));
    ZOV_TRY(k::encode_sdpa(runtime, encoder, scratch.q_proj, scratch.k_proj, scratch.v_proj, scratch.attn_context,
                           scratch.mask_placeholder, n, config.n_heads, config.head_dim));
  }
  return encode_after_attention(runtime, encoder, input, output, scratch, weights, config, n);
}

Result<void> encode_layer_forward_incremental_kv(AudioMetalRuntime& runtime, Encoder& encoder,
                                                 const AudioMetalBuffer& input, const AudioMetalBuffer& output,
                                                 const AudioMetalLayerScratch& scratch,
                                                 const AudioMetalLayerWeights& weights,
                                                 const AudioMetalEncoderConfig& config, const AudioLayerKvRing& ring) {
  const std::uint64_t m = ring.n_queries, d = config.d_model, c = ring.kv_capacity;
  // Checked before anything is encoded, and before the modulo below, which would divide by zero.
  if (c == 0) return fail("audio metal layer: kv_capacity must be > 0");
  ZOV_TRY(encode_qkv(runtime, encoder, input, scratch, weights, config, m));
  // Ring row of the first new position. With kv_capacity 8, kv_head 3 and query_start 3 it is 6.
  // Four new rows then give first = min(4, 8 - 6) = 2, so source rows 0 and 1 go to ring rows 6
  // and 7, and rows 2 and 3 to ring rows 0 and 1. One split is enough as long as n_queries is at
  // most kv_capacity.
  const std::uint64_t w = (ring.kv_head + ring.query_start) % c;
  // Keys, then values; a run that passes the ring's end is split there.
  const std::uint64_t first = std::min(m, c - w);
  for (const auto& [src, dst] : {std::pair{&scratch.k_proj, &ring.k_ring}, std::pair{&scratch.v_proj, &ring.v_ring}}) {
    ZOV_TRY(k::encode_copy_rows_bf16(runtime, encoder, *src, *dst, 0, w, first, d, d, d));
    if (first < m) ZOV_TRY(k::encode_copy_rows_bf16(runtime, encoder, *src, *dst, first, 0, m - first, d, d, d));
  }
  k::AudioSdpaKvCacheShape shape;
  shape.total_keys = ring.total_keys;
  shape.n_queries = m;
  shape.query_start = ring.query_start;
  shape.n_heads = config.n_heads;
  shape.head_dim = config.head_dim;
  shape.lookahead = ring.lookahead;
  shape.tokens_per_window = ring.tokens_per_window;
  shape.kv_head = ring.kv_head;
  shape.kv_capacity = c;
  // Queries come from scratch and cover the new rows only, while keys and values come from the
  // rings. The copies above must be encoded first, because the new rows also attend to their own
  // keys and values.
  ZOV_TRY(k::encode_sdpa_kv_cache_lookahead(runtime, encoder, scratch.q_proj, ring.k_ring, ring.v_ring,
                                            scratch.attn_context, shape));
  return encode_after_attention(runtime, encoder, input, output, scratch, weights, config, m);
}

// Builds no mask despite the name: it only validates the boundary list. With seq_len 1500, the
// list [0, 1500] passes.
Result<void> build_windowed_mask_into_workspace(std::uint64_t seq_len, const std::vector<std::uint32_t>& cu_seqlens) {
  if (cu_seqlens.size() < 2) return fail("audio metal: cu_seqlens must describe at least one window");
  if (cu_seqlens.front() != 0) return fail("audio metal: cu_seqlens[0] must be 0");
  if (cu_seqlens.back() != seq_len) return fail("audio metal: cu_seqlens last entry must equal seq_len");
  // Reached only when the first and last entries are both 0, as in [0, 0], which cannot be
  // strictly increasing.
  if (seq_len == 0) return fail("audio metal: cu_seqlens must be strictly increasing");
  return {};
}

}  // namespace vorel_metal::audio_metal::layer
