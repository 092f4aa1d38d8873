// The GPU text model: the decoder, the TurboQuant embedding and LM-head weights and the text
// staging buffers (per calling thread, like the decoder's). The checkpoint loader fills the skeleton.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vorel-metal/src/audio_metal/encoder/features.h"
#include "vorel-metal/src/text/decoder.h"
#include "vorel-metal/src/text/host_logits.h"

namespace vorel_metal::text {

// A GPU buffer that only grows.
struct ReusableTextMetalBuffer {
  explicit ReusableTextMetalBuffer(std::string l) : label(std::move(l)) {}
  std::string label;
  std::optional<MetalBufferHandle> buffer;

  // The buffer when it holds n f32 values; else a new one of exactly 4n bytes in its place (holders
  // of the old handle keep the old buffer).
  Result<MetalBufferHandle> ensure_f32_len(std::uint64_t n);
};

struct TextMetalStagingBuffers {
  ReusableTextMetalBuffer prefill_tokens_hidden{"prefill.tokens.hidden"};                // reserved only
  ReusableTextMetalBuffer prefill_tokens_masked_hidden{"prefill.tokens.masked.hidden"};  // reserved only
  ReusableTextMetalBuffer final_norm_input{"model.final_norm.input"};                    // reserved only
  ReusableTextMetalBuffer final_norm_output{"model.final_norm.output"};  // final-norm rows of a logits pass
};

// `poisoned` is set when an operation ended abnormally while holding the lock.
struct GuardedStagingBuffers {
  std::mutex mutex;
  bool poisoned = false;
  TextMetalStagingBuffers value;
};

// The tail-stop context of this thread, installed by the pulse decoder before an autoregressive
// step's pass. The next masked token prefill on the thread takes it (leaving it inactive) and, when
// it is active with a non-empty audio span inside the pass's keys, asks that pass for the audio
// attention capture: the request carries pulse_idx, audio_ms and position in its three tags, the
// span as its audio range and visible_audio_tokens (non-zero for a non-empty span) as its capture
// word, so the summary taken after the pass holds a copy of the context.
struct AudioFrontierTailStopContext {
  bool active = false;
  std::uint64_t pulse_idx = 0;
  std::uint64_t audio_ms = 0;
  std::uint64_t position = 0;              // the step's text position
  std::uint64_t audio_start = 0;           // smallest segment start
  std::uint64_t audio_end = 0;             // largest segment end
  std::uint64_t visible_audio_tokens = 0;  // sum of the segment lengths
};
AudioFrontierTailStopContext& audio_frontier_tail_stop_context();

struct TextModel {
  TextDecoder decoder;
  // Per calling thread: the session thread and its speculation worker never share a staged buffer.
  PerThread<GuardedStagingBuffers> staging_buffers;
  SharedWeight turboquant_weight_embed_tokens;
  SharedWeight turboquant_weight_lm_head;

  // The decoder skeleton (its error passes through), fresh staging buffers, no weights.
  static Result<TextModel> new_strict_metal_skeleton(const TextDecoderConfig& config);

  // This thread's staging buffers.
  GuardedStagingBuffers& staging() const { return staging_buffers.local(); }

  // Sizes this thread's staging and decoder buffers for passes of up to `rows` query rows over up to
  // `kv_len` keys.
  Result<void> reserve_strict_metal_runtime_buffers(std::uint64_t rows, std::uint64_t kv_len) const;

  // The passes. Each writes its rows' keys and values at exactly the positions given (the cache's
  // write_offset_override is set for the pass and restored on every path), raises the per-layer
  // valid lengths to at least the pass's end and leaves seq_len alone. Every check comes before the
  // pass, so a refused call leaves the cache untouched.
  using SessionConfig = vorel_config::SessionConfig;
  using EncodedAudioFeatures = audio_metal::encoder::EncodedAudioFeatures;

  // Audio rows (GPU bf16) into positions refresh_start .. refresh_end - 1, seeing (0, prefix_len)
  // and the extra ranges; returns the host time spent building the mask.
  Result<std::chrono::steady_clock::duration> prefill_audio_features_fixcap_cache_metal_only(
      const SessionConfig& config, const EncodedAudioFeatures& live_audio_features, StreamingKvCache& cache,
      std::uint64_t prefix_len, std::span<const VisibleRange> extra_visible_ranges, std::uint64_t refresh_start,
      std::uint64_t refresh_end, bool via_f32) const;
  // Tokens into positions start .. end - 1, each seeing every position up to its own.
  Result<void> prefill_token_ids_virtual_rope_cache_metal_only(const SessionConfig& config,
                                                               std::span<const std::int32_t> token_ids,
                                                               std::uint64_t start, std::uint64_t end,
                                                               StreamingKvCache& cache) const;
  // The two logits passes. A caller that reads logits rows (not only the GPU argmax) sets
  // `logits_wanted`, so a one-row pass does not take the fused LM-head argmax; logits of a pass that
  // took it carry no buffer.
  //
  // One pass over the audio rows at refresh_start .. refresh_end - 1 followed by the header tokens
  // at header_start .. header_end - 1 (header_start must equal refresh_end); logits of the last row.
  Result<HostLogits> prefill_audio_features_and_header_fixcap_host_logits_metal_only(
      const SessionConfig& config, const EncodedAudioFeatures& live_audio_features,
      std::span<const std::int32_t> header_token_ids, StreamingKvCache& cache, std::uint64_t prefix_len,
      std::vector<VisibleRange> extra_visible_ranges, std::uint64_t refresh_start, std::uint64_t refresh_end,
      std::uint64_t header_start, std::uint64_t header_end, bool logits_wanted = false) const;
  // Tokens at start .. end - 1 under the caller's mask; logits of rows first_query_row .. count - 1
  // (row i predicts the token after token i).
  Result<HostLogits> prefill_token_ids_with_mask_virtual_rope_suffix_host_logits_metal_only(
      const SessionConfig& config, std::span<const std::int32_t> token_ids, std::uint64_t start, std::uint64_t end,
      StreamingKvCache& cache, StrictMetalMask mask, std::uint64_t first_query_row, bool logits_wanted = false) const;
};

}  // namespace vorel_metal::text
