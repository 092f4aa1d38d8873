// The session's side of the language-only beam: the trailing-trim texts (shared with the silence
// cuff and the blind-AR job), the beam context of the session's text, the anchor trim and the
// "generate" record of a beam run.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorel-core/src/tokenizer/tokenizer.h"
#include "vorel-metal/src/language_probe.h"
#include "vorel-metal/src/session/text_state.h"

namespace vorel_metal::session {

// Punctuation and white-space texts that trailing trims take off a text, in this order (their ids:
// silence_cuff_trim_set).
inline constexpr std::array<std::string_view, 18> kTrailingTrimTexts = {
    ".", ",", "?", "!", ";", ":", "\u2014", "\u2026", " .", " ,", " ?", " !", " ;", " :", " ", "  ", "\n", "\t"};

struct LanguageBeamContext {
  std::vector<std::uint32_t> tokens;  // every committed token, then the uncommitted live tokens
  std::uint64_t live_tail_start = 0;  // c = min(committed_live_len, live count)
};
LanguageBeamContext language_only_beam_context_tokens(const TextState& text);

// Pops trailing end tokens and trailing-trim ids off `anchor`; the popped ids in anchor order.
std::vector<std::uint32_t> trim_language_beam_anchor_tokens(std::vector<std::uint32_t>& anchor,
                                                            const vorel_core::tokenizer::Tokenizer& tokenizer);

// One beam run as its "generate" record.
struct LanguageBeamGenerateRecord {
  std::uint64_t pulse_idx = 0;
  std::uint64_t live_len = 0;
  std::uint64_t committed_len = 0;
  std::uint64_t committed_live_len = 0;
  std::uint64_t live_tail_start = 0;
  std::span<const std::uint32_t> anchor;          // after the trim
  std::span<const std::uint32_t> trimmed_tokens;  // what the trim removed
  std::uint64_t width = 0;
  std::uint64_t depth = 0;
  bool keep_all = false;
  std::chrono::steady_clock::duration generation{};
  const language_probe::LanguageBeamTrace& trace;
};
std::string language_beam_generate_line(const vorel_core::tokenizer::Tokenizer& tokenizer,
                                        const LanguageBeamGenerateRecord& record);

}  // namespace vorel_metal::session
