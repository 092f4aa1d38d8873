/*
 * Lays out the decoder cache's audio, header and text slots for one pulse and decides which audio
 * rows the prefill has to write. move_audio_window drives the rest: it evicts old text once the
 * window is full, shifts kept audio rows to their tokens' new slots, cuts and thins the refresh
 * slice, then moves the live text behind it. The order matters, because the text's slot follows
 * from how far thinning shrank the audio. Positions saved in the session at the end are the old
 * positions that the next pulse's shift is computed from.
 */
#include "vorel-metal/src/session/audio_window.h"

#include <fmt/format.h>

#include <algorithm>

#include "vorel-core/src/log.h"
#include "vorel-metal/src/checked.h"
#include "vorel-metal/src/session/diagnostics.h"
#include "vorel-metal/src/session/metal_session.h"
#include "vorel-metal/src/session/pipeline_records.h"

namespace vorel_metal::session {
namespace {

using u64 = std::uint64_t;
using vorel_core::fail;

constexpr const char* kTarget = "vorel_metal::session";


template <class T>
void drop_front(std::vector<T>& v, u64 n) {
  v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(std::min<u64>(n, v.size())));
}

// The window update of step 1: the eviction of a full window's oldest pulses.
Result<void> evict_oldest_pulses(MetalSession& s, u64 pulse_span, u64 audio_ms, PulseCommits& commits) {
  // The append counts say how many live tokens the k oldest pulses added. With counts {3, 0, 2}
  // and a span of 2, n is 3 and {2} remains. The sum is capped at the live length, and zero leaves
  // the cache untouched.
  TextState& text = s.text;
  const u64 k = std::min<u64>(pulse_span, text.pulse_append_counts.size());
  u64 n = 0;
  for (u64 i = 0; i < k; ++i) n += text.pulse_append_counts[i];
  drop_front(text.pulse_append_counts, k);
  const u64 live = text.live_tokens.size();
  n = std::min(n, live);
  if (n == 0) return {};
  // Some of the evicted tokens are not committed yet, for example with 4 committed and 6 leaving.
  // They are committed first, while they are still in the live list.
  if (n > text.committed_live_len) {
    commit_live_tokens(text, n, audio_ms, s.config.scheduler_pulse_ms, s.timings, commits);
  }
  // The surviving tokens close the gap, so the first of them lands on text_slot and the text start
  // does not change here. The range has to use the length from before the erase.
  ZOV_TRY(s.kv_cache.shift_left_virtual_rope(s.text_slot, s.text_slot + live, n));
  // These lists are indexed in parallel with live_tokens, so all of them lose the same n entries.
  drop_front(text.live_tokens, n);
  drop_front(text.token_appended_ms, n);
  drop_front(text.token_first_seen_ms, n);
  drop_front(text.token_changed_ms, n);
  drop_front(text.token_last_id, n);
  drop_front(text.token_confidence, n);
  text.committed_live_len = sat_sub(text.committed_live_len, n);
  return {};
}

}  // namespace

RefreshChoice choose_refresh(u64 encoded_rows, u64 live_rows, std::optional<u64> cap, bool steady, bool cache_active,
                             bool rows_in_place, u64 advance, u64 lookahead, u64 recompute_tail) {
  // Without rows in place, old rows sit at wrong slots and the full range has to be rewritten.
  // Otherwise new rows, lookahead and tail are enough: advance 10, lookahead 4 and tail 6 give 20
  // of a full 100. The saturating sums keep large settings from wrapping to a small count.
  RefreshChoice r;
  r.full = std::min(encoded_rows, live_rows);
  if (cap) r.full = std::min(r.full, *cap);
  r.steady = steady;
  r.chosen = steady && cache_active && rows_in_place
                 ? std::min(r.full, sat_add(sat_add(advance, lookahead), recompute_tail))
                 : r.full;
  return r;
}

Result<audio_metal::encoder::EncodedAudioFeatures> thin_refresh_slice(
    const audio_metal::encoder::EncodedAudioFeatures& slice, std::optional<u64> decimate_stride,
    std::optional<float> merge_threshold, u64 keep_recent_rows, audio_metal::encoder::EncodedAudioConcatScratch& scratch) {
  if (decimate_stride) return slice.decimate_stride(*decimate_stride);
  if (!merge_threshold) return slice;
  // With 50 rows and 10 to keep, rows 0 to 39 are merged and rows 40 to 49 are appended unmerged.
  // Decimation, when set, has already returned and ignores this limit.
  const u64 rows = slice.rows(), k = keep_recent_rows;
  if (k == 0 || rows <= k) return slice.temporal_merge(*merge_threshold);
  const std::vector<audio_metal::encoder::EncodedAudioFeatures> parts = {
      ZOV_TRY(ZOV_TRY(slice.slice_rows(0, rows - k)).temporal_merge(*merge_threshold)),
      ZOV_TRY(slice.slice_rows(rows - k, rows))};
  return scratch.concat_rows(parts);
}

void clamp_valid_lengths(text::StreamingKvCache& cache, u64 n) {
  // The minimum can lower a length but not raise it, so a cache that is already shorter keeps its
  // length.
  for (u64& len : cache.valid_lens) len = std::min(len, n);
  cache.seq_len = std::min(cache.seq_len, n);
}

Result<void> move_slots(text::StreamingKvCache& cache, u64 from, u64 to, u64 len) {
  if (len == 0 || from == to) return {};
  if (to > from) {
    // Past the moved slots lie only rejected or rewound tokens, which no visible range covers.
    clamp_valid_lengths(cache, from + len);
    return cache.shift_right_virtual_rope(from, from + len, to - from);
  }
  return cache.shift_left_virtual_rope(to, from + len, from - to);
}

Result<AudioWindowPulse> move_audio_window(MetalSession& s, const EncodedAudioPrefix& encoded, u64 next_live,
                                           u64 pulse_span, u64 pulse_idx, u64 audio_ms, PulseCommits& commits) {
  const vorel_config::SessionConfig& c = s.config;
  TextState& text = s.text;
  text::StreamingKvCache& cache = s.kv_cache;
  const u64 header_len = s.header_tokens.size();
  const bool had_layout = s.fixcap_layout.has_value();

  // 1. Window update and eviction.
  const u64 present_before = s.audio_pulses_present;
  // Eviction starts on the pulse after the window filled up. With capacity 10 and 9 present, a
  // span of 1 reaches 10 and evicts nothing; the next pulse evicts.
  if (present_before >= s.audio_capacity_pulses && present_before > 0) {
    ZOV_TRY(evict_oldest_pulses(s, pulse_span, audio_ms, commits));
  } else {
    s.audio_pulses_present = std::min(s.audio_capacity_pulses, present_before + pulse_span);
  }
  const bool full = s.audio_pulses_present >= s.audio_capacity_pulses;

  // 2. Audio rows: a kept row moves to its token's slot of this pulse.
  const std::optional<u64> pre_shift_digest = trace_digest_if(s.trace.get(), pulse_idx, "kv_shift", cache);
  const u64 encoded_tokens = encoded.encoded_prefix_tokens;
  // Saturates to 0 when the prefix is shorter than before, as after a restart of the stream.
  const u64 advance = sat_sub(encoded_tokens, s.prev_encoded_prefix_tokens);
  s.prev_encoded_prefix_tokens = encoded_tokens;
  const u64 first_token = encoded_tokens - std::min(next_live, encoded_tokens);
  // A filling window is anchored at the region's start and a full one at its end. For a region of
  // [10, 110) and 40 live rows, that is [10, 50) while filling and [70, 110) when full.
  const u64 write_start = full ? s.audio_region_end - next_live : s.audio_region_start;
  u64 write_end = write_start + next_live;
  AudioWindowPulse w;
  bool rows_in_place = true;
  if (s.audio_rows > 0) {
    // Token j lay at audio_write_start + (j - audio_first_token); it belongs at write_start + (j - first_token).
    const u64 old_base = s.audio_write_start + first_token;
    // Each base is a slot plus the other side's first token, which compares the two positions
    // without an unsigned subtraction going below zero. With both starts at 10 and the first token
    // going from 200 to 208, the bases are 218 and 210, so rows move left by 8.
    const u64 new_base = write_start + s.audio_first_token;
    if (new_base > old_base) {
      rows_in_place = false;  // kept rows would move right: rewrite them all
    } else if (new_base < old_base) {
      const u64 needed = old_base - new_base;
      u64 shift = std::min(needed, s.audio_token_capacity);
      if (s.audio_refresh_cap) shift = std::min(shift, *s.audio_refresh_cap);
      // A shift cut short by the capacity or the cap leaves rows off their slots, and one as long
      // as the kept rows leaves none of them. Both cases force the full refresh.
      rows_in_place = shift == needed && needed < s.audio_rows;
      if (needed < s.audio_rows && shift > 0) {
        const u64 end = s.audio_write_start + s.audio_rows;
        // The start is the destination of the move. It stops at the region's start, so rows that
        // would land before it are dropped and do not overwrite the slots ahead of the audio.
        const u64 start = std::max(s.audio_region_start, sat_sub(s.audio_write_start, shift));
        ZOV_TRY(cache.shift_left_virtual_rope(start, end, shift));
        w.audio_kv_shift = shift;
      }
    }
  }
  if (pre_shift_digest) {
    ZOV_TRY(record_audio_kv_shift_trace(
        *s.trace, {pulse_idx, *pre_shift_digest, kv_state_digest(cache), w.audio_kv_shift,
                   VisibleRange{s.audio_region_start, s.audio_region_end}, advance, s.audio_pulses_present,
                   s.audio_capacity_pulses}));
  }

  // 3. and 4. Refresh range.
  const u64 encoded_rows = encoded.features.rows();
  w.choice = choose_refresh(encoded_rows, next_live, s.audio_refresh_cap, full, s.audio_encoder_cache_active,
                            rows_in_place, advance, s.audio_lookahead_tokens, s.recompute_tail_tokens);
  const u64 chosen = w.choice.chosen;
  if (c.audio_prefill_refresh_log) {
    vorel_core::log::get(kTarget)->error(
        "[audio-prefill-refresh] pulse={} steady={} kv_cache={} shift={} lookahead={} recompute_tail={} full={} "
        "live={} encoded_rows={} chosen={}",
        pulse_idx, w.choice.steady, s.audio_encoder_cache_active, w.audio_kv_shift, s.audio_lookahead_tokens,
        s.recompute_tail_tokens, w.choice.full, next_live, encoded_rows, chosen);
  }
  // Cannot underflow: chosen is at most next_live, so the refresh starts at or after write_start.
  // It is also at most encoded_rows, which keeps the slice below in range.
  const u64 refresh_start = write_end - chosen;
  audio_metal::encoder::EncodedAudioFeatures slice =
      ZOV_TRY(encoded.features.slice_rows(encoded_rows - chosen, encoded_rows));

  // 5. Similarity dumps and thinning.
  if (c.refresh_similarity_dump_path) {
    // A failed dump is logged and the pulse goes on.
    if (auto dumped = audio_metal::encoder::dump_pairwise_similarities_to_tsv(slice, pulse_idx,
                                                                              *c.refresh_similarity_dump_path);
        !dumped) {
      vorel_core::log::get(kTarget)->warn("temporal_merge sim dump failed: {}", dumped.error().what());
    }
  }
  const u64 rows_before = slice.rows();
  if (!s.decimate_stride && s.temporal_merge_threshold_active && c.refresh_pre_pe_similarity_dump_path) {
    auto dumped = audio_metal::encoder::dump_pre_pe_pairwise_similarities_to_tsv(slice, pulse_idx,
                                                                                 *c.refresh_pre_pe_similarity_dump_path);
    if (!dumped) {
      vorel_core::log::get(kTarget)->warn("refresh sim dump failed: {}", dumped.error().what());
    } else if (!*dumped) {
      vorel_core::log::get(kTarget)->warn(
          "refresh sim dump: no pre-PE companion on refresh slice (only attached when temporal_merge_threshold is "
          "set)");
    }
  }
  slice = ZOV_TRY(thin_refresh_slice(slice, s.decimate_stride, s.temporal_merge_threshold_active,
                                     c.temporal_merge_keep_recent_rows, s.merge_concat_scratch));
  if (!s.decimate_stride && s.temporal_merge_threshold_active) {
    s.temporal_merge_rows_in += rows_before;
    s.temporal_merge_rows_out += slice.rows();
  }
  // Thinning shortens the audio at its end, and header and text follow it left to stay adjacent.
  // If 20 rows become 15, a steady header at [110, 114) moves to [105, 109).
  const u64 shrink = sat_sub(rows_before, slice.rows());
  write_end -= shrink;
  w.header = full ? VisibleRange{s.steady_header_range.first - shrink, s.steady_header_range.second - shrink}
                  : VisibleRange{write_end, write_end + header_len};
  w.text_start = full ? s.steady_text_start - shrink : write_end + header_len;
  w.refresh = VisibleRange{refresh_start, refresh_start + slice.rows()};
  w.audio_segments = {VisibleRange{write_start, write_end}};
  // The drop changes which slots are visible, not which rows are written. A NaN probability fails
  // the comparison and skips it.
  if (const std::optional<float> p = c.swiss_cheese_drop_probability; p && *p >= 0.0f && *p < 1.0f) {
    const auto visible = [](const std::vector<VisibleRange>& runs) {
      u64 n = 0;
      for (const VisibleRange& r : runs) n += r.second - r.first;
      return n;
    };
    const u64 before = visible(w.audio_segments);
    w.audio_segments = swiss_cheese_random_drop_visible(w.audio_segments, pulse_idx, *p);
    if (pulse_idx < 3) {
      vorel_core::log::get(kTarget)->info(
          "swiss_cheese_probe pulse_idx={} drop_fraction={} before={} after={} sub_ranges_after={}", pulse_idx, *p,
          before, visible(w.audio_segments), w.audio_segments.size());
    }
  }

  // The live text follows its start; past it lie only rejected or rewound tokens.
  const u64 live = text.live_tokens.size();
  if (had_layout) {
    // The text has to leave its old slots before the prefill writes. Growing from 40 to 48 rows at
    // region start 10 with a header of 4, new audio ends at 58 while the old text began at 54.
    clamp_valid_lengths(cache, s.text_slot + live);
    ZOV_TRY(move_slots(cache, s.text_slot, w.text_start, live));
  }
  clamp_valid_lengths(cache, w.text_start + live);

  // Stored last, since the shift and the text move above read the previous pulse's values.
  s.audio_rows = write_end - write_start;
  s.audio_write_start = write_start;
  s.audio_first_token = first_token;
  s.audio_rows_thinned = shrink > 0;
  s.text_slot = w.text_start;
  s.last_refresh = w.refresh;
  w.refresh_slice = std::move(slice);
  return w;
}

}  // namespace vorel_metal::session
