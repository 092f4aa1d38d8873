// The recognition prompt: a fixed chat frame of special ids around an optional system text,
// a run of audio placeholder ids and an optional language suffix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "vorel-core/src/result.h"
#include "vorel-core/src/tokenizer/tokenizer.h"

namespace vorel_core {

struct RenderedPrompt {
  std::vector<uint32_t> ids;
  size_t audio_span_start = 0;  // index of the first placeholder
  size_t audio_span_end = 0;    // one past the last placeholder
  size_t total_len = 0;         // == ids.size()
};

class PromptBuilder {
 public:
  PromptBuilder(tokenizer::Tokenizer tokenizer, uint32_t audio_start_id, uint32_t audio_end_id,
                uint32_t audio_placeholder_id);

  // Empty language: no language suffix; empty system text: no system ids.
  Result<RenderedPrompt> render(std::string_view language, std::string_view system, size_t n_placeholders) const;

  // The tokenizer's ids of `text`, without special tokens added.
  Result<std::vector<uint32_t>> tokenize(std::string_view text) const;

 private:
  tokenizer::Tokenizer tokenizer_;
  uint32_t audio_start_id_;
  uint32_t audio_end_id_;
  uint32_t audio_placeholder_id_;
};

}  // namespace vorel_core
