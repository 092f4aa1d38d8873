// The quantised KV cache of the decoder: K8 keys and V4 values in the 32-element rotated block
// domain, two fp16 scales per block (see tq_kv_cache.metal.cpp for the bytes). The buffers of one
// cache tensor, their allocation (one tensor, or every layer at once in two flat parents), the size
// checks of readers and writers, the three stores, the K|V -> cache projection and the expansions
// of cached keys and values into plain f32 / f16 tensors for the precomputed-key attention.
//
// Every encoder checks its shapes, the cache window it writes or reads and every buffer it binds
// before it encodes anything; a failed check leaves the recording's encoder untouched.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "vorel-core/src/result.h"
#include "vorel-metal/src/model/tq1s_metal/activation_quant.h"
#include "vorel-metal/src/model/tq1s_metal/buffers.h"
#include "vorel-metal/src/model/tq1s_metal/qa_projection.h"
#include "vorel-metal/src/model/tq1s_metal/recording.h"
#include "vorel-metal/src/model/tq1s_metal/runtime.h"

namespace vorel_metal::model::tq1s_metal {

using buffers::MetalBufferHandle;
using recording::Tq1sCommandBufferRecording;
using vorel_core::Result;

// One cache tensor (the keys or the values of one layer): `lane_count` x `lane_capacity` slots of
// `num_kv_heads` heads, as a view into two parent buffers. Kernels bind the parents at the offsets
// and index blocks from 0.
struct Tq1sMetalKvCacheBuffers {
  MetalBufferHandle scales;  // fp16 pairs, 4 bytes per block
  MetalBufferHandle qs;      // 32 (K8) or 16 (V4) code bytes per block
  std::uint64_t scales_offset = 0;
  std::uint64_t qs_offset = 0;
  std::uint64_t scales_bytes = 0;
  std::uint64_t qs_bytes = 0;

  // K8 keys: accounting sites label + ".scales" / ".qs", buffer labels "k8_kv_cache.scales" / ".qs".
  static Result<Tq1sMetalKvCacheBuffers> allocate_k8(std::uint64_t num_kv_heads, std::uint64_t head_dim,
                                                     std::uint64_t lane_count, std::uint64_t lane_capacity,
                                                     std::string_view label);
  // V4 values ("tq4_kv_cache.*").
  static Result<Tq1sMetalKvCacheBuffers> allocate(std::uint64_t num_kv_heads, std::uint64_t head_dim,
                                                  std::uint64_t lane_count, std::uint64_t lane_capacity,
                                                  std::string_view label);
  // `num_layers` views into one flat scales parent and one flat codes parent (".scales.flat",
  // ".qs.flat"); layer i starts at i times one layer's bytes. No layers: nothing is allocated.
  static Result<std::vector<Tq1sMetalKvCacheBuffers>> allocate_layered_k8(std::uint64_t num_layers,
                                                                          std::uint64_t num_kv_heads,
                                                                          std::uint64_t head_dim,
                                                                          std::uint64_t lane_count,
                                                                          std::uint64_t lane_capacity,
                                                                          std::string_view label);
  static Result<std::vector<Tq1sMetalKvCacheBuffers>> allocate_layered_tq4(std::uint64_t num_layers,
                                                                           std::uint64_t num_kv_heads,
                                                                           std::uint64_t head_dim,
                                                                           std::uint64_t lane_count,
                                                                           std::uint64_t lane_capacity,
                                                                           std::string_view label);
};

// The view holds the blocks of `lane_count` x `lane_capacity` slots and lies inside its parents.
// Messages begin with `label`.
Result<void> validate_k8_kv_cache_sizes(const Tq1sMetalKvCacheBuffers& cache, std::uint64_t num_kv_heads,
                                        std::uint64_t head_dim, std::uint64_t lane_count, std::uint64_t lane_capacity,
                                        std::string_view label);
Result<void> validate_tq4_kv_cache_sizes(const Tq1sMetalKvCacheBuffers& cache, std::uint64_t num_kv_heads,
                                         std::uint64_t head_dim, std::uint64_t lane_count, std::uint64_t lane_capacity,
                                         std::string_view label);

// The stores write input rows input_token_offset .. input_token_offset + token_count - 1
// (kv_hidden_size = num_kv_heads * head_dim f32 each; element d of head h of row t at
// t * kv_hidden_size + h * head_dim + d) into slots cache_token_offset .. of lane lane_idx. A token
// count of 0 encodes nothing.

// Keys already normalised.
Result<void> encode_quantize_and_store_k_tq8_v_tq4(Tq1sCommandBufferRecording& recording,
                                                   const MetalBufferHandle& key_input,
                                                   const MetalBufferHandle& value_input,
                                                   const Tq1sMetalKvCacheBuffers& key_cache,
                                                   const Tq1sMetalKvCacheBuffers& value_cache, std::uint64_t lane_idx,
                                                   std::uint64_t lane_count, std::uint64_t cache_token_offset,
                                                   std::uint64_t input_token_offset, std::uint64_t token_count,
                                                   std::uint64_t lane_capacity, std::uint64_t num_kv_heads,
                                                   std::uint64_t kv_hidden_size, std::uint64_t head_dim);

// The per-head key RMSNorm (weight of head_dim f32, `eps`) inside the store; head_dim at most 256.
Result<void> encode_k_norm_then_quantize_and_store_k_tq8_v_tq4(
    Tq1sCommandBufferRecording& recording, const MetalBufferHandle& key_input, const MetalBufferHandle& k_norm_weight,
    const MetalBufferHandle& value_input, const Tq1sMetalKvCacheBuffers& key_cache,
    const Tq1sMetalKvCacheBuffers& value_cache, std::uint64_t lane_idx, std::uint64_t lane_count, float eps,
    std::uint64_t cache_token_offset, std::uint64_t input_token_offset, std::uint64_t token_count,
    std::uint64_t lane_capacity, std::uint64_t num_kv_heads, std::uint64_t kv_hidden_size, std::uint64_t head_dim);

// The keys alone, for rows whose values the K|V -> cache projection has written.
Result<void> encode_k_norm_then_quantize_and_store_k_only_tq8(
    Tq1sCommandBufferRecording& recording, const MetalBufferHandle& key_input, const MetalBufferHandle& k_norm_weight,
    const Tq1sMetalKvCacheBuffers& key_cache, std::uint64_t lane_idx, std::uint64_t lane_count,
    std::uint64_t cache_token_offset, std::uint64_t input_token_offset, float eps, std::uint64_t token_count,
    std::uint64_t lane_capacity, std::uint64_t num_kv_heads, std::uint64_t kv_hidden_size, std::uint64_t head_dim);

// The paired TQ6 quantised-activation K and V projection (the tile of tq6_1s_mul_mm2_prerot_qa):
// keys as f32 rows [token][out_rows] into `key_output`, values quantised straight into
// `value_cache` at slots cache_token_offset .. of lane lane_idx. Batch row t is token t, so
// input_token_offset must be 0 (the key-only store then reads the keys of the same rows).
Result<void> encode_project_hidden_prerot_qa_mul_mm2_kf32_v_to_quantized_cache_dispatch(
    Tq1sCommandBufferRecording& recording, const Tq1sQaWeight& key_weight, const Tq1sQaWeight& value_weight,
    const Tq1sQuantizedActivationBuffers& activations, const runtime::Tq1sProjectionLayout& layout,
    const MetalBufferHandle& key_output, const Tq1sMetalKvCacheBuffers& value_cache, std::uint64_t lane_idx,
    std::uint64_t lane_count, std::uint64_t cache_token_offset, std::uint64_t input_token_offset,
    std::uint64_t token_count, std::uint64_t lane_capacity, std::uint64_t num_kv_heads, std::uint64_t head_dim);

// Cached keys and values expanded for the precomputed-key attention, from the attention parameter
// record (Tq1sRopedCacheSequenceAttentionParams, already in `attention_params`): rows 0 .. key_len - 1
// of lane lane_idx, [key_len][num_kv_heads][head_dim] in a transient buffer of slot
// roped_cache_rotated_k (keys) or roped_cache_canon_v (values). Keys get their rotary phase from
// row k of `cos` / `sin` unless the record's skip_k_rope is set. The record must agree with the
// layout and the lane geometry given here.
Result<MetalBufferHandle> encode_precompute_roped_k8_cache_keys(Tq1sCommandBufferRecording& recording,
                                                                const Tq1sMetalKvCacheBuffers& key_cache,
                                                                const MetalBufferHandle& cos,
                                                                const MetalBufferHandle& sin,
                                                                const runtime::Tq1sSequenceAttentionLayout& layout,
                                                                std::uint64_t lane_count, std::uint64_t lane_capacity,
                                                                const MetalBufferHandle& attention_params);
// f16 keys.
Result<MetalBufferHandle> encode_precompute_roped_k8_cache_keys_f16(
    Tq1sCommandBufferRecording& recording, const Tq1sMetalKvCacheBuffers& key_cache, const MetalBufferHandle& cos,
    const MetalBufferHandle& sin, const runtime::Tq1sSequenceAttentionLayout& layout, std::uint64_t lane_count,
    std::uint64_t lane_capacity, const MetalBufferHandle& attention_params);
Result<MetalBufferHandle> encode_precompute_tq4_cache_values(Tq1sCommandBufferRecording& recording,
                                                             const Tq1sMetalKvCacheBuffers& value_cache,
                                                             const runtime::Tq1sSequenceAttentionLayout& layout,
                                                             std::uint64_t lane_count, std::uint64_t lane_capacity,
                                                             const MetalBufferHandle& attention_params);
Result<MetalBufferHandle> encode_precompute_tq4_cache_values_f16(Tq1sCommandBufferRecording& recording,
                                                                 const Tq1sMetalKvCacheBuffers& value_cache,
                                                                 const runtime::Tq1sSequenceAttentionLayout& layout,
                                                                 std::uint64_t lane_count,
                                                                 std::uint64_t lane_capacity,
                                                                 const MetalBufferHandle& attention_params);

}  // namespace vorel_metal::model::tq1s_metal
