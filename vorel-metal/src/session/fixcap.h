// The session's fixed-capacity decoder cache: where the prompt prefix, the audio rows, the prompt
// header and the text reservation lie, the ranges a pass may see, and the three layout-level
// passes of a pulse (audio rows and header, the replay of the last live tokens, the tail rewind).
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "vorel-config/src/session_config.h"
#include "vorel-core/src/result.h"
#include "vorel-metal/src/audio_metal/encoder/features.h"
#include "vorel-metal/src/session/streaming_logits.h"
#include "vorel-metal/src/text/model.h"

namespace vorel_metal::session {

using text::VisibleRange;

// The regions lie in the order prefix, audio segments, header, text reservation. Nothing is checked
// here; passes that write text check their slots against `capacity`.
struct FixcapLayout {
  std::vector<VisibleRange> audio_segments;  // ascending
  std::uint64_t prefix_len = 0;              // the prompt prefix is [0, prefix_len)
  VisibleRange header{0, 0};
  std::uint64_t text_start = 0;  // first slot of the text reservation
  std::uint64_t text_len = 0;    // live text tokens stored from text_start when the layout was taken
  std::uint64_t capacity = 0;    // first slot past the text reservation

  // (0, prefix_len) (also when empty), the audio segments, the header, then (text_start,
  // text_start + live_len) when live_len > 0.
  std::vector<VisibleRange> visible_ranges(std::uint64_t live_len) const;
};

// One masked pass of the ids at slots [start, start + ids.size()) seeing `ranges`, with key count
// max(end, the cache's longest layer); logits of rows first_row .. (rows are read, so the pass
// writes them). Runs with the thread's strict-streaming flag set.
Result<StreamingLogits> masked_token_pass(const vorel_config::SessionConfig& config, const text::TextModel& model,
                                          text::StreamingKvCache& cache, std::span<const std::uint32_t> ids,
                                          std::uint64_t start, std::span<const VisibleRange> ranges,
                                          std::uint64_t first_row);

struct AudioHeaderPrefill {
  StreamingLogits logits;  // the last header token's row
  // The audio-rows pass of the two-pass form, timed around the call; zero for the fused form.
  std::chrono::steady_clock::duration audio_pass{};
};

// Writes the refreshed audio rows at `refresh` and the header ids at `header`. `fused` and `via_f32`
// are the low bits of `fused_audio_header_prefill` and `audio_prefill_via_f32`: one pass when
// fused and not via f32, otherwise the audio rows, then the header seeing the prefix, the segments
// and itself. Refused before any GPU work: an empty header ("fixed-cap prompt header must not be
// empty"), a header range whose length is not the id count.
Result<AudioHeaderPrefill> prefill_audio_and_header_fixcap(
    const vorel_config::SessionConfig& config, const text::TextModel& model, text::StreamingKvCache& cache,
    const audio_metal::encoder::EncodedAudioFeatures& audio, std::span<const std::uint32_t> header_ids,
    std::uint64_t prefix_len, std::vector<VisibleRange> audio_segments, VisibleRange refresh, VisibleRange header,
    bool fused, bool via_f32);

// Rewrites the last min(replay_count, live) live tokens at their slots, seeing the whole layout with
// the live text, and returns the row that predicts the token after the live text. "resume_logits_fixcap
// requires at least one live token" when nothing would be replayed.
Result<StreamingLogits> resume_logits_fixcap(const vorel_config::SessionConfig& config, const text::TextModel& model,
                                             text::StreamingKvCache& cache, std::span<const std::uint32_t> live_tokens,
                                             std::uint64_t replay_count, std::uint64_t prefix_len,
                                             std::span<const VisibleRange> audio_segments, VisibleRange header,
                                             std::uint64_t text_start);

// Removes the last min(n, live) tokens and returns them in list order; the per-pulse append counts
// (oldest first) give them up from the back, each at most its own count, stopping at the entry that
// absorbs the rest or after the first entry.
std::vector<std::uint32_t> rewind_tail_fixcap(std::vector<std::uint32_t>& live_tokens,
                                              std::vector<std::uint64_t>& append_counts, std::uint64_t n);

}  // namespace vorel_metal::session
