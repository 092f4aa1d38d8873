// Log-mel front end: 16 kHz samples to log10 filterbank power (mel-major: all frames of bin 0,
// then bin 1, ...), whole or from a start frame, and the two normalisations of a spectrogram.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorel-core/src/result.h"

namespace vorel_core::mel {

// Normalisation mode of a session.
class LogMelNormalization {
 public:
  enum class Kind : std::uint8_t { GlobalMax, FloatingAverage };

  static LogMelNormalization global_max() { return LogMelNormalization(Kind::GlobalMax, 0.0f); }
  // `alpha` in (0, 1]; from_config checks it.
  static LogMelNormalization floating_average(float alpha) { return LogMelNormalization(Kind::FloatingAverage, alpha); }

  // Mode name (absent: "global-max") and alpha (absent: 0.02, checked in the floating mode only).
  static Result<LogMelNormalization> from_config(std::optional<std::string_view> name, std::optional<float> alpha);

  Kind kind() const { return kind_; }
  // The moving average's weight of a new frame maximum; 0 for GlobalMax.
  float alpha() const { return alpha_; }
  bool operator==(const LogMelNormalization&) const = default;

 private:
  LogMelNormalization(Kind kind, float alpha) : kind_(kind), alpha_(alpha) {}
  Kind kind_;
  float alpha_;
};

// A spectrogram: value of bin m at frame t at m * n_frames + t.
struct LogMel {
  std::vector<float> values;
  std::size_t n_mels = 0;
  std::size_t n_frames = 0;
};

// Frames first_frame .. total_frames - 1 of an extraction (mel-major, total_frames - first_frame columns).
struct LogMelFrames {
  std::vector<float> values;
  std::size_t n_mels = 0;
  std::size_t first_frame = 0;
  std::size_t total_frames = 0;
};

// Normalises `values` (n_mels x n_frames, mel-major) in place; a shape mismatch fails and changes nothing.
Result<void> normalize_log_mel_with_mode_in_place(std::span<float> values, std::size_t n_mels, std::size_t n_frames,
                                                  const LogMelNormalization& mode);

// The largest value, NaN ignored; -inf when there is none.
float log_mel_max(std::span<const float> values);
// The global-maximum normalisation with the maximum given: v <- (max(v, m - 8) + 4) * 0.25, a NaN
// value taking the floor m - 8.
void normalize_log_mel_with_max_in_place(std::span<float> values, float m);

// The moving level of the floating-average normalisation, carried from one piece of a spectrogram
// to the next: normalising frames [a, b) and then [b, c) with one level gives the values of
// normalising [a, c) at once.
class FloatingAverageLevel {
 public:
  explicit FloatingAverageLevel(float alpha) : alpha_(alpha) {}

  // Normalises the n_frames columns of `values` (n_mels x n_frames, mel-major) in place and moves
  // the level past them; a shape mismatch fails and changes nothing.
  Result<void> normalize_in_place(std::span<float> values, std::size_t n_mels, std::size_t n_frames);
  // Moves the level past the columns without changing them; a shape mismatch fails.
  Result<void> advance(std::span<const float> values, std::size_t n_mels, std::size_t n_frames);

 private:
  template <bool kWrite>
  Result<void> run(float* values, std::size_t size, std::size_t n_mels, std::size_t n_frames);

  float alpha_;
  std::optional<float> level_;
};

// Immutable after construction; any number of threads may extract at once (each call has its own
// working buffers, the FFT plan is shared read-only).
class MelExtractor {
 public:
  // FFT length and frame length `n_fft`, hop `hop_length` (both > 0), `n_mels` Slaney mel filters
  // over 0 .. sample_rate / 2.
  MelExtractor(std::size_t n_fft, std::size_t hop_length, std::size_t n_mels, std::uint32_t sample_rate);

  // Every frame of `samples`.
  Result<LogMel> extract_log_mel(std::span<const float> samples) const;
  // Frames from min(start_frame, total_frames) on, each equal to the same frame of a whole extraction.
  Result<LogMelFrames> extract_log_mel_from_frame(std::span<const float> samples, std::size_t start_frame) const;
  Result<void> normalize_log_mel_with_mode_in_place(std::span<float> values, std::size_t n_frames,
                                                    const LogMelNormalization& mode) const;

  std::size_t n_fft() const { return n_fft_; }
  std::size_t hop_length() const { return hop_length_; }
  std::size_t n_mels() const { return n_mels_; }
  std::size_t n_freqs() const { return n_freqs_; }
  // Symmetric Hann window of n_fft values.
  const std::vector<float>& window() const { return window_; }
  // n_mels x n_freqs, mel-major.
  const std::vector<float>& mel_filters() const { return mel_filters_; }

  class FftPlan;

 private:
  // The nonzero weights of one filter, in ascending bin order.
  struct FilterSpan {
    std::vector<std::uint32_t> bins;
    std::vector<float> weights;
  };

  std::vector<float> mel_filters_;
  std::vector<float> window_;
  std::shared_ptr<const FftPlan> fft_;
  std::vector<FilterSpan> filter_spans_;
  std::size_t n_fft_;
  std::size_t hop_length_;
  std::size_t n_mels_;
  std::size_t n_freqs_;
};

// Slaney mel scale in double precision.
double hz_to_mel(double hz);
double mel_to_hz(double mel);

}  // namespace vorel_core::mel
