// The GPU text model: the decoder, the TurboQuant embedding and LM-head weights and the
// mutex-guarded text staging buffers. The checkpoint loader fills the skeleton.
#pragma once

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
};

struct TextMetalStagingBuffers {
  ReusableTextMetalBuffer prefill_tokens_hidden{"prefill.tokens.hidden"};
  ReusableTextMetalBuffer prefill_tokens_masked_hidden{"prefill.tokens.masked.hidden"};
  ReusableTextMetalBuffer final_norm_input{"model.final_norm.input"};
  ReusableTextMetalBuffer final_norm_output{"model.final_norm.output"};
};

struct GuardedStagingBuffers {
  std::mutex mutex;
  TextMetalStagingBuffers value;
};

struct TextModel {
  TextDecoder decoder;
  std::shared_ptr<GuardedStagingBuffers> staging_buffers;
  SharedWeight turboquant_weight_embed_tokens;
  SharedWeight turboquant_weight_lm_head;

  // The decoder skeleton (its error passes through), fresh staging buffers, no weights.
  static Result<TextModel> new_strict_metal_skeleton(const TextDecoderConfig& config);
};

}  // namespace vorel_metal::text
