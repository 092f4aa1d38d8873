/*
 * Decides how many live tokens become final, copies them to the committed list with their timings,
 * and turns the result into text events. The gate computes a target count, the commit step applies
 * it, and the two event functions decode what the consumer has not seen. All state lives in the
 * caller's TextState. Committed tokens stay in the live list, where committed_live_len marks the
 * prefix already copied. The reported text and the reported token count advance together, and
 * later decodes start at that count, so text already sent is not decoded again.
 */
#include "vorel-metal/src/session/commit.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "vorel-core/src/log.h"
#include "vorel-metal/src/checked.h"

namespace vorel_metal::session {
namespace {

using u64 = std::uint64_t;

constexpr std::string_view kLogTarget = "vorel_metal::session";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
// Tokens tried when looking for the last character boundary before an incomplete character: its
// at most three bytes, and a few tokens that decode to nothing.
constexpr u64 kBoundarySearchTokens = 8;


// `ms` milliseconds as a duration, saturating at the largest one.
std::chrono::nanoseconds ms_duration(u64 ms) {
  // The largest millisecond count whose nanoseconds still fit in 64 signed bits,
  // 9,223,372,036,854.
  constexpr u64 kMax = static_cast<u64>(std::numeric_limits<std::int64_t>::max()) / 1'000'000;
  return ms > kMax ? std::chrono::nanoseconds::max() : std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

std::uint32_t cap_u32(u64 v) { return static_cast<std::uint32_t>(std::min<u64>(v, UINT32_MAX)); }

bool ends_with_replacement(std::string_view text) { return text.ends_with(kReplacement); }

// Copies the half-open range from `from` to `to`; the caller must keep from <= to <= ids.size().
std::vector<std::uint32_t> slice(const std::vector<std::uint32_t>& ids, u64 from, u64 to) {
  return {ids.begin() + static_cast<std::ptrdiff_t>(from), ids.begin() + static_cast<std::ptrdiff_t>(to)};
}

}  // namespace

// Commits the live tokens between the old committed length and `target`, which is cut to the live
// length. A target at or below the old length changes nothing, so a commit is not undone here and
// a repeated call is harmless.
void commit_live_tokens(TextState& text, u64 target, u64 audio_ms, u64 pulse_ms, SessionTimings& timings,
                        PulseCommits& pulse) {
  const u64 c = text.committed_live_len;
  target = std::min<u64>(target, text.live_tokens.size());
  if (target <= c) return;
  text.committed_tokens.insert(text.committed_tokens.end(), text.live_tokens.begin() + static_cast<std::ptrdiff_t>(c),
                               text.live_tokens.begin() + static_cast<std::ptrdiff_t>(target));
  for (u64 i = c; i < target; ++i) {
    // The timing lists may be shorter than the token list. A missing append time becomes the
    // current audio time, a missing first sighting becomes the append time, and a missing change
    // time becomes the first sighting.
    const u64 appended = i < text.token_appended_ms.size() ? text.token_appended_ms[i] : audio_ms;
    const u64 first = i < text.token_first_seen_ms.size() ? text.token_first_seen_ms[i] : appended;
    const u64 changed = i < text.token_changed_ms.size() ? text.token_changed_ms[i] : first;
    text.committed_appended_ms.push_back(appended);
    text.committed_first_seen_ms.push_back(first);
    text.committed_at_ms.push_back(audio_ms);
    const auto commit_latency = ms_duration(sat_sub(audio_ms, first));
    // Token latency is at least one pulse. A token first seen at 1000, last changed at 1400 and
    // committed at 2000 with 500 ms pulses records a commit latency of 1000 and a token latency of
    // 500.
    const auto token_latency = ms_duration(std::max(sat_sub(changed, first), pulse_ms));
    timings.commit_latency_ms.record(commit_latency);
    timings.token_latency_ms.record(token_latency);
    pulse.commit_latencies_ms.push_back(duration_ms(commit_latency));
    pulse.token_latencies_ms.push_back(duration_ms(token_latency));
  }
  text.committed_live_len = target;
}

CommitGateCounts commit_gate_counts(const vorel_config::SessionConfig& config, const TextState& text, u64 audio_ms,
                                    u64 evicted_floor, bool log) {
  CommitGateCounts g;
  const u64 live = text.live_tokens.size();
  g.committed = text.committed_live_len;
  g.dynamic = g.committed;
  // With neither threshold set, `dynamic` stays at the committed count, so the gate adds nothing
  // and the target comes from the count floor, the evicted floor or the old count.
  if (config.confidence_threshold || config.max_age_ms) {
    u64 i = g.committed;
    for (; i < live; ++i) {
      // A token without a recorded time or confidence counts as age 0 and confidence 0.
      const u64 age = i < text.token_first_seen_ms.size() ? sat_sub(audio_ms, text.token_first_seen_ms[i]) : 0;
      const float conf = i < text.token_confidence.size() ? text.token_confidence[i] : 0.0f;
      const bool confident = config.confidence_threshold && conf >= *config.confidence_threshold;
      const bool old = config.max_age_ms && age >= *config.max_age_ms;
      // Commits form a prefix, so the first token that is neither confident nor old enough stops
      // the walk, even if later ones would pass.
      if (!confident && !old) break;
    }
    g.dynamic = std::max(i, g.committed);
  }
  g.count_floor = sat_sub(live, std::min(config.revisable_tail, config.rewind));
  // With 10 live tokens, 3 committed, a revisable tail of 4, a rewind of 6, a gate tail of 2 and
  // `dynamic` 9, the count floor is 6 and `gated` is min(8, 9) = 8. With an evicted floor of 0 the
  // target is 8.
  g.gated = std::min(sat_sub(live, config.commit_gate_tail.value_or(2)), g.dynamic);
  if (log && config.commit_gate_log && g.gated > g.count_floor && g.gated > g.committed) {
    vorel_core::log::get(kLogTarget)
        ->error("[commit_gate] freezing {} extra slot(s) over count floor (dynamic={}, count={}, prev_committed={}, "
                "pulse_audio_ms={})",
                g.gated - std::max(g.committed, g.count_floor), g.gated, g.count_floor, g.committed, audio_ms);
  }
  g.evicted = evicted_floor;
  // Taking the old count into the maximum keeps the target from moving back. The evicted floor is
  // not held to the live length here; commit_live_tokens does that.
  g.target = std::max({g.committed, g.count_floor, g.gated, g.evicted});
  return g;
}

// Adds each margin to the running confidence of its token. The margins line up with the last
// `new_tokens` live tokens: with 10 live and 3 new, margins 0 to 2 belong to tokens 7 to 9.
void credit_confidence(const vorel_config::SessionConfig& config, TextState& text, std::span<const float> margins,
                       u64 new_tokens, u64 audio_ms, u64 pulse_idx) {
  const u64 live = text.live_tokens.size();
  const u64 first = sat_sub(live, new_tokens);
  u64 credited = 0;
  double margin_sum = 0.0;
  for (u64 k = 0; k < new_tokens && k < margins.size(); ++k) {
    const u64 i = first + k;
    const float m = margins[k];
    // A token whose change time is the current audio time gets no credit for this round.
    const bool changed_now = i < text.token_changed_ms.size() && text.token_changed_ms[i] == audio_ms;
    // Written as a negated comparison so that a NaN margin is rejected too; adding it would leave
    // the sum NaN for good.
    if (i >= text.token_confidence.size() || !(m > 0.0f) || changed_now) continue;
    text.token_confidence[i] += m;
    ++credited;
    margin_sum += m;
  }
  if (config.commit_gate_log && config.confidence_threshold && !text.token_confidence.empty()) {
    double max_accum = 0.0;
    for (const float c : text.token_confidence) max_accum = std::fmax(max_accum, c);
    vorel_core::log::get(kLogTarget)
        ->error("[commit_gate.conf] pulse={} live={} credited={} sum_margin={:.3f} max_accum={:.3f}", pulse_idx, live,
                credited, margin_sum, max_accum);
  }
}

// Builds the event for newly committed tokens. Its count covers growth since
// `committed_len_at_start`, but its text starts at the first unreported token, so text held back
// earlier goes out with a later event.
Result<std::optional<Event::CommitAppend>> commit_append_event(const Tokenizer& tokenizer, TextState& text,
                                                               u64 committed_len_at_start, CommitTextFlush flush,
                                                               std::string_view context) {
  const std::vector<std::uint32_t>& committed = text.committed_tokens;
  const u64 n = committed.size();
  const u64 growth = sat_sub(n, committed_len_at_start);
  const u64 k = std::min<u64>(text.reported_tokens, n);
  // Without growth, held text is released only when the flush mode is not hold_incomplete and
  // unreported tokens remain.
  if (growth == 0 && (flush == CommitTextFlush::hold_incomplete || k == n)) return std::nullopt;

  std::string emitted = ZOV_TRY_CTX(context, tokenizer.decode(slice(committed, k, n), true));
  u64 reported = n;
  if (flush == CommitTextFlush::hold_incomplete && ends_with_replacement(emitted)) {
    // The last character may continue in a token not committed yet: report up to the last token
    // boundary before it whose text ends with a whole character. The decode of the tokens after such
    // a boundary continues the text before it exactly.
    reported = k;
    emitted.clear();
    // With 5 tokens reported of 8 the loop tries prefixes ending at 7 and then 6. If none ends in
    // a whole character, nothing is reported and the tokens are tried again on the next call.
    for (u64 j = n - 1; j > k && n - j <= kBoundarySearchTokens; --j) {
      std::string prefix = ZOV_TRY_CTX(context, tokenizer.decode(slice(committed, k, j), true));
      if (!ends_with_replacement(prefix)) {
        reported = j;
        emitted = std::move(prefix);
        break;
      }
    }
  }
  // Text and count must change together: decode_after_reported starts at the count, and its result
  // is appended to this text.
  text.reported_text += emitted;
  text.reported_tokens = reported;
  // Growth with all its text held back still gives an event, with empty text and the token count.
  if (growth == 0 && emitted.empty()) return std::nullopt;
  return Event::CommitAppend{std::move(emitted), growth};
}

namespace {

// The decode of the committed tokens not reported yet followed by `live_tail`: what follows the
// reported text.
Result<std::string> decode_after_reported(const Tokenizer& tokenizer, const TextState& text,
                                          std::span<const std::uint32_t> live_tail) {
  const u64 k = std::min<u64>(text.reported_tokens, text.committed_tokens.size());
  std::vector<std::uint32_t> ids(text.committed_tokens.begin() + static_cast<std::ptrdiff_t>(k),
                                 text.committed_tokens.end());
  ids.insert(ids.end(), live_tail.begin(), live_tail.end());
  if (ids.empty()) return std::string();
  return tokenizer.decode(ids, true);
}

// A view into the live list, valid until that list changes. The clamp keeps subspan within bounds
// when the committed length exceeds the live length.
std::span<const std::uint32_t> uncommitted_live(const TextState& text) {
  const u64 c = std::min<u64>(text.committed_live_len, text.live_tokens.size());
  return std::span(text.live_tokens).subspan(c);
}

}  // namespace

Result<std::string> decode_committed_then(const Tokenizer& tokenizer, const TextState& text,
                                          std::span<const std::uint32_t> live_tail) {
  return decode_after_reported(tokenizer, text, live_tail).transform([&](std::string tail) {
    return text.reported_text + tail;
  });
}

// A failed decode gives an empty string, the same display that publish_displayed_transcript falls
// back to.
std::string displayed_transcript(const Tokenizer& tokenizer, const TextState& text) {
  auto display = decode_committed_then(tokenizer, text, uncommitted_live(text));
  return display ? std::move(*display) : std::string();
}

// Compares the full visible text with the last published one and returns a revision only when they
// differ. It relies on the reported text growing at its end, so bytes matched before are neither
// compared nor copied again.
std::optional<Event::TranscriptRevision> publish_displayed_transcript(const Tokenizer& tokenizer, TextState& text,
                                                                      u64 audio_ms) {
  std::string& last = text.last_display_text;
  const std::string& reported = text.reported_text;
  auto tail = decode_after_reported(tokenizer, text, uncommitted_live(text));
  bool changed = false;
  if (!tail) {
    // The display is the empty text.
    changed = !last.empty();
    last.clear();
    text.display_reported_bytes = 0;
  } else {
    // `last` holds the first `shared` bytes of the reported text; the display is all of it and the tail.
    const std::size_t shared = std::min<std::size_t>(text.display_reported_bytes, reported.size());
    const std::size_t new_reported = reported.size() - shared;
    // The length test comes first because it also guarantees that both compare offsets lie inside
    // `last`; std::string::compare throws on an offset past the end.
    changed = last.size() != reported.size() + tail->size() ||
              last.compare(shared, new_reported, reported, shared, new_reported) != 0 ||
              last.compare(reported.size(), std::string::npos, *tail) != 0;
    if (changed) {
      // If "Hello wor" was shown with 5 bytes reported, and the reported text is now "Hello world"
      // with the tail " is", `last` is cut to "Hello" and gains " world" and " is".
      last.resize(shared);
      last.append(reported, shared, new_reported);
      last += *tail;
    }
    // Updated even when the display is unchanged, since committing can move text from the tail to
    // the reported part without altering what is shown.
    text.display_reported_bytes = reported.size();
  }
  if (!changed) return std::nullopt;
  // The revision number stops at its maximum instead of wrapping to 0.
  if (text.transcript_revision != std::numeric_limits<u64>::max()) ++text.transcript_revision;
  return Event::TranscriptRevision{last, text.transcript_revision, audio_ms, cap_u32(text.committed_tokens.size()),
                                   cap_u32(text.live_tokens.size())};
}

}  // namespace vorel_metal::session
