#include "vorel-core/src/mel.h"

#include <fftw3.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "vorel-core/src/exception.h"

namespace vorel_core::mel {

namespace {

// FFTW's planner (plan creation and destruction) is not thread-safe; execution of a finished plan is.
std::mutex& fftw_planner_mutex() {
  static std::mutex mutex;
  return mutex;
}

struct FftwFree {
  void operator()(void* p) const { fftwf_free(p); }
};
template <class T>
using FftwArray = std::unique_ptr<T[], FftwFree>;

template <class T>
FftwArray<T> fftw_array(std::size_t count) {
  return FftwArray<T>(static_cast<T*>(fftwf_malloc(sizeof(T) * std::max<std::size_t>(count, 1))));
}

// max(v, floor) where a NaN `v` gives `floor` (`floor` is never NaN here).
inline float max_ignoring_nan(float v, float floor) { return v > floor ? v : floor; }

// Largest value of `n` values `stride` apart, from -inf, NaN ignored.
float column_max(const float* values, std::size_t n, std::size_t stride) {
  float c = -std::numeric_limits<float>::infinity();
  for (std::size_t i = 0; i < n; ++i) c = max_ignoring_nan(values[i * stride], c);
  return c;
}

// v <- (max(v, c - 8) + 4) * 0.25 over `n` values `stride` apart.
void normalize_strided(float* values, std::size_t n, std::size_t stride, float c) {
  const float floor = c - 8.0f;
  for (std::size_t i = 0; i < n; ++i) {
    float& v = values[i * stride];
    v = (max_ignoring_nan(v, floor) + 4.0f) * 0.25f;
  }
}

// Shortest text that reads back as the same f32.
std::string f32_text(float v) {
  if (std::isnan(v)) return "NaN";
  return fmt::format("{}", v);
}

constexpr double kFSp = 200.0 / 3.0;
constexpr double kMinLogHz = 1000.0;
const double kMinLogMel = kMinLogHz / kFSp;  // 14.999999999999998, not 15
const double kLogStep = std::log(6.4) / 27.0;

}  // namespace

double hz_to_mel(double hz) {
  return hz < kMinLogHz ? hz / kFSp : kMinLogMel + std::log(hz / kMinLogHz) / kLogStep;
}

double mel_to_hz(double mel) {
  return mel < kMinLogMel ? mel * kFSp : kMinLogHz * std::exp((mel - kMinLogMel) * kLogStep);
}

// A real-input forward transform of n_fft samples (the one-sided spectrum: n_fft / 2 + 1 bins),
// unnormalised. Planned with FFTW_ESTIMATE, so every model gets the same plan and the same rounding.
class MelExtractor::FftPlan {
 public:
  explicit FftPlan(std::size_t n_fft) : n_fft_(n_fft) {
    auto in = fftw_array<float>(n_fft);
    auto out = fftw_array<fftwf_complex>(n_fft / 2 + 1);
    std::lock_guard lock(fftw_planner_mutex());
    plan_ = fftwf_plan_dft_r2c_1d(static_cast<int>(n_fft), in.get(), out.get(), FFTW_ESTIMATE);
    if (plan_ == nullptr) panic("FFTW could not plan a real transform");
  }
  ~FftPlan() {
    std::lock_guard lock(fftw_planner_mutex());
    fftwf_destroy_plan(plan_);
  }
  FftPlan(const FftPlan&) = delete;
  FftPlan& operator=(const FftPlan&) = delete;

  // `in` and `out` come from fftw_array (the alignment the plan was made for).
  void execute(float* in, fftwf_complex* out) const { fftwf_execute_dft_r2c(plan_, in, out); }
  std::size_t n_fft() const { return n_fft_; }

 private:
  std::size_t n_fft_;
  fftwf_plan plan_ = nullptr;
};

MelExtractor::MelExtractor(std::size_t n_fft, std::size_t hop_length, std::size_t n_mels, std::uint32_t sample_rate)
    : n_fft_(n_fft), hop_length_(hop_length), n_mels_(n_mels), n_freqs_(n_fft / 2 + 1) {
  if (n_fft == 0 || hop_length == 0) panic("MelExtractor needs n_fft > 0 and hop_length > 0");

  // Symmetric Hann window in single precision.
  window_.resize(n_fft);
  const float denom = static_cast<float>(n_fft) - 1.0f;
  for (std::size_t j = 0; j < n_fft; ++j) {
    const float x = (static_cast<float>(j) * 6.2831855f) / denom;
    window_[j] = (1.0f - std::cos(x)) * 0.5f;
  }

  // Slaney filterbank in double precision, stored as f32, area-normalised in f32.
  const double sr = static_cast<double>(sample_rate);
  const double mel_max = hz_to_mel(sr / 2.0);
  const double mel_min = 0.0;
  std::vector<double> hz(n_mels + 2);
  for (std::size_t i = 0; i < n_mels + 2; ++i) {
    hz[i] = mel_to_hz(mel_min + ((mel_max - mel_min) * static_cast<double>(i)) / static_cast<double>(n_mels + 1));
  }
  mel_filters_.assign(n_mels * n_freqs_, 0.0f);
  filter_spans_.resize(n_mels);
  for (std::size_t m = 0; m < n_mels; ++m) {
    const double d_lo = hz[m + 1] - hz[m];
    const double d_hi = hz[m + 2] - hz[m + 1];
    const float area = static_cast<float>(2.0 / (hz[m + 2] - hz[m]));
    for (std::size_t k = 0; k < n_freqs_; ++k) {
      const double f = (sr * static_cast<double>(k)) / static_cast<double>(n_fft);
      const double lower = (f - hz[m]) / d_lo;
      const double upper = (hz[m + 2] - f) / d_hi;
      const float w = static_cast<float>(std::fmax(0.0, std::fmin(lower, upper))) * area;
      mel_filters_[m * n_freqs_ + k] = w;
      if (w != 0.0f) {
        filter_spans_[m].bins.push_back(static_cast<std::uint32_t>(k));
        filter_spans_[m].weights.push_back(w);
      }
    }
  }

  fft_ = std::make_shared<const FftPlan>(n_fft);
}

Result<LogMel> MelExtractor::extract_log_mel(std::span<const float> samples) const {
  auto frames = extract_log_mel_from_frame(samples, 0);
  if (!frames) return Unexpected(std::move(frames).error());
  return LogMel{std::move(frames->values), frames->n_mels, frames->total_frames};
}

Result<LogMelFrames> MelExtractor::extract_log_mel_from_frame(std::span<const float> samples,
                                                              std::size_t start_frame) const {
  const std::size_t len = samples.size();
  const std::size_t hop = hop_length_;
  const std::size_t total = (len + hop - 1) / hop;
  const std::int64_t big_l = static_cast<std::int64_t>(total * hop);
  const std::int64_t pad = static_cast<std::int64_t>(n_fft_ / 2);
  const std::size_t first = std::min(start_frame, total);
  const std::size_t n = total - first;

  LogMelFrames result;
  result.n_mels = n_mels_;
  result.first_frame = first;
  result.total_frames = total;
  if (n == 0) return result;

  // Reflected source index of padded position p (the reflection is of the zero-extended input).
  auto source_index = [&](std::int64_t p) -> std::int64_t {
    if (p < pad) return pad - p;
    if (p < big_l + pad) return p - pad;
    return std::max<std::int64_t>(2 * big_l + pad - p - 2, 0);
  };

  auto frame = fftw_array<float>(n_fft_);
  auto spectrum = fftw_array<fftwf_complex>(n_freqs_);
  std::vector<float> power(n_freqs_ * n);
  const std::int64_t n_fft = static_cast<std::int64_t>(n_fft_);
  const std::int64_t slen = static_cast<std::int64_t>(len);
  for (std::size_t t = first; t < total; ++t) {
    const std::int64_t centre = static_cast<std::int64_t>(t * hop);
    const std::int64_t begin = centre - pad;
    if (begin >= 0 && begin + n_fft <= slen) {
      const float* src = samples.data() + begin;
      for (std::size_t j = 0; j < n_fft_; ++j) frame[j] = src[j] * window_[j];
    } else {
      for (std::int64_t j = 0; j < n_fft; ++j) {
        const std::int64_t s = source_index(centre + j);
        const float x = s < slen ? samples[static_cast<std::size_t>(s)] : 0.0f;
        frame[static_cast<std::size_t>(j)] = x * window_[static_cast<std::size_t>(j)];
      }
    }
    fft_->execute(frame.get(), spectrum.get());
    const std::size_t col = t - first;
    for (std::size_t k = 0; k < n_freqs_; ++k) {
      const float re = spectrum[k][0];
      const float im = spectrum[k][1];
      power[k * n + col] = re * re + im * im;
    }
  }

  // Filter by filter, each nonzero weight scales the contiguous power row of its bin (ascending bins).
  result.values.assign(n_mels_ * n, 0.0f);
  for (std::size_t m = 0; m < n_mels_; ++m) {
    float* out = result.values.data() + m * n;
    const FilterSpan& span = filter_spans_[m];
    for (std::size_t i = 0; i < span.bins.size(); ++i) {
      const float w = span.weights[i];
      const float* row = power.data() + static_cast<std::size_t>(span.bins[i]) * n;
      for (std::size_t c = 0; c < n; ++c) out[c] = out[c] + w * row[c];
    }
  }

  // log10 as ln(max(v, 1e-10)) times 0.43429446 (one ulp below the f32 nearest log10(e)).
  constexpr float kFloor = 1e-10f;
  constexpr float kLog10E = 0.43429446f;
  for (float& v : result.values) v = std::log(max_ignoring_nan(v, kFloor)) * kLog10E;
  return result;
}

Result<void> MelExtractor::normalize_log_mel_with_mode_in_place(std::span<float> values, std::size_t n_frames,
                                                                const LogMelNormalization& mode) const {
  return mel::normalize_log_mel_with_mode_in_place(values, n_mels_, n_frames, mode);
}

namespace {

Result<void> check_mel_shape(std::size_t size, std::size_t n_mels, std::size_t n_frames) {
  // n_mels * n_frames cannot describe more values than memory holds unless it wraps.
  const bool wraps = n_frames != 0 && n_mels > std::numeric_limits<std::size_t>::max() / n_frames;
  if (wraps || size != n_mels * n_frames) {
    return Unexpected(
        Exception(fmt::format("mel shape mismatch: {} values for {} bins x {} frames", size, n_mels, n_frames)));
  }
  return {};
}

}  // namespace

Result<void> normalize_log_mel_with_mode_in_place(std::span<float> values, std::size_t n_mels, std::size_t n_frames,
                                                  const LogMelNormalization& mode) {
  if (mode.kind() == LogMelNormalization::Kind::GlobalMax) {
    ZOV_TRY(check_mel_shape(values.size(), n_mels, n_frames));
    normalize_log_mel_with_max_in_place(values, log_mel_max(values));
    return {};
  }
  return FloatingAverageLevel(mode.alpha()).normalize_in_place(values, n_mels, n_frames);
}

float log_mel_max(std::span<const float> values) { return column_max(values.data(), values.size(), 1); }

void normalize_log_mel_with_max_in_place(std::span<float> values, float m) {
  normalize_strided(values.data(), values.size(), 1, m);
}

Result<void> FloatingAverageLevel::normalize_in_place(std::span<float> values, std::size_t n_mels,
                                                      std::size_t n_frames) {
  return run<true>(values.data(), values.size(), n_mels, n_frames);
}

Result<void> FloatingAverageLevel::advance(std::span<const float> values, std::size_t n_mels, std::size_t n_frames) {
  return run<false>(const_cast<float*>(values.data()), values.size(), n_mels, n_frames);
}

template <bool kWrite>
Result<void> FloatingAverageLevel::run(float* values, std::size_t size, std::size_t n_mels, std::size_t n_frames) {
  ZOV_TRY(check_mel_shape(size, n_mels, n_frames));
  if (n_mels == 0 || n_frames == 0) return {};
  // The running level starts at the first finite frame maximum and only takes finite updates, so a
  // frame whose maximum is infinite (or has no number at all) is normalised with the level as it
  // stands (its own maximum before any finite one) and leaves the level of later frames alone.
  for (std::size_t t = 0; t < n_frames; ++t) {
    float* column = values + t;
    const float m = column_max(column, n_mels, n_frames);
    float c = m;
    if (std::isfinite(m)) {
      if (level_) {
        const float next = *level_ + alpha_ * (m - *level_);
        if (std::isfinite(next)) level_ = next;
      } else {
        level_ = m;
      }
    }
    if (level_) c = *level_;
    if constexpr (kWrite) normalize_strided(column, n_mels, n_frames, c);
  }
  return {};
}

Result<LogMelNormalization> LogMelNormalization::from_config(std::optional<std::string_view> name,
                                                             std::optional<float> alpha) {
  const std::string_view mode = name.value_or("global-max");
  if (mode == "global-max" || mode == "global_max" || mode == "global") return global_max();
  if (mode == "floating-average" || mode == "floating_average" || mode == "float-avg" || mode == "float_avg" ||
      mode == "ema") {
    const float a = alpha.value_or(0.02f);
    if (!(a > 0.0f && a <= 1.0f)) {
      return Unexpected(Exception(fmt::format("mel_floating_avg_alpha must be in (0, 1], got {}", f32_text(a))));
    }
    return floating_average(a);
  }
  return Unexpected(
      Exception(fmt::format("mel_normalization={}: expected global-max or floating-average", debug_quote(mode))));
}

}  // namespace vorel_core::mel
