// Committing live tokens: the per-token commit bookkeeping shared by the commit gate, the silent
// pulse and the audio window's eviction; the gate's target count; the confidence credit of verify
// margins; the text of every commit event; the displayed transcript.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorel-config/src/session_config.h"
#include "vorel-core/src/result.h"
#include "vorel-core/src/tokenizer/tokenizer.h"
#include "vorel-metal/src/session/session.h"
#include "vorel-metal/src/session/text_state.h"
#include "vorel-metal/src/session/timing_stats.h"

namespace vorel_metal::session {

using vorel_core::tokenizer::Tokenizer;

// The commits of one pulse: the committed length at its start, before the audio window's eviction,
// and the latencies of every token committed since, in commit order.
struct PulseCommits {
  std::uint64_t committed_len_at_start = 0;
  std::vector<double> commit_latencies_ms;
  std::vector<double> token_latencies_ms;

  static PulseCommits begin(const TextState& text) { return PulseCommits{text.committed_tokens.size(), {}, {}}; }
};

// Commits the live tokens [committed_live_len, target) (nothing when target is not above it or
// past the live text): appends them to `committed_tokens` with their appended and first-seen times
// and `audio_ms`, records their commit latency (`audio_ms` - first seen) and token latency
// (max(changed - first seen, `pulse_ms`)) into the session's series and the pulse's lists, and sets
// `committed_live_len` to the target.
void commit_live_tokens(TextState& text, std::uint64_t target, std::uint64_t audio_ms, std::uint64_t pulse_ms,
                        SessionTimings& timings, PulseCommits& pulse);

// The commit gate's counts for a pulse at `audio_ms`: t = max(c, f, g, e).
struct CommitGateCounts {
  std::uint64_t committed = 0;    // c, committed_live_len before
  std::uint64_t dynamic = 0;      // d, the confidence and age walk's frontier
  std::uint64_t count_floor = 0;  // f = live - min(revisable_tail, rewind)
  std::uint64_t gated = 0;        // g = min(live - tail, d)
  std::uint64_t evicted = 0;      // e, the audio-evicted floor
  std::uint64_t target = 0;       // t
};

// The gate's counts over the text as it stands (the decoded pulse credits the confidences first;
// the silent pulse does not). `log` writes the "[commit_gate]" freezing line under
// `commit_gate_log`.
CommitGateCounts commit_gate_counts(const vorel_config::SessionConfig& config, const TextState& text,
                                    std::uint64_t audio_ms, std::uint64_t evicted_floor, bool log);

// Credits the verify margins of the pulse's `new_tokens` tokens (the last ones of the live text) to
// their confidence, skipping tokens whose position changed in this pulse and margins not above 0;
// logs the "[commit_gate.conf]" line under `commit_gate_log` with a confidence threshold.
void credit_confidence(const vorel_config::SessionConfig& config, TextState& text, std::span<const float> margins,
                       std::uint64_t new_tokens, std::uint64_t audio_ms, std::uint64_t pulse_idx);

enum class CommitTextFlush : std::uint8_t {
  // Holds back a character whose last token is not committed yet.
  hold_incomplete,
  // Reports every committed token's text (the last commit event of a session).
  all,
};

// The commit event of a pulse whose committed list was `committed_len_at_start` long when it began:
// `token_count` is the growth and `text` the new part of the decoded committed text, so the
// concatenated event texts are the decoded committed tokens. A trailing character split across
// tokens that are not all committed yet is held back for a later event. None when nothing grew (and,
// with `all`, no text is held back). A failing decode is returned with `context`.
Result<std::optional<Event::CommitAppend>> commit_append_event(const Tokenizer& tokenizer, TextState& text,
                                                               std::uint64_t committed_len_at_start,
                                                               CommitTextFlush flush, std::string_view context);

// The decoded committed tokens followed by `live_tail` (special tokens skipped), built on the
// reported text so that only the tokens after it are decoded.
Result<std::string> decode_committed_then(const Tokenizer& tokenizer, const TextState& text,
                                          std::span<const std::uint32_t> live_tail);

// The displayed transcript: the committed tokens followed by the uncommitted live tokens; empty when
// the decode fails.
std::string displayed_transcript(const Tokenizer& tokenizer, const TextState& text);

// Publishes the displayed transcript: when it differs from `last_display_text`, that becomes it, the
// revision counter grows and the revision event is returned (counts capped at the largest u32).
// Only the text past the committed text both share is compared and rewritten.
std::optional<Event::TranscriptRevision> publish_displayed_transcript(const Tokenizer& tokenizer, TextState& text,
                                                                      std::uint64_t audio_ms);

}  // namespace vorel_metal::session
