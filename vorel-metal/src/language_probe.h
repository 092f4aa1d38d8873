// The language-only beam: a few tokens of beam search over the recognition prompt and a text
// anchor, without audio rows, one fresh decoder cache per head. Its heads never hold end tokens,
// whitespace-only or special tokens, or the words english, language and translate.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorel-core/src/prompt.h"
#include "vorel-core/src/result.h"
#include "vorel-core/src/tokenizer/tokenizer.h"
#include "vorel-metal/src/session/token_passes.h"
#include "vorel-metal/src/text/host_logits.h"
#include "vorel-metal/src/text/kv_cache.h"
#include "vorel-metal/src/text/model.h"

namespace vorel_metal::language_probe {

using vorel_core::Result;
using vorel_core::tokenizer::Tokenizer;

struct LanguageBeamHead {
  std::vector<std::uint32_t> tokens;  // generated after the prompt and anchor, oldest first
  std::string text;                   // `tokens` decoded, special tokens skipped
  float score = 0.0f;                 // sum of the raw logits of its tokens
  bool operator==(const LanguageBeamHead&) const = default;
};

struct LanguageBeamCandidate {
  std::string text;  // the token decoded alone, "<decode-error>" on failure
  std::uint32_t token = 0;
  float logit = 0.0f;
  float score = 0.0f;  // the parent's score plus `logit`
  bool operator==(const LanguageBeamCandidate&) const = default;
};

struct LanguageBeamExpansion {
  std::uint64_t depth = 0;        // the step, from 1
  std::uint64_t parent_rank = 0;  // the expanded head's index in that step's head list
  std::vector<std::uint32_t> parent_tokens;
  std::string parent_text;
  float parent_score = 0.0f;
  std::vector<LanguageBeamCandidate> candidates;  // in top-k order
  bool operator==(const LanguageBeamExpansion&) const = default;
};

struct LanguageBeamTrace {
  std::vector<LanguageBeamHead> heads;  // best first, each with at least one token
  std::vector<LanguageBeamExpansion> expansions;  // in the order they were made
  bool operator==(const LanguageBeamTrace&) const = default;
};

struct TopKEntry {
  std::string text;
  std::uint32_t token = 0;
  float logit = 0.0f;
  bool operator==(const TopKEntry&) const = default;
};

// A head as {"idx","score" (4 decimals),"tokens","token_texts","text"} and an expansion as
// {"depth","parent_rank","parent_tokens","parent_token_texts","parent_text","parent_score",
// "candidates":[{"token","text","logit","score"}]} (6 decimals), texts JSON-escaped.
std::string language_beam_head_json(const Tokenizer& tokenizer, std::uint64_t idx, const LanguageBeamHead& head);
std::string language_beam_expansion_json(const Tokenizer& tokenizer, const LanguageBeamExpansion& expansion);

// The tokenizer's decode with special tokens skipped; "decode tokens: {}" on failure.
Result<std::string> decode_tokens(const Tokenizer& tokenizer, std::span<const std::uint32_t> ids);

// 151643, 151645, then every base-vocabulary id whose text alone (special tokens skipped) is empty
// or white space once trimmed, holds "<|", is english, language or translate in any ASCII case, or
// holds "翻译"; then every added "<|...|>" token but "<|im_start|>". No id twice; ids that fail to
// decode stay unbanned.
std::vector<std::uint32_t> language_forest_ban_set(const Tokenizer& tokenizer);
// One byte per id of the full vocabulary (added tokens included), 1 for a banned id.
std::vector<std::uint8_t> language_forest_ban_bitmap(const Tokenizer& tokenizer);

// The k largest finite values of the last row outside the bitmap, largest first, equal values in
// id order, each with its text alone. Empty for k 0, no rows or an unreadable row.
std::vector<TopKEntry> top_k(const text::HostLogits& logits, const Tokenizer& tokenizer, std::uint64_t k,
                             std::optional<std::span<const std::uint8_t>> ban_bitmap);

// `ids` at slots [start, start + n) seeing (0, start + n), the last id's logits; the pass runs under
// the default session configuration. "prefill token ids with logits: {}" on failure.
Result<text::HostLogits> prefill_with_logits(session::MaskedTokenPasses& passes, std::span<const std::uint32_t> ids,
                                             std::uint64_t start);
Result<text::HostLogits> prefill_with_logits(const text::TextModel& model, text::StreamingKvCache& cache,
                                             std::span<const std::uint32_t> ids, std::uint64_t start);

// One head's pass: `ids` from slot 0 on a fresh cache of `capacity` positions, the last id's logits.
using HeadPass = std::function<Result<text::HostLogits>(std::span<const std::uint32_t> ids, std::uint64_t capacity)>;
// The text model's form: buffers reserved for `capacity` rows and keys ("reserve runtime buffers:
// {}"), a new cache of the model's shape ("reserve KV cache: {}"), prefill_with_logits from slot 0.
HeadPass fresh_cache_head_pass(const text::TextModel& model);

// The beam over prompt ids: width heads kept per step (all of them with keep_all), `steps` steps.
// Empty for an empty prompt, width 0 or steps 0; a failed pass or head decode fails it.
Result<LanguageBeamTrace> generate_language_only_beam_trace_from_prompt(const HeadPass& pass,
                                                                        const Tokenizer& tokenizer,
                                                                        std::span<const std::uint32_t> prompt,
                                                                        std::uint64_t width, std::uint64_t steps,
                                                                        bool keep_all);
Result<LanguageBeamTrace> generate_language_only_beam_trace_from_prompt(const text::TextModel& model,
                                                                        const Tokenizer& tokenizer,
                                                                        std::span<const std::uint32_t> prompt,
                                                                        std::uint64_t width, std::uint64_t steps,
                                                                        bool keep_all);

// The session's prompt for `language` (no extra text, no audio placeholders) followed by the
// anchor; empty for an empty anchor, width 0 or steps 0.
Result<LanguageBeamTrace> generate_language_only_beam_trace(const HeadPass& pass, const Tokenizer& tokenizer,
                                                            const vorel_core::PromptBuilder& prompt_builder,
                                                            std::string_view language,
                                                            std::span<const std::uint32_t> anchor,
                                                            std::uint64_t width, std::uint64_t steps, bool keep_all);
Result<LanguageBeamTrace> generate_language_only_beam_trace(const text::TextModel& model, const Tokenizer& tokenizer,
                                                            const vorel_core::PromptBuilder& prompt_builder,
                                                            std::string_view language,
                                                            std::span<const std::uint32_t> anchor,
                                                            std::uint64_t width, std::uint64_t steps, bool keep_all);

}  // namespace vorel_metal::language_probe
