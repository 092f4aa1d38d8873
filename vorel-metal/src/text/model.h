// The GPU text model: the decoder, the TurboQuant embedding and LM-head weights and the text
// staging buffers (per calling thread, like the decoder's). The checkpoint loader fills the skeleton.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vorel-metal/src/text/decoder.h"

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
};

}  // namespace vorel_metal::text
