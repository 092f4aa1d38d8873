// The QKV stage of a decoder layer: input RMSNorm, rotation into the weights' block-rotated domain
// (optionally scaled by q_proj's AWQ inverse scales), the Q, K and V projections, the q/k head norms
// and the queries' rotary phase. Three routes, chosen by the weight formats and the switches:
// quantised activations (all three weights TQ6, TQ6_QA_DISABLE off), un-rotated
// (STRICT_METAL_PREFILL_DISABLE_QKV_PREROT) and rotate-then-project (the default). Everything is
// encoded into the caller's recording; nothing waits. A failed check returns its error and leaves
// dispatches encoded earlier in the recording (the caller drops it).
#pragma once

#include <cstdint>

#include "vorel-core/src/result.h"
#include "vorel-core/src/text/turboquant.h"
#include "vorel-metal/src/model/tq1s_metal/buffers.h"
#include "vorel-metal/src/model/tq1s_metal/kv_cache.h"
#include "vorel-metal/src/model/tq1s_metal/recording.h"
#include "vorel-metal/src/model/tq1s_metal/runtime.h"

namespace vorel_metal::model::tq1s_metal {

using buffers::MetalBufferHandle;
using buffers::Tq1sMetalTensorBuffers;
using recording::Tq1sCommandBufferRecording;
using runtime::Tq1sProjectionLayout;
using vorel_core::Result;

// One projection weight of the stage: format, GPU buffers and the window it is applied with.
struct Tq1sQkvWeight {
  vorel_core::text::turboquant::TurboQuantWeightFormat format;
  const Tq1sMetalTensorBuffers& buffers;
  Tq1sProjectionLayout layout;
};

struct Tq1sQkvWeights {
  Tq1sQkvWeight q, k, v;
};

// Where the layer lets the paired QA K|V projection write values straight into the value cache.
struct Tq1sValueCacheHandoff {
  const Tq1sMetalKvCacheBuffers& value_cache;
  std::uint64_t lane_idx = 0;
  std::uint64_t lane_count = 0;
  std::uint64_t cache_write_offset = 0;
  std::uint64_t input_token_offset = 0;
  std::uint64_t lane_capacity = 0;
  std::uint64_t num_kv_heads = 0;
  std::uint64_t head_dim = 0;
};

// Norm weights and epsilons; null pointers are absent optional inputs.
struct Tq1sQkvNorms {
  const MetalBufferHandle* pre_norm_weight = nullptr;  // input_layernorm, hidden_dim values
  const MetalBufferHandle* awq_inverse_scales = nullptr;  // q_proj's, hidden_dim values
  const MetalBufferHandle& q_norm;
  const MetalBufferHandle& k_norm;
  float input_norm_eps = 0.0f;
  float q_norm_eps = 0.0f;
  float k_norm_eps = 0.0f;
};

struct Tq1sQkvShape {
  std::uint64_t rows = 0;
  std::uint64_t hidden_dim = 0;
  std::uint64_t q_hidden = 0;
  std::uint64_t kv_hidden = 0;
  std::uint64_t head_dim = 0;
};

// The stage's buffers (f32 rows); null pointers are absent optional buffers.
struct Tq1sQkvBuffers {
  const MetalBufferHandle* pre_norm_hidden = nullptr;  // rows x hidden_dim
  const MetalBufferHandle* rotated_hidden = nullptr;   // rows x hidden_dim; else scratch qkv_rotated_hidden
  const MetalBufferHandle& q_proj;                     // rows x q_hidden
  const MetalBufferHandle& k_proj;                     // rows x kv_hidden, keys before their head norm
  const MetalBufferHandle& q_out;                      // rows x q_hidden, normalised, un-phased (un-fused)
  const MetalBufferHandle& k_out;                      // rows x kv_hidden, normalised keys
  const MetalBufferHandle& v_out;                      // rows x kv_hidden
  const MetalBufferHandle& q_rot;                      // rows x q_hidden, normalised and phased
  const MetalBufferHandle& query_cos;                  // rows x head_dim
  const MetalBufferHandle& query_sin;
};

// The bf16-prefix input: rows below bf16_rows as bf16 from element `bf16_offset` of `bf16`, the
// others f32 from `f32` at their absolute row (`f32` holds rows x hidden_dim).
struct Tq1sQkvBf16PrefixInput {
  const MetalBufferHandle& bf16;
  std::uint64_t bf16_offset = 0;
  std::uint64_t bf16_rows = 0;
  const MetalBufferHandle& f32;
};

// rows x row_width f32: RMSNorm with `weight` (row_width values), times `awq` when given, each
// 32-value block rotated (tq1s_rms_norm_rotate_hidden_to / tq1s_rms_norm_awq_rotate_hidden_to).
// No rows or no width encodes nothing.
Result<void> encode_rms_norm_rotate_hidden_to_buffer_with_buffer_weight(Tq1sCommandBufferRecording& recording,
                                                                       const MetalBufferHandle& input,
                                                                       const MetalBufferHandle& out,
                                                                       const MetalBufferHandle& weight,
                                                                       std::uint64_t rows, std::uint64_t row_width,
                                                                       float eps, const MetalBufferHandle* awq);

// As above, rows below bf16_rows read as bf16 from element `bf16_offset` of `bf16_input`, the others
// from `f32_rows` at their absolute row.
Result<void> encode_rms_norm_rotate_hidden_bf16_prefix_f32_suffix_to_buffer_with_buffer_weight(
    Tq1sCommandBufferRecording& recording, const MetalBufferHandle& bf16_input, std::uint64_t bf16_offset,
    std::uint64_t bf16_rows, const MetalBufferHandle& f32_rows, const MetalBufferHandle& out, float eps,
    const MetalBufferHandle& weight, std::uint64_t rows, std::uint64_t row_width, const MetalBufferHandle* awq);

// The stage for f32 input rows. True when the values went into the value cache through `handoff`.
Result<bool> encode_qkv_forward_prerot_from_buffer_to_buffers(Tq1sCommandBufferRecording& recording,
                                                              const Tq1sQkvWeights& weights,
                                                              const MetalBufferHandle& input,
                                                              const Tq1sQkvNorms& norms, const Tq1sQkvShape& shape,
                                                              const Tq1sQkvBuffers& buffers,
                                                              const Tq1sValueCacheHandoff* handoff);

// The stage for a bf16 prefix followed by f32 rows; requires the pre-rotation buffer, the
// rotate-then-project route and the fused norm-and-rotate.
Result<bool> encode_qkv_forward_prerot_from_bf16_prefix_f32_suffix_to_buffers(
    Tq1sCommandBufferRecording& recording, const Tq1sQkvWeights& weights, const Tq1sQkvBf16PrefixInput& input,
    const Tq1sQkvNorms& norms, const Tq1sQkvShape& shape, const Tq1sQkvBuffers& buffers,
    const Tq1sValueCacheHandoff* handoff);

}  // namespace vorel_metal::model::tq1s_metal
