// The decoder-layer encoder: one text decoder layer (input norm, QKV stage, cache store, cached
// attention by mask kind, o_proj, residual and post-attention norm, SiLU MLP, final residual) encoded
// into the caller's recording, with its shapes, refs checks, the per-pass scratch of seventeen
// buffers and the in-place AWQ scaling of activation rows.
#pragma once

#include <cstdint>

#include "vorel-core/src/result.h"
#include "vorel-metal/src/model/tq1s_metal/audio_attention.h"
#include "vorel-metal/src/model/tq1s_metal/buffers.h"
#include "vorel-metal/src/model/tq1s_metal/kv_cache.h"
#include "vorel-metal/src/model/tq1s_metal/mask.h"
#include "vorel-metal/src/model/tq1s_metal/recording.h"
#include "vorel-metal/src/model/tq1s_metal/runtime.h"
#include "vorel-metal/src/model/turboquant_weights.h"

namespace vorel_metal::model::tq1s_metal {

using buffers::MetalBufferHandle;
using recording::Tq1sCommandBufferRecording;
using vorel_core::Result;

// Shapes of one layer call (all u64): `rows` is the pass's token count.
struct Tq1sPrefillLayerDims {
  std::uint64_t rows = 0;
  std::uint64_t input_token_offset = 0;
  std::uint64_t hidden_dim = 0;
  std::uint64_t q_hidden = 0;
  std::uint64_t kv_hidden = 0;
  std::uint64_t intermediate_dim = 0;
  std::uint64_t head_dim = 0;
  std::uint64_t num_heads = 0;
  std::uint64_t num_kv_heads = 0;
};

// What one layer call borrows: the seven weights, the norm weights, this layer's cache, the write
// offset, the lane and the four epsilons.
struct Tq1sPrefillLayerRefs {
  const TurboQuantWeightTensor& q_proj;
  const TurboQuantWeightTensor& k_proj;
  const TurboQuantWeightTensor& v_proj;
  const TurboQuantWeightTensor& o_proj;
  const TurboQuantWeightTensor& gate_proj;
  const TurboQuantWeightTensor& up_proj;
  const TurboQuantWeightTensor& down_proj;
  const MetalBufferHandle& input_layernorm;           // hidden_dim f32
  const MetalBufferHandle& q_norm;                    // head_dim f32
  const MetalBufferHandle& k_norm;                    // head_dim f32
  const MetalBufferHandle& post_attention_layernorm;  // hidden_dim f32
  const Tq1sMetalKvCacheBuffers& key_cache;           // K8
  const Tq1sMetalKvCacheBuffers& value_cache;         // TQ4
  std::uint64_t cache_write_offset = 0;
  runtime::Tq1sDecodeLaneLayout lane;
  float input_norm_eps = 0.0f;
  float q_norm_eps = 0.0f;
  float k_norm_eps = 0.0f;
  float post_attention_norm_eps = 0.0f;
};

// The checks every layer call (and the prefill stack, for every layer before the first) makes of
// its refs against its shapes: weight shapes and formats, norm weight lengths, head_dim, the cache's
// byte sizes and the write window; then the rows x hidden_dim count.
Result<void> validate_prefill_layer_refs(const Tq1sPrefillLayerRefs& refs, const Tq1sPrefillLayerDims& dims);

// The intermediate buffers of one pass, each a transient buffer of its scratch slot (f32), and the
// SiLU's parameter record (Tq1sUnaryParams, len = rows x intermediate_dim).
struct Tq1sPrefillLayerScratch {
  MetalBufferHandle qkv_pre_norm_hidden;               // 0: rows x hidden_dim
  MetalBufferHandle qkv_rotated_hidden;                // 1: rows x hidden_dim
  MetalBufferHandle qkv_q_proj;                        // 2: rows x q_hidden
  MetalBufferHandle qkv_k_proj;                        // 3: rows x kv_hidden
  MetalBufferHandle qkv_q_out;                         // 4: rows x q_hidden
  MetalBufferHandle qkv_k_out;                         // 5: rows x kv_hidden
  MetalBufferHandle qkv_v_out;                         // 6: rows x kv_hidden
  MetalBufferHandle prefill_stack_q_rot;               // 7: rows x q_hidden
  MetalBufferHandle post_attention_residual_sum;       // 8: rows x hidden_dim
  MetalBufferHandle post_attention_normed;             // 9: rows x hidden_dim
  MetalBufferHandle post_attention_gate_out;           // 10: rows x intermediate_dim
  MetalBufferHandle post_attention_up_out;             // 11: rows x intermediate_dim
  MetalBufferHandle post_attention_activated;          // 12: rows x intermediate_dim
  MetalBufferHandle unary_params;                      // 13: the SiLU's record
  MetalBufferHandle o_proj_rotated_hidden;             // 14: rows x q_hidden
  MetalBufferHandle post_attention_rotated_hidden;     // 15: rows x hidden_dim
  MetalBufferHandle post_attention_rotated_activated;  // 16: rows x intermediate_dim

  // Buffers taken in the order 0, 2, 1, 3 .. 12, 14, 15, 16, then 13, each after its size checks.
  static Result<Tq1sPrefillLayerScratch> allocate(runtime::Tq1sDirectMetalRuntime& runtime,
                                                  const Tq1sPrefillLayerDims& dims);
};

// x (rows x cols f32) *= inv_scales[column], in place (tq1s_awq_scale_f32).
Result<void> encode_awq_scale_inplace(Tq1sCommandBufferRecording& recording, const MetalBufferHandle& x,
                                      const MetalBufferHandle& inv_scales, std::uint64_t rows, std::uint64_t cols);

// The layer's input rows: rows below `bf16_rows` read as bf16 from element bf16_offset + r x
// hidden_dim of `bf16` (null: no prefix, every row f32), the others f32 from `f32` at their absolute
// row (`f32` holds rows x hidden_dim values).
struct Tq1sPrefillLayerInput {
  const MetalBufferHandle* bf16 = nullptr;
  const MetalBufferHandle& f32;
  std::uint64_t bf16_offset = 0;
  std::uint64_t bf16_rows = 0;
};

// One decoder layer over `dims.rows` query rows, encoded into `recording` (nothing is committed):
// the refs are validated first; the new keys and values go into the cache at refs.cache_write_offset
// unless `skip_kv_store`; attention reads refs.lane.valid_len slots with the mask's kind; the output
// (rows x hidden_dim) is f32, or bf16 when `bf16_output`. Returns the audio capture the attention
// step made for `capture` (None when it asked for none). A weight carrying AWQ inverse scales on a
// route that does not apply them is refused with an error naming it. With a dump directory the
// layer's inputs are queued as dumps ("o_input", "qkv_input_pre_norm", "qkv_input", "mlp_input",
// "down_input"); a dump whose data the pass did not leave in its buffer says so in its manifest.
// An error leaves the dispatches already encoded in the recording (the caller drops it).
Result<AudioAttentionRowMassPending> encode_virtual_rope_prefill_layer_into_recording(
    std::uint64_t layer_index, Tq1sCommandBufferRecording& recording, const Tq1sPrefillLayerRefs& refs,
    const Tq1sPrefillLayerDims& dims, const Tq1sPrefillLayerScratch& scratch, const Tq1sStrictMetalMask& mask,
    const MetalBufferHandle& query_cos, const MetalBufferHandle& query_sin, const MetalBufferHandle& cache_cos,
    const MetalBufferHandle& cache_sin, const Tq1sPrefillLayerInput& input, const MetalBufferHandle& hidden_out,
    bool bf16_output, const AudioAttentionCaptureRequest& capture, bool skip_kv_store);

}  // namespace vorel_metal::model::tq1s_metal
