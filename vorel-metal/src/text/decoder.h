// The decoder half of the GPU text model: one layer record per decoder layer, the rotary table
// builder, the configuration copy and the decoder's reusable staging buffers.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vorel-core/src/model/text_config.h"
#include "vorel-core/src/result.h"
#include "vorel-core/src/text/mrope.h"
#include "vorel-metal/src/model/tq1s_metal/buffers.h"
#include "vorel-metal/src/model/turboquant_weights.h"

namespace vorel_metal::text {

using vorel_core::Result;
using vorel_core::model::text_config::TextDecoderConfig;
using vorel_metal::model::TurboQuantWeightTensor;
using vorel_metal::model::tq1s_metal::buffers::MetalBufferHandle;

using SharedWeight = std::shared_ptr<const TurboQuantWeightTensor>;

// Weights and norm buffers are installed by the checkpoint loader; an empty projection slot is
// reported when a pass needs it.
struct TextDecoderLayer {
  std::optional<MetalBufferHandle> input_layernorm;
  SharedWeight q_proj, k_proj, v_proj, o_proj;
  std::optional<MetalBufferHandle> q_norm, k_norm;
  float input_layernorm_eps = 0, q_norm_eps = 0;
  std::uint32_t num_heads = 0, num_kv_heads = 0, head_dim = 0;
  std::optional<MetalBufferHandle> post_attention_layernorm;
  SharedWeight gate_proj, up_proj, down_proj;
  float post_attention_layernorm_eps = 0, k_norm_eps = 0;
};

// A GPU buffer that only grows; `staged_f32_len` values at its start hold staged data.
struct ReusableDecoderMetalBuffer {
  explicit ReusableDecoderMetalBuffer(std::string l) : label(std::move(l)) {}
  std::string label;
  std::optional<MetalBufferHandle> buffer;
  std::uint64_t staged_f32_len = 0;
};

struct GuardedDecoderBuffer {
  explicit GuardedDecoderBuffer(std::string label) : value(std::move(label)) {}
  std::mutex mutex;
  ReusableDecoderMetalBuffer value;
};

struct TextDecoder {
  std::vector<TextDecoderLayer> layers;
  vorel_core::text::mrope::InterleavedMRoPE rotary;
  TextDecoderConfig config;
  std::shared_ptr<GuardedDecoderBuffer> attention_mask, rope_query_cos, rope_query_sin, rope_cache_cos, rope_cache_sin;
  std::optional<MetalBufferHandle> final_norm_weight;
  float final_norm_eps = 0;

  // Empty layer records, rotary sections from rope_scaling (24, 20, 20 unless it has three),
  // buffers without GPU memory; the rotary table's error passes through.
  static Result<TextDecoder> new_strict_metal_skeleton(const TextDecoderConfig& config);
};

}  // namespace vorel_metal::text
