/*
 * Keeps the per-position history of the live tokens in step as they grow, change or are rewound,
 * and derives the age of the oldest uncommitted token from it.
 */
#include "vorel-metal/src/session/text_state.h"

#include <algorithm>

namespace vorel_metal::session {

void TextState::record_live_changes(std::uint64_t at_ms) {
  const std::size_t live = live_tokens.size();
  if (token_first_seen_ms.size() < live) token_first_seen_ms.resize(live, at_ms);
  while (token_last_id.size() < live) token_last_id.push_back(live_tokens[token_last_id.size()]);
  if (token_changed_ms.size() < live) token_changed_ms.resize(live, at_ms);
  for (std::size_t i = 0; i < live; ++i) {
    // Positions just added had their id copied above, so they match here and keep their
    // confidence; only a replaced token is marked.
    if (token_last_id[i] == live_tokens[i]) continue;
    token_last_id[i] = live_tokens[i];
    token_changed_ms[i] = at_ms;
    if (i < token_confidence.size()) token_confidence[i] = 0.0f;
  }
}

RewoundHistory TextState::take_rewound_history() {
  RewoundHistory removed;
  // The removed tail is found by length alone, so live_tokens must already be cut and not yet
  // regrown. With 5 entries and 3 live tokens, entries 3 and 4 are returned.
  const std::size_t live = live_tokens.size();
  if (token_appended_ms.size() > live) {
    removed.appended_ms.assign(token_appended_ms.begin() + static_cast<std::ptrdiff_t>(live), token_appended_ms.end());
    token_appended_ms.resize(live);
  }
  if (token_confidence.size() > live) {
    removed.confidences.assign(token_confidence.begin() + static_cast<std::ptrdiff_t>(live), token_confidence.end());
    token_confidence.resize(live);
  }
  return removed;
}

std::uint64_t oldest_uncommitted_age_ms(const TextState& text, std::uint64_t audio_ms) {
  const std::uint64_t c = text.committed_live_len;
  if (c >= text.live_tokens.size() || c >= text.token_first_seen_ms.size()) return 0;
  const std::uint64_t first = text.token_first_seen_ms[c];
  // The comparison keeps the unsigned difference from wrapping when the token was first seen after
  // audio_ms.
  return audio_ms > first ? audio_ms - first : 0;
}

}  // namespace vorel_metal::session
