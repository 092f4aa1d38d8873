// The decoder half of the GPU text model: one layer record per decoder layer, the rotary table
// builder, the configuration copy and the decoder's reusable staging buffers (the attention mask
// and the rotary rows of the query and of the cache), kept per calling thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vorel-config/src/session_config.h"
#include "vorel-core/src/model/text_config.h"
#include "vorel-core/src/result.h"
#include "vorel-core/src/text/mrope.h"
#include "vorel-metal/src/model/tq1s_metal/audio_attention.h"
#include "vorel-metal/src/model/tq1s_metal/buffers.h"
#include "vorel-metal/src/model/tq1s_metal/mask.h"
#include "vorel-metal/src/model/turboquant_weights.h"
#include "vorel-metal/src/text/kv_cache.h"
#include "vorel-metal/src/text/per_thread.h"

namespace vorel_metal::text {

using vorel_core::Result;
using vorel_core::model::text_config::TextDecoderConfig;
using vorel_metal::model::TurboQuantWeightTensor;
using vorel_metal::model::tq1s_metal::buffers::MetalBufferHandle;

using SharedWeight = std::shared_ptr<const TurboQuantWeightTensor>;

// A pair (start, end) of cache positions, end exclusive.
using VisibleRange = std::pair<std::uint64_t, std::uint64_t>;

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

  // The seven TurboQuant projections are installed.
  bool has_turboquant_weights() const;
};

// A GPU buffer that only grows; `staged_f32_len` values at its start hold staged data. The caller
// holds the buffer's lock.
struct ReusableDecoderMetalBuffer {
  explicit ReusableDecoderMetalBuffer(std::string l) : label(std::move(l)) {}
  std::string label;
  std::optional<MetalBufferHandle> buffer;
  std::uint64_t staged_f32_len = 0;

  // The buffer when it holds n bytes; else a new one of exactly n bytes, with nothing staged.
  Result<MetalBufferHandle> ensure_byte_len(std::uint64_t n);
  // The values at the start; `staged_f32_len` becomes their count.
  Result<MetalBufferHandle> write_f32_slice(std::span<const float> values);
  // The values from element `offset` on (growing to hold them); `staged_f32_len` never shrinks.
  Result<MetalBufferHandle> write_f32_slice_at(std::uint64_t offset, std::span<const float> values);
};

// A reusable buffer behind its own lock; `poisoned` is set when an operation ended abnormally
// while holding it, and every later use fails.
struct GuardedDecoderBuffer {
  explicit GuardedDecoderBuffer(std::string label) : value(std::move(label)) {}
  std::mutex mutex;
  bool poisoned = false;
  ReusableDecoderMetalBuffer value;
};

// The five staging buffers of one calling thread.
struct DecoderStagingBuffers {
  GuardedDecoderBuffer attention_mask{"decoder.attention.mask"};  // dense f32 masks
  GuardedDecoderBuffer rope_query_cos{"decoder.rope.query_cos"};  // rows of the pass's positions
  GuardedDecoderBuffer rope_query_sin{"decoder.rope.query_sin"};
  GuardedDecoderBuffer rope_cache_cos{"decoder.rope.cache_cos"};  // rows of cache positions 0, 1, 2, ...
  GuardedDecoderBuffer rope_cache_sin{"decoder.rope.cache_sin"};
  // The reservation these buffers were last grown to.
  std::uint64_t reserved_query_len = 0;
  std::uint64_t reserved_kv_len = 0;
};

// The largest reservation made on a decoder from any thread. A thread's buffers take it before that
// thread's first pass, so a speculation worker's buffers are sized like the session thread's that
// reserved them (a cache outgrowing its rotary buffers one position at a time would otherwise
// reallocate and restage them on every pass).
struct DecoderReservation {
  std::atomic<std::uint64_t> query_len{0};
  std::atomic<std::uint64_t> kv_len{0};
};

// The attention visibility of one pass. `Dense` and `VisibleRanges` borrow their data.
struct StrictMetalMask {
  // Additive, query_len x key_len row-major: 0 keeps a key, a large negative value hides it.
  struct Dense {
    std::span<const float> values;
    std::uint64_t query_len = 0;
    std::uint64_t key_len = 0;
  };
  // Query rows at positions query_start .. query_end - 1; the row at p sees key k when some range
  // (s, e) has s <= k < min(e, p + 1).
  struct VisibleRanges {
    std::span<const VisibleRange> ranges;
    std::uint64_t query_start = 0;
    std::uint64_t query_end = 0;
    std::uint64_t key_len = 0;
  };
  // Range-aware attention over physical cache runs; query row q has logical position
  // query_logical_start + q.
  struct V4Ranges {
    std::vector<model::tq1s_metal::Tq1sKvRange> kv_ranges;
    model::tq1s_metal::Tq1sAudioRingHalf audio_a;
    model::tq1s_metal::Tq1sAudioRingHalf audio_b;
    std::uint64_t query_len = 0;
    std::uint32_t query_logical_start = 0;
    std::uint32_t mask_stride = 0;
  };
  std::variant<Dense, VisibleRanges, V4Ranges> kind;
};

// Defined with the stack driver that takes them (text/layer.h).
struct StrictMetalMaskPlan;
struct StrictMetalRopeBuffers;
struct MetalStrictLogitsOutput;

struct TextDecoder {
  std::vector<TextDecoderLayer> layers;
  vorel_core::text::mrope::InterleavedMRoPE rotary;
  TextDecoderConfig config;
  // Per calling thread: a pass stages and reads only its own thread's buffers.
  PerThread<DecoderStagingBuffers> staging_buffers;
  std::optional<MetalBufferHandle> final_norm_weight;
  float final_norm_eps = 0;
  std::shared_ptr<DecoderReservation> reservation = std::make_shared<DecoderReservation>();

  // Empty layer records, rotary sections from rope_scaling (24, 20, 20 unless it has three),
  // buffers without GPU memory; the rotary table's error passes through.
  static Result<TextDecoder> new_strict_metal_skeleton(const TextDecoderConfig& config);

  // This thread's staging buffers.
  DecoderStagingBuffers& staging() const { return staging_buffers.local(); }

  // Grows this thread's mask buffer to query_len x kv_len f32 and its rotary buffers to query_len
  // (query) and kv_len (cache) rows; every other thread's buffers take the reservation before their
  // next pass.
  Result<void> reserve_metal_buffers(std::uint64_t query_len, std::uint64_t kv_len) const;
  // This thread's buffers grown to the largest reservation when they were not yet (every forward
  // calls it first).
  Result<void> take_reservation() const;
  // Dense values are copied to the mask buffer; visible ranges are prepared for a fill on the GPU
  // (only the pairs are uploaded); V4 ranges stage nothing.
  Result<StrictMetalMaskPlan> stage_strict_metal_mask(StrictMetalMask mask) const;
  // Rows of positions start .. end - 1 into the query buffers, and the cache rows 0 .. cache_len - 1
  // not yet staged into the cache buffers.
  Result<StrictMetalRopeBuffers> strict_metal_rope_buffers(std::uint64_t start, std::uint64_t end,
                                                           std::uint64_t cache_len) const;
  // Grows a rotary buffer to `rows` rows (a grown buffer holds nothing staged).
  Result<MetalBufferHandle> ensure_rope_buffer(GuardedDecoderBuffer& buffer, std::uint64_t rows) const;

  // The forwards: each checks the layers' weights (and, for logits, the final-norm weight) before
  // staging anything, stages the mask and the rotary rows of positions start .. end - 1 and of the
  // cache, and runs one stack pass over `cache` (the mask, when given, is released on every path).
  // Hidden forwards discard the last layer's output: they write the rows' keys and values.
  using SessionConfig = vorel_config::SessionConfig;
  using CaptureRequest = model::tq1s_metal::AudioAttentionCaptureRequest;
  Result<void> forward_pre_final_norm_with_mask_virtual_rope_bf16_buffer_metal_only(
      const SessionConfig& config, const MetalBufferHandle& rows_bf16, std::uint64_t element_offset, std::uint64_t rows,
      std::uint64_t width, std::uint64_t start, std::uint64_t end, std::optional<StrictMetalMask> mask,
      StreamingKvCache& cache) const;
  Result<void> forward_pre_final_norm_with_mask_virtual_rope_bf16_buffer_via_f32_metal_only(
      const SessionConfig& config, const MetalBufferHandle& rows_bf16, std::uint64_t element_offset, std::uint64_t rows,
      std::uint64_t width, std::uint64_t start, std::uint64_t end, std::optional<StrictMetalMask> mask,
      StreamingKvCache& cache) const;
  Result<void> forward_pre_final_norm_with_mask_virtual_rope_token_ids_metal_only(
      const SessionConfig& config, const TurboQuantWeightTensor& embed_tokens, std::span<const std::int32_t> ids,
      std::uint64_t start, std::uint64_t end, std::optional<StrictMetalMask> mask, StreamingKvCache& cache) const;
  // Logits of rows first_query_row .. count - 1; their final-norm rows land in `final_norm_out`.
  // `logits_wanted`: the caller reads rows, so the pass writes them (see StrictMetalFinalProjectionRequest).
  Result<MetalStrictLogitsOutput> forward_token_ids_with_mask_virtual_rope_host_logits_metal_only(
      const SessionConfig& config, const TurboQuantWeightTensor& embed_tokens, std::span<const std::int32_t> ids,
      std::uint64_t start, std::uint64_t end, std::optional<StrictMetalMask> mask, StreamingKvCache& cache,
      const MetalBufferHandle& final_norm_out, const TurboQuantWeightTensor& lm_head, std::uint64_t first_query_row,
      const CaptureRequest& capture, bool skip_kv_store, bool logits_wanted = false) const;
  // `prefix_rows` bf16 rows, then the token rows of `ids`.
  Result<MetalStrictLogitsOutput> forward_bf16_prefix_token_rows_with_mask_virtual_rope_host_logits_metal_only(
      const SessionConfig& config, const MetalBufferHandle& prefix_bf16, std::uint64_t element_offset,
      std::uint64_t prefix_rows, const TurboQuantWeightTensor& embed_tokens, std::span<const std::int32_t> ids,
      std::uint64_t width, std::uint64_t start, std::uint64_t end, std::optional<StrictMetalMask> mask,
      StreamingKvCache& cache, const MetalBufferHandle& final_norm_out, const TurboQuantWeightTensor& lm_head,
      std::uint64_t first_query_row, const CaptureRequest& capture, bool logits_wanted = false) const;
};

}  // namespace vorel_metal::text
