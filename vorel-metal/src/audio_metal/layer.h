// One pre-norm transformer layer of the audio tower, appended to a caller's compute encoder: over
// every row of a window (plain or windowed attention), or over the new rows of a streaming window
// whose keys and values go into the layer's K/V rings. Neither commits nor waits.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "vorel-core/src/result.h"
#include "vorel-metal/src/audio_metal/buffers.h"
#include "vorel-metal/src/audio_metal/tq4.h"

namespace vorel_metal::audio_metal::layer {

using buffers::AudioMetalBuffer;
using buffers::AudioMetalRuntime;
using tq4::AudioMetalTq4Weight;
using vorel_core::Result;
using Encoder = platform::metal::ComputeCommandEncoder;

// Whole-window layers refuse plain attention while on (kept with the other process-wide switches).
using model::tq1s_metal::features::AUDIO_ENCODER_KV_CACHE_REQUIRE;
using model::tq1s_metal::features::AUDIO_ENCODER_SLICED_REQUIRE;

struct AudioMetalEncoderConfig {
  std::uint64_t d_model = 0;
  std::uint64_t n_heads = 0;
  std::uint64_t head_dim = 0;
  std::uint64_t ffn_dim = 0;
  float layer_norm_eps = 1e-5f;

  // The first failing rule: widths non-zero, head_dim <= 128, n_heads * head_dim == d_model.
  Result<void> validate() const;
};

struct AudioMetalLayerWeights {
  AudioMetalBuffer self_attn_layer_norm_weight, self_attn_layer_norm_bias;
  AudioMetalTq4Weight q_proj;
  AudioMetalBuffer q_proj_bias;
  AudioMetalTq4Weight k_proj;
  AudioMetalBuffer k_proj_bias;
  AudioMetalTq4Weight v_proj;
  AudioMetalBuffer v_proj_bias;
  AudioMetalTq4Weight out_proj;
  AudioMetalBuffer out_proj_bias;
  AudioMetalBuffer final_layer_norm_weight, final_layer_norm_bias;
  AudioMetalTq4Weight fc1;
  AudioMetalBuffer fc1_bias;
  AudioMetalTq4Weight fc2;
  AudioMetalBuffer fc2_bias;
};

struct AudioMetalLayerScratch {
  AudioMetalBuffer pre_norm_1, q_proj, k_proj, v_proj, attn_context, o_proj_out, post_attn_residual, pre_norm_2;
  AudioMetalBuffer fc1_out, fc1_act, fc2_out;
  AudioMetalBuffer token_hidden_rot_f32, token_mm_out_f32, ffn_mm_out_f32;
  AudioMetalBuffer staged_f32;  // activation rows staged for the products (tq4::staged_elements)
  AudioMetalBuffer mask_placeholder;
  std::uint64_t capacity_frames = 0;

  static Result<AudioMetalLayerScratch> create(const AudioMetalEncoderConfig& config, std::uint64_t n);
};

struct AudioLayerAttention {
  struct Plain {};
  struct Sliced {
    std::uint64_t num_windows = 0;
    std::uint64_t lookahead = 0;
    AudioMetalBuffer cu_seqlens;  // num_windows + 1 u32 boundaries
  };
  std::variant<Plain, Sliced> form;
};

Result<void> encode_layer_forward(AudioMetalRuntime& runtime, Encoder& encoder, const AudioMetalBuffer& input,
                                  const AudioMetalBuffer& output, const AudioMetalLayerScratch& scratch,
                                  const AudioMetalLayerWeights& weights, const AudioMetalEncoderConfig& config,
                                  std::uint64_t n, const AudioLayerAttention& attention);

// The n_queries new rows at logical positions query_start.. of a window of total_keys rows; ring
// row (kv_head + p) % kv_capacity holds logical position p.
struct AudioLayerKvRing {
  const AudioMetalBuffer& k_ring;
  const AudioMetalBuffer& v_ring;
  std::uint64_t total_keys = 0, query_start = 0, n_queries = 0, lookahead = 0, tokens_per_window = 0;
  std::uint64_t kv_head = 0, kv_capacity = 0;
};
Result<void> encode_layer_forward_incremental_kv(AudioMetalRuntime& runtime, Encoder& encoder,
                                                 const AudioMetalBuffer& input, const AudioMetalBuffer& output,
                                                 const AudioMetalLayerScratch& scratch,
                                                 const AudioMetalLayerWeights& weights,
                                                 const AudioMetalEncoderConfig& config, const AudioLayerKvRing& ring);

// Checks a one-window cu_seqlens list ([0, seq_len]); the caller then uses plain attention.
Result<void> build_windowed_mask_into_workspace(std::uint64_t seq_len, const std::vector<std::uint32_t>& cu_seqlens);

}  // namespace vorel_metal::audio_metal::layer
