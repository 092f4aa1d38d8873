// The decoder cache's audio window for one pulse: the window update with the eviction of the oldest
// pulses' text, the move of the kept audio rows and of the live text to this pulse's slots, the
// refresh range and its thinning (temporal merge or decimation).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "vorel-core/src/result.h"
#include "vorel-metal/src/audio_metal/encoder/features.h"
#include "vorel-metal/src/session/audio_cache.h"
#include "vorel-metal/src/session/commit.h"
#include "vorel-metal/src/session/fixcap.h"
#include "vorel-metal/src/text/kv_cache.h"

namespace vorel_metal::session {

class MetalSession;

// The refresh decision: `full` rows could be rewritten, `chosen` are.
struct RefreshChoice {
  std::uint64_t full = 0;
  std::uint64_t chosen = 0;
  bool steady = false;
  bool operator==(const RefreshChoice&) const = default;
};

// `rows_in_place`: every audio row kept from earlier pulses now lies at its token's slot, so the
// cached encoder needs to rewrite only the new rows, the lookahead and the recompute tail.
RefreshChoice choose_refresh(std::uint64_t encoded_rows, std::uint64_t live_rows, std::optional<std::uint64_t> cap,
                             bool steady, bool cache_active, bool rows_in_place, std::uint64_t advance,
                             std::uint64_t lookahead, std::uint64_t recompute_tail);

// The refresh slice thinned: every `decimate_stride`-th row, else runs of similar rows merged at
// `merge_threshold` with the last `keep_recent_rows` rows kept apart (a slice of no more rows is
// merged whole), else the slice itself.
Result<audio_metal::encoder::EncodedAudioFeatures> thin_refresh_slice(
    const audio_metal::encoder::EncodedAudioFeatures& slice, std::optional<std::uint64_t> decimate_stride,
    std::optional<float> merge_threshold, std::uint64_t keep_recent_rows,
    audio_metal::encoder::EncodedAudioConcatScratch& scratch);

// Every layer's valid length, and the cache's, at most `n`.
void clamp_valid_lengths(text::StreamingKvCache& cache, std::uint64_t n);

// Moves `len` slots from `from` to `to` (either way) in every layer; the valid lengths end at
// `to + len` when the move is to the right.
Result<void> move_slots(text::StreamingKvCache& cache, std::uint64_t from, std::uint64_t to, std::uint64_t len);

// What the prefill of the pulse writes and where its text lies.
struct AudioWindowPulse {
  VisibleRange refresh{0, 0};  // slots of the refreshed rows
  VisibleRange header{0, 0};
  std::uint64_t text_start = 0;
  std::vector<VisibleRange> audio_segments;
  std::optional<audio_metal::encoder::EncodedAudioFeatures> refresh_slice;
  std::uint64_t audio_kv_shift = 0;
  RefreshChoice choice;
};

// The window of the pulse after its rewind: evicts (and commits, into `commits`) the text of the
// oldest pulses of a full window, moves the kept audio rows and the live text to their slots of this
// pulse and picks the rows to refresh. Updates the session's window fields.
Result<AudioWindowPulse> move_audio_window(MetalSession& s, const EncodedAudioPrefix& encoded,
                                           std::uint64_t next_live_audio_tokens, std::uint64_t pulse_span,
                                           std::uint64_t pulse_idx, std::uint64_t audio_ms, PulseCommits& commits);

}  // namespace vorel_metal::session
