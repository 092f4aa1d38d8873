/*
 * Prepares the token context for a language-only beam and renders a finished run as one JSON
 * record. The context joins the committed tokens with the live tokens not yet committed. The trim
 * shortens an anchor in place and hands back what it took off, and the record reports both parts.
 */
#include "vorel-metal/src/session/language_beam.h"

#include <fmt/format.h>

#include <algorithm>

#include "vorel-metal/src/session/diagnostics.h"
#include "vorel-metal/src/session/json_escape.h"
#include "vorel-metal/src/session/silence_cuff.h"
#include "vorel-metal/src/session/token_text.h"

namespace vorel_metal::session {

using u64 = std::uint64_t;

LanguageBeamContext language_only_beam_context_tokens(const TextState& text) {
  // The clamp keeps the iterator inside the live list when the committed count is larger. With 5
  // of 8 live tokens committed, only tokens 5 to 7 are appended, as the first five are already
  // among the committed ones.
  const u64 c = std::min<u64>(text.committed_live_len, text.live_tokens.size());
  LanguageBeamContext context{text.committed_tokens, c};
  context.tokens.insert(context.tokens.end(), text.live_tokens.begin() + static_cast<std::ptrdiff_t>(c),
                        text.live_tokens.end());
  return context;
}

std::vector<std::uint32_t> trim_language_beam_anchor_tokens(std::vector<std::uint32_t>& anchor,
                                                            const vorel_core::tokenizer::Tokenizer& tokenizer) {
  std::vector<std::uint32_t> trim = silence_cuff_trim_set(tokenizer);
  trim.push_back(kEndOfTextToken);
  trim.push_back(kImEndToken);
  std::vector<std::uint32_t> removed;
  // Stops at the first id outside the set, so punctuation inside the text stays. An anchor made up
  // only of such ids ends up empty.
  while (!anchor.empty() && std::find(trim.begin(), trim.end(), anchor.back()) != trim.end()) {
    removed.push_back(anchor.back());
    anchor.pop_back();
  }
  // Ids were popped from the back: trimming 8 and 9 off {7, 8, 9} collects {9, 8}, turned here
  // into {8, 9}.
  std::reverse(removed.begin(), removed.end());
  return removed;
}

std::string language_beam_generate_line(const vorel_core::tokenizer::Tokenizer& tokenizer,
                                        const LanguageBeamGenerateRecord& r) {
  // At most the last 24 tokens are written out, while context_len still gives the whole anchor.
  // The minimum is needed because a span cannot give more elements than it has.
  const std::span<const std::uint32_t> tail = r.anchor.last(std::min<std::size_t>(24, r.anchor.size()));
  const auto tail_text = tokenizer.decode({tail.begin(), tail.end()}, /*skip_special_tokens=*/true);
  std::string heads;
  for (u64 i = 0; i < r.trace.heads.size(); ++i) {
    if (i) heads += ',';
    heads += language_probe::language_beam_head_json(tokenizer, i, r.trace.heads[i]);
  }
  std::string expansions;
  for (const language_probe::LanguageBeamExpansion& e : r.trace.expansions) {
    if (!expansions.empty()) expansions += ',';
    expansions += language_probe::language_beam_expansion_json(tokenizer, e);
  }
  const double generation_ms = std::chrono::duration<double, std::milli>(r.generation).count();
  // Arguments match the placeholders by position, so both must change together; doubled braces
  // print as single ones. live_len is passed twice, for "position" and for "live_len". Heads and
  // expansions go in unescaped because they are already JSON.
  return fmt::format(
      R"({{"kind":"generate","pulse_idx":{},"position":{},"committed_len":{},"committed_live_len":{},"live_len":{},)"
      R"("live_tail_start":{},"context_len":{},"context_tail_tokens":[{}],"context_tail_token_texts":[{}],)"
      R"("context_tail_text":"{}","trimmed_anchor_tail_tokens":[{}],"trimmed_anchor_tail_texts":[{}],)"
      R"("variant":"full-empty-audio","width":{},"depth":{},"tree_mode":"{}",)"
      R"("suppression":"language-forest-specials-whitespace-allow-punct","generation_ms":{},"heads":[{}],)"
      R"("expansions":[{}]}})",
      r.pulse_idx, r.live_len, r.committed_len, r.committed_live_len, r.live_len, r.live_tail_start, r.anchor.size(),
      join_ids(tail), join_debug_texts(tokenizer, tail),
      json_escape(tail_text ? *tail_text : std::string("<decode-error>")), join_ids(r.trimmed_tokens),
      join_debug_texts(tokenizer, r.trimmed_tokens), r.width, r.depth, r.keep_all ? "full" : "beam",
      fixed(generation_ms, 3), heads, expansions);
}

}  // namespace vorel_metal::session
