// The session's streaming audio cache: the log-mel spectrogram of the stream kept incrementally,
// every complete encoder window frozen once (its normalisation maximum and its encoder rows, held in
// buffers of the cache's own), and per pulse only the last frames recomputed and the tail (or the
// latest whole window) encoded. Also the one-shot segment encode and the recompute-tail setting.
#pragma once

#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vorel-core/src/mel.h"
#include "vorel-core/src/result.h"
#include "vorel-metal/src/audio_metal/encoder/encoder.h"
#include "vorel-metal/src/audio_metal/encoder/features.h"

namespace vorel_metal::session {

using audio_metal::encoder::AudioTowerEncoder;
using audio_metal::encoder::EncodedAudioConcatScratch;
using audio_metal::encoder::EncodedAudioFeatures;
using vorel_core::Result;
using vorel_core::mel::LogMelNormalization;
using vorel_core::mel::MelExtractor;

// One call's encoder rows with their place in the prefix's encoder-token sequence. `features` holds
// the prefix's rows [feature_token_start, encoded_prefix_tokens); it may live in buffers that the
// cache or the encoder reuse, so it is valid until the next encode_prefix (copy what is kept).
struct EncodedAudioPrefix {
  EncodedAudioFeatures features;
  std::uint64_t feature_token_start = 0;           // prefix token of the first row of `features`
  std::uint64_t closed_token_end = 0;              // tokens of complete windows (fixed-window mode: feature_token_start)
  std::uint64_t tail_token_count = 0;              // rows of `features` past closed_token_end
  std::uint64_t feature_source_start_mel_hop = 0;  // first mel frame of `features`
  std::uint64_t feature_source_frames = 0;         // mel frames `features` covers
  std::uint64_t num_mel_frames = 0;                // mel frames of the whole prefix
  std::uint64_t frames_per_encoder_window = 0;
  std::uint64_t closed_window_count = 0;
  std::uint64_t tail_frames = 0;                   // frames after the last complete window
  bool fixed_window_mode = false;
  std::uint64_t encoded_prefix_tokens = 0;         // encoder tokens of the whole prefix
};

// One per session, used by its thread. The stream only grows; a call with fewer samples than the
// previous one (or another window length) starts over. Memory follows the window, not the stream:
// mel frames that no later call can read are released, and so are frozen windows that lie wholly
// before the last `visible_tokens` rows of the prefix.
class StreamingAudioCache {
 public:
  // The rows of the stream's first `pulse_end` samples. `samples` holds the stream's samples from
  // position `first_sample` on; the call reads them from first_needed_sample() of the previous call
  // (from 0 for the first call, after a restart and in full-prefix mode). `window_samples` is the
  // encoder window (window mel frames x 160); `cache_active` encodes through encode_pulse;
  // `full_prefix` encodes the whole prefix at once and caches nothing. `visible_tokens` is the most
  // trailing rows of the prefix any caller reads (the decoder's audio capacity); it must not grow
  // between calls. A tail too short for one encoder row is not encoded.
  Result<EncodedAudioPrefix> encode_prefix(AudioTowerEncoder& encoder, const MelExtractor& mel,
                                           std::span<const float> samples, std::uint64_t pulse_end,
                                           std::uint64_t window_samples, bool cache_active, bool full_prefix,
                                           const LogMelNormalization& normalization, std::uint64_t visible_tokens,
                                           std::uint64_t first_sample = 0);
  // The first stream sample the next call reads when the stream goes on: the recomputed last
  // frames reach back half an FFT before their centres. 0 until a streaming call succeeded.
  std::uint64_t first_needed_sample() const { return first_needed_sample_; }

  std::optional<std::uint64_t> n_mels() const { return n_mels_; }
  std::uint64_t cached_frames() const { return cached_frames_; }
  std::uint64_t cached_samples() const { return cached_samples_; }
  // First mel frame still held; frames before it are released.
  std::uint64_t first_held_frame() const { return mel_first_frame_; }
  // Raw frames [first, first + count) of every bin, mel-major; a range outside the held frames is a
  // programming error.
  std::vector<float> raw_frames(std::uint64_t first, std::uint64_t count) const;
  // Complete windows frozen so far, released ones included; the frozen rows of window k while held.
  std::uint64_t frozen_windows() const { return released_windows_ + window_features.size(); }
  const EncodedAudioFeatures* frozen_window(std::uint64_t k) const;
  // Bytes of mel values, window slices and feature buffers the cache holds.
  std::uint64_t held_bytes() const;

 private:
  struct MelRefresh {
    std::uint64_t total_frames = 0;
    float global_max = 0.0f;  // of the whole spectrogram, NaN ignored; -inf when empty
  };
  // Recomputes the last frames (computed with the stream's end padding) and appends the new ones,
  // from the stream's first `pulse_end` samples held in `samples` from position `first_sample` on.
  Result<MelRefresh> refresh_log_mel_cache(const MelExtractor& mel, std::span<const float> samples,
                                           std::uint64_t first_sample, std::uint64_t pulse_end);
  void clear();
  // Folds frames [settled_frames_, upto) into settled_max_.
  void settle_frames(std::uint64_t upto);
  // Releases the mel frames before `keep_from` once they are at least as many as the frames kept,
  // moving the floating level past them.
  void release_frames_before(std::uint64_t keep_from);
  Result<EncodedAudioFeatures> encode(AudioTowerEncoder& encoder, std::span<const float> values,
                                      std::uint64_t n_frames, std::uint64_t start_frame, bool cache_active) const;

  std::optional<std::uint64_t> n_mels_;
  // Raw log10 mel values, one row per bin, of frames [mel_first_frame_, cached_frames_).
  std::vector<std::vector<float>> mel_rows_;
  std::uint64_t mel_first_frame_ = 0;
  std::uint64_t cached_frames_ = 0;
  std::uint64_t cached_samples_ = 0;
  std::uint64_t first_needed_sample_ = 0;
  // The window length and normalisation the frozen state was made with; another one starts over.
  std::uint64_t window_frames_ = 0;
  std::optional<LogMelNormalization> mode_;
  // Frames [0, settled_frames_) never change again; settled_max_ is their maximum.
  std::uint64_t settled_frames_ = 0;
  float settled_max_ = -std::numeric_limits<float>::infinity();
  // Floating-average normalisation: the level after frames [0, mel_first_frame_).
  std::optional<vorel_core::mel::FloatingAverageLevel> level_;

  // Per frozen window from released_windows_ on (global-max normalisation only for the first two):
  // its raw mel slice until its encode succeeded, its maximum, and its rows once encoded.
  std::deque<std::vector<float>> window_mel;
  std::deque<float> window_global_max;
  std::deque<EncodedAudioFeatures> window_features;
  std::uint64_t released_windows_ = 0;
  std::uint64_t released_tokens_ = 0;
  EncodedAudioConcatScratch concat_scratch;
};

// Frames [start, start + length) of every bin of a mel-major array of n_frames frames; a window
// beyond the array is a programming error.
std::vector<float> slice_log_mel_window(std::span<const float> values, std::uint64_t n_mels, std::uint64_t n_frames,
                                        std::uint64_t start, std::uint64_t length);

// The whole buffer's log-mel, normalised, through the encoder's full encode.
Result<EncodedAudioFeatures> encode_audio_segment_with_normalization(AudioTowerEncoder& encoder,
                                                                     const MelExtractor& mel,
                                                                     std::span<const float> samples,
                                                                     const LogMelNormalization& normalization);

// The recompute tail of the per-pulse encoder cache: the new setting, else the legacy one, else
// ceil(fraction x window tokens) (0 for a fraction that is not positive or a window without
// tokens); 0 while the cache is off. A fraction whose count is not a u64 is a configuration error.
Result<std::uint64_t> resolved_audio_encoder_cache_recompute_tail_tokens(std::optional<std::uint64_t> tokens,
                                                                         std::optional<std::uint64_t> legacy_tokens,
                                                                         std::optional<float> fraction,
                                                                         std::uint64_t window_tokens,
                                                                         bool cache_enabled);

// A non-negative f32 count below 2^64 as a u64; otherwise "{setting} gives an out-of-range count: {value}".
Result<std::uint64_t> f32_count(float value, std::string_view setting);

}  // namespace vorel_metal::session
