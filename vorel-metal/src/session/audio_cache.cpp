/*
 * Turns a growing stream of audio samples into encoder rows without redoing earlier work.
 * `encode_prefix` drives it: a refresh extends the held raw log-mel frames, complete windows are
 * normalised, encoded and frozen, the remaining frames are encoded as a tail, and the rows still
 * readable are joined. Frame, window and token positions count from the start of the stream, while
 * the containers start at `mel_first_frame_` or `released_windows_`, so an index is the position
 * minus that base. Old frames and windows are released at the end of a successful call, and
 * `first_needed_sample_` then says which samples the next call has to receive.
 */
#include "vorel-metal/src/session/audio_cache.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "vorel-core/src/log.h"
#include "vorel-core/src/panic.h"
#include "vorel-metal/src/checked.h"
#include "vorel-metal/src/model/tq1s_metal/features.h"

namespace vorel_metal::session {

using vorel_core::fail;
namespace features = model::tq1s_metal::features;

namespace {

// Neutral start for the running maximum: the first finite value replaces it.
constexpr float kNegInf = -std::numeric_limits<float>::infinity();


// The larger, NaN ignored (a NaN `v` keeps `m`).
float max_of(float v, float m) { return v > m ? v : m; }

// Frames a refresh recomputes: those computed with the stream's end padding (4 with 400 / 160).
std::uint64_t recomputed_frames(const MelExtractor& mel) {
  // The FFT length in hops, rounded up, plus one: (400 + 159) / 160 = 3, then 4.
  return (mel.n_fft() + mel.hop_length() - 1) / mel.hop_length() + 1;
}

// The first frame whose samples a refresh of `cached_frames` frames reads, so that extracting from
// that frame's first sample on gives the recomputed frames unchanged: half an FFT before the first
// recomputed frame's centre, rounded down to a whole hop.
std::uint64_t first_read_frame(const MelExtractor& mel, std::uint64_t cached_frames) {
  // With 400 / 160 the lead is (200 + 159) / 160 = 2 hops, so 100 cached frames give 100 - 4 - 2 =
  // 94. Early in a stream the saturating subtractions stop at frame 0.
  const std::uint64_t lead = (mel.n_fft() / 2 + mel.hop_length() - 1) / mel.hop_length();
  return sat_sub(sat_sub(cached_frames, recomputed_frames(mel)), lead);
}

// Host values are counted by capacity, so reserved but unused room is included. Features without a
// Metal buffer must hold host values, as the pointer is used unchecked.
std::uint64_t feature_bytes(const EncodedAudioFeatures& f) {
  if (const auto* m = f.metal_bf16()) return m->buffer.length();
  return f.host_f32()->values.capacity() * sizeof(float);
}

}  // namespace

Result<std::uint64_t> f32_count(float value, std::string_view setting) {
  // 2^64, the first f32 past the u64 range.
  constexpr float kLimit = 18446744073709551616.0f;
  // Written as a negated range test so that NaN, for which both comparisons are false, fails too.
  // The cast below is defined only inside this range.
  if (!(value >= 0.0f && value < kLimit)) {
    return fail(fmt::format("{} gives an out-of-range count: {}", setting, value));
  }
  // Drops the fraction, so a caller that wants rounding up applies it first, as the tail fraction
  // does with `ceil`.
  return static_cast<std::uint64_t>(value);
}

// Values are stored bin after bin, each bin as `n_frames` consecutive frames, so a time window is
// one run per bin. With 3000 frames, a window at 800 takes bin 2 from offset 6800. The result has
// the same layout with `length` as its row width.
std::vector<float> slice_log_mel_window(std::span<const float> values, std::uint64_t n_mels, std::uint64_t n_frames,
                                        std::uint64_t start, std::uint64_t length) {
  // `start` is tested first so that the subtraction cannot wrap, and the size is checked by
  // division so that `n_mels * n_frames` cannot overflow. A bad window is a caller's error and
  // panics instead of returning a failure.
  if (start > n_frames || length > n_frames - start || values.size() / std::max<std::uint64_t>(n_frames, 1) < n_mels) {
    vorel_core::panic(fmt::format("log-mel window [{}, +{}) beyond {} frames of {} bins", start, length, n_frames, n_mels));
  }
  std::vector<float> out(n_mels * length);
  for (std::uint64_t m = 0; m < n_mels; ++m) {
    std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(m * n_frames + start), length,
                out.begin() + static_cast<std::ptrdiff_t>(m * length));
  }
  return out;
}

// The path without a cache: extraction, normalisation over exactly these samples and a plain
// encode. No state is carried between calls, so the cost grows with the segment.
Result<EncodedAudioFeatures> encode_audio_segment_with_normalization(AudioTowerEncoder& encoder,
                                                                     const MelExtractor& mel,
                                                                     std::span<const float> samples,
                                                                     const LogMelNormalization& normalization) {
  if (samples.empty()) return fail("cannot encode an empty audio segment");
  vorel_core::mel::LogMel log_mel = ZOV_TRY(mel.extract_log_mel(samples));
  ZOV_TRY(mel.normalize_log_mel_with_mode_in_place(log_mel.values, log_mel.n_frames, normalization));
  return encoder.encode_log_mel_features(log_mel.values, log_mel.n_mels, log_mel.n_frames);
}

// Precedence is the new token count, then the legacy one, then the fraction. Presence decides, not
// value: an explicit 0 in `tokens` still beats a legacy 8.
Result<std::uint64_t> resolved_audio_encoder_cache_recompute_tail_tokens(std::optional<std::uint64_t> tokens,
                                                                         std::optional<std::uint64_t> legacy_tokens,
                                                                         std::optional<float> fraction,
                                                                         std::uint64_t window_tokens,
                                                                         bool cache_enabled) {
  const auto logger = vorel_core::log::get("vorel_metal::session");
  std::uint64_t value = 0;
  if (tokens) {
    value = *tokens;
    if (legacy_tokens && *legacy_tokens != *tokens) {
      logger->warn(
          "both new and legacy audio encoder cache recompute knobs are set; using the new name "
          "audio_encoder_cache_recompute_tail_tokens={} audio_encoder_kv_extra_recompute_audio_tokens={}",
          *tokens, *legacy_tokens);
    }
  } else if (legacy_tokens) {
    value = *legacy_tokens;
  } else if (fraction && window_tokens > 0 && *fraction > 0.0f) {
    // A fraction of 0.25 with 50 window tokens gives 12.5 and so 13. An infinite or too large
    // product is returned as an error, even when the cache is disabled, since this runs before
    // that check.
    const float v = std::ceil(*fraction * static_cast<float>(window_tokens));
    if (!std::isnan(v)) value = ZOV_TRY(f32_count(v, "audio_encoder_cache_recompute_tail_fraction"));
  }
  if (!cache_enabled && value != 0) {
    logger->warn(
        "audio encoder cache recompute tail configured while cache is disabled; ignoring "
        "audio_encoder_cache_recompute_tail_tokens={}",
        value);
    return std::uint64_t{0};
  }
  return value;
}

// Back to the start of a stream. The bin count `n_mels_` survives, so a different one is still
// refused afterwards. The next refresh reads from sample 0 and fails if the caller has already
// dropped the samples there.
void StreamingAudioCache::clear() {
  for (auto& row : mel_rows_) row.clear();
  mel_first_frame_ = 0;
  cached_frames_ = 0;
  cached_samples_ = 0;
  first_needed_sample_ = 0;
  window_frames_ = 0;
  mode_.reset();
  settled_frames_ = 0;
  settled_max_ = kNegInf;
  level_.reset();
  window_mel.clear();
  window_global_max.clear();
  window_features.clear();
  released_windows_ = 0;
  released_tokens_ = 0;
}

// Copies frames [first, first + count) of the stream, bin after bin. The range must lie inside the
// held frames; the order of the tests keeps the last subtraction from wrapping.
std::vector<float> StreamingAudioCache::raw_frames(std::uint64_t first, std::uint64_t count) const {
  if (first < mel_first_frame_ || first > cached_frames_ || count > cached_frames_ - first) {
    vorel_core::panic(fmt::format("mel frames [{}, +{}) outside the held frames [{}, {})", first, count,
                                  mel_first_frame_, cached_frames_));
  }
  std::vector<float> out(mel_rows_.size() * count);
  const auto at = static_cast<std::ptrdiff_t>(first - mel_first_frame_);
  for (std::size_t m = 0; m < mel_rows_.size(); ++m) {
    std::copy_n(mel_rows_[m].begin() + at, count, out.begin() + static_cast<std::ptrdiff_t>(m * count));
  }
  return out;
}

// Folds the frames up to `upto` into `settled_max_`, each once. They must be frames that no later
// refresh recomputes, because a maximum cannot be taken back. This is what lets the global maximum
// outlive the released frames.
void StreamingAudioCache::settle_frames(std::uint64_t upto) {
  if (upto <= settled_frames_) return;
  const auto from = static_cast<std::ptrdiff_t>(settled_frames_ - mel_first_frame_);
  const auto to = static_cast<std::ptrdiff_t>(upto - mel_first_frame_);
  for (const auto& row : mel_rows_) {
    settled_max_ = max_of(vorel_core::mel::log_mel_max(std::span(row.begin() + from, row.begin() + to)), settled_max_);
  }
  settled_frames_ = upto;
}

// Drops held frames before `keep_from`, possibly later than asked. With 100 frames held from 0, a
// `keep_from` of 40 does nothing (40 dropped against 60 kept), while 50 releases.
void StreamingAudioCache::release_frames_before(std::uint64_t keep_from) {
  if (keep_from <= mel_first_frame_) return;
  const std::uint64_t dropped = keep_from - mel_first_frame_;
  // Releasing only once the dropped frames outnumber the kept ones keeps the moves amortised.
  if (dropped < cached_frames_ - keep_from) return;
  // Must come before the erase, as must the level update below: both read the frames that are
  // about to go.
  settle_frames(keep_from);
  // Moves the level past the dropped frames, so that it stays the state just before
  // `mel_first_frame_`, where the next normalisation starts.
  if (level_) {
    const std::vector<float> gone = raw_frames(mel_first_frame_, dropped);
    // The shape is the held one by construction.
    (void)level_->advance(gone, mel_rows_.size(), dropped);
  }
  for (auto& row : mel_rows_) row.erase(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(dropped));
  mel_first_frame_ = keep_from;
}

// Brings the held frames up to `pulse_end` by extracting the stream's end again. `samples[0]` is
// stream sample `first_sample`. With 100 frames cached at 400 / 160, reading starts at frame 94
// (sample 15040), frames 94 and 95 serve as lead-in, and those from 96 on are replaced or added.
Result<StreamingAudioCache::MelRefresh> StreamingAudioCache::refresh_log_mel_cache(const MelExtractor& mel,
                                                                                   std::span<const float> samples,
                                                                                   std::uint64_t first_sample,
                                                                                   std::uint64_t pulse_end) {
  // A shorter prefix means that the held frames reach past the end asked for, so the stream starts
  // over.
  if (pulse_end < cached_samples_) clear();
  const std::uint64_t restart = sat_sub(cached_frames_, recomputed_frames(mel));
  settle_frames(restart);
  // Frames are counted from the read start on, which lies on the hop grid of the stream.
  const std::uint64_t read_frame = first_read_frame(mel, cached_frames_);
  const std::uint64_t read_from = read_frame * mel.hop_length();
  if (read_from < first_sample) {
    return fail(fmt::format("log-mel refresh needs samples from {}, but those before {} are released", read_from,
                            first_sample));
  }
  const std::span<const float> read = samples.subspan(read_from - first_sample, pulse_end - read_from);
  const vorel_core::mel::LogMelFrames frames =
      ZOV_TRY(mel.extract_log_mel_from_frame(read, restart - read_frame));
  const std::uint64_t first = read_frame + frames.first_frame;
  const std::uint64_t total = read_frame + frames.total_frames;
  // The extractor must start exactly at the restart frame, or at the end if there are fewer
  // frames; otherwise the splice below would leave a gap or repeat frames.
  if (first != std::min<std::uint64_t>(total, restart)) {
    return fail(fmt::format("unexpected log-mel suffix start: requested {}, got {}", restart, first));
  }
  if (n_mels_ && *n_mels_ != frames.n_mels) return fail(fmt::format("mel bin mismatch: {} vs {}", *n_mels_, frames.n_mels));
  n_mels_ = frames.n_mels;
  mel_rows_.resize(frames.n_mels);
  const std::uint64_t fresh = total - first;
  for (std::size_t m = 0; m < mel_rows_.size(); ++m) {
    std::vector<float>& row = mel_rows_[m];
    // Cuts off the frames that were computed with the old end padding before the new ones are
    // appended. Releases never go past the restart frame, so this length cannot wrap.
    row.resize(first - mel_first_frame_);
    const auto src = frames.values.begin() + static_cast<std::ptrdiff_t>(m * fresh);
    row.insert(row.end(), src, src + static_cast<std::ptrdiff_t>(fresh));
  }
  cached_frames_ = total;
  cached_samples_ = pulse_end;

  // Frames before `settled_frames_` are already in `settled_max_`, so the scan covers just the
  // recomputed and new ones, however long the stream is.
  float global_max = settled_max_;
  const auto from = static_cast<std::ptrdiff_t>(settled_frames_ - mel_first_frame_);
  for (const auto& row : mel_rows_) {
    global_max = max_of(vorel_core::mel::log_mel_max(std::span(row.begin() + from, row.end())), global_max);
  }
  return MelRefresh{cached_frames_, global_max};
}

// `start_frame` is the position in the stream and matters to the pulse path alone; the plain
// encode treats the slice as standing by itself.
Result<EncodedAudioFeatures> StreamingAudioCache::encode(AudioTowerEncoder& encoder, std::span<const float> values,
                                                         std::uint64_t n_frames, std::uint64_t start_frame,
                                                         bool cache_active) const {
  const std::uint64_t bins = mel_rows_.size();
  if (cache_active) return encoder.encode_pulse(values, bins, n_frames, start_frame);
  return encoder.encode_log_mel_features(values, bins, n_frames);
}

// `k` counts windows from the start of the stream. Null means released or not frozen yet. The
// pointer leads into `window_features`, so it must not be kept past a release or `clear`.
const EncodedAudioFeatures* StreamingAudioCache::frozen_window(std::uint64_t k) const {
  if (k < released_windows_ || k - released_windows_ >= window_features.size()) return nullptr;
  return &window_features[k - released_windows_];
}

// Rows are counted by capacity because erasing frames shortens a row without giving its memory
// back.
std::uint64_t StreamingAudioCache::held_bytes() const {
  std::uint64_t bytes = 0;
  for (const auto& row : mel_rows_) bytes += row.capacity() * sizeof(float);
  for (const auto& slice : window_mel) bytes += slice.capacity() * sizeof(float);
  bytes += window_global_max.size() * sizeof(float);
  for (const auto& f : window_features) bytes += feature_bytes(f);
  if (concat_scratch.buffer()) bytes += concat_scratch.buffer()->length();
  return bytes;
}

// Encodes the stream up to `pulse_end`. Except with `full_prefix`, calls build on each other: pass
// a growing end and samples reaching back at least to `first_needed_sample_`. A changed window
// length or normalisation clears the cache, and then the samples from 0 are needed again.
Result<EncodedAudioPrefix> StreamingAudioCache::encode_prefix(AudioTowerEncoder& encoder, const MelExtractor& mel,
                                                              std::span<const float> samples, std::uint64_t pulse_end,
                                                              std::uint64_t window_samples, bool cache_active,
                                                              bool full_prefix,
                                                              const LogMelNormalization& normalization,
                                                              std::uint64_t visible_tokens,
                                                              std::uint64_t first_sample) {
  if (pulse_end == 0) return fail("cannot encode an empty audio prefix");
  if (pulse_end < first_sample || pulse_end - first_sample > samples.size()) {
    return fail(fmt::format("audio prefix end {} is outside the samples [{}, {}) passed", pulse_end, first_sample,
                            first_sample + samples.size()));
  }
  // Bypasses the cached frames and windows and leaves them as they are. All samples are needed
  // again next time, hence the 0 below, and all rows count as tail because no window is closed.
  if (full_prefix) {
    if (first_sample != 0) return fail(fmt::format("full-prefix encode needs the samples before {}", first_sample));
    first_needed_sample_ = 0;
    EncodedAudioFeatures all =
        ZOV_TRY(encode_audio_segment_with_normalization(encoder, mel, samples.first(pulse_end), normalization));
    const std::uint64_t rows = all.rows();
    return EncodedAudioPrefix{.features = std::move(all), .tail_token_count = rows, .encoded_prefix_tokens = rows};
  }

  // Whole hops per window: 128000 samples at a hop of 160 give 800 frames. A remainder is dropped.
  const std::uint64_t W = window_samples / mel.hop_length();
  if (W == 0) return fail("encoder window must contain at least one mel frame");
  // Frozen rows depend on both settings and cannot be mixed with rows made under others. A
  // `window_frames_` of 0 means that no window length has been set yet.
  if ((window_frames_ != 0 && window_frames_ != W) || (mode_ && !(*mode_ == normalization))) clear();
  const MelRefresh refresh = ZOV_TRY(refresh_log_mel_cache(mel, samples, first_sample, pulse_end));
  // Set after the refresh, because the refresh may itself clear the cache and with it these
  // fields.
  window_frames_ = W;
  mode_ = normalization;
  const bool global = normalization.kind() == LogMelNormalization::Kind::GlobalMax;
  if (!global && !level_) level_.emplace(normalization.alpha());
  const std::uint64_t bins = mel_rows_.size();
  const std::uint64_t F = refresh.total_frames;
  // With F = 2000 and W = 800 there are C = 2 complete windows and T = 400 frames left over.
  const std::uint64_t C = F / W;
  const std::uint64_t T = F - C * W;

  // Global maximum: each window keeps the maximum of the moment it became complete. Floating
  // average: the held frames normalised from the level before them.
  if (global) {
    // Counts from `window_mel`, not `window_features`: if an encode below fails, the slice and its
    // maximum stay as captured and the next call encodes them unchanged.
    for (std::uint64_t k = released_windows_ + window_mel.size(); k < C; ++k) {
      window_mel.push_back(raw_frames(k * W, W));
      window_global_max.push_back(refresh.global_max);
    }
  }
  std::vector<float> normalized;
  const std::uint64_t held = F - mel_first_frame_;
  if (!global) {
    normalized = raw_frames(mel_first_frame_, held);
    // Works on a copy, since the held frames are normalised anew in each call. Advancing `level_`
    // itself here would apply them to it again next time.
    vorel_core::mel::FloatingAverageLevel level = *level_;
    ZOV_TRY(level.normalize_in_place(normalized, bins, held));
  }
  const auto normalised_slice = [&](std::uint64_t start, std::uint64_t n) {
    if (!global) return slice_log_mel_window(normalized, bins, held, start - mel_first_frame_, n);
    std::vector<float> slice = raw_frames(start, n);
    vorel_core::mel::normalize_log_mel_with_max_in_place(slice, refresh.global_max);
    return slice;
  };

  for (std::uint64_t k = released_windows_ + window_features.size(); k < C; ++k) {
    std::vector<float> slice;
    if (global) {
      // Uses the maximum stored with the window, not the current one, so that later louder audio
      // does not change how this window is scaled.
      slice = window_mel[k - released_windows_];
      vorel_core::mel::normalize_log_mel_with_max_in_place(slice, window_global_max[k - released_windows_]);
    } else {
      slice = normalised_slice(k * W, W);
    }
    const EncodedAudioFeatures rows = ZOV_TRY(encode(encoder, slice, W, k * W, cache_active));
    // The encoder returns rows in slots it reuses: a frozen window keeps a copy of its own.
    window_features.push_back(ZOV_TRY(owned_copy(rows, "zov.session.audio_cache.window_bf16")));
    // Frees the samples but keeps the empty element, so that the window containers stay aligned by
    // index and are popped together.
    if (global) std::vector<float>().swap(window_mel[k - released_windows_]);
  }

  std::optional<EncodedAudioFeatures> tail;
  bool fixed = false;
  // A tail too short for one encoder row adds none (the full encode drops such a remainder too).
  if (T > 0 && ((cache_active && F >= W) || encoder.encoded_tokens_for_mel_frames(T) > 0)) {
    // With the cache active and a full window available, the tail is the last W frames: for F =
    // 2000 and W = 800, frames 1200 to 2000. Otherwise it is just the T leftover frames, 1600 to
    // 2000.
    fixed = cache_active && F >= W;
    const std::uint64_t start = fixed ? F - W : C * W;
    const std::uint64_t n = fixed ? W : T;
    const std::vector<float> slice = normalised_slice(start, n);
    if (!cache_active && features::AUDIO_ENCODER_KV_CACHE_REQUIRE.load() != 0) {
      return fail("debug_audio_encoder_kv_cache_require: streaming tail encode bypassed encode_pulse");
    }
    tail = ZOV_TRY(encode(encoder, slice, n, start, cache_active));
  }

  // Starts from the released tokens, so the count covers the whole stream. A fixed tail overlaps
  // closed windows, so only the tokens of its T leftover frames are added: with 100 rows per
  // window and 50 for T, 200 + 50 = 250.
  std::uint64_t closed_tokens = released_tokens_;
  for (const EncodedAudioFeatures& f : window_features) closed_tokens += f.rows();
  const std::uint64_t encoded_prefix_tokens =
      closed_tokens + (fixed ? encoder.encoded_tokens_for_mel_frames(T) : (tail ? tail->rows() : 0));

  // Windows wholly before the rows a caller can still read are released.
  // At least the last row stays, so that an exact multiple of the window keeps its last window.
  const std::uint64_t first_visible = sat_sub(encoded_prefix_tokens, std::max<std::uint64_t>(visible_tokens, 1));
  // With 100 rows per window, a prefix of 250 and 120 visible tokens, the first visible row is
  // 130. The first window ends at 100 and goes; the second ends at 200 and stays.
  while (!window_features.empty() && released_tokens_ + window_features.front().rows() <= first_visible) {
    released_tokens_ += window_features.front().rows();
    ++released_windows_;
    window_features.pop_front();
    if (global) {
      window_mel.pop_front();
      window_global_max.pop_front();
    }
  }

  std::vector<EncodedAudioFeatures> parts;
  // A fixed tail stands alone, as joining it to the windows it overlaps would repeat rows.
  if (!fixed) parts.assign(window_features.begin(), window_features.end());
  if (tail) parts.push_back(std::move(*tail));
  // Happens while the stream is shorter than a window and its tail yields no row. The refreshed
  // frames stay held, so a later call with more samples continues from them.
  if (parts.empty()) return fail(fmt::format("audio prefix of {} mel frames has no encoder rows yet", F));
  EncodedAudioFeatures joined = ZOV_TRY(concat_scratch.concat_rows(parts));
  const std::uint64_t R = joined.rows();

  EncodedAudioPrefix out{.features = std::move(joined)};
  out.encoded_prefix_tokens = encoded_prefix_tokens;
  // The joined rows end at the prefix end, so their start is counted back: 250 - 100 = 150. All of
  // them are reported as tail, including rows that a closed window also covers.
  if (fixed) {
    out.feature_token_start = sat_sub(encoded_prefix_tokens, R);
    out.closed_token_end = out.feature_token_start;
    out.tail_token_count = encoded_prefix_tokens - out.feature_token_start;
    out.feature_source_start_mel_hop = F - W;
    out.feature_source_frames = W;
  } else {
    // Here the rows begin at the first window still held. With one of two windows released they
    // start at token 100, closed tokens end at 200 and the tail has 50; the source frames are 800
    // to 2000.
    out.feature_token_start = released_tokens_;
    out.closed_token_end = closed_tokens;
    out.tail_token_count = sat_sub(encoded_prefix_tokens, closed_tokens);
    out.feature_source_start_mel_hop = released_windows_ * W;
    out.feature_source_frames = F - released_windows_ * W;
  }
  out.num_mel_frames = F;
  out.frames_per_encoder_window = W;
  out.closed_window_count = C;
  out.tail_frames = T;
  out.fixed_window_mode = fixed;

  // Later calls read frames from the restart frame, the next window to encode and the last window on.
  release_frames_before(
      std::min({sat_sub(F, recomputed_frames(mel)), sat_sub(F, W), (released_windows_ + window_features.size()) * W}));
  // The same start that the next refresh will compute from `cached_frames_`: for F = 2000 at 400 /
  // 160, frame 1994 and so sample 319040. Earlier samples may be dropped as long as nothing clears
  // the cache and no full prefix is asked for.
  first_needed_sample_ = first_read_frame(mel, F) * mel.hop_length();
  return out;
}

}  // namespace vorel_metal::session
