/*
 * Builds the id sequence for one recognition request by appending, in order, a system turn, a user
 * turn holding the audio placeholders, and the opening of an assistant turn. Only the system text
 * and the language suffix pass through the tokenizer; the frame is made of constant ids and the
 * three audio ids given at construction.
 */
#include "vorel-core/src/prompt.h"

#include <string>

namespace vorel_core {
namespace {

// These ids are not looked up in the tokenizer, so they must match the vocabulary it was built
// with.
constexpr uint32_t kImStart = 151644;
constexpr uint32_t kImEnd = 151645;
constexpr uint32_t kNewline = 198;
constexpr uint32_t kSystem = 8948;
constexpr uint32_t kUser = 872;
constexpr uint32_t kAssistant = 77091;
constexpr uint32_t kLanguageEnd = 151704;

}  // namespace

PromptBuilder::PromptBuilder(tokenizer::Tokenizer tokenizer, uint32_t audio_start_id, uint32_t audio_end_id,
                             uint32_t audio_placeholder_id)
    : tokenizer_(std::move(tokenizer)),
      audio_start_id_(audio_start_id),
      audio_end_id_(audio_end_id),
      audio_placeholder_id_(audio_placeholder_id) {}

Result<std::vector<uint32_t>> PromptBuilder::tokenize(std::string_view text) const {
  return tokenizer_.encode(text, /*add_special_tokens=*/false);
}

Result<RenderedPrompt> PromptBuilder::render(std::string_view language, std::string_view system,
                                             size_t n_placeholders) const {
  RenderedPrompt p;
  auto& ids = p.ids;
  // The frame takes 15 ids, or 16 with the language end id, so 32 leaves room for short texts;
  // longer ones just make the vector grow.
  ids.reserve(n_placeholders + 32);
  ids.insert(ids.end(), {kImStart, kSystem, kNewline});
  if (!system.empty()) {
    const auto system_ids = ZOV_TRY_CTX("tokenize prompt text", tokenize(system));
    ids.insert(ids.end(), system_ids.begin(), system_ids.end());
  }
  ids.insert(ids.end(), {kImEnd, kNewline, kImStart, kUser, kNewline, audio_start_id_});
  // With no system text the span starts at 9; 4 placeholders then end it at 13, and without a
  // language the total is 19.
  p.audio_span_start = ids.size();
  ids.insert(ids.end(), n_placeholders, audio_placeholder_id_);
  p.audio_span_end = ids.size();
  ids.insert(ids.end(), {audio_end_id_, kImEnd, kNewline, kImStart, kAssistant, kNewline});
  if (!language.empty()) {
    const auto language_ids = ZOV_TRY_CTX("tokenize prompt text", tokenize("language " + std::string(language)));
    ids.insert(ids.end(), language_ids.begin(), language_ids.end());
    ids.push_back(kLanguageEnd);
  }
  p.total_len = ids.size();
  return p;
}

}  // namespace vorel_core
