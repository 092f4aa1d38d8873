// The prefill stack driver: every decoder forward (audio rows into the cache, audio rows and header
// with logits, token prefill, masked verify and next-token steps) is one masked virtual-RoPE pass of
// one or more rows over the whole layer stack. The driver checks the layers and the pass shape,
// takes one append plan per layer from the session's cache, checks the mask, builds the rotary
// tables unless the decoder staged them, picks the stack entry point and, after a successful pass,
// advances the cache lengths. A one-token step is a pass of one row.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "vorel-config/src/session_config.h"
#include "vorel-core/src/result.h"
#include "vorel-core/src/text/mrope.h"
#include "vorel-metal/src/model/tq1s_metal/prefill.h"
#include "vorel-metal/src/text/decoder.h"
#include "vorel-metal/src/text/kv_cache.h"

namespace vorel_metal::text {

using model::tq1s_metal::AudioAttentionCaptureRequest;
using model::tq1s_metal::AudioAttentionRowMassSummary;
using model::tq1s_metal::Tq1sPrefillStackInput;
using model::tq1s_metal::Tq1sStrictMetalMask;

// The mask as the decoder staged it: for Buffer and RangeMask its rows and key columns; for Ranges
// the query length and the mask stride.
struct StrictMetalMaskPlan {
  Tq1sStrictMetalMask mask;
  std::uint64_t query_len = 0;
  std::uint64_t key_len = 0;
};

// Rotary rows: query tables for the pass's rows, cache tables for positions 0 .. valid_len - 1.
struct StrictMetalRopeBuffers {
  MetalBufferHandle query_cos, query_sin, cache_cos, cache_sin;
};

// Logits of rows first_row .. token_count - 1 through `lm_head` (a two-dimensional TurboQuant
// weight [vocabulary, hidden]); the final norm of those rows lands in `final_norm_out`.
struct StrictMetalFinalProjectionRequest {
  MetalBufferHandle final_norm_out;
  MetalBufferHandle final_norm_weight;
  const TurboQuantWeightTensor* lm_head = nullptr;
  std::uint64_t first_row = 0;
  float eps = 0.0f;
  // The caller reads the logits rows: the pass writes them (no fused one-row LM-head argmax).
  bool logits_wanted = false;
};

struct MetalStrictHiddenOutput {
  MetalBufferHandle hidden;  // token_count x hidden_dim f32 (persistent scratch of the thread)
  std::uint64_t token_count = 0;
  std::uint64_t hidden_dim = 0;
};

struct MetalStrictLogitsOutput {
  std::vector<std::int32_t> argmax;  // one per logits row
  MetalBufferHandle logits;          // rows x row_len f32
  std::uint64_t rows = 0;            // token_count - first_row
  std::uint64_t row_len = 0;         // vocabulary size
  AudioAttentionRowMassSummary audio_attention;
  bool logits_written = true;  // false when the fused one-row LM-head argmax left `logits` unwritten
};

using StrictMetalStackOutput = std::variant<MetalStrictHiddenOutput, MetalStrictLogitsOutput>;

// One pass (the decoder's five forwards call it). `input` gives the embedding as a weight tensor and
// token ids as a host slice. Reads of `config`: fused_qkv_single_row,
// disable_post_attention_fusion and disable_mlp_fusion (each refused while set). `skip_kv_store` (token-row logits passes only) keeps the pass's keys and values out of the
// cache and the cache lengths unchanged. A failed pass changes no cache length (capacities may
// have grown). A one-row pass without a mask attends only to slots up to its own write position.
Result<StrictMetalStackOutput> strict_metal_virtual_rope_prefill_stack_from_buffers_metal_only_impl(
    const vorel_config::SessionConfig& config, std::uint64_t intermediate_dim, std::span<const TextDecoderLayer> layers,
    const Tq1sPrefillStackInput& input, std::uint64_t token_count, std::uint64_t hidden_dim, std::uint64_t rope_start,
    std::uint64_t rope_end, const std::optional<StrictMetalMaskPlan>& mask,
    const std::optional<StrictMetalRopeBuffers>& rope, StreamingKvCache& cache,
    const vorel_core::text::mrope::InterleavedMRoPE& rotary, const AudioAttentionCaptureRequest& capture,
    const std::optional<StrictMetalFinalProjectionRequest>& final_projection, bool skip_kv_store);

}  // namespace vorel_metal::text
