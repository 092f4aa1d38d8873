// Attention of one decoder layer inside a command recording: over the K8/V4 cache with the rotary
// phase applied to keys as they are read (dense mask or none, a range-mask plan, or KV ranges), over
// keys and values already dequantised and phased (f32 or f16, with the grouped-query fusions), and
// over the compact slot lists of the sparse plans (exact slots with key biases; merged f16 buckets).
//
// Queries and outputs are f32 rows of num_heads x head_dim; query head h reads KV head
// min(h / groups, num_kv_heads - 1), groups = max(ceil(num_heads / num_kv_heads), 1). Every encoder
// checks its shapes and every buffer the kernel reads before it encodes the attention; the output
// comes from the recording's transient scratch.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "vorel-core/src/result.h"
#include "vorel-metal/src/model/tq1s_metal/audio_attention.h"
#include "vorel-metal/src/model/tq1s_metal/buffers.h"
#include "vorel-metal/src/model/tq1s_metal/kv_cache.h"
#include "vorel-metal/src/model/tq1s_metal/mask.h"
#include "vorel-metal/src/model/tq1s_metal/recording.h"
#include "vorel-metal/src/model/tq1s_metal/runtime.h"

namespace vorel_metal::model::tq1s_metal {

using runtime::Tq1sDecodeLaneLayout;
using runtime::Tq1sSequenceAttentionLayout;

// The attention output and the audio capture the request asked for (None when it asked for none).
struct Tq1sCachedAttentionOutput {
  MetalBufferHandle out;
  AudioAttentionRowMassPending capture;
};

// Dense mask (query_len x key_len f32) or none. Keys are slots 0 .. key_len - 1 of the lane, phased
// by slot (tables of key_len rows). Routes: the precompute switches, else the direct kernel.
Result<Tq1sCachedAttentionOutput> encode_attention_sequence_gqa_roped_cache_k8_v4(
    Tq1sCommandBufferRecording& recording, const MetalBufferHandle& q, const Tq1sMetalKvCacheBuffers& key_cache,
    const Tq1sMetalKvCacheBuffers& value_cache, const MetalBufferHandle& cos, const MetalBufferHandle& sin,
    const std::optional<MetalBufferHandle>& mask, const Tq1sSequenceAttentionLayout& layout,
    const Tq1sDecodeLaneLayout& lane, const AudioAttentionCaptureRequest& capture);

// Visibility from the plan's visible ranges, tested in the kernel (no dense mask), unless a
// precompute switch fills the plan's dense mask.
Result<Tq1sCachedAttentionOutput> encode_attention_sequence_gqa_roped_cache_k8_v4_range_mask(
    Tq1sCommandBufferRecording& recording, const MetalBufferHandle& q, const Tq1sMetalKvCacheBuffers& key_cache,
    const Tq1sMetalKvCacheBuffers& value_cache, const MetalBufferHandle& cos, const MetalBufferHandle& sin,
    const Tq1sRangeAttentionMaskPlan& plan, const Tq1sSequenceAttentionLayout& layout,
    const Tq1sDecodeLaneLayout& lane, const AudioAttentionCaptureRequest& capture);

// Keys from the slots of each range, phased by logical position; query row r (logical position
// query_logical_start + r) passes over later keys. The mask, when given, is keyed by logical
// position with `mask_stride` values per query row. cos / sin must hold a row for every logical
// position read, the mask every element read.
Result<MetalBufferHandle> encode_attention_sequence_gqa_roped_cache_k8_v4_ranges(
    Tq1sCommandBufferRecording& recording, const MetalBufferHandle& q, const Tq1sMetalKvCacheBuffers& key_cache,
    const Tq1sMetalKvCacheBuffers& value_cache, const MetalBufferHandle& cos, const MetalBufferHandle& sin,
    const std::optional<MetalBufferHandle>& mask, std::uint64_t num_heads, std::uint64_t num_kv_heads,
    std::uint64_t head_dim, std::uint64_t query_len, const Tq1sDecodeLaneLayout& lane,
    std::span<const Tq1sKvRange> ranges, std::uint32_t query_logical_start, std::uint32_t mask_stride);

// The Tq1sRopedCacheSequenceAttentionParams record of a call (slot
// roped_cache_sequence_attention_params).
Result<MetalBufferHandle> new_roped_cache_sequence_attention_params_buffer(
    Tq1sCommandBufferRecording& recording, const Tq1sSequenceAttentionLayout& layout,
    const Tq1sDecodeLaneLayout& lane, bool has_mask, std::uint32_t range_query_start,
    std::uint32_t range_visible_count);

struct Tq1sRangesAttentionBuffers {
  MetalBufferHandle params;
  MetalBufferHandle ranges;
};
// The ranges record and the copied ranges (12 bytes each, in order).
Result<Tq1sRangesAttentionBuffers> new_roped_cache_sequence_attention_ranges_buffers(
    Tq1sCommandBufferRecording& recording, std::uint64_t num_heads, std::uint64_t num_kv_heads,
    std::uint64_t head_dim, std::uint64_t query_len, const Tq1sDecodeLaneLayout& lane, bool has_mask,
    std::uint32_t mask_stride, std::uint32_t query_logical_start, std::span<const Tq1sKvRange> ranges);

// ---- Over keys and values already phased ----

// f32 keys and values [key_len][num_kv_heads][head_dim]; the grouped-query fusion switches pick the
// fused kernels. The layout is the caller's, already validated.
Result<void> encode_plain_sequence_attention_gqa(Tq1sCommandBufferRecording& recording, const MetalBufferHandle& q,
                                                 const MetalBufferHandle& k, const MetalBufferHandle& v,
                                                 const std::optional<MetalBufferHandle>& mask,
                                                 const MetalBufferHandle& out,
                                                 const Tq1sSequenceAttentionLayout& layout);
// f16 keys and values.
Result<void> encode_plain_sequence_attention_gqa_f16_kv(Tq1sCommandBufferRecording& recording,
                                                        const MetalBufferHandle& q, const MetalBufferHandle& k,
                                                        const MetalBufferHandle& v,
                                                        const std::optional<MetalBufferHandle>& mask,
                                                        const MetalBufferHandle& out,
                                                        const Tq1sSequenceAttentionLayout& layout);

// ---- Over the compact lists of the sparse plans ----

// Compact key c is slot source_indices[c] (u32), with key_bias[c] (f32) added and the plan's
// visibility rule applied. `compact` is the pass layout with key_len = the compact length; cos / sin
// hold full_key_len rows. Slots at or past full_key_len are passed over.
Result<void> encode_attention_sequence_gqa_roped_cache_k8_v4_exact_sparse(
    Tq1sCommandBufferRecording& recording, const MetalBufferHandle& q, const Tq1sMetalKvCacheBuffers& key_cache,
    const Tq1sMetalKvCacheBuffers& value_cache, const MetalBufferHandle& cos, const MetalBufferHandle& sin,
    const MetalBufferHandle& source_indices, const MetalBufferHandle& key_bias, std::uint64_t full_key_len,
    const Tq1sRangeAttentionMaskPlan& plan, const Tq1sSequenceAttentionLayout& compact,
    const Tq1sDecodeLaneLayout& lane, const MetalBufferHandle& out);

// Entry c averages slots source_indices[c] .. + max(source_lengths[c], 1) - 1 into one f16 key (at
// the phase of its first slot) and value, then attends over the merged entries; query row r (at
// position query_start + r) sees only entries that end at or before its position.
Result<void> encode_attention_sequence_gqa_roped_cache_k8_v4_sparse(
    Tq1sCommandBufferRecording& recording, const MetalBufferHandle& q, const Tq1sMetalKvCacheBuffers& key_cache,
    const Tq1sMetalKvCacheBuffers& value_cache, const MetalBufferHandle& cos, const MetalBufferHandle& sin,
    const MetalBufferHandle& source_indices, const MetalBufferHandle& source_lengths,
    const MetalBufferHandle& key_bias, std::uint64_t full_key_len, std::uint32_t query_start,
    const Tq1sSequenceAttentionLayout& compact, const Tq1sDecodeLaneLayout& lane, const MetalBufferHandle& out);

// Compact f16 keys and values [c][num_kv_heads][head_dim], key c phased with table row
// source_positions[c] (cos / sin hold full_key_len rows; entries past the tables are passed over), key_bias[c] added. With
// `causal` (source lengths and the position of query row 0), entries ending after a row's position
// are passed over.
struct Tq1sSparseCausality {
  MetalBufferHandle source_lengths;
  std::uint32_t query_start = 0;
};
Result<void> encode_attention_sequence_gqa_roped_f16_kv_key_bias(
    Tq1sCommandBufferRecording& recording, const MetalBufferHandle& q, const MetalBufferHandle& k,
    const MetalBufferHandle& v, const MetalBufferHandle& source_positions, const MetalBufferHandle& key_bias,
    const MetalBufferHandle& cos, const MetalBufferHandle& sin, const MetalBufferHandle& out,
    std::uint64_t full_key_len, const Tq1sSequenceAttentionLayout& compact, const Tq1sDecodeLaneLayout& lane,
    const std::optional<Tq1sSparseCausality>& causal = std::nullopt);

}  // namespace vorel_metal::model::tq1s_metal
