// One pass of the whole decoder layer stack as one command recording: input staging (bf16 audio
// rows, embedding rows of token ids, or both), every layer through the layer encoder, and, when
// logits are wanted, the final RMSNorm, the LM head by route and a per-row argmax that is read back
// after the recording completed. The opt-in audio-KV refresh modes (R5 compact and slope, the
// layer-stride cache) hook into the layer loop.
//
// The hidden rows ping-pong between two persistent scratch buffers of the thread; the returned
// hidden buffer is therefore overwritten by a later pass of the thread that draws the same buffer
// (callers consume or copy it first). Logits and argmax are transient scratch, which stays the
// caller's while it holds the handle.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "vorel-core/src/result.h"
#include "vorel-metal/src/model/tq1s_metal/audio_attention.h"
#include "vorel-metal/src/model/tq1s_metal/buffers.h"
#include "vorel-metal/src/model/tq1s_metal/layer.h"
#include "vorel-metal/src/model/tq1s_metal/mask.h"
#include "vorel-metal/src/model/tq1s_metal/runtime.h"
#include "vorel-metal/src/model/turboquant_weights.h"

namespace vorel_metal::model::tq1s_metal {

using vorel_core::text::turboquant::TurboQuantWeightFormat;

// Token rows gathered from the embedding weight (rows = vocabulary entries). The ids stay on the
// host: the gather checks and stages them itself.
struct Tq1sTokenRows {
  const TurboQuantWeightTensor* embedding = nullptr;
  std::span<const std::int32_t> ids;
};

// The rows entering layer 0.
struct Tq1sPrefillStackInput {
  // `token_count` bf16 rows from element `offset`; layer 0 reads them in place.
  struct Bf16 {
    MetalBufferHandle buffer;
    std::uint64_t offset = 0;
  };
  // The same rows, widened to f32 into hidden A by a cast of their own before the pass.
  struct Bf16ViaF32 {
    MetalBufferHandle buffer;
    std::uint64_t offset = 0;
  };
  struct Rows {
    Tq1sTokenRows rows;
  };
  // `prefix_rows` bf16 rows, then the token rows of the suffix.
  struct Bf16PrefixRowsSuffix {
    MetalBufferHandle buffer;
    std::uint64_t offset = 0;
    std::uint64_t prefix_rows = 0;
    Tq1sTokenRows suffix;
  };
  std::variant<Bf16, Bf16ViaF32, Rows, Bf16PrefixRowsSuffix> kind;

  // "bf16_audio", "bf16_via_f32", "rows" or "bf16_prefix_rows_suffix".
  std::string_view kind_text() const;
  // Audio rows of a pass of `token_count` rows: all for Bf16, the prefix for the hybrid, else none.
  std::uint64_t audio_rows(std::uint64_t token_count) const;
  // Bf16 or the hybrid: the inputs the audio-KV refresh modes may serve.
  bool carries_audio() const;
};

// One layer of the pass: what the layer encoder borrows, and the layer's valid length before the
// pass (slots below it hold keys and values an earlier pass wrote; the refresh modes keep only
// such slots).
struct Tq1sPrefillStackLayer {
  Tq1sPrefillLayerRefs refs;
  std::uint64_t prior_valid_len = 0;
  // Identity of the KV cache the layer's buffers belong to: the layer-stride cache reuses only
  // outputs stored by passes over the same cache.
  std::uint64_t cache_identity = 0;
};

// Request for logits of rows first_row .. token_count - 1.
struct Tq1sFinalProjection {
  MetalBufferHandle final_norm_out;  // rows x hidden_dim f32: the final RMSNorm of those rows
  MetalBufferHandle final_norm_weight;
  Tq1sMetalTensorBuffers lm_head;
  std::uint64_t first_row = 0;
  std::uint64_t out_rows = 0;  // vocabulary size
  std::uint64_t blocks_per_row = 0;
  std::uint64_t qbytes = 0;
  float eps = 0.0f;
  TurboQuantWeightFormat format = TurboQuantWeightFormat::Tq6_1s;
  bool logits_wanted = false;  // the caller reads the logits: no fused one-row LM-head argmax
};

// The per-row argmax as the recording leaves it, or read back.
struct Tq1sPrefillStackArgmax {
  std::variant<MetalBufferHandle, std::vector<std::int32_t>> value;
};

struct Tq1sPrefillStackLogits {
  std::vector<std::int32_t> argmax;
  MetalBufferHandle logits;  // rows x out_rows f32 (not written by the fused one-row head)
  AudioAttentionRowMassSummary audio_attention;
  bool logits_written = true;  // false when the fused one-row head left `logits` unwritten
};

struct Tq1sPrefillStackResult {
  // The last layer's output before the final norm; `rows` rows (fewer than token_count only in the
  // R5 compact case without trailing layers, which holds rows r5_skip_rows .. token_count - 1).
  struct Hidden {
    MetalBufferHandle buffer;
    std::uint64_t rows = 0;
  };
  struct Logits {
    AudioAttentionRowMassPending capture;
    Tq1sPrefillStackArgmax argmax;
    MetalBufferHandle logits;
    bool logits_written = true;  // false when the fused one-row head left `logits` unwritten
  };
  std::variant<Hidden, Logits> kind;

  // "strict-Metal prefill stack expected hidden output, got logits".
  Result<Hidden> into_hidden() &&;
  // The argmax values, the logits and the capture summary (its read error is the error).
  Result<Tq1sPrefillStackLogits> into_logits() &&;
};

struct Tq1sPrefillStackProjectionLayouts {
  std::uint64_t rows = 0;  // token_count - first_row
  std::uint64_t hidden_dim = 0;
  runtime::Tq1sProjectionLayout layout;
  std::uint64_t hidden_byte_offset = 0;  // of first_row
};
// The LM head's layout for a pass of these dims, checked, and final_norm_out's length checked.
Result<Tq1sPrefillStackProjectionLayouts> prefill_stack_projection_layouts(const Tq1sPrefillLayerDims& dims,
                                                                           const Tq1sFinalProjection& projection);

// The dense buffer of a Buffer or RangeMask mask; a Ranges mask has none (a programming error:
// panics). None: no buffer.
std::optional<MetalBufferHandle> strict_metal_mask_buffer(const Tq1sStrictMetalMask& mask);

// What one layer receives of the pass's mask: a RangeMask stays a plan when the sparse audio-KV
// path may serve it or STRICT_METAL_INLINE_RANGE_MASK is on; otherwise it becomes its dense buffer,
// which `fill_range_mask` (set on return) asks the caller to fill once for the pass.
Tq1sStrictMetalMask resolve_layer_mask(const std::optional<Tq1sStrictMetalMask>& mask, std::uint64_t key_len,
                                       bool& fill_range_mask);

// ---- The pass ----

struct Tq1sPrefillRopeTables {
  MetalBufferHandle query_cos, query_sin;  // rows x head_dim
  MetalBufferHandle cache_cos, cache_sin;  // valid_len x head_dim
};

// One pass: checks, the refresh plan, scratch, the recording (committed and waited for), then the
// argmax read-back of a Logits result. The mask is consumed.
Result<Tq1sPrefillStackResult> strict_metal_virtual_rope_prefill_stack_impl(
    std::span<const Tq1sPrefillStackLayer> layers, const Tq1sPrefillStackInput& input,
    const Tq1sPrefillLayerDims& dims, const Tq1sPrefillRopeTables& rope, std::optional<Tq1sStrictMetalMask> mask,
    const AudioAttentionCaptureRequest& capture, const std::optional<Tq1sFinalProjection>& final_projection,
    bool skip_kv_store);

// The five entry points (each first makes sure the process-wide runtime exists).
Result<Tq1sPrefillStackResult::Hidden> strict_metal_virtual_rope_prefill_stack_from_bf16(
    std::span<const Tq1sPrefillStackLayer> layers, const MetalBufferHandle& input, std::uint64_t input_offset,
    const Tq1sPrefillLayerDims& dims, const Tq1sPrefillRopeTables& rope, std::optional<Tq1sStrictMetalMask> mask);
Result<Tq1sPrefillStackResult::Hidden> strict_metal_virtual_rope_prefill_stack_from_bf16_via_f32(
    std::span<const Tq1sPrefillStackLayer> layers, const MetalBufferHandle& input, std::uint64_t input_offset,
    const Tq1sPrefillLayerDims& dims, const Tq1sPrefillRopeTables& rope, std::optional<Tq1sStrictMetalMask> mask);
// Token ids: their count must be token_count, every id a row of the embedding, and the embedding's
// width hidden_dim; refused before anything is encoded.
Result<Tq1sPrefillStackResult::Hidden> strict_metal_virtual_rope_prefill_stack_from_rows(
    std::span<const Tq1sPrefillStackLayer> layers, const Tq1sTokenRows& rows, const Tq1sPrefillLayerDims& dims,
    const Tq1sPrefillRopeTables& rope, std::optional<Tq1sStrictMetalMask> mask);
Result<Tq1sPrefillStackLogits> strict_metal_virtual_rope_prefill_stack_from_rows_with_final_projection(
    std::span<const Tq1sPrefillStackLayer> layers, const Tq1sTokenRows& rows, const Tq1sPrefillLayerDims& dims,
    const Tq1sPrefillRopeTables& rope, std::optional<Tq1sStrictMetalMask> mask,
    const AudioAttentionCaptureRequest& capture, const Tq1sFinalProjection& final_projection, bool skip_kv_store);
Result<Tq1sPrefillStackLogits> strict_metal_virtual_rope_prefill_stack_from_bf16_prefix_rows_suffix_with_final_projection(
    std::span<const Tq1sPrefillStackLayer> layers, const MetalBufferHandle& prefix, std::uint64_t prefix_offset,
    std::uint64_t prefix_rows, const Tq1sTokenRows& suffix, const Tq1sPrefillLayerDims& dims,
    const Tq1sPrefillRopeTables& rope, std::optional<Tq1sStrictMetalMask> mask,
    const AudioAttentionCaptureRequest& capture, const Tq1sFinalProjection& final_projection);

// ---- Audio-KV refresh plan (R5) ----

struct R5Plan {
  std::uint64_t audio_rows = 0;  // A
  bool active = false;
  std::uint64_t skip_rows = 0;                   // S_r = A - M when active
  std::optional<std::uint64_t> middle_tokens;    // M; none when the setting is off
  std::uint64_t deep_leading = 1;                // L >= 1
  std::uint64_t deep_trailing = 1;               // T
  std::uint64_t compact_rows = 0;                // token_count - S_r
  std::uint64_t trailing_start = 0;              // Ts
  bool slope = false;
};
// The plan of a pass from the switches. It stays inactive unless the cache slots of the rows its
// middle layers would drop were written before this pass in every middle layer.
R5Plan audio_kv_r5_plan(const Tq1sPrefillStackInput& input, std::uint64_t token_count,
                        std::span<const Tq1sPrefillStackLayer> layers);

}  // namespace vorel_metal::model::tq1s_metal
