/*
 * Turns values handed over by the pulse pipeline into trace tensors, text lines and JSON. The
 * trace recorders pack digests, tokens and logits with a JSON attribute string and pass the sink's
 * result back to the caller. The KV delta path runs in a fixed order: audio_kv_delta_regions works
 * out the slots, begin_audio_kv_delta snapshots them before the prefill, and finish_audio_kv_delta
 * snapshots them again afterwards and appends one line of differences. No state is kept here
 * between calls; what must survive the prefill travels in the AudioKvDeltaProbe that the caller
 * holds.
 */
#include "vorel-metal/src/session/pipeline_records.h"

#include <fmt/format.h>

#include <algorithm>

#include "vorel-core/src/log.h"
#include "vorel-metal/src/model/tq1s_metal/dispatch_trace.h"
#include "vorel-metal/src/session/diagnostics.h"

namespace vorel_metal::session {

namespace {

using u64 = std::uint64_t;
using vorel_core::trace::TensorRole;
using vorel_core::trace::TraceDtype;
namespace dispatch_trace = model::tq1s_metal::dispatch_trace;

// Wraps one 64-bit word as a U64 tensor of shape {1}, in the machine's own byte order. It serves
// plain counts as well as digests: the KV shift record sends its shift amount through it.
vorel_core::trace::TraceTensorBuilder digest_tensor(std::string_view name, u64 digest, TensorRole role) {
  const u64 word[1] = {digest};
  return trace_tensor(name, std::as_bytes(std::span<const u64>(word)), TraceDtype::U64, role, {1});
}

// Unsigned subtraction that stops at 0 instead of wrapping, so 3 - 5 gives 0 and not a huge count.
u64 sat_sub(u64 a, u64 b) { return a > b ? a - b : 0; }
// Ranges are half-open, so [100, 110) has 10 rows; an inverted range counts as empty.
u64 length(text::VisibleRange r) { return sat_sub(r.second, r.first); }

// Two outcomes besides a snapshot have to be kept apart: an error, which callers propagate, and an
// empty optional, which compare() turns into an empty list.
Result<std::optional<text::KvRawRegionSnapshot>> snapshot(const text::StreamingKvCache& cache, text::VisibleRange r) {
  return cache.raw_region_snapshot(r.first, r.second);
}

// Builds the array by hand, with a comma before each element but the first; testing `out` for
// emptiness works because an element is never an empty string. No stats give "[]", which keeps the
// enclosing record valid JSON.
std::string layer_stats_json(const std::vector<text::KvRawLayerDeltaStats>& stats) {
  std::string out;
  for (const text::KvRawLayerDeltaStats& s : stats) {
    if (!out.empty()) out += ',';
    out += fmt::format(R"({{"layer":{},"rows":{},"key_scales_changed":{},"key_qs_changed":{},)"
                       R"("value_scales_changed":{},"value_qs_changed":{}}})",
                       s.layer, s.rows, fixed(s.key_scales_changed, 6), fixed(s.key_qs_changed, 6),
                       fixed(s.value_scales_changed, 6), fixed(s.value_qs_changed, 6));
  }
  return "[" + out + "]";
}

std::string layer_value_stats_json(const std::vector<text::KvRawLayerValueDeltaStats>& stats) {
  std::string out;
  for (const text::KvRawLayerValueDeltaStats& s : stats) {
    if (!out.empty()) out += ',';
    out += fmt::format(R"({{"layer":{},"rows":{},"key_cosine":{},"key_rel_l2":{},"value_cosine":{},)"
                       R"("value_rel_l2":{}}})",
                       s.layer, s.rows, fixed(s.key_cosine, 6), fixed(s.key_rel_l2, 6), fixed(s.value_cosine, 6),
                       fixed(s.value_rel_l2, 6));
  }
  return "[" + out + "]";
}

// Each pair's differences, or none when either snapshot is absent.
template <class Stats>
std::vector<Stats> compare(const std::optional<text::KvRawRegionSnapshot>& a,
                           const std::optional<text::KvRawRegionSnapshot>& b,
                           std::vector<Stats> (*stats)(const text::KvRawRegionSnapshot&,
                                                       const text::KvRawRegionSnapshot&)) {
  // `Stats` is deduced from the function pointer, so the chosen comparison also decides which JSON
  // writer accepts the result. An absent side therefore shows up as "[]" under its key rather than
  // as a missing key.
  return a && b ? stats(*a, *b) : std::vector<Stats>{};
}

}  // namespace

std::optional<u64> trace_digest_if(const TraceSink* trace, u64 pulse_idx, std::string_view phase,
                                   const text::StreamingKvCache& cache) {
  // The null test has to come first, since the second test dereferences the sink. Hashing the
  // cache waits until both have passed.
  if (!trace || !trace->would_record(pulse_idx, phase)) return std::nullopt;
  return kv_state_digest(cache);
}

std::vector<float> last_row_values(const StreamingLogits& logits) {
  // Must precede the `rows() - 1` below, which would wrap around for zero rows.
  if (logits.rows() == 0) return {};
  auto row = logits.select_position(logits.rows() - 1);
  if (!row) return {};
  auto values = row->single_row_values();
  // Read errors are swallowed here, so callers cannot tell an unreadable row from logits without
  // rows; both arrive as an empty vector.
  return values ? std::move(*values) : std::vector<float>{};
}

Result<void> record_encoded_features_trace(TraceSink* trace, u64 pulse_idx, const EncodedAudioPrefix& encoded,
                                           u64 pulse_end_samples, u64 next_live_audio_tokens) {
  // Tested before the features are fetched as a host vector, so a pulse that is not recorded skips
  // that work and reports success.
  if (!trace || !trace->would_record(pulse_idx, "audio_encoder")) return {};
  // A failed read leaves through ZOV_TRY as this function's error, which the caller sees just like
  // a failed record. `values` also has to stay alive while the tensor is built from its bytes.
  const std::vector<float> values = ZOV_TRY(encoded.features.as_host_f32_vec());
  const u64 rows = encoded.features.rows(), cols = encoded.features.cols();
  std::vector<vorel_core::trace::TraceTensorBuilder> tensors;
  tensors.push_back(trace_tensor("features", std::as_bytes(std::span<const float>(values)), TraceDtype::F32,
                                 TensorRole::Output, {rows, cols}));
  return trace->record(pulse_idx, "audio_encoder", "encoded_features", std::move(tensors),
                       fmt::format(R"({{"pulse_end_samples":{},"encoded_prefix_tokens":{},)"
                                   R"("next_live_audio_tokens":{},"rows":{},"cols":{}}})",
                                   pulse_end_samples, encoded.encoded_prefix_tokens, next_live_audio_tokens, rows, cols));
}

// Makes no would_record test of its own, unlike the encoder record: the digests are already in
// `r`, so whoever fills it has paid for them beforehand.
Result<void> record_audio_kv_shift_trace(TraceSink& trace, const AudioKvShiftTrace& r) {
  std::vector<vorel_core::trace::TraceTensorBuilder> tensors;
  tensors.push_back(digest_tensor("pre_kv_digest", r.pre_kv_digest, TensorRole::Input));
  tensors.push_back(digest_tensor("shift_amount", r.audio_kv_shift, TensorRole::Input));
  tensors.push_back(digest_tensor("post_kv_digest", r.post_kv_digest, TensorRole::Output));
  return trace.record(r.pulse_idx, "kv_shift", "audio_kv_shift", std::move(tensors),
                      fmt::format(R"({{"audio_kv_shift":{},"audio_range":[{},{}],"pulse_encoded_advance":{},)"
                                  R"("audio_pulses_present":{},"audio_capacity_pulses":{}}})",
                                  r.audio_kv_shift, r.audio_range.first, r.audio_range.second,
                                  r.pulse_encoded_advance, r.audio_pulses_present, r.audio_capacity_pulses));
}

Result<void> record_prefill_trace(TraceSink& trace, const PrefillTrace& r) {
  // Only the last row of the header logits goes into the record. If it cannot be read, the record
  // is still attempted, with an empty row.
  return record_pass_trace(
      trace, r.pulse_idx, "fused_prefill", "audio_and_header_prefill", "header_tokens", r.header_tokens,
      r.pre_kv_digest, "header_logits_last_row", last_row_values(r.header_logits), r.post_kv_digest,
      fmt::format(R"({{"audio_refresh_range":[{},{}],"header_range":[{},{}],"prefix_len":{},"live_audio_rows":{},)"
                  R"("header_tokens_len":{}}})",
                  r.refresh.first, r.refresh.second, r.header.first, r.header.second, r.prefix_len,
                  r.live_audio_rows, r.header_tokens.size()));
}

Result<void> record_replay_trace(TraceSink& trace, const ReplayTrace& r) {
  // Same layout as the prefill record, with the live tokens as input and the last row of the
  // resume logits as output, so both passes can be compared field by field.
  return record_pass_trace(trace, r.pulse_idx, "resume", "replay", "live_tokens", r.live_tokens, r.pre_kv_digest,
                           "last_logits", last_row_values(r.resume_logits), r.post_kv_digest,
                           fmt::format(R"({{"replay_tokens":{},"text_start":{},"live_tokens_len":{},)"
                                       R"("header_range":[{},{}]}})",
                                       r.replay_tokens, r.text_start, r.live_tokens.size(), r.header.first,
                                       r.header.second));
}

std::string prefill_parity_digest_line(u64 pulse_idx, u64 audio_ms, const StreamingLogits& header_logits,
                                       const text::StreamingKvCache& cache) {
  // An empty row is not an error here: the digest is then the hash of zero bytes. The cache digest
  // below is computed on every call, with no trace test in front of it.
  const std::vector<float> row = last_row_values(header_logits);
  return fmt::format("[parity-digest] pulse_idx={} audio_ms={} header_logits={} kv_cache={}", pulse_idx, audio_ms,
                     dispatch_trace::digest_text(dispatch_trace::xxh64(std::as_bytes(std::span<const float>(row)))),
                     dispatch_trace::digest_text(kv_state_digest(cache)));
}

// Example: refresh [100, 110), refresh_src_start 40 and closed_token_end 47 give closed [100, 107)
// and tail [107, 110). With a previous refresh of 10 rows from token 36 at slot 200, both cover
// tokens 40 to 45, so source_before is [204, 210) and source_after is [100, 106).
AudioKvDeltaRegions audio_kv_delta_regions(text::VisibleRange refresh, u64 refresh_src_start, u64 closed_token_end,
                                           const std::optional<PreviousRefreshRows>& previous) {
  AudioKvDeltaRegions r;
  r.refresh = refresh;
  const u64 rows = length(refresh);
  // The refresh covers tokens from refresh_src_start to refresh_src_start + rows; those at or past
  // closed_token_end are tail. The subtraction gives 0 when every row is closed, and the min caps
  // it at `rows` when the closed part ends before the refresh starts.
  const u64 tail = std::min(rows, sat_sub(refresh_src_start + rows, closed_token_end));
  r.closed = {refresh.first, refresh.first + (rows - tail)};
  // The end is computed from `rows` instead of taken from refresh.second, so an inverted refresh
  // yields empty regions.
  r.tail = {r.closed.second, refresh.first + rows};
  if (previous) {
    const u64 lo = std::max(previous->src_start, refresh_src_start);
    const u64 hi = std::min(previous->src_start + previous->rows, refresh_src_start + rows);
    // Disjoint token spans give lo >= hi and leave both source ranges at {0, 0}. Inside the branch
    // both ranges have length hi - lo, so row k of one and row k of the other belong to the same
    // token.
    if (lo < hi) {
      r.source_before = {previous->first_slot + (lo - previous->src_start), previous->first_slot + (hi - previous->src_start)};
      r.source_after = {refresh.first + (lo - refresh_src_start), refresh.first + (hi - refresh_src_start)};
    }
  }
  return r;
}

// The first failing snapshot ends the call with its error, so a returned set has had all four
// regions read. Closed and tail rows are captured a second time although `refresh` spans them,
// because each region is compared on its own.
Result<AudioKvDeltaSnapshots> take_audio_kv_delta_snapshots(const text::StreamingKvCache& cache,
                                                            const AudioKvDeltaRegions& regions, bool after_prefill) {
  AudioKvDeltaSnapshots s;
  s.refresh = ZOV_TRY(snapshot(cache, regions.refresh));
  s.closed = ZOV_TRY(snapshot(cache, regions.closed));
  s.tail = ZOV_TRY(snapshot(cache, regions.tail));
  // The shared tokens may sit in other slots after the prefill, so the flag has to match the
  // moment of the call.
  s.source = ZOV_TRY(snapshot(cache, after_prefill ? regions.source_after : regions.source_before));
  return s;
}

std::string audio_kv_delta_line(const AudioKvDeltaRecord& r, const AudioKvDeltaSnapshots& before,
                                const AudioKvDeltaSnapshots& after) {
  using text::StreamingKvCache;
  const EncodedAudioPrefix& e = r.encoded;
  const AudioKvDeltaRegions& g = r.regions;
  // Arguments are matched to keys by position alone, so a new key needs its value at the same
  // place in the list. For the example regions with audio_write_end 130, "age_from_right" is 130 -
  // 100 = 30.
  return fmt::format(
      R"({{"pulse":{},"audio_ms":{},"refresh_start":{},"refresh_end":{},"audio_write_end":{},"rows":{},)"
      R"("age_from_right":{},"refresh_src_start":{},"refresh_local_start":{},"feature_token_start":{},)"
      R"("feature_rows":{},"closed_token_end":{},"tail_token_count":{},"refresh_closed_rows":{},)"
      R"("refresh_tail_rows":{},"source_overlap_rows":{},"fixed_window_mode":{},"feature_source_start_mel_hop":{},)"
      R"("feature_source_frames":{},"num_mel_frames":{},"frames_per_encoder_window":{},"closed_window_count":{},)"
      R"("tail_frames":{},"layers":{},"closed_layers":{},"tail_layers":{},"source_aligned_layers":{},)"
      R"("source_aligned_values":{}}})",
      r.pulse_idx, r.audio_ms, g.refresh.first, g.refresh.second, r.audio_write_end, length(g.refresh),
      sat_sub(r.audio_write_end, g.refresh.first), r.refresh_src_start, r.refresh_local_start, e.feature_token_start,
      e.features.rows(), e.closed_token_end, e.tail_token_count, length(g.closed), length(g.tail),
      length(g.source_after), e.fixed_window_mode ? "true" : "false", e.feature_source_start_mel_hop,
      e.feature_source_frames, e.num_mel_frames, e.frames_per_encoder_window, e.closed_window_count, e.tail_frames,
      layer_stats_json(compare(before.refresh, after.refresh, &StreamingKvCache::raw_region_delta_stats)),
      layer_stats_json(compare(before.closed, after.closed, &StreamingKvCache::raw_region_delta_stats)),
      layer_stats_json(compare(before.tail, after.tail, &StreamingKvCache::raw_region_delta_stats)),
      layer_stats_json(compare(before.source, after.source, &StreamingKvCache::raw_region_delta_stats_same_rows)),
      layer_value_stats_json(
          compare(before.source, after.source, &StreamingKvCache::raw_region_value_delta_stats_same_rows)));
}

// Has to run before the prefill writes the cache, as the old rows cannot be read from overwritten
// slots. An empty result means there is nothing to hand to finish_audio_kv_delta.
std::optional<AudioKvDeltaProbe> begin_audio_kv_delta(const text::StreamingKvCache& cache,
                                                      const AudioKvDeltaRegions& regions) {
  auto before = take_audio_kv_delta_snapshots(cache, regions, false);
  if (!before) {
    vorel_core::log::get("vorel_metal::session")->warn("audio KV delta pre-snapshot failed: {}", before.error().what());
    return std::nullopt;
  }
  // The regions are stored in the probe by value, so the second snapshot reads the ranges fixed
  // here even if the caller's object changes.
  return AudioKvDeltaProbe{regions, std::move(*before)};
}

// Snapshots use probe.regions while the line prints record.regions, so the caller must pass the
// same regions in both. The record holds references, and what they refer to must live until this
// returns.
void finish_audio_kv_delta(const std::string& path, const text::StreamingKvCache& cache, const AudioKvDeltaProbe& probe,
                           const AudioKvDeltaRecord& record) {
  auto after = take_audio_kv_delta_snapshots(cache, probe.regions, true);
  if (!after) {
    vorel_core::log::get("vorel_metal::session")->warn("audio KV delta post-snapshot failed: {}", after.error().what());
    return;
  }
  append_record_line(path, audio_kv_delta_line(record, probe.before, *after));
}

}  // namespace vorel_metal::session
