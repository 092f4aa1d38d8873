// Timing series of a session: an accumulator of millisecond samples, its summary record with
// quantiles and a latency histogram, and the session's named series.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorel_metal::session {

inline constexpr std::size_t kLatencyBins = 40;
inline constexpr double kLatencyBinMs = 80.0;

struct LatencyHistogram {
  std::array<double, kLatencyBins + 1> edges_ms{};  // 0, 80, ..., 3200
  std::array<std::uint64_t, kLatencyBins> counts{};
  bool operator==(const LatencyHistogram&) const = default;
};

// Summary of one series; every optional field is absent exactly when `count` is 0.
struct TimingStat {
  std::string name;
  std::uint64_t count = 0;
  double total_ms = 0.0;
  std::optional<double> mean_ms;
  std::optional<double> min_ms;
  std::optional<double> max_ms;
  std::optional<double> std_ms;  // population standard deviation
  std::optional<double> p50_ms;
  std::optional<double> p90_ms;
  std::optional<double> p100_ms;
  std::optional<LatencyHistogram> histogram;
  bool operator==(const TimingStat&) const = default;
};

// A duration in milliseconds: (nanoseconds / 1e9 + seconds) x 1000.
double duration_ms(std::chrono::nanoseconds d);

// Millisecond samples in recording order.
class TimingStats {
 public:
  // Appends `duration_ms(d)`.
  void record(std::chrono::nanoseconds d);
  // The mean of the samples so far from a running sum; 0 when empty.
  double mean_ms() const { return samples_.empty() ? 0.0 : sum_ms_ / static_cast<double>(samples_.size()); }
  // The sorted sample at round(clamp(q, 0, 1) x (n - 1)), halves away from zero; 0 when empty.
  double quantile_ms(double q) const;
  // Edges 0 to 3200 ms in steps of 80; bin k holds [80k, 80(k + 1)), the last bin also every
  // sample from 3200 on, the first every negative sample.
  LatencyHistogram histogram_with_latency_edges() const;
  TimingStat into_stat(std::string name) &&;

  const std::vector<double>& samples_ms() const { return samples_; }

 private:
  std::vector<double> samples_;
  double sum_ms_ = 0.0;
};

// The stage series of a session in summary order.
inline constexpr std::array<std::string_view, 10> kStageSeriesNames = {
    "pulse",          "audio frontend", "text decode/verify", "decode.verify",   "decode.ar_step",
    "decode.ar_ff",   "decode.ar_play", "decode.ar_blind",    "audio KV prefill", "resume KV replay"};

// The twelve series a session records while it runs ("freeze_age_ms" is built at the end).
struct SessionTimings {
  TimingStats pulse;
  TimingStats audio_frontend;
  TimingStats text_decode_verify;
  TimingStats decode_verify;
  TimingStats decode_ar_step;
  TimingStats decode_ar_ff;
  TimingStats decode_ar_play;
  TimingStats decode_ar_blind;
  TimingStats audio_kv_prefill;
  TimingStats resume_kv_replay;
  TimingStats commit_latency_ms;
  TimingStats token_latency_ms;

  // The ten stage series summarised under their names in summary order; each is left empty.
  std::vector<TimingStat> take_stage_stats();
};

}  // namespace vorel_metal::session
